#pragma once
// (name, value) text pairs in the caller's order: SIP headers of a dialled
// leg, or channel variables. Turned into an object by headers_to_value.

#include <string>
#include <utility>
#include <vector>

namespace tavrin_control_client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace tavrin_control_client
