#pragma once
// Matching a text against a few fixed lower-case names after folding ASCII
// capitals: "A" to "Z" become "a" to "z", every other byte (non-ASCII ones
// included) stays as it is, and nothing is trimmed.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrin_control_client {

constexpr bool equals_ascii_folded(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The alternative whose name (at its own index in `names`) the folded text
// equals; none for the empty text and for anything else.
template <class E, std::size_t N>
constexpr std::optional<E> parse_folded(std::string_view text, const std::array<std::string_view, N>& names) noexcept {
  if (text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i)
    if (equals_ascii_folded(text, names[i])) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace tavrin_control_client
