#!/usr/bin/env bash
# Runs the drive watcher and folder clean-up tests on drive letters of their
# own: two free letters of the prefix get links to fresh temporary folders
# (Wine serves a drive's files only through such links), a third free letter
# stays unmapped. The test reads the letters from CW_SPARE_DRIVES, and the
# Windows path of a tree with a folder link in it from CW_LINK_FIXTURE.
#
# usage: drive_tools_wine_test.sh <drive_tools_wine_test.exe> [gtest arguments]
set -euo pipefail
tester=$1
shift
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/scripts/lib.sh"
cw_wine_env
[[ -f "$WINEPREFIX/.cordwain-ready" ]] || "$root/scripts/wine-prefix.sh"

devices="$WINEPREFIX/dosdevices"
work=$(mktemp -d)
links=()
cleanup() {
  local link
  for link in "${links[@]}"; do rm -f "$link"; done
  rm -rf "$work"
}
trap cleanup EXIT

# Low letters: mounts take free letters from Z: downwards.
letters=""
for letter in g h i j k l m n o p; do
  [[ -e "$devices/$letter:" || -L "$devices/$letter:" || -e "$devices/$letter::" ]] && continue
  letters+=$letter
  [[ ${#letters} -eq 3 ]] && break
done
if [[ ${#letters} -ne 3 ]]; then
  echo "no three free drive letters in $devices" >&2
  exit 1
fi
for letter in "${letters:0:1}" "${letters:1:1}"; do
  mkdir "$work/$letter"
  ln -s "$work/$letter" "$devices/$letter:"
  links+=("$devices/$letter:")
done

# A folder tree holding a link to a folder outside it, which Wine shows as a
# reparse point: <fixture>\tree\link -> <fixture>\outside.
fixture="$work/linked"
mkdir -p "$fixture/tree/plain" "$fixture/outside"
echo keep >"$fixture/outside/precious.txt"
ln -s ../outside "$fixture/tree/link"

export CW_SPARE_DRIVES=${letters^^}
export CW_LINK_FIXTURE="Z:${fixture//\//\\}"
"$root/scripts/wine-run" "$tester" "$@"
