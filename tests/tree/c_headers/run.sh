#!/bin/sh
# run.sh OUTDIR MAIN.C CFLAGS-AND-LIBS...: builds MAIN.C as strict C99 and runs it.
set -e
out=$1; src=$2; shift 2
cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$out/c_headers_prog" "$src" "$@"
exec "$out/c_headers_prog"
