#!/usr/bin/env bash
# The one list of Debian packages the tree needs; installs only what is missing.
set -euo pipefail

PACKAGES=(
  # libraries the system links
  libpcre2-dev zlib1g-dev libsodium-dev libcjson-dev libncurses-dev libedit-dev
  # the worker's user
  adduser
  # tool chain
  gcc g++ cmake ninja-build pkg-config git python3 ccache netcat-openbsd
  clang-format
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libnghttp2-dev clang libclang-rt-14-dev curl haproxy openssl tmux nginx wrk
  # programs the test driver's scripts run: logger, tput
  bsdutils ncurses-bin
  # the working-directory tests give directories ACLs: setfacl
  acl
  # HTTP/2 peers for tests (Debian's /usr/bin/python3 only)
  python3-hpack python3-hyperframe python3-h2 nghttp2-client
)

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo

# The worker's own unprivileged user: a manager started as root drops the
# worker to it. Made the Debian way, once.
worker_user() {
  getent passwd quorlan >/dev/null && return 0
  $SUDO adduser --system --group --no-create-home --home /nonexistent \
    --quiet quorlan
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  worker_user
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive

# Tests run nginx themselves, each instance on loopback with its own prefix
# and configuration. The package's own service would listen on port 80 of
# every address: it must neither start with the install nor at boot.
new_nginx=0
for p in "${missing[@]}"; do
  [ "$p" = nginx ] && new_nginx=1
done
policy=/usr/sbin/policy-rc.d
if [ $new_nginx -eq 1 ] && [ ! -e $policy ]; then
  # A site's own policy is left alone; ours lives for this install only.
  trap '$SUDO rm -f $policy' EXIT
  printf '%s\n' '#!/bin/sh' \
    '# Written by install-deps.sh for one install: nginx stays stopped.' \
    'for a in "$@"; do case "$a" in nginx|nginx.service) exit 101;; esac; done' \
    'exit 0' | $SUDO tee $policy >/dev/null
  $SUDO chmod 755 $policy
fi

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

if [ $new_nginx -eq 1 ]; then
  if command -v systemctl >/dev/null; then
    $SUDO systemctl disable nginx.service >/dev/null 2>&1 || true
    if [ -d /run/systemd/system ]; then
      $SUDO systemctl stop nginx.service >/dev/null 2>&1 || true
    fi
  fi
  if command -v update-rc.d >/dev/null; then
    $SUDO update-rc.d nginx disable >/dev/null 2>&1 || true
  fi
fi

worker_user
