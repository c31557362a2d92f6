# Every target runs inside the project's Debian sid environment (scripts/env),
# which is created on first use.
BUILD_DIR ?= build
export BUILD_DIR
# How long `make fuzz` runs libFuzzer, in seconds (0: until stopped or a failure).
FUZZ_SECONDS ?= 0
# Parallel compile jobs of every target that compiles, the wheel's build inside
# `make test` included (default: the processors this process may run on).
JOBS ?= $(shell nproc)

.PHONY: build test bench fuzz shell env demo

env:
	scripts/env create

build: env
	scripts/env run sh -c 'cmake -S . -B "$(BUILD_DIR)" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build "$(BUILD_DIR)" -j $(JOBS)'

test: env
	JOBS=$(JOBS) scripts/env run scripts/test

bench: build
	scripts/env run python3.14 tests/bench/command_bench.py

fuzz: env
	JOBS=$(JOBS) scripts/env run tests/fuzz/libfuzzer.sh "$(BUILD_DIR)-fuzz" "$(FUZZ_SECONDS)"

shell: env
	scripts/env run bash

# Builds the extension, starts the local call-server simulator and runs the
# IVR example against it through one call.
demo: env
	scripts/env run sh -c 'cmake -S . -B "$(BUILD_DIR)" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build "$(BUILD_DIR)" -j $(JOBS) --target tavrin_control'
	scripts/env run python3.14 examples/demo.py
