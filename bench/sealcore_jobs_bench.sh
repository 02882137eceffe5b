#!/usr/bin/env bash
# Backup and restore through Sealcore.DLL's jobs under Wine (Compress and
# Extract with their password and progress dialogs, as the main program
# and the self-extracting stub call them) against `zip -9 -r` of a copy of
# the corpus enciphered beforehand the way the engine does it, and `unzip`
# of that zip file. Two corpora: a mixed one of about 5,000 files / 100 MB
# (small and large files, text and random bytes) and one of 5,000 small
# files. Rounds are interleaved (ours, peer, ours, peer); the figures are
# medians. Prints the ratios and the per-file overhead: the difference of
# the times on the small-files corpus divided by its file count. Each figure
# twice: elapsed time, and processor time (user and system; ours counts the
# Wine process and the session's Wine server, whose start-up of the process
# is included), which other programs on a busy machine disturb far less.
#
#   bench/sealcore_jobs_bench.sh [rounds] [--against OTHER.DLL]
#       rounds: default 3. --against: another build of the library (an
#       older one kept aside) runs the same jobs in the same rounds, each
#       right after ours, and gets rows of its own: an A/B comparison on a
#       machine whose load changes from round to round.
#
# The corpora and their enciphered copies are built once in the Wine
# prefix and reused. Every restore is compared with the corpus.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
rounds=3
against=
while (($#)); do
  case $1 in
    --against) against=$(realpath "$2"); shift 2 ;;
    *) [[ $1 =~ ^[0-9]+$ ]] && rounds=$1; shift ;;
  esac
done
[[ -z "$against" || -f "$against" ]] || { echo "sealcore_jobs_bench: no library at $against" >&2; exit 1; }

[[ -f "$CW_WIN32_BUILD/build.ninja" ]] || "$CW_ROOT/scripts/build-win32.sh"
cmake --build "$CW_WIN32_BUILD" --target sealcore_jobs_bench Sealcore >/dev/null
bench=$CW_WIN32_BUILD/engine/sealcore_jobs_bench.exe

ticks=$(getconf CLK_TCK)

cleanup() {
  cw_wine_session_stop
  rm -rf "${scratch:-}"
}
trap cleanup EXIT
cw_wine_session_start
# The session's Wine server: cw_wine_session_start records it last.
server_pid=${CW_STARTED_PIDS[-1]}

root="$WINEPREFIX/drive_c/jobbench"
scratch="$root/run"
rm -rf "$scratch"
mkdir -p "$root" "$scratch"
# The other library beside a copy of the program, which loads the one in
# its own folder.
if [[ -n "$against" ]]; then
  mkdir -p "$scratch/against"
  cp "$bench" "$scratch/against/"
  cp "$against" "$scratch/against/Sealcore.DLL"
fi

run_bench() {
  local program=$bench
  [[ ${USE_AGAINST:-} == 1 ]] && program=$scratch/against/$(basename "$bench")
  timeout 900 "$CW_ROOT/scripts/wine-run" "$program" "$@" </dev/null 2>>"$scratch/bench.err" | tr -d '\r'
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

# Processor seconds the Wine server has used so far.
server_cpu() { awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$server_pid/stat"; }
# ours <label> <mode> <from> <to>: one job; adds its elapsed and processor
# seconds (the process's and the server's) to times[<label>] and cpu[<label>].
ours() {
  local label=$1 before out wall processor
  shift
  before=$(server_cpu)
  out=$(run_bench "$@") || return 1
  read -r wall processor <<<"$out"
  [[ -n "$processor" ]] || return 1
  times[$label]+=" $wall"
  cpu[$label]+=" $(awk -v p="$processor" -v a="$before" -v b="$(server_cpu)" 'BEGIN { printf "%.3f", p + b - a }')"
}
# peer <label> <command...>: the same for a Linux program.
peer() {
  local label=$1 out wall user system
  shift
  out=$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null; } 2>&1 ) || return 1
  read -r wall user system <<<"$out"
  times[$label]+=" $wall"
  cpu[$label]+=" $(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.3f", u + s }')"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A times cpu
# The other library's backup and restore of corpus $1, checked as ours.
other_jobs() {
  local name=$1
  USE_AGAINST=1 ours "$name.backup.against" backup "C:\\jobbench\\$name\\area" 'C:\jobbench\run\other.exe' &&
    [[ -f "$scratch/other.exe" ]] ||
    { echo "sealcore_jobs_bench: the other library's backup of $name failed" >&2; cat "$scratch/bench.err" >&2; exit 1; }
  USE_AGAINST=1 ours "$name.restore.against" restore 'C:\jobbench\run\other.exe' "C:\\jobbench\\run\\$tree\\other" ||
    { echo "sealcore_jobs_bench: the other library's restore of $name failed" >&2; cat "$scratch/bench.err" >&2; exit 1; }
  diff -r "$root/$name/area" "$scratch/$tree/other/area" >/dev/null ||
    { echo "sealcore_jobs_bench: the other library restored a $name tree that differs from the corpus" >&2; exit 1; }
}

