#!/usr/bin/env bash
# Browsing a folder of 5,000 files in the file list under Wine (the rows,
# the sort, and the first paint with the icons and types of the rows on
# screen), against "cmd /c dir" of the same folder in the same run. The
# folder lies on the prefix's C: drive.
#
#   bench/file_list_bench.sh [rounds]                 (default 3)
#   bench/file_list_bench.sh [rounds] --against REF   (A/B with commit REF)
#
# Prints per round: rows, clearing the previous rows, browse and first
# paint, and dir, in milliseconds. The aim: browse and paint under 1 s.
#
# With --against, the bench of commit REF is built apart (a copy of that
# commit's tree under the build folder) and the two programs run by turns,
# `rounds` times each, one browse per start, in the same Wine session: the
# machine's load then weighs on both alike. Each line is labelled "base"
# (REF) or "work" (this tree), and the medians of each come last.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
rounds=3
against=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --against) against=${2:?--against needs a commit}; shift 2 ;;
    *) [[ "$1" =~ ^[0-9]+$ ]] && rounds=$1; shift ;;
  esac
done

[[ -f "$CW_WIN32_BUILD/build.ninja" ]] || "$CW_ROOT/scripts/build-win32.sh"
cmake --build "$CW_WIN32_BUILD" --target file_list_bench >/dev/null
work_exe="$CW_WIN32_BUILD/app/file_list_bench.exe"

base_exe=
if [[ -n "$against" ]]; then
  base_tree="$CW_BUILD/file_list_bench_base"
  rm -rf "$base_tree/src"
  mkdir -p "$base_tree/src"
  git -C "$CW_ROOT" archive "$against" | tar -x -C "$base_tree/src"
  cmake -S "$base_tree/src" -B "$base_tree/win32" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$base_tree/src/cmake/toolchain-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$base_tree/win32" --target file_list_bench >/dev/null
  base_exe="$base_tree/win32/app/file_list_bench.exe"
fi

cleanup() {
  cw_wine_session_stop
  rm -rf "${folder:-}"
}
trap cleanup EXIT
cw_wine_session_start
folder="$WINEPREFIX/drive_c/cwlistbench"
rm -rf "$folder"

if [[ -z "$base_exe" ]]; then
  echo "rows clear_ms browse_paint_ms dir_ms"
  wine "$work_exe" 'C:\cwlistbench' "$rounds" </dev/null | tr -d '\r'
  exit 0
fi

results=$(mktemp)
echo "build rows clear_ms browse_paint_ms dir_ms"
for ((i = 0; i < rounds; ++i)); do
  for side in base work; do
    exe=$work_exe
    [[ $side == base ]] && exe=$base_exe
    wine "$exe" 'C:\cwlistbench' 1 </dev/null | tr -d '\r' | sed "s/^/$side /" | tee -a "$results"
  done
done
median() { sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "medians over $rounds rounds: build browse_paint_ms dir_ms"
for side in base work; do
  browse=$(awk -v s=$side '$1 == s {print $4}' "$results" | median)
  dir=$(awk -v s=$side '$1 == s {print $5}' "$results" | median)
  echo "$side $browse $dir"
done
rm -f "$results"
