#!/usr/bin/env bash
# The one list of Debian packages the tree needs; installs only what is missing.
set -euo pipefail

PACKAGES=(
  # libraries the system links
  libpcre2-dev zlib1g-dev libsodium-dev libcjson-dev libncurses-dev libedit-dev
  # tool chain
  gcc g++ cmake ninja-build pkg-config git python3 ccache netcat-openbsd
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev curl haproxy tmux
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
