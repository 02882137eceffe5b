#!/usr/bin/env bash
# Plugs a USB disk into the running storage stack and pulls it out again,
# for trying Cordwain's removable-media mode by hand while scripts/run.sh
# runs (the storage stack must be up for the project's prefix).
#
#   scripts/usb-disk.sh insert X: IMAGE [SIZE_MIB]
#       serves IMAGE, a path of the prefix such as 'C:\usb.img', as a USB
#       disk on X:; a missing image is made SIZE_MIB large (default 64) and
#       formatted. Copy dist/ onto the drive (dosdevices link of X:) and
#       start Cordwain.exe from there to run it from the USB disk.
#   scripts/usb-disk.sh remove X:
#       tells every top-level window of the prefix that the disk was
#       removed (WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, volume X:), then
#       takes the drive away.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cw_wine_env
tool=$CW_WIN32_BUILD/platform/hoststack/usbdisk.exe
[[ -f "$tool" ]] || { echo "usb-disk: $tool missing; run scripts/build-win32.sh first" >&2; exit 1; }
[[ -s "$WINEPREFIX/drive_c/hoststack.port" ]] || { echo "usb-disk: the storage stack is not running" >&2; exit 1; }
exec wine "$tool" "$@"
