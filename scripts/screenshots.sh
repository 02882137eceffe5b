#!/usr/bin/env bash
# Pictures of Cordwain's windows as a user meets them, saved as PNG files in
# build/shots/:
#   login.png            the login window as it comes up
#   create-password.png  "Create Password" after the first click on the lock
#   area-size.png        the size dialog that creating the first area shows
#   file-manager.png     the file-manager window the unlock shows
#   find-file.png        the Find File dialog from the Find button
#   file-manager-search.png  the list showing what "*.txt" found
#   settings-<page>.png  the settings window with each page of its tree
#   backup-password.png  "Backup All": the Backup/Restore dialog on its password tab
#   backup.png           the same dialog on its backup tab, once a backup
#                        password is set
#   password-pane.png    the login window with the password pane, after Lock
#
# It uses the builds when they are there and builds what is missing (the
# win32 build, dist/, the host build's storage stack), installs dist/ into a
# folder with blanks in its name in a fresh Wine prefix (build/shots/prefix),
# starts the storage stack for that prefix and runs Cordwain.exe there,
# clicking and typing as a user would (window_snapshot --click, xdotool).
# Each step of the flow is one function below; `main` lists them in order.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

SHOTS=$CW_BUILD/shots
INSTALL_NAME="Cordwain Vault"
MAIN_TITLE=Cordwain3.0_Desktop
SHOT_PASSWORD=Shots2026
SHOT_BACKUP_PASSWORD=Backup2026
export WINEPREFIX=$SHOTS/prefix

# --- helpers -----------------------------------------------------------------

say() { echo "screenshots: $*"; }
fail() {
  echo "screenshots: $*" >&2
  exit 1
}

# snapshot NAME TITLE [window_snapshot options]: saves build/shots/NAME.png
# of the window with that title.
snapshot() {
  local name=$1 title=$2
  shift 2
  wine "$CW_WIN32_BUILD/app/window_snapshot.exe" "$title" "Z:$SHOTS/$name.bmp" "$@" </dev/null >/dev/null 2>&1 ||
    fail "no picture of \"$title\" for $name.png (window_snapshot exit $?)"
  python3 "$CW_ROOT/app/testing/bmp_to_png.py" "$SHOTS/$name.bmp" "$SHOTS/$name.png"
  rm -f "$SHOTS/$name.bmp"
  say "saved build/shots/$name.png"
}

# The title of the visible page of the window with that title.
visible_page() {
  wine "$CW_WIN32_BUILD/app/window_snapshot.exe" "$1" --page 10000 </dev/null 2>/dev/null | tr -d '\r'
}

# wait_window TITLE: waits up to 20 s for a window with that exact title
# and prints its X window id.
wait_window() {
  local id i
  for i in $(seq 200); do
    id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1 || true)
    [[ -n "$id" ]] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# keys TITLE KEY...: gives the window with that title the keyboard focus and
# presses the keys in it.
keys() {
  local id
  id=$(wait_window "$1") || fail "no window \"$1\" to type into"
  shift
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  xdotool key --delay 80 "$@"
}

# type_text TITLE TEXT: types the text into the window with that title.
type_text() {
  local id
  id=$(wait_window "$1") || fail "no window \"$1\" to type into"
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  xdotool type --delay 60 "$2"
}

# File name part for a settings page, from the page's title.
page_slug() {
  case "$1" in
    *General*) echo general ;;
    *Password*) echo password ;;
    *Capacity*) echo capacity ;;
    *Log*) echo logs ;;
    *About*) echo about ;;
    *) echo "$1" | tr '[:upper:]' '[:lower:]' | tr -cs 'a-z0-9' '-' | sed 's/^-*//;s/-*$//' ;;
  esac
}

# --- the flow's steps ----------------------------------------------------------

