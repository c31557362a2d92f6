/*
 * Runs a WebSocket control server for the client's tests on its own io_context thread, with
 * optional TLS from PEM material that make_tls_fixture can generate. Each accepted socket passes
 * through an optional TLS handshake and an HTTP upgrade read, which is recorded and then refused
 * or accepted according to the current UpgradeAnswer. Accepted connections enter a read loop that
 * records every text message and hands parsed ones to the responder, queuing any reply.
 * Server-thread state is changed from test threads only through on_thread. Counters and records
 * sit under a mutex whose condition variable backs the wait_ helpers.
 */
#include "control_test_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tavrin_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using tavrin_control_client::Value;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ASCII case-insensitive comparison. Characters pass through unsigned char because std::tolower is
// undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Serialises v to JSON text through write_json, discarding the call's result.
std::string dump(const Value& v) {
  std::string out;
  (void)tavrin_control_client::write_json(v, out);
  return out;
}

}  // namespace

// Looks up a header by name without regard to case, since HTTP field names are case-insensitive.
// The first match wins, and a missing header yields nullopt.
std::optional<std::string> UpgradeRecord::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Builds a frame of type "reply" with status "ok" that carries the given value under "result".
std::string ok_reply(const std::string& id, const Value& result) {
  return dump(Value{{"id", id}, {"type", "reply"}, {"status", "ok"}, {"result", result}});
}

std::string ok_reply_without_result(const std::string& id) {
  return dump(Value{{"id", id}, {"type", "reply"}, {"status", "ok"}});
}

// Error replies nest the code and message in an "error" object instead of a result.
std::string error_reply(const std::string& id, std::string_view code, std::string_view message) {
  return dump(Value{{"id", id},
                    {"type", "reply"},
                    {"status", "error"},
                    {"error", Value{{"code", std::string(code)}, {"message", std::string(message)}}}});
}

// Answers hello with a fixed server identity naming subprotocol tavrin-control.v1, and resync with
// an empty channel list. Any other verb returns nullopt, so no reply is sent. A missing id or verb
// reads as an empty string.
std::optional<std::string> default_answer(const Value& command) {
  const std::string id = command.value("id", "");
  const std::string verb = command.value("verb", "");
  if (verb == "hello") {
    return ok_reply(id, Value{{"app", "server"}, {"protocol", 1}, {"subprotocol", "tavrin-control.v1"}});
  }
  if (verb == "resync") return ok_reply(id, Value{{"channels", Value::array()}});
  return std::nullopt;
}

// ---------------------------------------------------------------- TLS fixture

namespace {

// Copies a PEM encoding out of a memory BIO. The BIO's data is not NUL-terminated, so the length
// from BIO_get_mem_data bounds the copy.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The context names issuer and subject so that values such as the subject key identifier "hash"
// can be derived from the certificates themselves.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed.
X509* make_cert(EVP_PKEY* key, const char* common_name, bool ca, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // Version value 2 selects X.509 v3, the version that carries the extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour before now until one day after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key further
  // down.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace

TlsFixture make_tls_fixture() {
  // Builds a CA and a server certificate signed by it. It also builds a self-signed certificate
  // with the same key and name that chains to nothing. Serials 1 to 3 keep them distinct, and
  // everything is copied out as PEM before the OpenSSL objects are freed.
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, "tavrin test CA", true, nullptr, nullptr, 1);
  X509* server = make_cert(server_key, "127.0.0.1", false, ca, ca_key, 2);
  X509* lone = make_cert(server_key, "127.0.0.1", false, nullptr, nullptr, 3);
  TlsFixture out{pem_of(ca), {pem_of(server), pem_of(server_key)}, {pem_of(lone), pem_of(server_key)}};
  X509_free(lone);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return out;
}

// ---------------------------------------------------------------- server

struct ConnectionBase {
  virtual ~ConnectionBase() = default;
  virtual void queue(std::string text) = 0;
  // Ends the connection once everything queued has been written.
  virtual void hang_up_after_writes(HangUp how) = 0;
  virtual void drop() = 0;
  // Cleared by drop, after a close handshake, or when the read loop ends; queue and
  // hang_up_after_writes do nothing once it is false. It is touched on the server thread only.
  bool open = true;
};

// Shared so that coroutines and the destructor's posted cleanup keep it alive. The thread lambda
// holds a raw pointer, which works because the destructor joins the thread before impl_ goes away.
struct ControlTestServer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending; resetting it in the destructor lets
  // the thread finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  // Bound to the port for the server's whole life and never listening: while
  // the listener is closed, dials are refused and no other server (another
  // test's, running beside this one) can take the port.
  tcp::socket holder{io};
  std::uint16_t bound_port = 0;
  std::optional<ssl::context> tls;
  std::thread thread;

