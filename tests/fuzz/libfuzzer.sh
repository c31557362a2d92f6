#!/usr/bin/env bash
# Builds the coverage-guided fuzz target of the inbound frame path with clang
# (the library instrumented for coverage, AddressSanitizer and UBSan; nothing
# else is built) and runs it for SECONDS (0: until stopped or a failure).
# The corpus it grows stays in DIR/corpus, crashing inputs go to
# DIR/artifacts; tests/fuzz/corpus holds the seeds. Run inside scripts/env.
#
#   tests/fuzz/libfuzzer.sh DIR SECONDS [libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:?usage: tests/fuzz/libfuzzer.sh DIR SECONDS [libFuzzer flags...]}
seconds=${2:?usage: tests/fuzz/libfuzzer.sh DIR SECONDS [libFuzzer flags...]}
shift 2
# Line tables (-g1) are all that crash reports print.
CC=clang-23 CXX=clang++-23 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target frame_libfuzzer
mkdir -p "$dir/corpus" "$dir/artifacts"
exec env ASAN_OPTIONS=detect_leaks=1 "$dir/tests/fuzz/frame_libfuzzer" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict=tests/fuzz/frame.dict -artifact_prefix="$dir/artifacts/" "$@" \
    "$dir/corpus" tests/fuzz/corpus
