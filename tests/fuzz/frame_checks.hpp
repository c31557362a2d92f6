#pragma once
// The invariants of the inbound frame path, shared by the randomized driver
// (frame_fuzz) and the coverage-guided target (frame_libfuzzer):
//  - nothing crashes, hangs or leaks (the sanitizer builds check the last);
//  - a parsed value is written without error, and what is written parses back
//    to the same value with the same number types, and writes identically;
//  - parse errors end with " at line L column C" inside the input's bounds;
//  - every error text is valid UTF-8;
//  - snapshots and branches read back what to_value wrote.

#include <cstdint>
#include <span>
#include <string_view>

namespace frame_checks {

// Frames of the protocol (replies, events, typed results) and awkward JSON.
extern const std::span<const char* const> corpus;
// Fragments that a mutation splices in.
extern const std::span<const char* const> tokens;

// Runs one input through parse_json, every frame and result reader and the
// writers. A broken invariant prints the input and ends the process.
void check(std::string_view input);

// Inputs that parsed as JSON so far.
std::uint64_t parsed_count();

// How a broken invariant ends the process: exit(1) by default; abort() when
// set, so that libFuzzer records the input as a crash.
void abort_on_failure(bool on);

}  // namespace frame_checks
