#!/usr/bin/env bash
# Pictures of the sample medium's start program for the README: starts
# autorun.exe of the win32 build in a medium folder of its own under Wine,
# lays the mouse over its first button and saves the window as
# docs/autorun.png. Needs the win32 build's autorun and window_snapshot
# targets and xdotool.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"
medium=$CW_WIN32_BUILD/tools/autorun
snapshot=$CW_WIN32_BUILD/app/window_snapshot.exe
for f in "$medium/autorun.exe" "$snapshot"; do
  [[ -f "$f" ]] || { echo "take-snapshot: $f has not been built" >&2; exit 1; }
done
command -v xdotool >/dev/null || { echo "take-snapshot: xdotool is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'cw_wine_session_stop; rm -rf "$work"' EXIT
cp "$medium/autorun.exe" "$medium"/medium/*.bmp "$CW_ROOT/tools/autorun/medium/setup.ini" \
  "$CW_ROOT/tools/autorun/medium/README.txt" "$work/"
cw_wine_session_start
wine "$work/autorun.exe" >/dev/null 2>&1 &
launcher=$!
# The window is centred on the screen: put the mouse on the first button.
read -r screen_w screen_h < <(xdotool getdisplaygeometry)
read -r bg_w bg_h < <(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(26); print(*struct.unpack("<ii", d[18:26]))' "$work/background.bmp")
left=$(sed -n 's/^button\.1\.left=\([0-9]*\).*/\1/p' "$work/setup.ini")
top=$(sed -n 's/^button\.1\.top=\([0-9]*\).*/\1/p' "$work/setup.ini")
xdotool mousemove $(( (screen_w - bg_w) / 2 + left + 20 )) $(( (screen_h - bg_h) / 2 + top + 20 ))
status=0
wine "$snapshot" "Cordwain 3.0" "Z:$work/autorun.bmp" 10000 >/dev/null 2>&1 || status=$?
kill "$launcher" 2>/dev/null || true
wait "$launcher" 2>/dev/null || true
[[ $status -eq 0 ]] || { echo "take-snapshot: no picture (window_snapshot exit $status)" >&2; exit 1; }
python3 "$CW_ROOT/app/testing/bmp_to_png.py" "$work/autorun.bmp" "$CW_ROOT/docs/autorun.png"
echo "docs/autorun.png written"
