#!/usr/bin/env bash
# Configures and builds the host build (native gcc/g++, sanitizers on) in
# build/host. Extra arguments go to the CMake configure step. With
# CW_HOST_TARGETS set (blank-separated), only those targets are built.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cmake -S "$CW_ROOT" -B "$CW_HOST_BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCW_SANITIZE=ON "$@" >/dev/null
targets=()
for t in ${CW_HOST_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$CW_HOST_BUILD" -j "$(cw_jobs)" "${targets[@]}"
