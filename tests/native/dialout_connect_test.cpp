// The dial-out client's upgrade request, connect and hello.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <tavrin_control_client/url_password.hpp>

#include "dialout_support.hpp"
#include "log_capture.hpp"

namespace tavrin_test {
namespace {

using tcc::ClientError;

// Each case traces one URL through build_request. The scheme sets tls, with "WS" matching
// case-insensitively. A missing port becomes 443 for wss and 80 for ws. The Host header carries
// the port only when the URL gave one. The fragment is dropped, and an empty path becomes "/".
// host_is_name is false for IP literals. An IPv6 host loses its brackets in host but keeps them in
// the Host header.
TEST(DialoutRequest, UrlsBecomeWhereToConnectAndWhatToSend) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_header, target;
    bool host_is_name;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9090/control/ws", false, "127.0.0.1", "9090", "127.0.0.1:9090", "/control/ws", false},
      {"wss://example.org/x?y=1", true, "example.org", "443", "example.org", "/x?y=1", true},
      {"ws://example.org", false, "example.org", "80", "example.org", "/", true},
      {"WS://example.org:8080/a#frag", false, "example.org", "8080", "example.org:8080", "/a", true},
      {"ws://[::1]:8080/", false, "::1", "8080", "[::1]:8080", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = tcc::build_request(c.url, "tok");
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_EQ(request->tls, c.tls);
    EXPECT_EQ(request->host, c.host);
    EXPECT_EQ(request->port, c.port);
    EXPECT_EQ(request->host_header, c.host_header);
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->host_is_name, c.host_is_name);
    // The same two headers are expected for every URL, in this order, with the token "tok" sent as
    // "Bearer tok"; nothing from the URL adds to them.
    const std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer tok"},
                                                                   {"Sec-WebSocket-Protocol", "tavrin-control.v1"}};
    EXPECT_EQ(request->headers, headers);
  }
}

// A bad URL and a bad token both come back as Config errors. The last case has both faults, and
// its expected prefix names the URL, which shows the URL is checked before the token.
TEST(DialoutRequest, BadUrlOrTokenIsAConfigurationErrorAndTheUrlComesFirst) {
  struct Case {
    std::string url, token, message_prefix;
  };
  // Prefixes ending in "URL error: " leave the parser's own wording unchecked; the others pin it
  // exactly.
  const Case cases[] = {
      {"not a url", "tok", "configuration error: invalid control url not a url: URL error: "},
      {"http://h/", "tok", "configuration error: invalid control url http://h/: URL error: URL scheme not supported"},
      {"ws:///p", "tok", "configuration error: invalid control url ws:///p: URL error: no host name in the URL"},
      {"ws://h:70000/", "tok", "configuration error: invalid control url ws://h:70000/: URL error: invalid port"},
      {"ws://h/", "a\nb", "configuration error: invalid token header: failed to parse header value"},
      {"ws://h/", "a\x7f", "configuration error: invalid token header: failed to parse header value"},
      {"http://h/", "a\nb", "configuration error: invalid control url http://h/: URL error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = tcc::build_request(c.url, c.token);
    ASSERT_FALSE(request);
    // The kind is checked on its own, so a failure from the URL and one from the token cannot be
    // told apart by kind alone, only by message.
    EXPECT_TRUE(request.error().is<ClientError::Config>());
    EXPECT_TRUE(request.error().message().starts_with(c.message_prefix)) << request.error().message();
  }
  // A tab and bytes of 0x80 and above are fine here.
  EXPECT_TRUE(tcc::build_request("ws://h/", "a\tb"));
  // These non-ASCII token bytes pass build_request; the ATokenThatIsNotAsciiCannotBeWritten test
  // shows the same token failing only later, when connect writes it.
  EXPECT_TRUE(tcc::build_request("ws://h/", "t\xc3\xb6k"));
}

// A bad URL is shown in its error with the password hidden and the rest as
// given, also when it cannot be parsed at all.
TEST(DialoutRequest, ABadUrlIsShownWithoutItsPassword) {
  // shown is the exact text expected inside the error message, and url_without_password must
  // return the same string for the same input.
  struct Case {
    std::string url, shown;
  };
  const Case cases[] = {
      {"http://user:secret@h/", "http://user:***@h/"},
      {"ws://user:secret@h:70000/x?y=1", "ws://user:***@h:70000/x?y=1"},
      {"ws://user:se%40cret@:80/", "ws://user:***@:80/"},
      {"//user:secret@h/", "//user:***@h/"},
      // Not parsed as user info: what lies between the first ':' and the last '@'.
      {"ws://user:se cret@h/", "ws://user:***@h/"},
      {"ws://user:sec@ret@h/", "ws://user:***@h/"},
      {"user:secret@h", "user:***@h"},
      // Nothing that is or looks like a password: as given.
      {"ws://user@h:70000/", "ws://user@h:70000/"},
      {"ws://user:@h:70000/", "ws://user:@h:70000/"},
      {"ws://h:70000/p?a=b:c@d", "ws://h:70000/p?a=b:c@d"},
      {"not a url", "not a url"},
      {"not a @url", "not a @url"},
  };
  // Each URL here is invalid by design, so build_request must fail and its message must carry the
  // masked form of the URL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = tcc::build_request(c.url, "tok");
    ASSERT_FALSE(request);
    const std::string message = request.error().message();
    EXPECT_TRUE(message.starts_with("configuration error: invalid control url " + c.shown + ": URL error: "))
        << message;
    // "secret" must not appear anywhere in the message. This catches a leak outside the URL part
    // too, such as in the parser's trailing text.
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    // Asserting url_without_password directly ties the error text to that function's output for
    // the same input.
    EXPECT_EQ(tcc::url_without_password(c.url), c.shown);
  }
  // A URL that is fine keeps its user info off the wire too.
  auto request = tcc::build_request("ws://user:secret@h:81/p", "tok");
  ASSERT_TRUE(request) << request.error().message();
  // With user:secret@ in the URL, the Host header is only "h:81" and the target only "/p", so the
  // credentials are not sent in the request.
  EXPECT_EQ(request->host_header, "h:81");
  EXPECT_EQ(request->target, "/p");
}

