#!/usr/bin/env bash
# The drive benchmark's four jobs as a Windows program under Wine does them
# (wine_drive_bench.exe: sequential 1 MiB write with flush, sequential 1 MiB
# read, random 4 KiB reads, random 4 KiB writes with flush), through three
# drive letters: a hoststack drive with the encryption filter attached (a
# new image each round, mounted with vd.exe), a gocryptfs folder and a
# plain folder, both mapped as drives of the prefix. Rounds interleaved
# (the order turns each round); medians printed as MiB/s with the ratio
# ours/gocryptfs.
#
#   bench/wine_drive_bench.sh [MiB] [rounds] [random-seconds]   (default 256 3 10)
#
# Needs gocryptfs (scripts/bench.sh installs it). Uses the optimised
# hoststack of build/bench when scripts/bench.sh made it, else the host
# build's (sanitizers on: far slower, said so below), or the one
# CW_BENCH_HOSTSTACK_PROGRAM names; builds vd.exe and wine_drive_bench.exe in
# the win32 build.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source "$(dirname "$0")/drive_table.sh"
mib=256 rounds=3 seconds=10
[[ "${1:-}" =~ ^[0-9]+$ ]] && mib=$1
[[ "${2:-}" =~ ^[0-9]+$ ]] && rounds=$2
[[ "${3:-}" =~ ^[0-9]+$ ]] && seconds=$3
image_mib=$((mib + 64))
command -v gocryptfs >/dev/null || { echo "wine_drive_bench: gocryptfs missing (scripts/bench.sh installs it)" >&2; exit 1; }

cw_bench_prepare wine_drive_bench vd wine_drive_bench
hoststack=${CW_BENCH_HOSTSTACK_PROGRAM:-$CW_BENCH_HOSTSTACK}
vd=$CW_WIN32_BUILD/companions/vd/vd.exe
bench=$CW_WIN32_BUILD/platform/hoststack/wine_drive_bench.exe

# The peers' folders on the disk that holds the image.
work=$(mktemp -d "$CW_BUILD/wine_drive_bench.XXXXXX")
links=()
cleanup() {
  cw_wine_session_stop
  local link
  for link in "${links[@]}"; do rm -f "$link"; done
  mountpoint -q "$work/gocryptfs" && fusermount -u "$work/gocryptfs"
  rm -rf "$work" "${image_dir:-}"
}
trap cleanup EXIT
cw_wine_session_start
image_dir="$WINEPREFIX/drive_c/cwbench"
mkdir -p "$image_dir" "$work/gocryptfs" "$work/gocryptfs.cipher" "$work/plain"
cw_hoststack_launch "$hoststack" "$work/hoststack.log" --runtime-dir "$work/mounts" || {
  echo "wine_drive_bench: the hoststack did not start:" >&2
  cat "$work/hoststack.log" >&2
  exit 1
}
CW_STARTED_PIDS+=("$CW_HOSTSTACK_PID")

head -c 24 /dev/urandom | base64 >"$work/gocryptfs.pass"
gocryptfs -q -nosyslog -init -scryptn 10 -passfile "$work/gocryptfs.pass" "$work/gocryptfs.cipher"
gocryptfs -q -nosyslog -passfile "$work/gocryptfs.pass" "$work/gocryptfs.cipher" "$work/gocryptfs"

# Letters: R for our drive, two free letters for the peers' folders.
ours=R
free=()
for l in s t u v w x y; do
  [[ -e "$WINEPREFIX/dosdevices/$l:" || -L "$WINEPREFIX/dosdevices/$l:" ]] || free+=("$l")
done
[[ ${#free[@]} -ge 2 ]] || { echo "wine_drive_bench: no two free drive letters in the prefix" >&2; exit 1; }
peer_letter=${free[0]} plain_letter=${free[1]}
ln -s "$work/gocryptfs" "$WINEPREFIX/dosdevices/$peer_letter:"
links+=("$WINEPREFIX/dosdevices/$peer_letter:")
ln -s "$work/plain" "$WINEPREFIX/dosdevices/$plain_letter:"
links+=("$WINEPREFIX/dosdevices/$plain_letter:")

# One case: prints "seqwrite <MiB/s> seqread <MiB/s> randread <MiB/s> randwrite <MiB/s>".
run_case() {
  case $1 in
    ours)
      rm -f "$image_dir/vx.img"
      "$CW_ROOT/scripts/wine-run" "$vd" /mount 0 'C:\cwbench\vx.img' "${image_mib}M" "$ours:" ||
        { echo "wine_drive_bench: vd.exe could not mount the image" >&2; return 1; }
      "$CW_ROOT/scripts/wine-run" "$bench" "$ours:" "$mib" on "$seconds" </dev/null 2>"$work/bench.err" | tr -d '\r' ||
        { cat "$work/bench.err" >&2; return 1; }
      rm -f "$image_dir/vx.img"
      ;;
    gocryptfs | plain)
      local letter=$peer_letter
      [[ $1 == plain ]] && letter=$plain_letter
      "$CW_ROOT/scripts/wine-run" "$bench" "$letter:" "$mib" folder "$seconds" </dev/null 2>"$work/bench.err" |
        tr -d '\r' || { cat "$work/bench.err" >&2; return 1; }
      ;;
  esac
}

names=(ours gocryptfs plain)
jobs=(seqwrite seqread randread randwrite)
declare -A figures
for ((round = 0; round < rounds; ++round)); do
  for ((k = 0; k < 3; ++k)); do
    name=${names[$(((round + k) % 3))]}
    line=$(run_case "$name")
    read -r _ w _ r _ rr _ rw <<<"$line"
    [[ -n "$rw" ]] || { echo "wine_drive_bench: $name gave no figures" >&2; exit 1; }
    figures[$name,seqwrite]+="$w " figures[$name,seqread]+="$r "
    figures[$name,randread]+="$rr " figures[$name,randwrite]+="$rw "
  done
  echo "wine_drive_bench: round $((round + 1)) of $rounds done" >&2
done

declare -A titles=(
  [seqwrite]="sequential write, 1 MiB pieces, flush"
  [seqread]="sequential read, 1 MiB pieces"
  [randread]="random read 4 KiB"
  [randwrite]="random write 4 KiB, flush"
)
echo "through Wine drive letters, $rounds interleaved rounds, medians in MiB/s ($mib MiB file, random jobs ${seconds} s)"
drive_table "job (wine_drive_bench.exe)"
