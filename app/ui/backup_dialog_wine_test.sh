#!/usr/bin/env bash
# Runs the backup tests under Wine and then lists the archive that the
# selection backup kept with the standard ZIP tools: Python's zipfile
# (entries and their CRCs) and Info-ZIP's unzip (-l and -t).
#
# usage: backup_dialog_wine_test.sh <backup_dialog_test.exe> [gtest arguments]
set -euo pipefail
tester=$1
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib.sh"
cw_wine_env
[[ -f "$WINEPREFIX/.cordwain-ready" ]] || "$root/scripts/wine-prefix.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CW_KEEP_ARCHIVE="Z:${work//\//\\}\\kept.exe"
"$root/scripts/wine-run" "$tester" "$@"

# A run filtered to other tests keeps no archive.
if [[ ! -f "$work/kept.exe" ]]; then
  if [[ " $* " == *" --gtest_filter="* ]]; then exit 0; fi
  echo "the selection backup kept no archive" >&2
  exit 1
fi
# The selection was the folder "Docs" (two files) and "photo.bin". Entry
# names are stored as UTF-16LE bytes: zipfile reads them as CP437, which
# gives the raw bytes back.
python3 - "$work/kept.exe" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    names = sorted(i.orig_filename.encode("cp437").decode("utf-16-le").replace("\\", "/") for i in z.infolist())
    expected = ["Docs/2026/notes.txt", "Docs/ledger.txt", "photo.bin"]
    if names != expected:
        sys.exit("zipfile lists %s, expected %s" % (names, expected))
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad CRC in %r" % bad)
print("zipfile: %d entries, CRCs good" % len(names))
PY
unzip -l "$work/kept.exe"
unzip -tq "$work/kept.exe"
