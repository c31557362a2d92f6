#pragma once
// A URL as messages may show it: the password of its user info hidden.

#include <string>
#include <string_view>

namespace tavrin_control_client {

// The URL as given, with a non-empty password replaced by "***". A text that
// is not a URL reference with an authority is treated as one if it has an '@':
// after the first ':' of what stands between "//" (or the start) and the last
// '@', everything up to that '@' is hidden, so that no secret leaks from a
// URL that failed to parse.
std::string url_without_password(std::string_view url);

}  // namespace tavrin_control_client
