// The upgrade request of the dial-out client, from the control URL and the token.
//
// The URL is read with Boost.URL as an absolute URI. What is reported as the
// "invalid control url {}: {}" text is the WebSocket layer's URL error: the
// prefix "URL error: " followed by either Boost.URL's own message for a text
// that is not a URI, or one of our texts for a URI that cannot be dialled
// (a scheme other than ws or wss, no host, a host that is not a name or an
// IP address, a port above 65535). The URL is shown there with its password
// hidden (url_password.hpp).

#include <tavrin_control_client/client.hpp>
#include <tavrin_control_client/url_password.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

namespace tavrin_control_client {
namespace {

namespace urls = boost::urls;

constexpr std::string_view hidden = "***";

std::string hide(std::string_view url, std::size_t from, std::size_t to) {
  if (from >= to) return std::string(url);
  std::string out;
  out.reserve(url.size() - (to - from) + hidden.size());
  out.append(url.substr(0, from));
  out.append(hidden);
  out.append(url.substr(to));
  return out;
}

// For a text that has no parsed authority: "user:pass@" up to the last '@'.
std::string hide_what_looks_like_a_password(std::string_view url) {
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t slashes = url.substr(0, at).find("//");
  const std::size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const std::size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return hide(url, colon + 1, at);
}

ClientError url_error(std::string_view url, std::string_view why) {
  std::string text = "invalid control url ";
  text += url_without_password(url);
  text += ": URL error: ";
  text += why;
  return ClientError::config(std::move(text));
}

// An HTTP header value: tab, or any byte from 0x20 to 0xFF but DEL.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string url_without_password(std::string_view url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_authority()) return hide_what_looks_like_a_password(url);
  if (!parsed->has_password()) return std::string(url);
  // The view's parts point into `url` itself, so the password's place is
  // where its encoded form lies.
  const std::string_view password = parsed->encoded_password();
  const auto from = static_cast<std::size_t>(password.data() - url.data());
  return hide(url, from, from + password.size());
}

Result<UpgradeRequest> build_request(std::string_view url, std::string_view token) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::unexpected(url_error(url, parsed.error().message()));
  const urls::url_view& u = *parsed;

  UpgradeRequest request;
  switch (u.scheme_id()) {
    case urls::scheme::ws: request.tls = false; break;
    case urls::scheme::wss: request.tls = true; break;
    default: return std::unexpected(url_error(url, "URL scheme not supported"));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return std::unexpected(url_error(url, "no host name in the URL"));
  }
  switch (u.host_type()) {
    case urls::host_type::name: request.host_is_name = true; break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6: request.host_is_name = false; break;
    default: return std::unexpected(url_error(url, "unsupported host in the URL"));
  }
  request.host = u.host_address();
  if (u.has_port() && !u.port().empty()) {
    if (u.port().size() > 5 || std::stoul(std::string(u.port())) > 65535) {
      return std::unexpected(url_error(url, "invalid port in the URL"));
    }
    request.port = u.port();
    request.host_header = u.encoded_host_and_port();
  } else {
    request.port = request.tls ? "443" : "80";
    request.host_header = u.encoded_host();
  }
  request.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    request.target += '?';
    request.target += u.encoded_query();
  }

  std::string authorization = "Bearer ";
  authorization += token;
  if (!valid_header_value(authorization)) {
    return std::unexpected(ClientError::config("invalid token header: failed to parse header value"));
  }
  request.headers.emplace_back("Authorization", std::move(authorization));
  request.headers.emplace_back("Sec-WebSocket-Protocol", std::string(control_subprotocol));
  return request;
}

}  // namespace tavrin_control_client
