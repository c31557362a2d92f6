# Every target runs inside the project's Debian sid environment (scripts/env),
# which is created on first use.
BUILD_DIR ?= build
export BUILD_DIR

.PHONY: build test shell env

env:
	scripts/env create

build: env
	scripts/env run sh -c 'cmake -S . -B "$(BUILD_DIR)" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build "$(BUILD_DIR)"'

test: env
	scripts/env run scripts/test

shell: env
	scripts/env run bash
