#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo in the foreground:
# quorland with the built-in program in front of a small origin serving
# demo/site/ (scripts/demo.sh prints the URL to try). Extra arguments go to
# quorland; stop both with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")"
SECONDS=0
./scripts/install-deps.sh
# Backend requests are signed with the shared key; made once, never replaced.
./scripts/make-defence-key.sh
cmake -S . -B build -G Ninja
# What the demo runs and what "cmake --install build" copies: the daemon,
# its tools, the modules, the test driver and the manual pages (./test.sh
# builds everything).
cmake --build build --target quorlan_installed
echo "run.sh: set-up took ${SECONDS}s"
exec ./scripts/demo.sh "$@"