# One round on corpus $1: ours and the peer, backup then restore; the other
# library's jobs after ours in odd rounds, before them in even ones.
round() {
  local name=$1
  # Each round restores into folders of its own, all removed only at the
  # end of the run: a file system that keeps freshly freed inodes apart
  # for a while (ext4 without a journal, as on the machines here) makes
  # each file created soon after a large removal pay for passing over
  # them, and whichever job came first after the last round's trees were
  # removed paid the most of it, which was always our restore.
  tree=$name-$r
  rm -f "$scratch/ours.exe" "$scratch/other.exe" "$scratch/peer.zip"
  mkdir -p "$scratch/$tree/ours" "$scratch/$tree/other" "$scratch/$tree/unzip"
  [[ -n "$against" ]] && ((r % 2 == 0)) && other_jobs "$name"
  ours "$name.backup" backup "C:\\jobbench\\$name\\area" 'C:\jobbench\run\ours.exe' && [[ -f "$scratch/ours.exe" ]] ||
    { echo "sealcore_jobs_bench: the backup of $name failed" >&2; cat "$scratch/bench.err" >&2; exit 1; }
  cd "$root/$name-enc"
  peer "$name.zip" zip -9 -r -q "$scratch/peer.zip" area
  cd "$OLDPWD"
  ours "$name.restore" restore 'C:\jobbench\run\ours.exe' "C:\\jobbench\\run\\$tree\\ours" ||
    { echo "sealcore_jobs_bench: the restore of $name failed" >&2; cat "$scratch/bench.err" >&2; exit 1; }
  peer "$name.unzip" unzip -q "$scratch/peer.zip" -d "$scratch/$tree/unzip"
  diff -r "$root/$name/area" "$scratch/$tree/ours/area" >/dev/null ||
    { echo "sealcore_jobs_bench: the restored $name tree differs from the corpus" >&2; exit 1; }
  sizes[$name]="$(stat -c %s "$scratch/ours.exe") $(stat -c %s "$scratch/peer.zip")"
  [[ -n "$against" ]] && ((r % 2 == 1)) && other_jobs "$name"
  return 0
}

declare -A sizes
make_corpus mixed mixed
make_corpus small small
for ((r = 1; r <= rounds; r++)); do
  round mixed
  round small
done

echo "backup and restore through Sealcore.DLL's jobs under Wine, $rounds interleaved rounds, medians"
echo "  (elapsed seconds; on the second line of each corpus processor seconds, ours with the Wine server's)"
printf '  %-12s %5s %7s | %8s %9s %6s | %8s %8s %6s\n' corpus files MB backup 'zip -9 -r' ratio restore unzip ratio
declare -A med
for name in mixed small; do
  for what in backup zip restore unzip ${against:+backup.against restore.against}; do
    # shellcheck disable=SC2086
    med[$name.$what]=$(median ${times[$name.$what]})
    # shellcheck disable=SC2086
    med[$name.$what.cpu]=$(median ${cpu[$name.$what]})
  done
  files=$(find "$root/$name/area" -type f | wc -l)
  mb=$(du -sb "$root/$name/area" | awk '{ printf "%.1f", $1 / 1e6 }')
  for kind in "" .cpu; do
    awk -v n="$([[ -z $kind ]] && echo "$name" || echo "  cpu")" -v f="$([[ -z $kind ]] && echo "$files")" \
      -v m="$([[ -z $kind ]] && echo "$mb")" -v b="${med[$name.backup$kind]}" -v z="${med[$name.zip$kind]}" \
      -v r="${med[$name.restore$kind]}" -v u="${med[$name.unzip$kind]}" 'BEGIN {
      printf "  %-12s %5s %7s | %7.2fs %8.2fs %5.2fx | %7.2fs %7.2fs %5.2fx\n", n, f, m, b, z, b / z, r, u, r / u }'
  done
  if [[ -n "$against" ]]; then
    for kind in "" .cpu; do
      awk -v n="$([[ -z $kind ]] && echo "  other" || echo "  other cpu")" -v b="${med[$name.backup.against$kind]}" \
        -v z="${med[$name.zip$kind]}" -v r="${med[$name.restore.against$kind]}" -v u="${med[$name.unzip$kind]}" 'BEGIN {
        printf "  %-12s %5s %7s | %7.2fs %8s  %5.2fx | %7.2fs %7s  %5.2fx\n", n, "", "", b, "", b / z, r, "", r / u }'
    done
  fi
  read -r ours_size peer_size <<<"${sizes[$name]}"
  awk -v o="$ours_size" -v p="$peer_size" 'BEGIN {
    printf "  %-12s archive %.1f MB, zip file %.1f MB\n", "", o / 1e6, p / 1e6 }'
  [[ $name == small ]] && small_files=$files
done
for kind in "" .cpu; do
  awk -v k="$([[ -z $kind ]] && echo elapsed || echo processor)" -v f="$small_files" \
    -v b="${med[small.backup$kind]}" -v z="${med[small.zip$kind]}" -v r="${med[small.restore$kind]}" \
    -v u="${med[small.unzip$kind]}" 'BEGIN {
    printf "  per-file overhead (small files, %s time): backup %.2f ms, restore %.2f ms\n", k, (b - z) * 1000 / f, (r - u) * 1000 / f }'
done
