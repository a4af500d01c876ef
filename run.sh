#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo in the foreground:
# quorland with the built-in program in front of a small origin serving
# demo/site/ (scripts/demo.sh prints the URL to try). Extra arguments go to
# quorland; stop both with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# Backend requests are signed with the shared key; made once, never replaced.
./scripts/make-defence-key.sh
cmake -S . -B build -G Ninja
cmake --build build
exec ./scripts/demo.sh "$@"
