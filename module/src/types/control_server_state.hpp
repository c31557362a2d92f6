#pragma once
// What a ControlServer shares with the awaitables of its bind() and serve():
// the configuration, the era that decides which call bridge admits calls,
// the lazily bound listener and the slots of the registered handler and the
// bound address.

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/server.hpp>
#include <tavrin_control_client/sip_server.hpp>
#include <tavrin_control_client/socket_address.hpp>

#include "capi/object_slot.hpp"
#include "types/handler_dispatch.hpp"

namespace tavrin_control {

struct ControlServerState {
  ControlServerState(std::string app, std::string token, tavrin_control_client::Duration reply_timeout,
                     tavrin_control_client::SocketAddress bind)
      : app(std::move(app)), token(std::move(token)), reply_timeout(reply_timeout), bind(bind) {}

  const std::string app;
  const std::string token;  // never logged or shown
  const tavrin_control_client::Duration reply_timeout;
  const tavrin_control_client::SocketAddress bind;
  // Moved on by each serve() and close(): the bridge of a serve() admits
  // calls while it reads the value that serve() set (Admission).
  const ServeEra era = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Held, detached, while the era moves on or a bridge is installed for it,
  // so that a serve()'s body never installs its bridge over a later one.
  std::mutex install_mutex;
  // Empty until the first successful bind, never emptied afterwards.
  tavrin_control_client::ListenerSlot listener;
  // The registered handler. Attached threads only; the owning object empties
  // it before it lets go of the state, which may then end on a worker thread.
  ObjectSlot on_call;

  // The bound address in text form, once a bind succeeded. Written by the
  // bind bodies on worker threads, read by the local_addr getter; the lock is
  // held only to copy the text.
  void set_local_addr(const std::string& text) {
    std::lock_guard lock(local_addr_mutex_);
    local_addr_ = text;
  }
  [[nodiscard]] std::optional<std::string> local_addr() const {
    std::lock_guard lock(local_addr_mutex_);
    return local_addr_;
  }

  [[nodiscard]] tavrin_control_client::ServerConfig config() const {
    tavrin_control_client::ServerConfig config;
    config.app = app;
    config.token = token;
    config.reply_timeout = reply_timeout;
    config.bind = bind;
    return config;
  }

 private:
  mutable std::mutex local_addr_mutex_;
  std::optional<std::string> local_addr_;
};

}  // namespace tavrin_control
