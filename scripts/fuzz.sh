#!/usr/bin/env bash
# Builds the libFuzzer targets with clang twice, with AddressSanitizer in
# build-fuzz/ and with UndefinedBehaviorSanitizer in build-fuzz-ubsan/, and
# runs each target of both for a bounded time (not part of ./test.sh).
# Arguments go to ctest (-R to pick targets); FUZZ_CMAKE_ARGS to the
# configuration (e.g. a shorter time and a fixed seed:
# -DQUORLAN_FUZZ_SECONDS=4 -DQUORLAN_FUZZ_SEED=1); FUZZ_SANITIZERS to the
# flavours to run ("address undefined" by default).
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for san in ${FUZZ_SANITIZERS:-address undefined}; do
  case $san in
  address) dir=build-fuzz ;;
  undefined) dir=build-fuzz-ubsan ;;
  *) echo "fuzz.sh: unknown sanitizer $san" >&2; exit 2 ;;
  esac
  # shellcheck disable=SC2086
  CC=clang CXX=clang++ cmake -S . -B $dir -G Ninja -DQUORLAN_FUZZ=ON \
    -DQUORLAN_FUZZ_SANITIZE=$san ${FUZZ_CMAKE_ARGS:-}
  cmake --build $dir --target fuzz_targets
  # Both flavours run even when the first fails: each finds its own faults.
  ctest --test-dir $dir --output-on-failure -L '^fuzz$' "$@" || status=1
done
exit $status
