/*
 * Formats and parses the text form of a SocketAddress: IPv4 as dotted decimal followed by ":port",
 * and IPv6 in brackets with an optional numeric "%scope" before "]:port". Parsing checks the port
 * and scope digits here and leaves the address text itself to inet_pton.
 */
#include <tavrin_control_client/socket_address.hpp>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tavrin_control_client {
namespace {

// Writes the group as lower-case hex with no leading zeros; a 16-bit group needs at most four
// digits, so the 8-byte buffer cannot overflow and ec is left unchecked.
void append_hex(std::string& out, unsigned group) {
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, group, 16);
  (void)ec;
  out.append(buf, end);
}

// RFC 5952: lower-case hex groups, the longest run of two or more zero
// groups (the first of equal runs) written as "::", and an IPv4-mapped
// address with its IPv4 part in dotted decimal.
std::string format_v6(const std::array<std::uint8_t, 16>& b) {
  unsigned groups[8];
  // Each pair of bytes forms one big-endian group: bytes 0x20 and 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  std::string out;
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                      groups[5] == 0xffff;
  if (mapped) {
    out = "::ffff:";
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out += '.';
      out += std::to_string(b[i]);
    }
    return out;
  }
  // Finds the longest zero run: for groups 1,0,0,2,0,0,0,3 there are runs at 1 (length 2) and 4
  // (length 3), so best=4 and best_len=3; the strict > keeps the first of equal runs.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0" rather than "::".
  if (best_len < 2) best = -1;
  for (int i = 0; i < 8; ++i) {
    // At the run's start "::" is written and the rest of the run is skipped; the colon check below
    // then adds no third colon, so 1,0,0,2,0,0,0,3 becomes "1:0:0:2::3" and all zeros become "::".
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    append_hex(out, groups[i]);
  }
  return out;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text, std::size_t max_digits) {
  // Accepts only plain digits, at most max_digits of them: no sign, no spaces, no empty text. The
  // caller checks the range, so "65536" passes here and the port check rejects it. Too large a
  // value for T fails in from_chars.
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  SocketAddress a;
  a.family = Family::v4;
  std::memcpy(a.bytes.data(), address.data(), 4);
  a.port = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> address, std::uint16_t port, std::uint32_t scope_id) {
  SocketAddress a;
  a.family = Family::v6;
  a.bytes = address;
  a.scope_id = scope_id;
  a.port = port;
  return a;
}

SocketAddress SocketAddress::v4_unspecified(std::uint16_t port) { return v4({0, 0, 0, 0}, port); }

std::string to_string(const SocketAddress& address) {
  std::string out;
  if (address.family == SocketAddress::Family::v4) {
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      out += std::to_string(address.bytes[i]);
    }
  } else {
    out = "[" + format_v6(address.bytes);
    // A scope of 0 is omitted, and it parses back as 0 anyway.
    if (address.scope_id != 0) out += "%" + std::to_string(address.scope_id);
    out += ']';
  }
  out += ':';
  out += std::to_string(address.port);
  return out;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // Bracketed text is IPv6 as "[host%zone]:port"; the first "]" must be followed directly by ":".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto host = text.substr(1, close - 1);
    // Up to five digits that must not exceed 65535: "70000" is rejected, and "080" is accepted as
    // 80.
    auto port = parse_decimal<std::uint32_t>(text.substr(close + 2), 5);
    if (!port || *port > 65535) return std::nullopt;
    std::uint32_t scope = 0;
    // The zone must be numeric with up to 10 digits, so an interface name such as "eth0" is
    // rejected.
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      auto zone = parse_decimal<std::uint32_t>(host.substr(pct + 1), 10);
      if (!zone) return std::nullopt;
      scope = *zone;
      host = host.substr(0, pct);
    }
    // An empty host or one too long for an IPv6 text is rejected before the copy is made for
    // inet_pton.
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string host_text(host);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, host_text.c_str(), bytes.data()) != 1) return std::nullopt;
    return SocketAddress::v6(bytes, static_cast<std::uint16_t>(*port), scope);
  }
  // Without brackets the last colon splits host from port. An unbracketed IPv6 text therefore
  // leaves colons in the host, and the AF_INET parse rejects it.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port = parse_decimal<std::uint32_t>(text.substr(colon + 1), 5);
  if (!port || *port > 65535 || host.empty() || host.size() >= INET_ADDRSTRLEN) return std::nullopt;
  std::string host_text(host);
  std::array<std::uint8_t, 4> bytes{};
  // inet_pton takes exactly four dotted decimal parts without leading zeros.
  if (inet_pton(AF_INET, host_text.c_str(), bytes.data()) != 1) return std::nullopt;
  return SocketAddress::v4(bytes, static_cast<std::uint16_t>(*port));
}

}  // namespace tavrin_control_client
