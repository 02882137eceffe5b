#!/usr/bin/env bash
# Whole-area backup and restore of a tree of about 200 MB through
# Arcpack.DLL under Wine (bkCompress, bkExtract into an empty area, then
# bkExtract again over the full one), against zip -9 -r, unzip and unzip -o
# of the same files in the same run. Prints the
# times, the sizes, their ratios and the library's peak working set, and
# checks that the restored tree equals the original.
#
#   bench/arcpack_bench.sh [MB]   (default 200; other arguments are ignored)
#
# The corpus (files from /usr/share and /usr/lib: text, binaries, already
# compressed files) is built once in the Wine prefix and reused.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
mb=200
[[ "${1:-}" =~ ^[0-9]+$ ]] && mb=$1

[[ -f "$CW_WIN32_BUILD/build.ninja" ]] || "$CW_ROOT/scripts/build-win32.sh"
cmake --build "$CW_WIN32_BUILD" --target arcpack_bench Arcpack >/dev/null
bench_dir=$CW_WIN32_BUILD/companions/arcpack

cleanup() {
  cw_wine_session_stop
  rm -rf "${scratch:-}"
}
trap cleanup EXIT
cw_wine_session_start

root="$WINEPREFIX/drive_c/arcbench"
corpus="$root/corpus-$mb"
scratch="$root/run"
if [[ ! -f "$corpus/.complete" ]]; then
  rm -rf "$corpus"
  # Names keep to characters every file system takes; 500 files a folder.
  python3 - "$corpus" "$mb" <<'PY'
import os, re, shutil, sys
corpus, limit = sys.argv[1], int(sys.argv[2]) << 20
total = n = 0
for source in ("/usr/share", "/usr/lib"):
    for folder, dirs, files in os.walk(source):
        dirs.sort(); files.sort()
        for f in files:
            path = os.path.join(folder, f)
            if total >= limit: break
            if os.path.islink(path) or not os.path.isfile(path): continue
            size = os.path.getsize(path)
            if size == 0 or size > 32 << 20: continue
            target = os.path.join(corpus, "area", str(n // 500), "%d_%s" % (n, re.sub(r"[^A-Za-z0-9._-]", "_", f)))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            try: shutil.copyfile(path, target)
            except OSError: continue
            total += size; n += 1
print("corpus: %d files, %.1f MB" % (n, total / 1e6))
PY
  touch "$corpus/.complete"
fi

rm -rf "$scratch"
mkdir -p "$scratch/backups" "$scratch/restored" "$scratch/unzipped"
out=$("$CW_ROOT/scripts/wine-run" "$bench_dir/arcpack_bench.exe" 'C:\arcbench\corpus-'"$mb"'\area' \
  'C:\arcbench\run\backups' 'C:\arcbench\run\restored' </dev/null 2>"$scratch/bench.err" | tr -d '\r') ||
  { cat "$scratch/bench.err" >&2; exit 1; }
read -r _ ours_backup _ ours_restore _ ours_over _ peak <<<"$out"
[[ -n "$peak" ]] || { echo "arcpack_bench: no figures: $out" >&2; cat "$scratch/bench.err" >&2; exit 1; }
diff -r "$corpus/area" "$scratch/restored" >/dev/null || { echo "arcpack_bench: the restored tree differs" >&2; exit 1; }
ours_size=$(stat -c %s "$scratch/backups/Cordwain.cwa")

start=$(date +%s.%N)
(cd "$corpus" && zip -9 -r -q "$scratch/peer.zip" area)
zip_time=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
start=$(date +%s.%N)
unzip -q "$scratch/peer.zip" -d "$scratch/unzipped"
unzip_time=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
start=$(date +%s.%N)
unzip -o -q "$scratch/peer.zip" -d "$scratch/unzipped"
over_time=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
zip_size=$(stat -c %s "$scratch/peer.zip")
plain=$(du -sb "$corpus/area" | cut -f1)

echo "whole-area backup of $((plain / 1000000)) MB ($(find "$corpus/area" -type f | wc -l) files) through Arcpack.DLL under Wine"
awk -v a="$ours_backup" -v b="$zip_time" -v s="$ours_size" -v z="$zip_size" -v p="$plain" 'BEGIN {
  printf "  backup   Arcpack %7.2f s  zip -9 -r %7.2f s  ratio %.2fx\n", a, b, a / b
  printf "  size     Arcpack %7.1f MB zip -9 -r %7.1f MB ratio %.2fx (plain %.1f MB)\n", s / 1e6, z / 1e6, s / z, p / 1e6 }'
awk -v a="$ours_restore" -v b="$unzip_time" 'BEGIN {
  printf "  restore  Arcpack %7.2f s  unzip     %7.2f s  ratio %.2fx  (into an empty area)\n", a, b, a / b }'
awk -v a="$ours_over" -v b="$over_time" 'BEGIN {
  printf "  restore  Arcpack %7.2f s  unzip -o  %7.2f s  ratio %.2fx  (over the full area)\n", a, b, a / b }'
awk -v m="$peak" 'BEGIN { printf "  peak working set of the process over the three calls: %.1f MB\n", m / 1e6 }'
