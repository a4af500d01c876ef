#!/usr/bin/env bash
# ESI and gzip delivery through a running daemon, each as a ratio to a
# plain cache hit of an object of the same size, all measured in one run
# with wrk (a report, not a test).
#
#   bench/esi.sh [BUILD_DIR]      (default build)
#
# nginx (tests/support/nginx_origin.py) serves the origin's files; the
# daemon runs tests/e2e/esi/esi.qcl. Rows: a page of three cached
# includes against a plain hit of its size; a gzip'd page splicing a
# stored 100 KiB gzip member for a gzip client against a plain hit of the
# same number of bytes; a stored gzip member inflated for a plain client
# (the delivery gunzip) against a plain hit of the inflated text.
# Environment: ESI_DURATION seconds per wrk run (5; 1 with BENCH_SHORT);
# BENCH_SHORT=1 only shows that the script still runs to its table: short
# runs, and exit status 77 when a program it needs is missing.
set -euo pipefail
TOP=$(realpath "$(dirname "$0")/..")
BLD=$(realpath -m "${1:-$TOP/build}")
SHORT=${BENCH_SHORT:-0}
if [ "$SHORT" = 1 ]; then
  DUR=${ESI_DURATION:-1}
else
  DUR=${ESI_DURATION:-5}
fi
for t in nginx wrk curl python3; do
  command -v "$t" >/dev/null && continue
  printf 'esi.sh: %s is missing (scripts/install-deps.sh)\n' "$t" >&2
  [ "$SHORT" = 1 ] && exit 77
  exit 1
done
export QUORLAN_BINARY_DIR=$BLD QUORLAN_SOURCE_DIR=$TOP
W=$(mktemp -d)
chmod 755 "$W"
OPID= D=
cleanup() {
  [ -n "$D" ] && python3 "$TOP/tests/e2e/lib/qd.py" stop "$D" >/dev/null 2>&1
  [ -n "$OPID" ] && python3 "$TOP/tests/support/nginx_origin.py" stop "$OPID"
  rm -rf "$W"
}
trap cleanup EXIT

for i in 1 2 3; do head -c 3000 /dev/zero | tr '\0' "$i" > "$W/f$i.txt"; done
printf '<p><esi:include src="/f1.txt"/><esi:include src="/f2.txt"/><esi:include src="/f3.txt"/></p>' > "$W/page.html"
python3 - "$W" <<'PY'
import os, sys, zlib
w = sys.argv[1]
page = open(os.path.join(w, "page.html"), "rb").read()
out = b"<p>" + b"".join(open(os.path.join(w, "f%d.txt" % i), "rb").read()
                        for i in (1, 2, 3)) + b"</p>"
open(os.path.join(w, "same.txt"), "wb").write(b"x" * len(out))
text = b"".join(b"%d\n" % i for i in range(1, 20001))
open(os.path.join(w, "z.txt.gz"), "wb").write(zlib.compress(text, 9, 31))
open(os.path.join(w, "s.txt"), "wb").write(text)
open(os.path.join(w, "zpage.html"), "wb").write(b'<p><esi:include src="/z.txt"/></p>')
PY
read OP OPID < <(python3 "$TOP/tests/support/nginx_origin.py" start "$W")
sed "s/ORIGIN_PORT/$OP/" "$TOP/tests/e2e/esi/esi.qcl" > "$W/e.qcl"
read A P D < <(python3 "$TOP/tests/e2e/lib/qd.py" start -f "$W/e.qcl")
U=http://$A:$P
# Warm every object and learn the gzip'd page's size.
curl -s "$U/page.html" >/dev/null; curl -s "$U/same.txt" >/dev/null
curl -s "$U/s.txt" >/dev/null
curl -s -H 'Accept-Encoding: gzip' "$U/z.txt" >/dev/null
ZN=$(curl -s -H 'Accept-Encoding: gzip' "$U/zpage.html" | wc -c)
head -c "$ZN" /dev/zero | tr '\0' y > "$W/zsame.txt"
curl -s "$U/zsame.txt" >/dev/null
curl -s "$U/z.txt" >/dev/null

rate() {  # URL [header]
  local h=()
  [ $# -gt 1 ] && h=(-H "$2")
  wrk -t2 -c16 -d"$DUR" "${h[@]}" "$1" | awk '/Requests\/sec/ {print $2}'
}
row() {  # label rate base
  awk -v l="$1" -v r="$2" -v b="$3" \
    'BEGIN { printf "%-44s %10.0f/s  ratio %.3f\n", l, r, r / b }'
}
B1=$(rate "$U/same.txt"); R1=$(rate "$U/page.html")
row "page of three cached includes" "$R1" "$B1"
B2=$(rate "$U/zsame.txt"); R2=$(rate "$U/zpage.html" 'Accept-Encoding: gzip')
row "gzip'd page splicing a stored member" "$R2" "$B2"
B3=$(rate "$U/s.txt"); R3=$(rate "$U/z.txt")
row "delivery gunzip of a stored member" "$R3" "$B3"
