#!/usr/bin/env bash
# A USB disk of the storage stand-in under Wine: starts a hoststack of its
# own for the project's prefix, runs the Windows-side test of usbdisk.exe,
# stops the hoststack and checks that the disk image is a clean FAT32
# volume and nothing is left behind.
#
# usage: usb_disk_test.sh <hoststack> <usbdisk.exe> <usb_disk_test.exe> <TalonBZ.DLL>
set -euo pipefail
hoststack=$1 tool=$2 tester=$3 library=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib.sh"
cw_wine_env

work=$(mktemp -d)
test_dir="$WINEPREFIX/drive_c/cwusbtest"
rm -rf "$test_dir"
mkdir -p "$test_dir"
cw_test_hoststack_start "$hoststack" "$work" "$test_dir"

CW_USBDISK_PATH="Z:$(echo "$tool" | tr / '\\')" CW_TALONBZ_PATH="Z:$(echo "$library" | tr / '\\')" WINEDEBUG=-all "$root/scripts/wine-run" "$tester" --gtest_color=no

cw_test_hoststack_stop
[[ ! -e "$WINEPREFIX/dosdevices/u:" ]] || { echo "drive link u: left behind" >&2; exit 1; }
if grep -q " $work/mounts" /proc/mounts; then
  echo "FUSE mount left behind" >&2
  exit 1
fi
fsck.fat -n "$test_dir/usb.img"
echo "usb disk test passed"
