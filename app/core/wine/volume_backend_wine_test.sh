#!/usr/bin/env bash
# The volume module against the storage stand-in under Wine: starts the
# hoststack for the project's prefix, puts the mount tool into the test's
# work folder C:\cwvolumetest\Cordwain, runs the Windows-side test, stops
# the hoststack and checks the area image with fsck.fat.
#
# usage: volume_backend_wine_test.sh <hoststack> <vd.exe> <volume_backend_wine_test.exe>
set -euo pipefail
hoststack=$1 vd=$2 tester=$3
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/scripts/lib.sh"
cw_wine_env

folder="$WINEPREFIX/drive_c/cwvolumetest"
rm -rf "$folder"
mkdir -p "$folder/Cordwain"
cp -f "$vd" "$folder/Cordwain/vd.exe"
work=$(mktemp -d)
cw_test_hoststack_start "$hoststack" "$work" "$folder"

status=0
"$root/scripts/wine-run" "$tester" --gtest_color=no || status=$?
cw_test_hoststack_stop || true
if [[ $status -ne 0 ]]; then
  cat "$work/hoststack.log" >&2
  exit "$status"
fi
fsck.fat -n "$folder/Cordwain/vx.img"
echo "volume backend wine test passed"
