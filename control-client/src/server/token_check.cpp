/*
 * Checks an Authorization header value for a bearer token that matches the expected one, comparing
 * the token bytes in constant time with OpenSSL's CRYPTO_memcmp.
 */
#include <tavrin_control_client/token_check.hpp>

#include <openssl/crypto.h>

namespace tavrin_control_client {

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  // Only whether the lengths match is learnt before the bytes are compared.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool authorization_presents(std::string_view value, std::string_view token) noexcept {
  if (value.size() < 7) return false;
  // Only tab and printable ASCII are allowed; any other control byte or non-ASCII byte rejects the
  // whole value.
  for (unsigned char c : value) {
    if (c != 0x09 && (c < 0x20 || c > 0x7e)) return false;
  }
  const auto scheme = value.substr(0, 7);
  if (scheme != "Bearer " && scheme != "bearer ") return false;
  return constant_time_equal(value.substr(7), token);
}

}  // namespace tavrin_control_client
