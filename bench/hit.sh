#!/usr/bin/env bash
# Cache hits of quorland against other caches, all measured in one run.
#
#   bench/hit.sh [BUILD_DIR]      (default build-release, made as Release)
#
# An nginx origin serves a 1 KiB object with "Cache-Control: max-age=3600".
# In front of it, each in the foreground with its own prefix and
# configuration on a loopback port it binds: quorland with the built-in
# program, nginx proxy_cache (2 workers), haproxy's cache (2 threads); beside
# them an nginx "return 200" responder with a 16-byte body (2 workers), the
# most loopback gives. With four CPUs or more the servers share the last two
# and wrk gets the others. Each cache is warmed and shown to hit; then
# "wrk --latency" runs at -t2 -c64 and at -t4 -c256 against each server in
# turn, the servers interleaved over the rounds, and the origin's access log
# must not grow while they are measured. Printed per load: each server's
# median rate, p50 and p99 latency, rate relative to the responder, CPU
# seconds per 100k requests (utime+stime of its processes), system calls and
# context switches per request (perf stat, or /proc without perf), and
# quorland's rate relative to each cache. Last, memory per idle keep-alive
# connection (bench/idle_conns.py). Release builds give the figures that
# count; the build type is printed.
#
# With HIT_PROTO=h2 the clients speak HTTP/2 by prior knowledge: quorland
# runs with "-p feature=+http2" and the pool parameters docs/http2.md
# recommends for many streams, nginx has "http2" on its cleartext
# listeners, haproxy "proto h2" on its bind (the origin stays HTTP/1.1), and
# "h2load -c16 -m32" and "-c64 -m100" take wrk's place. Rates are medians of
# h2load's req/s; latency is its mean and maximum time per request. Each
# round also measures quorland over HTTP/1.1 with "h2load --h1" (the same
# connections, one request in flight on each, no pipelining), and quorland's
# HTTP/2 rate is printed against that HTTP/1.1 rate. A second quorland,
# quorland-dflt, runs with "-p feature=+http2" alone (the daemon's default
# pool and stream parameters) and is measured and compared the same way.
# Any failed, errored or
# timed-out h2load request, or any answer but 2xx, fails the run. Memory per
# idle connection is measured over HTTP/1 only.
#
# Environment: HIT_PROTO h1 or h2 (h1), HIT_DURATION seconds per load run
# (10), HIT_ROUNDS (3), HIT_IDLE_CONNS idle connections per server (10000;
# 0 leaves it out). BENCH_SHORT=1 only shows that the script still runs to
# its tables: one round of one-second runs and 100 idle connections unless
# the variables above say otherwise, the build directory used as it is (not
# built), haproxy left out when it is not installed, and exit status 77
# when another program it needs is missing.
set -euo pipefail
TOP=$(realpath "$(dirname "$0")/..")
PROTO=${HIT_PROTO:-h1}
case $PROTO in
  h1 | h2) ;;
  *)
    printf 'hit.sh: unknown protocol "%s" in HIT_PROTO (h1 or h2)\n' \
      "$PROTO" >&2
    exit 2
    ;;
esac
BLD=$(realpath -m "${1:-$TOP/build-release}")
cd "$TOP"
SHORT=${BENCH_SHORT:-0}
if [ "$SHORT" = 1 ]; then
  DURATION=${HIT_DURATION:-1}
  ROUNDS=${HIT_ROUNDS:-1}
  IDLE=${HIT_IDLE_CONNS:-100}
  WARMUP=$DURATION
else
  DURATION=${HIT_DURATION:-10}
  ROUNDS=${HIT_ROUNDS:-3}
  IDLE=${HIT_IDLE_CONNS:-10000}
  WARMUP=2
fi
SERVERS=(quorland nginx-cache haproxy-cache return-200)
CACHES=(nginx-cache haproxy-cache)
if [ "$SHORT" = 1 ] && ! command -v haproxy >/dev/null; then
  printf 'hit.sh: haproxy is not installed: left out\n'
  SERVERS=(quorland nginx-cache return-200)
  CACHES=(nginx-cache)
