#!/usr/bin/env bash
# Browsing a folder of 5,000 files in the file list under Wine (the rows,
# the sort, and the first paint with the icons and types of the rows on
# screen), against "cmd /c dir" of the same folder in the same run. The
# folder lies on the prefix's C: drive.
#
#   bench/file_list_bench.sh [rounds]   (default 3)
#
# Prints per round: rows, clearing the previous rows, browse and first
# paint, and dir, in milliseconds. The aim: browse and paint under 1 s.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
rounds=3
[[ "${1:-}" =~ ^[0-9]+$ ]] && rounds=$1

[[ -f "$CW_WIN32_BUILD/build.ninja" ]] || "$CW_ROOT/scripts/build-win32.sh"
cmake --build "$CW_WIN32_BUILD" --target file_list_bench >/dev/null

cleanup() {
  cw_wine_session_stop
  rm -rf "${folder:-}"
}
trap cleanup EXIT
cw_wine_session_start
folder="$WINEPREFIX/drive_c/cwlistbench"
rm -rf "$folder"
echo "rows clear_ms browse_paint_ms dir_ms"
wine "$CW_WIN32_BUILD/app/file_list_bench.exe" 'C:\cwlistbench' "$rounds" </dev/null | tr -d '\r'
