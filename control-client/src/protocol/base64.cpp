/*
 * Encodes bytes as standard padded base64. Each full group of three bytes becomes a 24-bit number
 * cut into four 6-bit alphabet indices. A trailing one or two bytes are zero-filled on the right
 * and padded with '='.
 */
#include "protocol/base64.hpp"

namespace tavrin_control_client {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact output size, since every started group of three bytes gives four characters: 4 bytes
  // give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t n = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
  out.push_back(alphabet[(n >> 18) & 63]);
  out.push_back(alphabet[(n >> 12) & 63]);
  // Two leftover bytes give three characters and one '='; one leftover byte gives two characters
  // and "==".
  out.push_back(rest == 2 ? alphabet[(n >> 6) & 63] : '=');
  out.push_back('=');
  return out;
}

}  // namespace tavrin_control_client
