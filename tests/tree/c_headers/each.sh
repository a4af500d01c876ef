#!/bin/sh
# each.sh OUTDIR CFLAGS... -- HEADERS...: compiles every header alone as C99.
out=$1; shift
flags=""
while [ "$1" != "--" ]; do flags="$flags $1"; shift; done
shift
rc=0
for h in "$@"; do
  printf '#include "%s"\n' "$h" > "$out/one.c"
  cc -std=c99 -Wall -Wextra -Werror $flags -c -o "$out/one.o" "$out/one.c" || { echo "FAILED: $h"; rc=1; }
done
exit $rc
