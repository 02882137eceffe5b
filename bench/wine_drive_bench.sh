#!/usr/bin/env bash
# Sequential write and read of a file through a hoststack drive letter as a
# Windows program under Wine does it, with the encryption filter attached
# (SEED on every paging transfer) and without, and the ratio of the two.
# For each case: a new image mounted with vd.exe, then wine_drive_bench.exe
# formats, attaches (or not), writes, reads back with a new handle and
# unmounts.
#
#   bench/wine_drive_bench.sh [MiB]   (default 256; other arguments are ignored)
#
# Uses the optimised hoststack of build/bench when scripts/bench.sh made
# it, else the host build's (sanitizers on: far slower, said so below);
# builds vd.exe and wine_drive_bench.exe in the win32 build.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
mib=256
[[ "${1:-}" =~ ^[0-9]+$ ]] && mib=$1
image_mib=$((mib + 64))
letter=R

cw_bench_prepare wine_drive_bench vd wine_drive_bench
hoststack=$CW_BENCH_HOSTSTACK
vd=$CW_WIN32_BUILD/companions/vd/vd.exe
bench=$CW_WIN32_BUILD/platform/hoststack/wine_drive_bench.exe

work=$(mktemp -d)
cleanup() {
  cw_wine_session_stop
  rm -rf "$work" "${image_dir:-}"
}
trap cleanup EXIT
cw_wine_session_start
image_dir="$WINEPREFIX/drive_c/cwbench"
mkdir -p "$image_dir"
cw_hoststack_launch "$hoststack" "$work/hoststack.log" --runtime-dir "$work/mounts" || {
  echo "wine_drive_bench: the hoststack did not start:" >&2
  cat "$work/hoststack.log" >&2
  exit 1
}
CW_STARTED_PIDS+=("$CW_HOSTSTACK_PID")

# One case: prints "write <MiB/s> read <MiB/s>".
run_case() {
  rm -f "$image_dir/vx.img"
  "$CW_ROOT/scripts/wine-run" "$vd" /mount 0 'C:\cwbench\vx.img' "${image_mib}M" "$letter:" ||
    { echo "wine_drive_bench: vd.exe could not mount the image" >&2; return 1; }
  "$CW_ROOT/scripts/wine-run" "$bench" "$letter:" "$mib" "$1" </dev/null 2>"$work/bench.err" | tr -d '\r' ||
    { cat "$work/bench.err" >&2; return 1; }
}

on=$(run_case on)
off=$(run_case off)
rm -f "$image_dir/vx.img"
read -r _ on_write _ on_read <<<"$on"
read -r _ off_write _ off_read <<<"$off"
[[ -n "$on_read" && -n "$off_read" ]] || { echo "wine_drive_bench: a case gave no figures" >&2; exit 1; }
echo "sequential $mib MiB through the Wine drive $letter: (MiB/s)"
awk -v a="$on_write" -v b="$off_write" \
  'BEGIN { printf "  write  encryption on %8.1f   off %8.1f   on/off %.2f\n", a, b, a / b }'
awk -v a="$on_read" -v b="$off_read" \
  'BEGIN { printf "  read   encryption on %8.1f   off %8.1f   on/off %.2f\n", a, b, a / b }'