fi
if [ "$PROTO" = h2 ]; then
  # Loads are "connections streams"; quorland-h1 is quorland over HTTP/1.1,
  # quorland-dflt quorland with the daemon's defaults.
  SERVERS=(quorland quorland-dflt "${SERVERS[@]:1}")
  MEASURED=(quorland quorland-dflt quorland-h1 "${SERVERS[@]:2}")
  LOADS=("16 32" "64 100")
  TOOL=h2load
  CURL_PROTO=(--http2-prior-knowledge)
  HEAD200='^HTTP/2 200'
  NGINX_H2=" http2"
  HAPROXY_H2=" proto h2"
  # Every stream in flight is a pool task: threads for the usual load at
  # start, and a queue that holds a burst instead of refusing it
  # (docs/http2.md).
  QUORLAN_H2=(-p feature=+http2 -p thread_pool_min=500
    -p thread_queue_limit=10000)
else
  # Loads are "threads connections".
  MEASURED=("${SERVERS[@]}")
  LOADS=("2 64" "4 256")
  TOOL=wrk
  CURL_PROTO=(--http1.1)
  HEAD200='^HTTP/1.1 200'
  NGINX_H2=
  HAPROXY_H2=
  QUORLAN_H2=()
fi
OBJ=/obj
TIMEOUT=120

say() { printf '%s\n' "$*"; }
fail() {
  say "hit.sh: $*" >&2
  exit 1
}

for t in nginx "$TOOL" curl python3 taskset; do
  command -v "$t" >/dev/null && continue
  [ "$SHORT" = 1 ] && { say "hit.sh: $t is missing: skipped" >&2; exit 77; }
  fail "$t is missing (scripts/install-deps.sh)"
done
[[ " ${SERVERS[*]} " != *" haproxy-cache "* ]] || command -v haproxy >/dev/null ||
  fail "haproxy is missing (scripts/install-deps.sh)"

Q=$BLD/bin/quorland/quorland
if [ "$SHORT" = 1 ]; then
  # A test's build is made before it runs; building it here would race it.
  [ -x "$Q" ] && [ -f "$BLD/CMakeCache.txt" ] ||
    fail "no quorland built in $BLD"
else
  # quorland and its administration client, built as the directory says.
  if [ ! -f "$BLD/CMakeCache.txt" ]; then
    cmake -S "$TOP" -B "$BLD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  if ! out=$(cmake --build "$BLD" -j4 --target quorland quorlanadm 2>&1); then
    say "$out" >&2
    fail "the build in $BLD failed"
  fi
fi
BTYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BLD/CMakeCache.txt")
# Backend requests carry the shared defence key; made once, never replaced.
./scripts/make-defence-key.sh

ulimit -n "$(ulimit -Hn)"
# haproxy wants two descriptors per connection it may take: its limit on
# connections follows from the open-file limit.
HAPROXY_MAXCONN=$((($(ulimit -n) - 400) / 2))
[ "$HAPROXY_MAXCONN" -le 40000 ] || HAPROXY_MAXCONN=40000

# Servers on the last two CPUs, wrk on the rest.
NCPU=$(nproc)
PIN_S=()
PIN_W=()
if [ "$NCPU" -ge 4 ]; then
  SCPUS="$((NCPU - 2)),$((NCPU - 1))"
  WCPUS="0-$((NCPU - 3))"
  PIN_S=(taskset -c "$SCPUS")
  PIN_W=(taskset -c "$WCPUS")
fi

T=$(mktemp -d)
# nginx's workers, started by root, run as another user and read from here.
chmod 755 "$T"
declare -A PID PORT
STARTED=()

alive() {
  local s
  s=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $s != Z* ]]
}

stop_all() {
  local p i
  for p in "${STARTED[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${STARTED[@]}"; do
    for ((i = 0; i < TIMEOUT * 10; i++)); do
      alive "$p" || break
      sleep 0.1
    done
    if alive "$p"; then
      say "hit.sh: process $p ignores SIGTERM; killed" >&2
      kill -KILL "$p" 2>/dev/null || true
    fi
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$T"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# A process and all its descendants, comma-separated.
tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { up[$1] = $2 }
    END {
      out = ""
      for (p in up) {
        q = p
        while (q != root && q > 1) q = up[q]
        if (q == root) out = out (out == "" ? "" : ",") p
      }
      print out
    }'
}

