#!/usr/bin/env bash
# A new assembly of dist/ lays the deliverables anew and drops stale files,
# but keeps the vault the program left in the work folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export CW_BUILD=$scratch/build CW_DIST=$scratch/dist
mkdir -p "$CW_BUILD/win32/out" "$CW_DIST/Cordwain" "$CW_DIST/old"
printf 'new program' >"$CW_BUILD/win32/out/Cordwain.exe"
printf 'new probe' >"$CW_BUILD/win32/out/vprobe.exe"
printf 'Cordwain.exe\t%s\nCordwain/vprobe.exe\t%s\n' \
  "$CW_BUILD/win32/out/Cordwain.exe" "$CW_BUILD/win32/out/vprobe.exe" >"$CW_BUILD/win32/dist-manifest.txt"

# A previous assembly and a vault in use.
printf 'old program' >"$CW_DIST/Cordwain.exe"
printf 'old probe' >"$CW_DIST/Cordwain/vprobe.exe"
printf 'stale' >"$CW_DIST/Cordwain/Gone.DLL"
printf 'stale' >"$CW_DIST/old/leftover.txt"
for f in vx.img Cordwain.dat vxcfgf.vxf VXlog.log; do printf 'user data %s' "$f" >"$CW_DIST/Cordwain/$f"; done

bash "$root/scripts/assemble-dist.sh" >/dev/null

failed=0
expect() {  # expect PATH CONTENT (CONTENT "-" for: no such file)
  local path=$CW_DIST/$1 want=$2 got
  if [[ "$want" == "-" ]]; then
    [[ ! -e "$path" ]] || { echo "dist/$1: expected gone, still there"; failed=1; }
    return
  fi
  got=$(cat "$path" 2>/dev/null || echo "(missing)")
  [[ "$got" == "$want" ]] || { echo "dist/$1: expected \"$want\", got \"$got\""; failed=1; }
}
expect Cordwain.exe "new program"
expect Cordwain/vprobe.exe "new probe"
expect Cordwain/Gone.DLL -
expect old -
for f in vx.img Cordwain.dat vxcfgf.vxf VXlog.log; do expect "Cordwain/$f" "user data $f"; done
if [[ $failed -eq 0 ]]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $failed
