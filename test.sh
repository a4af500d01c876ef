#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (fuzz targets excepted).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build
ctest --test-dir build --output-on-failure -j"$(nproc)" -LE '^fuzz$'
