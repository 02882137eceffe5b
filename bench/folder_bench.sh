#!/usr/bin/env bash
# One large folder from Linux on three file systems on the same disk: our
# drive with encryption on (an image mounted by the hoststack through FUSE,
# the filter keyed), gocryptfs, and a plain folder. In interleaved rounds
# (the order of the file systems turns each round) each step runs on each
# file system; the medians are printed in seconds with the ratio
# ours/gocryptfs.
#
#   bench/folder_bench.sh [files] [rounds] [--against PROGRAM]
#       (default 3000 3). --against: another hoststack build on an image of
#       its own, run in the same rounds as a fourth file system ("other").
#
#   create   creates <files> empty files (long names, "file-00001.dat" ...)
#            in one new folder: open(O_CREAT|O_EXCL) and close each
#   stat     stat of each name, in creation order
#   ls -l    "ls -l" of the folder (the listing, then the attributes of
#            every name)
#   remove   unlink of each name, then the folder
#
# Needs gocryptfs (scripts/bench.sh installs it) and /dev/fuse. Uses the
# optimised hoststack of build/bench when scripts/bench.sh made it, else the
# host build's (sanitizers on, said so below); CW_BENCH_HOSTSTACK_PROGRAM
# names another.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source "$(dirname "$0")/drive_table.sh"
source "$(dirname "$0")/drive_peers.sh"
bench=folder_bench
files=3000 rounds=3
drive_options "$@"
[[ "${positional[0]:-}" =~ ^[0-9]+$ ]] && files=${positional[0]}
[[ "${positional[1]:-}" =~ ^[0-9]+$ ]] && rounds=${positional[1]}

drive_hoststack
drive_needs "$hoststack" gocryptfs python3

work=$(mktemp -d "$CW_BUILD/folder_bench.XXXXXX")
cleanup() {
  local pid
  for pid in "${drive_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  mountpoint -q "$work/gocryptfs" && fusermount -u "$work/gocryptfs"
  rm -rf "$work"
}
trap cleanup EXIT

head -c 16 /dev/urandom >"$work/key"
mkdir -p "$work/plain"
drive_mount "$hoststack" ours --create-mib 256 --format
[[ -n "$against" ]] && drive_mount "$against" other --create-mib 256 --format
drive_gocryptfs

# One round on one file system: prints the seconds of the four steps.
run_steps() {
  python3 - "$1/big" "$files" <<'EOF'
import os, subprocess, sys, time
folder, count = sys.argv[1], int(sys.argv[2])
names = [os.path.join(folder, "file-%05d.dat" % i) for i in range(1, count + 1)]
os.mkdir(folder)
t = time.monotonic()
for n in names:
    os.close(os.open(n, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
create = time.monotonic() - t
t = time.monotonic()
for n in names:
    os.stat(n)
stat = time.monotonic() - t
t = time.monotonic()
listing = subprocess.run(["ls", "-l", folder], check=True, stdout=subprocess.PIPE).stdout
ls = time.monotonic() - t
if listing.count(b"\n") != count + 1:  # "total" and one line a file
    sys.exit("ls -l of %s listed %d lines for %d files" % (folder, listing.count(b"\n"), count))
t = time.monotonic()
for n in names:
    os.unlink(n)
os.rmdir(folder)
remove = time.monotonic() - t
print("%.3f %.3f %.3f %.3f" % (create, stat, ls, remove))
EOF
}

jobs=(create stat ls remove)
drive_folders
declare -A figures
for ((round = 0; round < rounds; ++round)); do
  for ((k = 0; k < ${#names[@]}; ++k)); do
    i=$(((round + k) % ${#names[@]}))
    read -r -a seconds <<<"$(run_steps "${folders[$i]}")"
    [[ ${#seconds[@]} -eq ${#jobs[@]} ]] || { echo "folder_bench: a round on ${names[$i]} failed" >&2; exit 1; }
    for ((j = 0; j < ${#jobs[@]}; ++j)); do figures[${names[$i]},${jobs[$j]}]+="${seconds[$j]} "; done
  done
  echo "folder_bench: round $((round + 1)) of $rounds done" >&2
done

declare -A titles=(
  [create]="create $files empty files in one folder"
  [stat]="stat each of them"
  [ls]="ls -l of the folder"
  [remove]="remove them and the folder"
)
echo "one folder of $files files, $rounds interleaved rounds, medians in seconds (lower is better)"
drive_table "step" 3
