#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# bounded time (not part of ./test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUORLAN_FUZZ=ON
cmake --build build-fuzz --target fuzz_targets
ctest --test-dir build-fuzz --output-on-failure -L '^fuzz$' "$@"
