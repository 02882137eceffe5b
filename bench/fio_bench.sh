#!/usr/bin/env bash
# fio from Linux on three file systems on the same disk: our drive with
# encryption on (an image mounted by the hoststack through FUSE, the filter
# keyed), gocryptfs, and a plain folder. Four jobs, run in interleaved
# rounds (the order of the file systems turns each round), medians printed
# as MiB/s with the ratio ours/gocryptfs. Then the crc32c verify jobs
# through our drive: data written, the hoststack stopped and started again
# on the same image and key, and every block read back and checked.
#
#   bench/fio_bench.sh [rounds] [MiB] [random-seconds] [--against PROGRAM]
#       (default 5 256 10). --against: another hoststack build on an image
#       of its own, run in the same rounds as a fourth file system ("other"),
#       so that two builds are compared under the same noise.
#
#   seqwrite   rw=write     bs=1M  <MiB> MiB           end_fsync=1
#   seqread    rw=read      bs=1M  <MiB> MiB
#   randread   rw=randread  bs=4k  over <MiB> MiB, <random-seconds> s
#   randwrite  rw=randwrite bs=4k  over <MiB> MiB, <random-seconds> s, end_fsync=1
#
# psync engine, one job, queue depth 1; each round writes its file anew.
# Needs fio and gocryptfs (scripts/bench.sh installs them) and /dev/fuse.
# Uses the optimised hoststack of build/bench when scripts/bench.sh made
# it, else the host build's (sanitizers on, said so below);
# CW_BENCH_HOSTSTACK_PROGRAM names another (to compare two builds).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source "$(dirname "$0")/drive_table.sh"
source "$(dirname "$0")/drive_peers.sh"
bench=fio_bench
rounds=5 mib=256 seconds=10
drive_options "$@"
[[ "${positional[0]:-}" =~ ^[0-9]+$ ]] && rounds=${positional[0]}
[[ "${positional[1]:-}" =~ ^[0-9]+$ ]] && mib=${positional[1]}
[[ "${positional[2]:-}" =~ ^[0-9]+$ ]] && seconds=${positional[2]}

drive_hoststack
drive_needs "$hoststack" fio gocryptfs

# All three on the disk that holds the build folder.
work=$(mktemp -d "$CW_BUILD/fio_bench.XXXXXX")
hoststack_pid=
other_pid=
stop_hoststack() {
  if [[ -n "$hoststack_pid" ]]; then
    kill -TERM "$hoststack_pid" 2>/dev/null || true
    wait "$hoststack_pid" 2>/dev/null || true
    hoststack_pid=
  fi
}
cleanup() {
  stop_hoststack
  if [[ -n "$other_pid" ]]; then
    kill -TERM "$other_pid" 2>/dev/null || true
    wait "$other_pid" 2>/dev/null || true
  fi
  mountpoint -q "$work/gocryptfs" && fusermount -u "$work/gocryptfs"
  rm -rf "$work"
}
trap cleanup EXIT

# Our drive: a new image, formatted and keyed at the first start.
head -c 16 /dev/urandom >"$work/key"
mkdir -p "$work/plain"
start_hoststack() {
  drive_mount "$hoststack" ours "$@"
  hoststack_pid=$mounted_pid
}
start_hoststack --create-mib $((mib * 2 + 192)) --format  # room for the verify files too
if [[ -n "$against" ]]; then
  drive_mount "$against" other --create-mib $((mib * 2 + 192)) --format
  other_pid=$mounted_pid
fi

drive_gocryptfs

jobs=(seqwrite seqread randread randwrite)
job_options() {
  case $1 in
    seqwrite) echo "--rw=write --bs=1M --end_fsync=1" ;;
    seqread) echo "--rw=read --bs=1M" ;;
    randread) echo "--rw=randread --bs=4k --time_based --runtime=${seconds}s" ;;
    randwrite) echo "--rw=randwrite --bs=4k --time_based --runtime=${seconds}s --end_fsync=1" ;;
  esac
}

# One job on one folder: prints MiB/s.
run_job() {
  local dir=$1 job=$2 out
  # shellcheck disable=SC2046
  out=$(fio --name="$job" --directory="$dir" --filename=fio.dat --size="${mib}M" --ioengine=psync \
    --numjobs=1 --iodepth=1 --output-format=json $(job_options "$job")) ||
    { echo "fio_bench: $job on $dir failed" >&2; return 1; }
  python3 -c '
import json, sys
j = json.load(sys.stdin)["jobs"][0]
bw = j["write"]["bw_bytes"] + j["read"]["bw_bytes"]
print("%.1f" % (bw / 1048576.0))' <<<"$out"
}

drive_folders
declare -A figures
for ((round = 0; round < rounds; ++round)); do
  for ((k = 0; k < ${#names[@]}; ++k)); do
    i=$(((round + k) % ${#names[@]}))
    # Work a file system does after its last job returned (our drive drops
    # the pages a closed writer left in the kernel's cache, gocryptfs's
    # runtime collects garbage) ends before the next one's jobs start.
    sleep 0.5
    rm -f "${folders[$i]}/fio.dat"
    for job in "${jobs[@]}"; do
      figures[${names[$i]},$job]+="$(run_job "${folders[$i]}" "$job") "
    done
  done
  echo "fio_bench: round $((round + 1)) of $rounds done" >&2
done

declare -A titles=(
  [seqwrite]="sequential write, 1 MiB blocks, end_fsync"
  [seqread]="sequential read, 1 MiB blocks"
  [randread]="random read 4 KiB"
  [randwrite]="random write 4 KiB, end_fsync"
)
echo "fio, $rounds interleaved rounds, medians in MiB/s ($mib MiB file, random jobs ${seconds} s, psync, depth 1)"
drive_table "fio job"

# The verify jobs: sequential and random writes with crc32c headers in
# every block, then, after the hoststack was stopped and started again (so
# nothing comes from a cache), only the check. fio applies --directory only
# to file names given after it, and keeps its verify state files in its
# working folder: both point into the scratch folder.
rm -f "$work/ours/fio.dat"
verify_common=(--directory="$work/ours" --ioengine=psync --verify=crc32c --verify_fatal=1 --size=64M)
verify() { (cd "$work" && fio "${verify_common[@]}" "$@") >>"$work/verify.log"; }
verify --name=verifyseq --filename=verify-seq.dat --rw=write --bs=1M --do_verify=0
verify --name=verifyrand --filename=verify-rand.dat --rw=randwrite --bs=4k --do_verify=0
stop_hoststack
start_hoststack
status=0
for f in verify-seq.dat verify-rand.dat; do
  [[ -f "$work/ours/$f" ]] || { echo "fio_bench: $f is not on our drive" >&2; status=1; }
done
verify --name=verifyseq --filename=verify-seq.dat --rw=write --bs=1M --verify_only=1 || status=1
verify --name=verifyrand --filename=verify-rand.dat --rw=randwrite --bs=4k --verify_only=1 || status=1
if [[ $status -ne 0 ]] || grep -q 'verify.*fail\|bad magic\|crc32c: verify failed' "$work/verify.log"; then
  echo "fio verify (crc32c) through our drive with encryption on: FAILED" >&2
  cat "$work/verify.log" >&2
  exit 1
fi
echo "fio verify (crc32c, 64 MiB sequential 1 MiB + random 4 KiB, checked after a restart of the hoststack): passed"