  // Server thread only.
  UpgradeAnswer answer;
  HangUp hang_up = HangUp::none;
  // Receives each parsed command with the index of its connection in live, and a returned string
  // is queued as the reply.
  Responder responder = [](const Value& command, std::size_t) { return default_answer(command); };
  // Websocket connections in accept order. Entries are removed only at destruction, so an index
  // handed to the responder stays tied to one connection.
  std::vector<std::shared_ptr<ConnectionBase>> live;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Counts TCP accepts, including connections that are later refused or fail the TLS handshake.
  std::size_t accepted = 0;
  // Counts connections that finished in any way: a failed TLS handshake or request read, a refused
  // upgrade, a failed websocket accept, or the end of the read loop.
  std::size_t ended_count = 0;
  std::vector<UpgradeRecord> upgrade_records;
  std::vector<std::string> command_texts;

  // Updates recorded state under the lock, then wakes waiters after releasing it.
  template <class F>
  void note(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  template <class P>
  bool wait(std::chrono::milliseconds limit, P pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }

  // Runs `f` on the server thread and waits for it.
  template <class F>
  void on_thread(F f) {
    std::promise<void> done;
    auto future = done.get_future();
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    // Waits at most five seconds for f to run on the server thread.
    future.wait_for(5s);
  }

  // The holder is bound once to port 0 to obtain an ephemeral port, and later calls skip that
  // step. So listen_again listens on the same port and url() stays valid. The acceptor then binds
  // that port alongside the holder, with reuse_address set on both sockets.
  void listen() {
    if (!holder.is_open()) {
      holder.open(tcp::v4());
      holder.set_option(tcp::socket::reuse_address(true));
      holder.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      bound_port = holder.local_endpoint().port();
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), bound_port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    bound_port = acceptor.local_endpoint().port();
    // The coroutine holds a shared_ptr, so Impl lives as long as the accept loop does.
    asio::co_spawn(io, accept_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(use_tuple);
      // Accept fails once stop_listening or the destructor closes the acceptor, which ends the
      // loop.
      if (ec) co_return;
      self->note([&] { ++self->accepted; });
      if (self->tls) {
        asio::co_spawn(self->io, serve_tls(self, std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(self->io, serve(self, beast::tcp_stream(std::move(socket)), std::nullopt), asio::detached);
      }
    }
  }

  static asio::awaitable<void> serve_tls(std::shared_ptr<Impl> self, tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *self->tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    // A failed TLS handshake never reaches serve but still counts as an ended connection.
    if (ec) {
      self->note([&] { ++self->ended_count; });
      co_return;
    }
    co_await serve(self, std::move(stream), std::nullopt);
  }

  template <class Stream>
  struct Connection : ConnectionBase, std::enable_shared_from_this<Connection<Stream>> {
    explicit Connection(Stream s) : ws(std::move(s)) {}
    websocket::stream<Stream> ws;
    std::deque<std::string> outbox;
    bool writing = false;
    HangUp hang_up = HangUp::none;

    void queue(std::string text) override {
      if (!open) return;
      outbox.push_back(std::move(text));
      start_writing();
    }

    // If a write loop is already running, it picks up the new hang_up once its outbox drains.
    void hang_up_after_writes(HangUp how) override {
      if (!open) return;
      hang_up = how;
      start_writing();
    }

    void start_writing() {
      if (writing) return;
      writing = true;
      asio::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
      // Stops at the first write error or once the connection is no longer open, leaving the rest
      // of the outbox unsent.
      while (!self->outbox.empty() && self->open) {
        std::string text = std::move(self->outbox.front());
        self->outbox.pop_front();
        auto [ec, n] = co_await self->ws.async_write(asio::buffer(text), use_tuple);
        (void)n;
        if (ec) break;
      }
      if (self->open && self->hang_up == HangUp::close_frame) {
        // The reader sees the client's answering Close and ends the connection.
        auto [ec] = co_await self->ws.async_close(websocket::close_code::normal, use_tuple);
        (void)ec;
        self->open = false;
      } else if (self->open && self->hang_up == HangUp::reset) {
        boost::system::error_code ignored;
        // Zero linger makes the close in drop reset the connection instead of ending it with an
        // orderly shutdown.
        beast::get_lowest_layer(self->ws).socket().set_option(tcp::socket::linger(true, 0), ignored);
        self->drop();
      }
      // Cleared only after the loop and any hang-up, so a later queue starts a fresh loop.
      self->writing = false;
    }

    // Closes the socket beneath the websocket stream without a close frame. The pending read then
    // fails, and serve counts the connection as ended.
    void drop() override {
      open = false;
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
    }
  };

  template <class Stream>
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, Stream stream, std::optional<int>) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [rec, rn] = co_await http::async_read(stream, buffer, request, use_tuple);
    (void)rn;
    // A connection that never sends a complete HTTP request counts as ended and leaves no upgrade
    // record.
    if (rec) {
      self->note([&] { ++self->ended_count; });
      co_return;
    }
    // The request is recorded before the answer is chosen, so refused upgrades appear in
    // upgrades() too.
    UpgradeRecord record{std::string(request.target()), {}};
    for (const auto& field : request) record.headers.emplace_back(field.name_string(), field.value());
    self->note([&] { self->upgrade_records.push_back(record); });

    // Copied per connection, so a later set_upgrade_answer affects only upgrades read after it.
    const UpgradeAnswer answer = self->answer;
    if (answer.status != 101) {
      // Any status other than 101 is sent as an HTTP/1.1 response with body "refused", after which
      // the socket is shut down and closed.
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      response.body() = "refused";
      response.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, response, use_tuple);
      (void)wec, (void)wn;
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream).socket().close(ignored);
      self->note([&] { ++self->ended_count; });
      co_return;
    }

