#pragma once
// The bearer-token check of a per-call upgrade request.

#include <string_view>

namespace tavrin_control_client {

// True when the bytes are equal; for equal lengths the time taken does not
// depend on where they differ. Different lengths return at once.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// Whether one "Authorization" header value presents `token`: "Bearer " or
// "bearer " and then exactly the token, every byte a tab or in 0x20..0x7E.
bool authorization_presents(std::string_view value, std::string_view token) noexcept;

}  // namespace tavrin_control_client
