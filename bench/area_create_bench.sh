#!/usr/bin/env bash
# Creating a security area of 35 MiB and of 20 GiB as the size dialog does
# it (sparse image, mount tool, full FAT32 format through the format
# library, unmount) under Wine on the storage stand-in, three rounds each;
# prints the medians and their ratio (the aim: 20 GiB within 2x of 35 MiB).
#
#   bench/area_create_bench.sh [rounds]   (default 3)
#
# Uses the optimised hoststack of build/bench when scripts/bench.sh made
# it, else the host build's (sanitizers on, said so below).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
rounds=3
[[ "${1:-}" =~ ^[0-9]+$ ]] && rounds=$1

cw_bench_prepare area_create_bench vd area_create_bench
hoststack=$CW_BENCH_HOSTSTACK
bench=$CW_WIN32_BUILD/app/area_create_bench.exe

work=$(mktemp -d)
cleanup() {
  cw_wine_session_stop
  rm -rf "$work" "${folder:-}"
}
trap cleanup EXIT
cw_wine_session_start
folder="$WINEPREFIX/drive_c/cwareabench"
mkdir -p "$folder/Cordwain"
cp -f "$CW_WIN32_BUILD/companions/vd/vd.exe" "$folder/Cordwain/vd.exe"
cw_hoststack_launch "$hoststack" "$work/hoststack.log" --runtime-dir "$work/mounts" || {
  echo "area_create_bench: the hoststack did not start:" >&2
  cat "$work/hoststack.log" >&2
  exit 1
}
CW_STARTED_PIDS+=("$CW_HOSTSTACK_PID")

sizes=()
for _ in $(seq "$rounds"); do sizes+=(35 20480); done
"$CW_ROOT/scripts/wine-run" "$bench" 'C:\cwareabench\' "${sizes[@]}" </dev/null 2>"$work/bench.err" | tr -d '\r' \
  >"$work/figures" || { cat "$work/bench.err" >&2; exit 1; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "area creation (sparse image, mount, full format, unmount), median of $rounds: (ms)"
for size in 35 20480; do
  for column in 2 3 4 5; do
    awk -v s="$size" -v c="$column" '$1 == s { print $c }' "$work/figures" | median >"$work/m$size.$column"
  done
  printf "  %6d MiB  create %8.1f  mount %8.1f  format %8.1f  total %8.1f\n" "$size" \
    "$(cat "$work/m$size.2")" "$(cat "$work/m$size.3")" "$(cat "$work/m$size.4")" "$(cat "$work/m$size.5")"
done
awk -v a="$(cat "$work/m20480.5")" -v b="$(cat "$work/m35.5")" 'BEGIN { printf "  20 GiB / 35 MiB: %.2fx\n", a / b }'
