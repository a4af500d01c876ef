#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon in the foreground.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# Backend requests are signed with the shared key; made once, never replaced.
./scripts/make-defence-key.sh
cmake -S . -B build -G Ninja
cmake --build build
Q=build/bin/quorland/quorland
if [ ! -x "$Q" ]; then
  echo "quorland, the daemon, is not built yet: there is nothing to start."
  exit 0
fi
# No QCL compiler exists yet, so the manager starts without a program
# (-f ''): it serves its CLI on 127.0.0.1:6082 and starts no worker.
# Extra arguments go to quorland; stop it with Ctrl-C.
WORKDIR="${QUORLAN_WORKDIR:-$PWD/build/run}"
echo "Starting $Q in the foreground; working directory $WORKDIR," \
  "CLI on 127.0.0.1:6082 (secret: $WORKDIR/_.secret)."
exec "$Q" -F -n "$WORKDIR" -f '' -a 127.0.0.1:8080 -T 127.0.0.1:6082 "$@"
