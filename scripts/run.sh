#!/usr/bin/env bash
# Sets everything up, builds both builds and assembles dist/, then starts
# Cordwain.exe from dist/ under Wine (on Xvfb when there is no display) and
# waits until it ends. Once its login window is up, a picture of it is saved
# as build/cordwain-login.png; then the lock is clicked, which opens the
# password pane (or, before the first password, the Create Password dialog)
# for you to type into, and a picture of that is saved as
# build/cordwain-login-password.png. CW_RUN_SECONDS=N ends the program after
# N seconds (for unattended runs).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

"$CW_ROOT/scripts/setup.sh"
"$CW_ROOT/scripts/build-host.sh"
"$CW_ROOT/scripts/build-win32.sh"
"$CW_ROOT/scripts/assemble-dist.sh"

trap cw_wine_session_stop EXIT
cw_wine_session_start
cw_hoststack_start || echo "run: Cordwain starts without the storage stack" >&2
(cd "$CW_DIST" && exec wine ./Cordwain.exe) >"$CW_BUILD/cordwain-run.log" 2>&1 &
program=$!
# Pictures of the login window: as it comes up, and with the lock clicked
# (control 1040).
snapshot() {
  local name=$1
  shift
  wine "$CW_WIN32_BUILD/app/window_snapshot.exe" "Cordwain3.0_Desktop" "Z:$CW_BUILD/$name.bmp" "$@" >/dev/null 2>&1 &&
    python3 "$CW_ROOT/app/testing/bmp_to_png.py" "$CW_BUILD/$name.bmp" "$CW_BUILD/$name.png"
}
if snapshot cordwain-login 30000; then
  echo "run: the login window of Cordwain is up (picture: build/cordwain-login.png); display $DISPLAY"
  if snapshot cordwain-login-password 10000 --click 1040; then
    echo "run: the lock was clicked; type your password (picture: build/cordwain-login-password.png)"
  else
    echo "run: clicking the lock showed nothing new; see build/cordwain-run.log" >&2
  fi
else
  echo "run: the login window did not appear; see build/cordwain-run.log" >&2
fi
if [[ -n "${CW_RUN_SECONDS:-}" ]]; then
  sleep "$CW_RUN_SECONDS"
  kill "$program" 2>/dev/null || true
fi
wait "$program" || true