step_build() {
  [[ -f "$CW_WIN32_BUILD/build.ninja" ]] || "$CW_ROOT/scripts/build-win32.sh"
  cmake --build "$CW_WIN32_BUILD" -j "$(cw_jobs)" >/dev/null
  "$CW_ROOT/scripts/assemble-dist.sh" >/dev/null
  if [[ ! -x "$CW_HOST_BUILD/platform/hoststack/hoststack" ]]; then
    CW_HOST_TARGETS=hoststack "$CW_ROOT/scripts/build-host.sh"
  fi
  command -v xdotool >/dev/null || "$CW_ROOT/scripts/setup.sh"
}

# A fresh prefix and the Wine session on it; the installed program folder.
step_fresh_prefix() {
  rm -rf "$SHOTS"
  mkdir -p "$SHOTS"
  trap cw_wine_session_stop EXIT
  cw_wine_session_start
  INSTALL_DIR="$WINEPREFIX/drive_c/$INSTALL_NAME"
  INSTALL_WIN="C:\\$INSTALL_NAME\\"
}

step_install() {
  mkdir -p "$INSTALL_DIR"
  cp -r "$CW_DIST/." "$INSTALL_DIR/"
  # The vault of an earlier run of the program stays out of the pictures.
  rm -f "$INSTALL_DIR/Cordwain/vx.img" "$INSTALL_DIR/Cordwain/Cordwain.dat" \
    "$INSTALL_DIR/Cordwain/vxcfgf.vxf" "$INSTALL_DIR/Cordwain/VXlog.log"
  say "installed dist/ as $INSTALL_WIN"
}

step_storage_stack() {
  cw_hoststack_start || fail "the storage stack did not start; see build/hoststack.log"
}

step_start_program() {
  WINEDEBUG=${CW_SHOTS_WINEDEBUG:-${WINEDEBUG:-}} wine "${INSTALL_WIN}Cordwain.exe" </dev/null >"$SHOTS/cordwain.log" 2>&1 &
  CW_STARTED_PIDS+=($!)
}

step_login() {
  snapshot login "$MAIN_TITLE" 30000
}

# The first click on the lock: no password yet, so Create Password comes.
step_create_password() {
  wine "$CW_WIN32_BUILD/app/window_snapshot.exe" "$MAIN_TITLE" "Z:$SHOTS/click.bmp" 10000 --click 1040 \
    </dev/null >/dev/null 2>&1 || fail "clicking the lock showed nothing"
  rm -f "$SHOTS/click.bmp"
  snapshot create-password "Create Password" 10000 --alone
}

# The new password, twice; the first open then asks for the area's size,
# whose proposal is taken: the area is made and opened.
step_area_size() {
  type_text "Create Password" "$SHOT_PASSWORD"
  keys "Create Password" Tab
  type_text "Create Password" "$SHOT_PASSWORD"
  keys "Create Password" Return
  snapshot area-size "Allocate Memory Space to Cordwain" 20000 --alone
  keys "Allocate Memory Space to Cordwain" Return
}

