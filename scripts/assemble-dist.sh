#!/usr/bin/env bash
# Assembles dist/ from the win32 build the way a user installs Cordwain:
# the main program and the launcher at the top, the work folder Cordwain/
# with the watchdog, the mount tool, the libraries and the archive stub.
# Prints what dist/ holds and which deliverables are still missing.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# Every file a complete distribution holds.
expected=(
  Cordwain.exe
  autorun.exe
  setup.ini
  README.txt
  background.bmp
  start.bmp
  readme.bmp
  exit.bmp
  Cordwain/vprobe.exe
  Cordwain/vd.exe
  Cordwain/Sealcore.DLL
  Cordwain/Arcpack.DLL
  Cordwain/TalonBZ.DLL
  Cordwain/UnsealU.dat
)

manifest=$CW_WIN32_BUILD/dist-manifest.txt
if [[ ! -f "$manifest" ]]; then
  echo "assemble-dist: $manifest not found; run scripts/build-win32.sh first" >&2
  exit 1
fi

# The vault a run of the program left in the work folder (its image,
# security record, settings and log) is the user's data and survives a new
# assembly; everything else is laid anew, so no stale file stays behind.
keep=(Cordwain/vx.img Cordwain/Cordwain.dat Cordwain/vxcfgf.vxf Cordwain/VXlog.log)
if [[ -d "$CW_DIST" ]]; then
  while IFS= read -r -d '' file; do
    relative=${file#"$CW_DIST"/}
    kept=0
    for k in "${keep[@]}"; do [[ "$relative" == "$k" ]] && kept=1; done
    [[ $kept -eq 1 ]] || rm -f -- "$file"
  done < <(find "$CW_DIST" -mindepth 1 ! -type d -print0)
  find "$CW_DIST" -mindepth 1 -type d -empty -delete
fi
mkdir -p "$CW_DIST"
while IFS=$'\t' read -r dist_path built; do
  [[ -n "$dist_path" ]] || continue
  if [[ ! -f "$built" ]]; then
    echo "assemble-dist: $built (for $dist_path) has not been built" >&2
    exit 1
  fi
  mkdir -p "$CW_DIST/$(dirname "$dist_path")"
  cp "$built" "$CW_DIST/$dist_path"
done <"$manifest"

echo "dist/ ($CW_DIST) holds:"
if [[ -z "$(find "$CW_DIST" -type f -print -quit)" ]]; then
  echo "  (nothing yet)"
else
  (cd "$CW_DIST" && find . -type f -printf '  %P  (%s bytes)\n' | sort)
fi
missing=()
for f in "${expected[@]}"; do
  [[ -f "$CW_DIST/$f" ]] || missing+=("$f")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  echo "All deliverables are present."
else
  echo "Still missing:"
  printf '  %s\n' "${missing[@]}"
fi
