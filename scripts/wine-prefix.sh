#!/usr/bin/env bash
# Creates the project's Wine prefix once (32-bit, inside the win32 build
# folder) and sets it up for unattended dialogs. Safe to call concurrently.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cw_wine_env
mkdir -p "$(dirname "$WINEPREFIX")"

exec 9>"$WINEPREFIX.lock"
flock 9
[[ -f "$WINEPREFIX/.cordwain-ready" ]] && exit 0

wineboot -i >/dev/null 2>&1 || true
# Without a window manager, Wine waits for one on every window that closes
# unless it manages the windows itself.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
# Text files open in Notepad, as they do on Windows (the distribution
# medium's start program opens README.txt).
wine reg add 'HKCR\.txt' /ve /t REG_SZ /d txtfile /f >/dev/null 2>&1
wineserver -w
[[ -f "$WINEPREFIX/system.reg" ]] || { echo "wine-prefix: could not create $WINEPREFIX" >&2; exit 1; }
touch "$WINEPREFIX/.cordwain-ready"
