#!/usr/bin/env bash
# The vault end to end: starts the storage stand-in for the project's
# prefix, runs the Windows-side test that drives Cordwain.exe, stops the
# stand-in and checks with fsck.fat the image the test copied after
# killing the program while its area was mounted.
#
# usage: vault_wine_test.sh <hoststack> <vault_wine_test.exe>
set -euo pipefail
hoststack=$1 tester=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib.sh"
cw_wine_env

copy="$WINEPREFIX/drive_c/cwvault_check.img"
rm -f "$copy"
work=$(mktemp -d)
# A file of 4 GiB under the prefix's C:, sparse on the host: the window must
# refuse to import it before copying anything.
big="$WINEPREFIX/drive_c/cwvault_big"
mkdir -p "$big"
truncate -s 4G "$big/huge.bin"
cw_test_hoststack_start "$hoststack" "$work" "$copy" "$big"

status=0
"$root/scripts/wine-run" "$tester" --gtest_color=no "$@" || status=$?
cw_test_hoststack_stop || true
if [[ $status -ne 0 ]]; then
  cat "$work/hoststack.log" >&2
  exit "$status"
fi
# The copy must be clean without a single remark (a serial stamped into
# the boot sector but not its backup, for instance, is one).
if [[ -f "$copy" ]]; then
  report=$(fsck.fat -n "$copy" 2>&1) || { echo "$report" >&2; exit 1; }
  remarks=$(echo "$report" | grep -v -e '^fsck.fat [0-9]' -e ': [0-9]* files, [0-9]*/[0-9]* clusters$' || true)
  if [[ -n "$remarks" ]]; then
    echo "fsck.fat remarks on the image left after the kill:" >&2
    echo "$report" >&2
    exit 1
  fi
fi
echo "vault wine test passed"