    auto conn = std::make_shared<Connection<Stream>>(std::move(stream));
    // Adds Sec-WebSocket-Protocol to the 101 response only when the answer names a subprotocol.
    conn->ws.set_option(websocket::stream_base::decorator([sub = answer.subprotocol](websocket::response_type& res) {
      if (sub) res.set(http::field::sec_websocket_protocol, *sub);
    }));
    // Accepts using the request already read above, so no second HTTP read happens.
    auto [aec] = co_await conn->ws.async_accept(request, use_tuple);
    if (aec) {
      self->note([&] { ++self->ended_count; });
      co_return;
    }
    conn->ws.text(true);
    // The index is this connection's position in live, so the first accepted websocket gets 0;
    // refused upgrades take no index.
    const std::size_t index = self->live.size();
    self->live.push_back(conn);

    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await conn->ws.async_read(buffer, use_tuple);
      (void)n;
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.cdata());
      // Every text frame is recorded, even one that is not valid JSON. Such frames get no reply.
      self->note([&] { self->command_texts.push_back(text); });
      auto parsed = tavrin_control_client::parse_json(text);
      if (!parsed) continue;
      if (auto reply = self->responder(*parsed, index)) conn->queue(std::move(*reply));
      // Hang-up starts only after a hello and after its reply is queued, so the client receives
      // that reply before the close frame or reset.
      if (self->hang_up != HangUp::none && parsed->value("verb", "") == "hello") {
        conn->hang_up_after_writes(self->hang_up);
      }
    }
    // The read has ended, whether through the client, a close handshake or a drop.
    conn->open = false;
    self->note([&] { ++self->ended_count; });
  }
};

// The TLS context is set up before listen so that accepted sockets find it. listen runs before the
// thread starts, so port() and url() are valid as soon as the constructor returns.
ControlTestServer::ControlTestServer(std::optional<TlsIdentity> tls) : impl_(std::make_shared<Impl>()) {
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  impl_->listen();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The cleanup captures a shared_ptr copy so that Impl survives until it runs. Dropping the
// connections and resetting the work guard let io.run() return, and join waits for that to happen.
ControlTestServer::~ControlTestServer() {
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& c : impl->live) c->drop();
    impl->live.clear();
    impl->work.reset();
  });
  impl_->thread.join();
}

std::uint16_t ControlTestServer::port() const { return impl_->bound_port; }

std::string ControlTestServer::url(std::string_view path) const {
  // Uses the wss scheme only when a TLS identity was given.
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

// The setters go through on_thread because answer, responder and hang_up are read by coroutines on
// the server thread.
void ControlTestServer::set_upgrade_answer(UpgradeAnswer answer) {
  impl_->on_thread([&] { impl_->answer = answer; });
}

void ControlTestServer::set_responder(Responder responder) {
  impl_->on_thread([&] { impl_->responder = std::move(responder); });
}

void ControlTestServer::set_hang_up_after_hello(HangUp how) {
  impl_->on_thread([&] { impl_->hang_up = how; });
}

std::size_t ControlTestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// Returns false if fewer than n connections were accepted within limit.
bool ControlTestServer::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->accepted >= n; });
}

std::vector<UpgradeRecord> ControlTestServer::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrade_records;
}

std::vector<std::string> ControlTestServer::commands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->command_texts;
}

bool ControlTestServer::wait_commands(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->command_texts.size() >= n; });
}

std::size_t ControlTestServer::ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended_count;
}

bool ControlTestServer::wait_ended(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->ended_count >= n; });
}

// Sends to the most recently added connection that is still open; with none open, the text is
// discarded.
void ControlTestServer::send_text(std::string text) {
  impl_->on_thread([&] {
    for (auto it = impl_->live.rbegin(); it != impl_->live.rend(); ++it) {
      if ((*it)->open) {
        (*it)->queue(std::move(text));
        return;
      }
    }
  });
}

// Each dropped connection's read loop then ends and adds to ended().
void ControlTestServer::drop_connections() {
  impl_->on_thread([&] {
    for (auto& c : impl_->live)
      if (c->open) c->drop();
  });
}

// Closing the acceptor ends accept_loop, while the holder keeps the port reserved for
// listen_again.
void ControlTestServer::stop_listening() {
  impl_->on_thread([&] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& c : impl_->live)
      if (c->open) c->drop();
  });
}

// Starts a fresh acceptor and accept loop on the same port.
void ControlTestServer::listen_again() {
  impl_->on_thread([&] { impl_->listen(); });
}

}  // namespace tavrin_test
