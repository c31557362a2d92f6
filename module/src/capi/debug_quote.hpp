#pragma once
// Debug quoting: how a text given by the application is shown inside an error
// message or a representation. The text stands between double quotes; a
// double quote and a backslash get a backslash; tab, carriage return, line
// feed and NUL are \t, \r, \n and \0; any other control character, any
// character that is not printable (categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs,
// the plain space excepted) and any combining mark (Grapheme_Extend) is
// \u{hex} with lower-case digits; everything else stands as it is.

#include <string>
#include <string_view>

namespace tavrin_control {

// `text` is UTF-8; a byte that is not part of a valid sequence is shown as
// U+FFFD.
[[nodiscard]] std::string debug_quote(std::string_view text);
// Appends the quoted form to `out`.
void append_debug_quoted(std::string_view text, std::string& out);

}  // namespace tavrin_control
