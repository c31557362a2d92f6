#pragma once
// The one operation through which a call's commands are sent.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/json.hpp>

namespace tavrin_control_client {

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one command and yields the reply's result, or why there is none.
  // An absent module stays absent on the wire.
  virtual boost::asio::awaitable<Result<Value>> command(std::optional<std::string> module, std::string verb,
                                                        Value target, Value args) = 0;
};

}  // namespace tavrin_control_client