# utime+stime of the processes, in clock ticks.
ticks() {
  local p
  for p in ${1//,/ }; do
    cat "/proc/$p/stat" 2>/dev/null || true
  done | awk '{ sub(/.*\) /, ""); s += $12 + $13 } END { print s + 0 }'
}

# Context switches of every thread of the processes.
ctxsw() {
  local p
  for p in ${1//,/ }; do
    cat /proc/"$p"/task/*/status 2>/dev/null || true
  done | awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { print s + 0 }'
}

# An nginx configuration in directory $1: $2 workers, $3 in the http block.
nginx_conf() {
  local d=$1 workers=$2 body=$3
  mkdir -p "$d"
  chmod 755 "$d"
  cat >"$d/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $workers;
pid $d/nginx.pid;
error_log $d/error.log notice;
worker_rlimit_nofile 65536;
events { worker_connections 30000; }
http {
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 75s;
    default_type text/plain;
    client_body_temp_path $d/tmp_body;
    proxy_temp_path $d/tmp_proxy;
    fastcgi_temp_path $d/tmp_fastcgi;
    uwsgi_temp_path $d/tmp_uwsgi;
    scgi_temp_path $d/tmp_scgi;
$body
}
EOF
}

# Writes server $1's configuration for port $2 and starts it; its pid in
# PID[$1].
start_one() {
  local s=$1 port=$2 d=$T/$1
  case $s in
    origin)
      nginx_conf "$d" 1 "    server {
        listen 127.0.0.1:$port;
        access_log $d/access.log;
        root $d/html;
        location / { add_header Cache-Control \"max-age=3600\"; }
    }"
      mkdir -p "$d/html"
      chmod 755 "$d/html"
      head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$d/html${OBJ}"
      chmod 644 "$d/html${OBJ}"
      "${PIN_W[@]}" nginx -p "$d/" -c "$d/nginx.conf" -e "$d/error.log" \
        </dev/null >"$d/out.log" 2>&1 &
      ;;
    nginx-cache)
      nginx_conf "$d" 2 "    proxy_cache_path $d/cache levels=1:2 keys_zone=hit:10m;
    upstream origin {
        server 127.0.0.1:${PORT[origin]};
        keepalive 16;
    }
    server {
        listen 127.0.0.1:$port$NGINX_H2;
        location / {
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection \"\";
            proxy_cache hit;
            add_header X-Cache-Status \$upstream_cache_status;
        }
    }"
      "${PIN_S[@]}" nginx -p "$d/" -c "$d/nginx.conf" -e "$d/error.log" \
        </dev/null >"$d/out.log" 2>&1 &
      ;;
    return-200)
      nginx_conf "$d" 2 "    server {
        listen 127.0.0.1:$port$NGINX_H2;
        location / { return 200 \"0123456789abcdef\"; }
    }"
      "${PIN_S[@]}" nginx -p "$d/" -c "$d/nginx.conf" -e "$d/error.log" \
        </dev/null >"$d/out.log" 2>&1 &
      ;;
    haproxy-cache)
      mkdir -p "$d"
      cat >"$d/haproxy.cfg" <<EOF
global
    nbthread 2
    maxconn $HAPROXY_MAXCONN
defaults
    mode http
    timeout connect 5s
    timeout client 75s
    timeout server 75s
    timeout http-keep-alive 75s
cache hit
    total-max-size 16
    max-object-size 16384
    max-age 3600
frontend hit
    bind 127.0.0.1:$port$HAPROXY_H2
    http-request cache-use hit
    http-response cache-store hit
    default_backend origin
backend origin
    http-reuse always
    server origin 127.0.0.1:${PORT[origin]}
EOF
      "${PIN_S[@]}" haproxy -db -f "$d/haproxy.cfg" \
        </dev/null >"$d/out.log" 2>&1 &
      ;;
    quorland | quorland-dflt)
      mkdir -p "$d/work"
      local qp=("${QUORLAN_H2[@]}")
      [ "$s" = quorland ] || qp=(-p feature=+http2)
      "${PIN_S[@]}" "$Q" -F -j none -n "$d/work" "${qp[@]}" \
        -b "127.0.0.1:${PORT[origin]}" -a "127.0.0.1:$port" \
        -T 127.0.0.1:0 </dev/null >"$d/out.log" 2>&1 &
      ;;
  esac
  PID[$s]=$!
  STARTED+=("$!")
}

# Starts server $1 on a free port and waits until it answers; a port taken
# meanwhile by someone else means another try.
launch() {
  local s=$1 try i port proto=("${CURL_PROTO[@]}")
  [ "$s" != origin ] || proto=(--http1.1)
  for ((try = 0; try < 5; try++)); do
    port=$(free_port)
    start_one "$s" "$port"
    for ((i = 0; i < TIMEOUT * 10; i++)); do
      if curl -s "${proto[@]}" -o /dev/null -m 10 \
        "http://127.0.0.1:$port/"; then
        PORT[$s]=$port
        return 0
      fi
      alive "${PID[$s]}" || break
      sleep 0.1
    done
    if alive "${PID[$s]}"; then
      fail "$s does not answer on 127.0.0.1:$port:
$(logs "$s")"
    fi
    wait "${PID[$s]}" 2>/dev/null || true
    if ! grep -qi 'in use' "$T/$s/out.log" "$T/$s/error.log" 2>/dev/null; then
      fail "$s exited:
$(logs "$s")"
    fi
  done
  fail "$s found no free port"
}

# The last lines server $1 wrote.
logs() {
  local f
  for f in "$T/$1/out.log" "$T/$1/error.log"; do
    [ -f "$f" ] && tail -20 "$f"
  done
  return 0
}

origin_log_size() { stat -c %s "$T/origin/access.log"; }

get() { # server, then curl's options
  local s=$1
  shift
  curl -s -m 30 "${CURL_PROTO[@]}" -D "$T/head" -o "$T/body" "$@" "http://127.0.0.1:${PORT[$s]}$OBJ"
}

# Warms server $1 and shows that it answers from its cache: the right
# bytes, and the origin not asked again.
warm() {
  local s=$1 n i
  get "$s" || fail "$s: no answer"
  n=$(origin_log_size)
  for ((i = 0; i < 3; i++)); do
    get "$s" || fail "$s: no answer"
    grep -q "$HEAD200" "$T/head" ||
      fail "$s answers: $(head -1 "$T/head")"
    if [ "$s" = return-200 ]; then
      [ "$(cat "$T/body")" = 0123456789abcdef ] ||
        fail "$s sends the wrong body"
    else
      cmp -s "$T/body" "$T/origin/html$OBJ" || fail "$s sends the wrong body"
    fi
  done
  [ "$(origin_log_size)" = "$n" ] ||
    fail "$s does not serve hits: the origin was asked again"
  case $s in
    quorland | quorland-dflt)
      grep -Eqi '^X-Quorlan: [0-9]+ [0-9]+' "$T/head" ||
        fail "quorland's answer is no hit: $(grep -i '^X-Quorlan' "$T/head")"
      ;;
    nginx-cache)
      grep -qi '^X-Cache-Status: HIT' "$T/head" ||
        fail "nginx's answer is no hit: $(grep -i '^X-Cache' "$T/head")"
      ;;
  esac
}

have_perf=0
if command -v perf >/dev/null &&
  perf stat -x, -e raw_syscalls:sys_enter,context-switches -o /dev/null \
    true >/dev/null 2>&1; then
  have_perf=1
fi

# A load "$1 $2" as its tool's options.
load_name() {
  if [ "$TOOL" = h2load ]; then
    printf -- '-c%s -m%s' "$1" "$2"
  else
    printf -- '-t%s -c%s' "$1" "$2"
  fi
}

# One h2load run of load "$2 $3" (connections, streams) against server $1
# into file $4 (quorland-h1: quorland over HTTP/1.1, one request in flight
# per connection); fails on any request not answered with 2xx.
run_h2load() {
  local s=$1 co=$2 st=$3 out=$4 th=4 h1=()
  [ "$co" -ge "$th" ] || th=$co
  [ "$s" != quorland-h1 ] || h1=(--h1 -m1)
  "${PIN_W[@]}" h2load -t"$th" -c"$co" -m"$st" "${h1[@]}" -D"$DURATION" \
    "http://127.0.0.1:${PORT[$s]}$OBJ" >"$out" 2>&1 ||
    fail "h2load against $s failed: $(tail -20 "$out")"
  awk '
    /^requests:/ { seen = 1; if ($10 + $12 + $14 != 0) bad = 1 }
    /^status codes:/ { if ($5 + $7 + $9 != 0) bad = 1 }
    END { exit !(seen && !bad) }' "$out" ||
    fail "$s had failed requests under -c$co -m$st:
$(grep -E '^(requests|status codes):' "$out")"
}

# One load run of "$2 $3" (wrk: threads, connections; h2load: connections,
# streams) against server $1; appends "rate lat1 lat2 cpu/100k
# syscalls/req ctxsw/req" (ms, seconds; lat1 and lat2 are wrk's p50 and p99,
# or h2load's mean and maximum) to $4, or only prints when $4 is empty.
measure() {
  local s=$1 th=$2 co=$3 res=$4 pids n0 c0 x0 c1 x1 pp=
  local out=$T/load.out perf=$T/perf.out what
  what=$(load_name "$th" "$co")
  pids=$(tree "${PID[$s]}")
  n0=$(origin_log_size)
  c0=$(ticks "$pids")
  x0=$(ctxsw "$pids")
  if [ $have_perf = 1 ]; then
    perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$pids" \
      -o "$perf" >/dev/null 2>&1 &
    pp=$!
  fi
  if [ "$TOOL" = h2load ]; then
    run_h2load "$s" "$th" "$co" "$out"
  else
    "${PIN_W[@]}" wrk --latency -t"$th" -c"$co" -d"${DURATION}s" \
      "http://127.0.0.1:${PORT[$s]}$OBJ" >"$out" 2>&1 ||
      fail "wrk against $s failed: $(cat "$out")"
  fi
  if [ -n "$pp" ]; then
    kill -INT "$pp" 2>/dev/null || true
    wait "$pp" 2>/dev/null || true
  fi
  c1=$(ticks "$pids")
  x1=$(ctxsw "$pids")
  [ "$(origin_log_size)" = "$n0" ] ||
    fail "the origin's access log grew while $s was measured ($what):
$(tail -5 "$T/origin/access.log")"
  if grep -q 'Non-2xx' "$out"; then
    fail "$s answered with errors under $what: $(grep 'Non-2xx' "$out")"
  fi
  grep -q 'Socket errors' "$out" &&
    say "    $s $what: $(grep 'Socket errors' "$out" | sed 's/^ *//')"
  [ -n "$res" ] || return 0
  awk -v c="$((c1 - c0))" -v hz="$(getconf CLK_TCK)" -v x="$((x1 - x0))" \
    -v perf="$([ $have_perf = 1 ] && echo "$perf")" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    / 50% / { p50 = ms($2) }
    / 99% / { p99 = ms($2) }
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rate = $2 }
    /^finished in / { rate = $4 }
    /^requests:/ { n = $8 }
    /^time for request:/ { p50 = ms($6); p99 = ms($5) }
    END {
      sys = "n/a"; cs = x
      if (perf != "") {
        while ((getline l < perf) > 0) {
          split(l, f, ",")
          if (f[3] == "raw_syscalls:sys_enter") sys = f[1]
          if (f[3] == "context-switches") cs = f[1]
        }
      }
      if (n == 0 || rate == "") { print "bad"; exit }
      printf "%s %.3f %.3f %.3f %s %.2f\n", rate, p50, p99,
        c / hz / n * 100000, (sys == "n/a" ? "n/a" : sprintf("%.2f", sys / n)),
        cs / n
    }' "$out" >>"$res"
  if tail -1 "$res" | grep -q '^bad'; then
    fail "no figures from $TOOL against $s: $(cat "$out")"
  fi
}

# The median of column $2 of file $1.
median() {
  awk -v k="$2" '{ print $k }' "$1" | sort -g | awk '
    { v[NR] = $1 }
    END {
      if (v[1] == "n/a") { print "n/a"; exit }
      if (NR % 2) print v[(NR + 1) / 2]
      else print (v[NR / 2] + v[NR / 2 + 1]) / 2
    }'
}

launch origin
for s in "${SERVERS[@]}"; do
  launch "$s"
done
for s in "${SERVERS[@]}"; do
  warm "$s"
done
if [ "$PROTO" = h2 ]; then
  PID[quorland-h1]=${PID[quorland]}
  PORT[quorland-h1]=${PORT[quorland]}
fi

case $BTYPE in
  Release) note="the figures count" ;;
  *) note="figures that count need a Release build" ;;
