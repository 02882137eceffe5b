#!/usr/bin/env bash
# Checks a PE library's export table with objdump: a 32-bit x86 DLL whose
# exports are exactly the given names (by default the seven engine names),
# undecorated.
#   check_exports.sh <objdump> <dll> [name...]
set -euo pipefail
objdump=$1 dll=$2
shift 2
names=("$@")
[[ ${#names[@]} -gt 0 ]] || names=(Compress DataDecRoundKey DataDecrypt DataEncRoundKey DataEncrypt Extract ExtractEmpty)
headers=$("$objdump" -p "$dll")
grep -q "^Magic.*10b" <<<"$headers" || { echo "not a PE32 image"; exit 1; }
grep -qE "^Characteristics.*DLL|^\s+DLL$" <<<"$headers" || { echo "not a DLL"; exit 1; }
actual=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
expected=$(printf '%s\n' "${names[@]}" | sort)
if [[ "$actual" != "$expected" ]]; then
  echo "exports differ"; echo "expected:"; echo "$expected"; echo "actual:"; echo "$actual"
  exit 1
fi
echo "exports: $(tr '\n' ' ' <<<"$actual")"
