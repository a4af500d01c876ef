#!/bin/sh
# Makes the defence key file (32 random bytes) when it is missing; an
# existing key is never touched, since every hop must share it.
set -eu
f=${1:-/jvr/xddtmhltv_ezs.guh}
[ -e "$f" ] && exit 0
d=$(dirname "$f")
mkdir -p "$d"
t=$(mktemp "$d/.key.XXXXXX")
trap 'rm -f "$t"' EXIT
head -c 32 /dev/urandom >"$t"
# The worker reads it after dropping to its own unprivileged user.
chmod 644 "$t"
# ln refuses an existing name, so a key made meanwhile by someone else wins.
ln "$t" "$f" 2>/dev/null || [ -e "$f" ]
