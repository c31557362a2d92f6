// The coverage-guided fuzz target of the inbound frame path, for clang's
// libFuzzer: every input goes through the same checks as frame_fuzz.
// Seeds are in tests/fuzz/corpus/, the dictionary in tests/fuzz/frame.dict.
//
// Usage: frame_libfuzzer [libFuzzer flags] WORK_CORPUS_DIR tests/fuzz/corpus

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame_checks.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  frame_checks::abort_on_failure(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  frame_checks::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