TEST(DialoutConnect, SendsTheUpgradeWithOurTwoHeadersThenHello) {
  ScopedLogCapture logs;
  ControlTestServer server;
  // The reply's app "other" and protocol 7 differ from the configured app "a" and protocol 1, so
  // the log check below can tell which side each field came from.
  server.set_responder([](const tcc::Value& command, std::size_t) -> std::optional<std::string> {
    // The reply's protocol is what gets logged, not the configured one.
    return ok_reply(command["id"], tcc::Value{{"app", "other"}, {"protocol", 7}, {"subprotocol", "tavrin-control.v1"}});
  });
  // config_for supplies app "a", token "tok" and a 3000ms reply timeout; run_async blocks until
  // connect, including the hello, has finished.
  auto client = run_async(tcc::Client::connect(config_for(server.url())));
  ASSERT_TRUE(client) << client.error().message();

  auto upgrades = server.upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].target, "/control/ws");
  EXPECT_EQ(upgrades[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(upgrades[0].header("Sec-WebSocket-Protocol"), "tavrin-control.v1");
  EXPECT_EQ(upgrades[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // Header names are lowercased before comparing, so the check does not depend on the case the
  // client writes them in.
  std::set<std::string> names;
  for (auto& [name, value] : upgrades[0].headers) {
    std::string lower;
    for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.insert(lower);
  }
  const std::set<std::string> expected{"host",          "upgrade",       "connection", "sec-websocket-key",
                                       "sec-websocket-version", "authorization", "sec-websocket-protocol"};
  // Comparing the whole set means any extra header the client sent would fail this test, not just
  // a missing one.
  EXPECT_EQ(names, expected);

  ASSERT_TRUE(server.wait_commands(1));
  // The hello is the first command, with id "c-1", a null target, the configured app and protocol
  // 1. The exact JSON text also pins the field order.
  EXPECT_EQ(server.commands()[0],
            R"({"id":"c-1","type":"command","verb":"hello","target":null,"args":{"app":"a","protocol":1}})");

  // The handshake log takes app from the config ("a") and protocol from the reply ("7"), which is
  // what the responder's comment describes.
  auto done = logs->wait_for_message("control: handshake complete");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->level, tcc::Level::Info);
  EXPECT_EQ(done->target, "tavrin_control_client::client");
  EXPECT_EQ(done->field("app"), "a");
  EXPECT_EQ(done->field("protocol"), "7");
  (*client)->close();
}

// A non-101 answer to the upgrade compares equal to unauthorized(status) for every status here.
// Only 401 and 403 report refuses_token and the token-rejected wording; the others read as a
// WebSocket error.
TEST(DialoutConnect, AnHttpAnswerToTheUpgradeIsUnauthorizedWithItsStatus) {
  struct Case {
    unsigned status;
    bool refuses_token;
    const char* message;
  };
  const Case cases[] = {
      {401, true, "unauthorized: the control token was rejected (HTTP 401)"},
      {403, true, "unauthorized: the control token was rejected (HTTP 403)"},
      {404, false, "websocket error: the upgrade was answered with HTTP 404"},
      {500, false, "websocket error: the upgrade was answered with HTTP 500"},
      {503, false, "websocket error: the upgrade was answered with HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ControlTestServer server;
    // The answer carries the status and no subprotocol.
    server.set_upgrade_answer({c.status, std::nullopt});
    auto client = run_async(tcc::Client::connect(config_for(server.url())));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), ClientError::unauthorized(static_cast<std::uint16_t>(c.status)));
    EXPECT_EQ(client.error().refuses_token(), c.refuses_token);
    EXPECT_EQ(client.error().message(), c.message);
  }
}

TEST(DialoutConnect, AnUpgradeWithoutOurSubprotocolFailsBeforeAnyFrame) {
  // One pass answers 101 with no subprotocol at all, the other with a foreign one; both must fail.
  for (std::optional<std::string> sub : {std::optional<std::string>(), std::optional<std::string>("other.v1")}) {
    ControlTestServer server;
    server.set_upgrade_answer({101, sub});
    auto client = run_async(tcc::Client::connect(config_for(server.url())));
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().is<ClientError::WebSocket>()) << client.error().message();
    EXPECT_TRUE(client.error().message().starts_with("websocket error: WebSocket protocol error: "));
    // The server sees the connection end with no command received, so the subprotocol check
    // happens before the hello is sent.
    EXPECT_TRUE(server.wait_ended(1));
    EXPECT_TRUE(server.commands().empty());
  }
}

