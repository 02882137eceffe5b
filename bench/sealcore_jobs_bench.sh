#!/usr/bin/env bash
# Backup and restore through Sealcore.DLL's jobs under Wine (Compress and
# Extract with their password and progress dialogs, as the main program
# and the self-extracting stub call them) against `zip -9 -r` of a copy of
# the corpus enciphered beforehand the way the engine does it, and `unzip`
# of that zip file. Two corpora: a mixed one of about 5,000 files / 100 MB
# (small and large files, text and random bytes) and one of 5,000 small
# files. Rounds are interleaved (ours, peer, ours, peer); the figures are
# medians. Prints the ratios and the per-file overhead: the difference of
# the times on the small-files corpus divided by its file count.
#
#   bench/sealcore_jobs_bench.sh [rounds]   (default 3; other arguments are ignored)
#
# The corpora and their enciphered copies are built once in the Wine
# prefix and reused. Every restore is compared with the corpus.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
rounds=3
[[ "${1:-}" =~ ^[0-9]+$ ]] && rounds=$1

[[ -f "$CW_WIN32_BUILD/build.ninja" ]] || "$CW_ROOT/scripts/build-win32.sh"
cmake --build "$CW_WIN32_BUILD" --target sealcore_jobs_bench Sealcore >/dev/null
bench=$CW_WIN32_BUILD/engine/sealcore_jobs_bench.exe

cleanup() {
  cw_wine_session_stop
  rm -rf "${scratch:-}"
}
trap cleanup EXIT
cw_wine_session_start

root="$WINEPREFIX/drive_c/jobbench"
scratch="$root/run"
rm -rf "$scratch"
mkdir -p "$root" "$scratch"

run_bench() {
  timeout 900 "$CW_ROOT/scripts/wine-run" "$bench" "$@" </dev/null 2>>"$scratch/bench.err" | tr -d '\r'
}

# corpus <name> <kind>: the files under $root/<name>/area and their
# enciphered copy under $root/<name>-enc/area.
make_corpus() {
  local name=$1 kind=$2
  [[ -f "$root/$name/.complete" && -f "$root/$name-enc/.complete" ]] && return 0
  rm -rf "$root/$name" "$root/$name-enc"
  python3 - "$root/$name/area" "$kind" <<'PY'
import os, random, sys
area, kind = sys.argv[1], sys.argv[2]
rnd = random.Random(20261213)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(2000)]
def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(rnd.choices(words, k=12)) + "\n"
        out.append(line); size += len(line)
    return "".join(out).encode()[:n]
def data(n):
    return text(n) if rnd.random() < 0.6 else rnd.randbytes(n)
if kind == "mixed":
    # 4,600 small (200 B - 24 KB), 380 medium (32 - 200 KB), 20 large (1 - 3 MB)
    sizes = [int(200 * (120 ** rnd.random())) for _ in range(4600)]
    sizes += [rnd.randint(32 << 10, 200 << 10) for _ in range(380)]
    sizes += [rnd.randint(1 << 20, 3 << 20) for _ in range(20)]
else:
    sizes = [rnd.randint(100, 2000) for _ in range(5000)]
rnd.shuffle(sizes)
for i, n in enumerate(sizes):
    folder = os.path.join(area, "d%02d" % (i % 10), "s%02d" % (i // 10 % 10))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%04d.%s" % (i, "txt" if i % 3 else "bin")), "wb") as f:
        f.write(data(n))
PY
  touch "$root/$name/.complete"
  mkdir -p "$root/$name-enc"
  run_bench encipher "C:\\jobbench\\$name\\area" "C:\\jobbench\\$name-enc\\area" >/dev/null ||
    { echo "sealcore_jobs_bench: enciphering the $name corpus failed" >&2; cat "$scratch/bench.err" >&2; exit 1; }
  touch "$root/$name-enc/.complete"
}

now() { date +%s.%N; }
since() { awk -v s="$1" -v e="$(now)" 'BEGIN { printf "%.3f", e - s }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A times
# One round on corpus $1: ours and the peer, backup then restore.
round() {
  local name=$1 t
  rm -f "$scratch/ours.exe" "$scratch/peer.zip"
  rm -rf "$scratch/restored" "$scratch/unzipped"
  mkdir -p "$scratch/restored" "$scratch/unzipped"
  t=$(run_bench backup "C:\\jobbench\\$name\\area" 'C:\jobbench\run\ours.exe') && [[ -f "$scratch/ours.exe" ]] ||
    { echo "sealcore_jobs_bench: the backup of $name failed" >&2; cat "$scratch/bench.err" >&2; exit 1; }
  times[$name.backup]+=" $t"
  local start
  start=$(now)
  (cd "$root/$name-enc" && zip -9 -r -q "$scratch/peer.zip" area)
  times[$name.zip]+=" $(since "$start")"
  t=$(run_bench restore 'C:\jobbench\run\ours.exe' 'C:\jobbench\run\restored') ||
    { echo "sealcore_jobs_bench: the restore of $name failed" >&2; cat "$scratch/bench.err" >&2; exit 1; }
  times[$name.restore]+=" $t"
  start=$(now)
  unzip -q "$scratch/peer.zip" -d "$scratch/unzipped"
  times[$name.unzip]+=" $(since "$start")"
  diff -r "$root/$name/area" "$scratch/restored/area" >/dev/null ||
    { echo "sealcore_jobs_bench: the restored $name tree differs from the corpus" >&2; exit 1; }
  sizes[$name]="$(stat -c %s "$scratch/ours.exe") $(stat -c %s "$scratch/peer.zip")"
}

declare -A sizes
make_corpus mixed mixed
make_corpus small small
for ((r = 1; r <= rounds; r++)); do
  round mixed
  round small
done

echo "backup and restore through Sealcore.DLL's jobs under Wine, $rounds interleaved rounds, medians"
printf '  %-12s %5s %7s | %8s %9s %6s | %8s %8s %6s\n' corpus files MB backup 'zip -9 -r' ratio restore unzip ratio
declare -A med
for name in mixed small; do
  for what in backup zip restore unzip; do
    # shellcheck disable=SC2086
    med[$name.$what]=$(median ${times[$name.$what]})
  done
  files=$(find "$root/$name/area" -type f | wc -l)
  mb=$(du -sb "$root/$name/area" | awk '{ printf "%.1f", $1 / 1e6 }')
  awk -v n="$name" -v f="$files" -v m="$mb" -v b="${med[$name.backup]}" -v z="${med[$name.zip]}" \
    -v r="${med[$name.restore]}" -v u="${med[$name.unzip]}" 'BEGIN {
    printf "  %-12s %5d %7s | %7.2fs %8.2fs %5.2fx | %7.2fs %7.2fs %5.2fx\n", n, f, m, b, z, b / z, r, u, r / u }'
  read -r ours peer <<<"${sizes[$name]}"
  awk -v n="$name" -v o="$ours" -v p="$peer" 'BEGIN {
    printf "  %-12s archive %.1f MB, zip file %.1f MB\n", "", o / 1e6, p / 1e6 }'
  [[ $name == small ]] && small_files=$files
done
awk -v f="$small_files" -v b="${med[small.backup]}" -v z="${med[small.zip]}" -v r="${med[small.restore]}" \
  -v u="${med[small.unzip]}" 'BEGIN {
  printf "  per-file overhead (small files): backup %.2f ms, restore %.2f ms\n", (b - z) * 1000 / f, (r - u) * 1000 / f }'