# Waits up to a minute for the file-manager window: a window with the
# program's title at least 500 pixels wide (the login window, which has the
# same title, is smaller and hides itself at the unlock).
wait_file_manager() {
  local id width i
  for i in $(seq 600); do
    for id in $(xdotool search --name "^$MAIN_TITLE\$" 2>/dev/null || true); do
      width=$(xdotool getwindowgeometry "$id" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
      [[ -n "$width" && "$width" -ge 500 ]] && return 0
    done
    sleep 0.1
  done
  return 1
}

step_file_manager() {
  wait_file_manager || fail "no file-manager window after the unlock"
  # A few things in the vault (Y:, the highest free letter of a fresh
  # prefix), written by another program as a user's programs would.
  wine cmd /c "mkdir Y:\\Documents & mkdir Y:\\Photos & echo Cordwain keeps this note enciphered.> Y:\\note.txt & echo 2026 budget> Y:\\Documents\\budget.txt" \
    </dev/null >/dev/null 2>&1 || true
  sleep 3
  snapshot file-manager "$MAIN_TITLE" 10000 --alone
}

# Find: the Find File dialog from the Find button, "*.txt" typed into its
# pattern box and Return (Find now); the list shows what was found over the
# whole area. Find again leaves the results.
step_search() {
  wine "$CW_WIN32_BUILD/app/window_snapshot.exe" "$MAIN_TITLE" "Z:$SHOTS/click.bmp" 10000 --press 1019 \
    </dev/null >/dev/null 2>&1 || fail "the Find button showed nothing"
  rm -f "$SHOTS/click.bmp"
  snapshot find-file "Find File" 10000 --alone
  type_text "Find File" "*.txt"
  keys "Find File" Return
  sleep 2
  snapshot file-manager-search "$MAIN_TITLE" 10000 --alone
  wine "$CW_WIN32_BUILD/app/window_snapshot.exe" "$MAIN_TITLE" "Z:$SHOTS/click.bmp" 10000 --press 1019 --no-wait \
    </dev/null >/dev/null 2>&1 || fail "Find did not leave the results"
  rm -f "$SHOTS/click.bmp"
}

# The settings window from the file-manager window's Settings button, with
# each page its tree lists, selected one after the other with the Down key
# until the page no longer changes; Cancel closes it.
step_settings() {
  wine "$CW_WIN32_BUILD/app/window_snapshot.exe" "$MAIN_TITLE" "Z:$SHOTS/click.bmp" 10000 --press 1017 \
    </dev/null >/dev/null 2>&1 || fail "the Settings button showed nothing"
  rm -f "$SHOTS/click.bmp"
  local page previous="" n
  for n in $(seq 20); do
    page=$(visible_page Settings) || true
    [[ -n "$page" ]] || fail "the settings window shows no page"
    [[ "$page" != "$previous" ]] || break
    snapshot "settings-$(page_slug "$page")" Settings 10000 --alone
    previous=$page
    keys Settings Down
    sleep 0.3
  done
  keys Settings Escape
}

# "Backup All" opens the Backup/Restore dialog, first on its password tab:
# the backup password is typed twice and confirmed (Yes, then OK), and the
# dialog opened again shows its backup tab.
step_backup() {
  local dialog=Backup/Restore
  wine "$CW_WIN32_BUILD/app/window_snapshot.exe" "$MAIN_TITLE" "Z:$SHOTS/click.bmp" 10000 --press 1016 \
    </dev/null >/dev/null 2>&1 || fail "the Backup All button showed nothing"
  rm -f "$SHOTS/click.bmp"
  snapshot backup-password "$dialog" 10000 --alone
  type_text "$dialog" "$SHOT_BACKUP_PASSWORD"
  keys "$dialog" Tab
  type_text "$dialog" "$SHOT_BACKUP_PASSWORD"
  keys "$dialog" Return
  keys Cordwain Return
  sleep 0.5
  keys Cordwain Return
  sleep 0.5
  keys "$dialog" Escape
  sleep 0.5
  wine "$CW_WIN32_BUILD/app/window_snapshot.exe" "$MAIN_TITLE" "Z:$SHOTS/click.bmp" 10000 --press 1016 \
    </dev/null >/dev/null 2>&1 || fail "the Backup All button showed nothing the second time"
  rm -f "$SHOTS/click.bmp"
  snapshot backup "$dialog" 10000 --alone
  keys "$dialog" Escape
}

# Lock brings the login window back; its lock opens the password pane.
step_password_pane() {
  local status=0
  wine "$CW_WIN32_BUILD/app/window_snapshot.exe" "$MAIN_TITLE" "Z:$SHOTS/click.bmp" 30000 --press 1003 --closes \
    </dev/null >/dev/null 2>&1 || status=$?
  [[ $status -eq 5 ]] || fail "Lock did not close the file-manager window (window_snapshot exit $status)"
  sleep 1
  snapshot password-pane "$MAIN_TITLE" 10000 --click 1040
  keys "$MAIN_TITLE" Escape
}

main() {
  step_build
  step_fresh_prefix
  step_install
  step_storage_stack
  step_start_program
  step_login
  step_create_password
  step_area_size
  step_file_manager
  step_search
  [[ -n "${SKIP_SETTINGS:-}" ]] || step_settings
  step_backup
  step_password_pane
  say "pictures in build/shots/"
}

main "$@"