// stop_listening makes the TCP connect be refused. The failure is reported under the WebSocket
// kind with an "IO error" prefix.
TEST(DialoutConnect, ARefusedTcpConnectIsAnIoError) {
  ControlTestServer server;
  server.stop_listening();
  auto client = run_async(tcc::Client::connect(config_for(server.url())));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is<ClientError::WebSocket>());
  EXPECT_TRUE(client.error().message().starts_with("websocket error: IO error: ")) << client.error().message();
}

// A CR LF in the token would add a header line. It is rejected as a configuration error before any
// TCP connection is opened, so the server counts zero connections.
TEST(DialoutConnect, ConfigurationErrorsSendNothing) {
  ControlTestServer server;
  auto bad_token = config_for(server.url());
  bad_token.token = "a\r\nX-Evil: 1";
  auto client = run_async(tcc::Client::connect(bad_token));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "configuration error: invalid token header: failed to parse header value");
  EXPECT_EQ(server.connections(), 0u);
}

// build_request accepts this token, but the connect still fails, as a WebSocket error rather than
// a Config one, before the server records any upgrade.
TEST(DialoutConnect, ATokenThatIsNotAsciiCannotBeWritten) {
  ControlTestServer server;
  auto config = config_for(server.url());
  config.token = "t\xc3\xb6k";
  auto client = run_async(tcc::Client::connect(config));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is<ClientError::WebSocket>()) << client.error().message();
  EXPECT_TRUE(server.upgrades().empty());
}

// Every failed hello leaves the connection closed by the client.
TEST(DialoutConnect, BadHelloRepliesFailTheConnectAndCloseTheSession) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& id)> reply;
    // A trailing "..." is a marker only; it is stripped before the prefix comparison below.
    std::string message;  // exact, or a prefix when it ends with "..."
  };
  // Builds a reply factory that is a valid hello in every respect except the subprotocol it names.
  auto hello = [](std::string sub) {
    return [sub](const std::string& id) {
      return ok_reply(id, tcc::Value{{"app", "a"}, {"protocol", 1}, {"subprotocol", sub}});
    };
  };
  // The subprotocol comparison is exact and case-sensitive, as the "other case" entry shows. A
  // "forbidden" error reply surfaces as a rejected command with the code shown as "Forbidden".
  const Case cases[] = {
      {"null result", [](const std::string& id) { return ok_reply_without_result(id); },
       "handshake failed: bad hello reply: ..."},
      {"no subprotocol",
       [](const std::string& id) { return ok_reply(id, tcc::Value{{"app", "a"}, {"protocol", 1}}); },
       "handshake failed: bad hello reply: missing field `subprotocol`..."},
      {"other case", hello("Tavrin-control.v1"),
       "handshake failed: server negotiated subprotocol Tavrin-control.v1, expected tavrin-control.v1"},
      {"other version", hello("tavrin-control.v2"),
       "handshake failed: server negotiated subprotocol tavrin-control.v2, expected tavrin-control.v1"},
      {"refused", [](const std::string& id) { return error_reply(id, "forbidden", "no"); },
       "control command rejected (Forbidden): no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlTestServer server;
    // The responder reads the current case's reply, and the server it belongs to is destroyed at
    // the end of the same iteration.
    server.set_responder([&](const tcc::Value& command, std::size_t) -> std::optional<std::string> {
      return c.reply(command["id"]);
    });
    auto client = run_async(tcc::Client::connect(config_for(server.url())));
    ASSERT_FALSE(client);
    // For example, "...: ..." becomes the prefix "...: " by dropping its last three characters.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(client.error().message().starts_with(c.message.substr(0, c.message.size() - 3)))
          << client.error().message();
    } else {
      EXPECT_EQ(client.error().message(), c.message);
    }
    // This waits up to 3000ms for the server to see the session end; a failed hello must not leave
    // the socket open.
    EXPECT_TRUE(server.wait_ended(1, 3000ms)) << "the failed session was left open";
  }
  // A null result names the record that could not be read.
  ControlTestServer server;
  server.set_responder([](const tcc::Value& command, std::size_t) -> std::optional<std::string> {
    return ok_reply_without_result(command["id"]);
  });
  auto client = run_async(tcc::Client::connect(config_for(server.url())));
  ASSERT_FALSE(client);
  // The decode error for a null result names the type it failed to read, "struct HelloResult".
  EXPECT_NE(client.error().message().find("struct HelloResult"), std::string::npos) << client.error().message();
}

