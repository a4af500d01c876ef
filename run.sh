#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon in the foreground.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build
if [ ! -x build/bin/quorland ]; then
  echo "quorland, the daemon, is not built yet: there is nothing to start."
  exit 0
fi
exec build/bin/quorland "$@"
