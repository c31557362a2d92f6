#pragma once
// Standard base64 (the "+" and "/" alphabet), padded with "=" to a multiple
// of four characters, with no line breaks.

#include <cstdint>
#include <span>
#include <string>

namespace tavrin_control_client {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace tavrin_control_client
