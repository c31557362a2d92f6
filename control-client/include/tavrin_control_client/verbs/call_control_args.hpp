#pragma once
// Argument objects of the call-control verbs that more than one operation or
// caller builds. An argument that is not given leaves its key out.

#include <cstdint>
#include <optional>
#include <string>

#include <tavrin_control_client/json.hpp>

namespace tavrin_control_client {

// "answer" with a chosen response: "code" always; "reason", "body" and
// "content_type" each when given.
Value answer_with_args(std::uint16_t code, std::optional<std::string> reason, std::optional<std::string> body,
                       std::optional<std::string> content_type);

// "drop": "reason" when given; "ban" only when set, and then true.
Value drop_args(std::optional<std::string> reason, bool ban);

// "reason" when given, otherwise the empty object (also used by ring and hangup).
Value reason_args(std::optional<std::string> reason);

}  // namespace tavrin_control_client