// Only the subprotocol of the reply is checked; an app and protocol that differ from the config
// still let connect succeed.
TEST(DialoutConnect, AHelloReplyWithOtherAppAndProtocolIsAccepted) {
  ControlTestServer server;
  server.set_responder([](const tcc::Value& command, std::size_t) -> std::optional<std::string> {
    return ok_reply(command["id"], tcc::Value{{"app", "zz"}, {"protocol", 99}, {"subprotocol", "tavrin-control.v1"}});
  });
  auto client = run_async(tcc::Client::connect(config_for(server.url())));
  ASSERT_TRUE(client) << client.error().message();
  (*client)->close();
}

TEST(DialoutConnect, AnUnansweredHelloTimesOutAndItsSessionIsClosed) {
  ControlTestServer server;
  // An empty optional makes the server send no reply, so the hello can only end by the reply
  // timeout.
  server.set_responder([](const tcc::Value&, std::size_t) { return std::optional<std::string>(); });
  auto client = run_async(tcc::Client::connect(config_for(server.url(), 200)));
  ASSERT_FALSE(client);
  // The second argument to config_for sets the 200ms reply timeout, and that number appears in the
  // message.
  EXPECT_EQ(client.error().message(), "timed out awaiting a reply after 200ms");
  EXPECT_TRUE(server.wait_ended(1, 3000ms));
}

class DialoutTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created once for the whole suite and deleted in TearDownTestSuite; every test below reads
    // the same certificates.
    fixture_ = new TlsFixture(make_tls_fixture());
    // The process id in the name keeps test processes running at the same time from writing the
    // same file.
    ca_file_ = std::filesystem::temp_directory_path() / ("tavrin-test-ca-" + std::to_string(::getpid()) + ".pem");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before SSL_CERT_FILE points to it.
    std::ofstream(ca_file_) << fixture_->ca_pem;
    // The client trusts what the system's default verify paths name.
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(ca_file_);
    delete fixture_;
  }
  static inline TlsFixture* fixture_ = nullptr;
  static inline std::filesystem::path ca_file_;
};

TEST_F(DialoutTls, AServerCertificateFromATrustedAuthorityConnects) {
  ControlTestServer server(fixture_->signed_by_ca);
  ASSERT_TRUE(server.url().starts_with("wss://"));
  auto client = run_async(tcc::Client::connect(config_for(server.url())));
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(server.wait_commands(1));
  // The bearer header arrives intact over TLS as well.
  EXPECT_EQ(server.upgrades()[0].header("Authorization"), "Bearer tok");
  (*client)->close();
}

TEST_F(DialoutTls, ASelfSignedServerCertificateFailsVerification) {
  ControlTestServer server(fixture_->self_signed);
  auto client = run_async(tcc::Client::connect(config_for(server.url())));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is<ClientError::WebSocket>());
  EXPECT_TRUE(client.error().message().starts_with("websocket error: TLS error: ")) << client.error().message();
  EXPECT_NE(client.error().message().find("certificate verify failed"), std::string::npos)
      << client.error().message();
  // Verification fails during the TLS handshake, so no upgrade request ever reaches the server.
  EXPECT_TRUE(server.upgrades().empty());
}

TEST_F(DialoutTls, TheCertificateMustNameTheHostDialled) {
  // Signed by the trusted authority, but for 127.0.0.1, dialled as localhost.
  ControlTestServer server(fixture_->signed_by_ca);
  auto client =
      run_async(tcc::Client::connect(config_for("wss://localhost:" + std::to_string(server.port()) + "/control/ws")));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().message().starts_with("websocket error: TLS error: ")) << client.error().message();
  EXPECT_NE(client.error().message().find("certificate verify failed"), std::string::npos);
  // Like the self-signed case, the mismatch is caught before any upgrade is sent.
  EXPECT_TRUE(server.upgrades().empty());
}

}  // namespace
}  // namespace tavrin_test
