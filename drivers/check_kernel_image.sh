#!/usr/bin/env bash
# Checks that each file is a 32-bit x86 kernel image: PE32 for i386, native
# subsystem, an entry point, base relocations (the loader places drivers at
# any address), imports from ntoskrnl.exe and hal.dll only, and no "no
# exception handlers" flag (0x0400), which would make the exception
# dispatcher refuse the handler that guards reads of a program's memory.
# Usage: check_kernel_image.sh <objdump> <image>...
set -uo pipefail
objdump=$1
shift
failed=0
fail() { echo "FAIL $image: $*"; failed=1; }
for image in "$@"; do
  if ! dump=$("$objdump" -p "$image" 2>&1); then
    fail "objdump cannot read it: $dump"
    continue
  fi
  grep -q 'file format pei-i386' <<<"$dump" || fail "not a PE file for i386"
  grep -Eq '^Magic[[:space:]]+010b' <<<"$dump" || fail "not PE32 (optional header magic 010b)"
  grep -Eq '^Subsystem[[:space:]]+00000001' <<<"$dump" || fail "subsystem is not native (1)"
  entry=$(awk '/^AddressOfEntryPoint/ {print $2}' <<<"$dump")
  [[ -n "$entry" && "$entry" =~ [1-9a-fA-F] ]] || fail "no entry point (AddressOfEntryPoint ${entry:-missing})"
  relocs=$(awk '/Base Relocation Directory/ {print $4}' <<<"$dump")
  [[ -n "$relocs" && "$relocs" =~ [1-9a-fA-F] ]] || fail "no base relocations"
  characteristics=$(awk '/^DllCharacteristics/ {print $2}' <<<"$dump")
  [[ -n "$characteristics" ]] && (( (16#$characteristics & 0x400) == 0 )) \
    || fail "DllCharacteristics ${characteristics:-missing} carry no exception handlers (0x0400)"
  dlls=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump" | sort -u | tr '\n' ' ')
  [[ "$dlls" == "hal.dll ntoskrnl.exe " || "$dlls" == "ntoskrnl.exe " ]] \
    || fail "imports from: ${dlls:-nothing} (only ntoskrnl.exe and hal.dll allowed)"
  [[ $failed == 0 ]] && echo "ok   $image: PE32 i386, native, entry $entry, imports ${dlls% }"
done
exit $failed