esac
say "quorland: $BTYPE build in $BLD ($note)"
if [ ${#PIN_S[@]} -gt 0 ]; then
  say "servers on CPUs $SCPUS, $TOOL on CPUs $WCPUS"
else
  say "fewer than 4 CPUs: nothing pinned"
fi
say "$PROTO: $TOOL runs of $DURATION s, $ROUNDS rounds; origin 127.0.0.1:${PORT[origin]}"
for s in "${SERVERS[@]}"; do
  say "  $s on 127.0.0.1:${PORT[$s]} (pid ${PID[$s]})"
done
[ $have_perf = 1 ] || say "no perf: context switches from /proc, no system calls"

# Connections and threads come up once before anything counts.
read -r th co <<<"${LOADS[0]}"
for s in "${MEASURED[@]}"; do
  saved=$DURATION
  DURATION=$WARMUP
  measure "$s" "$th" "$co" ""
  DURATION=$saved
done

for load in "${LOADS[@]}"; do
  read -r th co <<<"$load"
  for ((r = 0; r < ROUNDS; r++)); do
    # Each round starts with the next server, so none is always first.
    for ((i = 0; i < ${#MEASURED[@]}; i++)); do
      s=${MEASURED[$(((i + r) % ${#MEASURED[@]}))]}
      measure "$s" "$th" "$co" "$T/res.$th.$co.$s"
    done
  done
done

say ""
for load in "${LOADS[@]}"; do
  read -r th co <<<"$load"
  base=$(median "$T/res.$th.$co.return-200" 1)
  if [ "$TOOL" = h2load ]; then
    say "h2load -c$th -m$co (quorland-h1: --h1 -c$th -m1), medians of $ROUNDS runs:"
    lat=('mean ms' 'max ms')
  else
    say "wrk --latency -t$th -c$co, medians of $ROUNDS runs:"
    lat=('p50 ms' 'p99 ms')
  fi
  printf '  %-14s %10s %9s %9s %12s %11s %9s %9s\n' server 'req/s' \
    "${lat[@]}" '/return-200' 'CPU s/100k' 'sysc/req' 'cs/req'
  for s in "${MEASURED[@]}"; do
    f=$T/res.$th.$co.$s
    rate=$(median "$f" 1)
    printf '  %-14s %10.0f %9.3f %9.3f %12.2f %11.2f %9s %9s\n' "$s" "$rate" \
      "$(median "$f" 2)" "$(median "$f" 3)" \
      "$(awk -v a="$rate" -v b="$base" 'BEGIN { print a / b }')" \
      "$(median "$f" 4)" "$(median "$f" 5)" "$(median "$f" 6)"
  done
  q=$(median "$T/res.$th.$co.quorland" 1)
  line="  quorland's rate against"
  for c in "${CACHES[@]}"; do
    line+=$(awk -v a="$q" -v b="$(median "$T/res.$th.$co.$c" 1)" -v c="$c" \
      'BEGIN { printf " %s %.2f", c, a / b }')
  done
  say "$line"
  if [ "$PROTO" = h2 ]; then
    say "$(awk -v a="$q" -v b="$(median "$T/res.$th.$co.quorland-h1" 1)" \
      'BEGIN { printf "  quorland over HTTP/2 against HTTP/1.1: %.2f", a / b }')"
    say "$(awk -v a="$(median "$T/res.$th.$co.quorland-dflt" 1)" \
      -v b="$(median "$T/res.$th.$co.quorland-h1" 1)" \
      'BEGIN { printf "  quorland-dflt over HTTP/2 against HTTP/1.1: %.2f", a / b }')"
  fi
  say ""
done

if [ "$PROTO" = h2 ] && [ "$IDLE" -gt 0 ]; then
  say "memory per idle connection: measured with HIT_PROTO=h1 only"
elif [ "$IDLE" -gt 0 ]; then
  say "memory per idle keep-alive connection, $IDLE connections each:"
  for s in "${SERVERS[@]}"; do
    pids=$(tree "${PID[$s]}")
    n=$IDLE
    if [ "$s" = haproxy-cache ] && [ "$n" -gt $((HAPROXY_MAXCONN - 100)) ]; then
      n=$((HAPROXY_MAXCONN - 100))
    fi
    # shellcheck disable=SC2086
    r=$("${PIN_W[@]}" python3 "$TOP/bench/idle_conns.py" 127.0.0.1 \
      "${PORT[$s]}" "$OBJ" "$n" ${pids//,/ }) ||
      fail "$s: idle connections: $r"
    say "  $(printf '%-14s' "$s") ${r#idle: }"
  done
fi
