#pragma once
// Pieces of the JSON writer shared with the frame writer and the record reader.

#include <string>
#include <string_view>

namespace tavrin_control_client {

// Appends a finite double in its shortest round-trip form: decimal notation
// for decimal exponents -5..15 (a whole value gets ".0"), "1e16" / "1.5e-7"
// outside.
void append_double(double d, std::string& out);

// write_json_string that refuses (returns false) text that is not valid UTF-8.
bool write_json_string_strict(std::string_view s, std::string& out);

}  // namespace tavrin_control_client
