#!/usr/bin/env bash
# Builds the benchmarks in an optimised host build (build/bench) and runs
# them. Never part of the tests. Arguments go to every benchmark program.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
"$CW_ROOT/scripts/setup.sh"
# The peers of the drive benchmark, for the benchmark only (never the tests).
bench_missing=()
for p in fio gocryptfs; do command -v "$p" >/dev/null || bench_missing+=("$p"); done
if [[ ${#bench_missing[@]} -gt 0 ]]; then
  echo "bench: installing ${bench_missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${bench_missing[@]}" >/dev/null ||
    { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${bench_missing[@]}" >/dev/null; }
fi
bench_build=$CW_BUILD/bench
cmake -S "$CW_ROOT" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCW_BENCH=ON >/dev/null
cmake --build "$bench_build" -j "$(cw_jobs)"
for b in "$bench_build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
echo "== file_list_bench"
"$CW_ROOT/bench/file_list_bench.sh"
echo "== fio_bench"
"$CW_ROOT/bench/fio_bench.sh"
echo "== folder_bench"
"$CW_ROOT/bench/folder_bench.sh"
echo "== wine_drive_bench"
"$CW_ROOT/bench/wine_drive_bench.sh" "$@"
echo "== area_create_bench"
"$CW_ROOT/bench/area_create_bench.sh"
echo "== arcpack_bench"
"$CW_ROOT/bench/arcpack_bench.sh"
echo "== sealcore_jobs_bench"
"$CW_ROOT/bench/sealcore_jobs_bench.sh"
