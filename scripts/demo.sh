#!/usr/bin/env bash
# quorland in front of a small origin, both on loopback, in the foreground:
# python3's http.server serves demo/site/, quorland caches it with the
# built-in program. Ctrl-C stops both.
#
# Ports come from the environment; 0 lets the kernel choose, and the port
# it chose is printed:
#   QUORLAN_ORIGIN_PORT  the origin            (default 8081)
#   QUORLAN_PORT         quorland's clients    (default 8080)
#   QUORLAN_CLI_PORT     quorland's CLI        (default 6082)
#   QUORLAN_WORKDIR      quorland's directory  (default build/run)
#   QUORLAN_BINARY_DIR   the build             (default build)
# Extra arguments go to quorland.
set -euo pipefail
cd "$(dirname "$0")/.."
TOP=$PWD
BLD=${QUORLAN_BINARY_DIR:-$TOP/build}
Q=$BLD/bin/quorland/quorland
ADM=$BLD/bin/quorlanadm/quorlanadm
OPORT=${QUORLAN_ORIGIN_PORT:-8081}
PORT=${QUORLAN_PORT:-8080}
CPORT=${QUORLAN_CLI_PORT:-6082}
WORKDIR=${QUORLAN_WORKDIR:-$TOP/build/run}

for f in "$Q" "$ADM"; do
  if [ ! -x "$f" ]; then
    echo "demo.sh: $f is not built (cmake --build build)" >&2
    exit 1
  fi
done
# Backend requests are signed with the shared key; made once, never replaced.
./scripts/make-defence-key.sh
mkdir -p "$WORKDIR"

OPID=
QPID=
TMP=$(mktemp -d)
stop() {
  trap - INT TERM
  if [ -n "$QPID" ] && kill -0 "$QPID" 2>/dev/null; then
    kill -TERM "$QPID" 2>/dev/null || true
    wait "$QPID" 2>/dev/null || true
  fi
  if [ -n "$OPID" ] && kill -0 "$OPID" 2>/dev/null; then
    kill -TERM "$OPID" 2>/dev/null || true
    wait "$OPID" 2>/dev/null || true
  fi
  rm -rf "$TMP"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits for a command to succeed while process $1 lives; the seconds are
# only a bound on a machine that never gets there.
until_up() {
  local pid=$1 what=$2 i
  shift 2
  for ((i = 0; i < 1200; i++)); do
    if "$@"; then
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "demo.sh: $what ended before it was ready" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "demo.sh: $what is not ready after two minutes" >&2
  return 1
}

# The origin. http.server says which port it bound once it listens; its
# access log (standard error) stays on the terminal, so a hit shows as a
# request the origin never logged.
python3 -u -m http.server "$OPORT" --bind 127.0.0.1 \
  --directory "$TOP/demo/site" >"$TMP/origin.out" &
OPID=$!
origin_port() {
  OPORT=$(sed -n 's/^Serving HTTP on .* port \([0-9]*\) .*/\1/p' \
    "$TMP/origin.out")
  [ -n "$OPORT" ]
}
until_up "$OPID" "the origin" origin_port

# In a session of its own, so that Ctrl-C reaches only this script, which
# stops quorland as its manager expects: the worker is not interrupted
# under it.
setsid "$Q" -F -n "$WORKDIR" -b "127.0.0.1:$OPORT" -a "127.0.0.1:$PORT" \
  -T "127.0.0.1:$CPORT" "$@" </dev/null &
QPID=$!

# The worker is up once it answers for its listen address.
listen_address() {
  local r
  r=$("$ADM" -n "$WORKDIR" -t 5 debug.listen_address 2>/dev/null) || return 1
  PORT=$(echo "$r" | sed -n '1s/^[^ ]* [^ ]* \([0-9]*\)$/\1/p')
  [ -n "$PORT" ]
}
until_up "$QPID" "quorland" listen_address
if [ "$CPORT" = 0 ]; then
  # The CLI's port: the manager's listening socket other than the clients'.
  inodes=$(for f in /proc/"$QPID"/fd/*; do readlink "$f"; done 2>/dev/null |
    sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ')
  CPORT=?
  for h in $(awk -v inodes="$inodes" '
      BEGIN { n = split(inodes, a, " "); for (i = 1; i <= n; i++) s[a[i]] = 1 }
      $4 == "0A" && ($10 in s) { split($2, la, ":"); print la[2] }' \
      /proc/net/tcp); do
    if [ "$((16#$h))" != "$PORT" ]; then
      CPORT=$((16#$h))
    fi
  done
fi

cat <<EOF

origin:   python3 -m http.server on 127.0.0.1:$OPORT (pid $OPID), serving demo/site/
quorland: 127.0.0.1:$PORT in front of it (pid $QPID), CLI on 127.0.0.1:$CPORT,
          working directory $WORKDIR (secret: $WORKDIR/_.secret)

Try, twice:
  curl -si http://127.0.0.1:$PORT/1k.txt
The first fetch is a miss (X-Quorlan: one transaction id, and the origin logs
the request); the second is a hit (X-Quorlan: two ids, nothing at the origin).
Ctrl-C stops quorland and the origin.

EOF

# quorland's end is the demo's: the EXIT trap then stops the origin.
set +e
wait "$QPID"
rc=$?
QPID=
exit "$rc"
