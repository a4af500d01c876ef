#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# bounded time (not part of ./test.sh). Arguments go to ctest (-R to pick
# targets); FUZZ_CMAKE_ARGS to the configuration (e.g. a shorter time and a
# fixed seed: -DQUORLAN_FUZZ_SECONDS=4 -DQUORLAN_FUZZ_SEED=1).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUORLAN_FUZZ=ON \
  ${FUZZ_CMAKE_ARGS:-}
cmake --build build-fuzz --target fuzz_targets
ctest --test-dir build-fuzz --output-on-failure -L '^fuzz$' "$@"
