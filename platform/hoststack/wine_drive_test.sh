#!/usr/bin/env bash
# A hoststack drive as Windows programs under Wine see it: starts the
# hoststack for the project's prefix, mounts a new image as W: with vd.exe,
# runs the format-library test program (then, in a new process, its volume
# query test), then stops the hoststack and checks
# that the image is a clean FAT32 volume and nothing is left behind.
#
# usage: wine_drive_test.sh <hoststack> <vd.exe> <fmifs.dll> <wine_drive_test.exe>
set -euo pipefail
hoststack=$1 vd=$2 fmifs=$3 tester=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib.sh"
cw_wine_env

work=$(mktemp -d)
# The image lies in a folder named beyond ASCII and beyond Latin-1, as a
# user's work folder may be; its Windows name reaches Wine in UTF-8.
export LC_ALL=C.UTF-8
test_dir="$WINEPREFIX/drive_c/cwdrivetest"
image_dir="$test_dir/Übung-Φάκελος"
rm -rf "$test_dir"
mkdir -p "$image_dir"
cw_test_hoststack_start "$hoststack" "$work" "$test_dir"

status=0
"$root/scripts/wine-run" "$vd" /mount 1 'C:\cwdrivetest\Übung-Φάκελος\vx.img' 40M W: || status=$?
if [[ $status -ne 0 ]]; then
  echo "vd.exe exit code $status" >&2
  cat "$work/hoststack.log" >&2
  exit 1
fi
# A second mount on the same letter must fail and change nothing.
if "$root/scripts/wine-run" "$vd" /mount 2 'C:\cwdrivetest\Übung-Φάκελος\other.img' 40M W:; then
  echo "vd.exe mounted a second image on W:" >&2
  exit 1
fi
[[ ! -e "$image_dir/other.img" ]] || { echo "failed mount left other.img behind" >&2; exit 1; }

fmifs_win="Z:$(echo "$fmifs" | tr / '\\')"
CW_FMIFS_PATH="$fmifs_win" WINEDEBUG=-all "$root/scripts/wine-run" "$tester" --gtest_color=no \
  --gtest_filter=-*SeeTheDrives*
# The volume queries from a program started after the drive was defined
# with Wine's mount manager: a process that used the letter before keeps
# what Wine found out about the drive then.
CW_FMIFS_PATH="$fmifs_win" WINEDEBUG=-all "$root/scripts/wine-run" "$tester" --gtest_color=no \
  --gtest_filter=*SeeTheDrives*

cw_test_hoststack_stop
[[ ! -e "$WINEPREFIX/dosdevices/w:" ]] || { echo "drive link w: left behind" >&2; exit 1; }
[[ ! -e "$WINEPREFIX/drive_c/hoststack.port" ]] || { echo "port file left behind" >&2; exit 1; }
if grep -q " $work/mounts" /proc/mounts; then
  echo "FUSE mount left behind" >&2
  exit 1
fi
[[ "$(ls "$image_dir")" == vx.img ]] || { echo "the image is not where it was asked for: $(ls -R "$test_dir")" >&2; exit 1; }
fsck.fat -n "$image_dir/vx.img"
echo "wine drive test passed"
