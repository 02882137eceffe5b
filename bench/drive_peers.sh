# Sourced by the drive benchmarks that run our drive from Linux beside its
# peers (fio_bench.sh, folder_bench.sh): their options, the tools they need,
# the hoststack program to measure, our drive mounted through FUSE, and
# gocryptfs. The caller sets `work` (a scratch folder on the disk to
# measure) and `bench` (its name, for messages), and ends what drive_mount
# started (its ids are in drive_pids) and unmounts $work/gocryptfs.

# drive_options ARGS...: `--against PROGRAM` into `against` (another
# hoststack build, run in the same rounds as a fourth file system), the
# other arguments into `positional`.
drive_options() {
  against=
  positional=()
  while [[ $# -gt 0 ]]; do
    case $1 in
      --against)
        [[ $# -ge 2 && -x "$2" ]] || { echo "$bench: --against needs a hoststack program" >&2; exit 1; }
        against=$(realpath "$2")
        shift 2
        ;;
      *) positional+=("$1"); shift ;;
    esac
  done
}

# drive_needs TOOL...: stops unless every tool is there and FUSE usable.
drive_needs() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench: $tool missing" >&2; exit 1; }
  done
  [[ -w /dev/fuse ]] || { echo "$bench: /dev/fuse is not usable here" >&2; exit 1; }
}

# The hoststack to measure, into `hoststack`: CW_BENCH_HOSTSTACK_PROGRAM,
# else the optimised one of build/bench (scripts/bench.sh makes it), else
# the host build's (sanitizers on, said so).
drive_hoststack() {
  hoststack=${CW_BENCH_HOSTSTACK_PROGRAM:-$CW_BUILD/bench/platform/hoststack/hoststack}
  if [[ ! -x "$hoststack" ]]; then
    hoststack=$CW_HOST_BUILD/platform/hoststack/hoststack
    echo "$bench: no optimised hoststack (scripts/bench.sh builds one); using the sanitizer build's" >&2
  fi
}

# drive_mount PROGRAM NAME [options]: mounts an image of its own,
# $work/NAME.img, keyed with $work/key, on $work/NAME; the program's id is
# left in mounted_pid and added to drive_pids.
drive_pids=()
drive_mount() {
  local program=$1 name=$2 i
  shift 2
  mkdir -p "$work/$name"
  "$program" --runtime-dir "$work/run.$name" --image "$work/$name.img" --mount "$work/$name" --key-file "$work/key" \
    "$@" >>"$work/$name.log" 2>&1 &
  mounted_pid=$!
  drive_pids+=("$mounted_pid")
  for i in $(seq 200); do
    mountpoint -q "$work/$name" && return 0
    kill -0 "$mounted_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$bench: the hoststack did not mount the drive:" >&2
  cat "$work/$name.log" >&2
  return 1
}

# A new gocryptfs with its default settings on $work/gocryptfs (a quick key
# derivation for the bench).
drive_gocryptfs() {
  mkdir -p "$work/gocryptfs" "$work/gocryptfs.cipher"
  head -c 24 /dev/urandom | base64 >"$work/gocryptfs.pass"
  gocryptfs -q -nosyslog -init -scryptn 10 -passfile "$work/gocryptfs.pass" "$work/gocryptfs.cipher"
  gocryptfs -q -nosyslog -passfile "$work/gocryptfs.pass" "$work/gocryptfs.cipher" "$work/gocryptfs"
}

# The file systems of the rounds, into `folders` and `names`: our drive,
# gocryptfs, the plain folder, and with --against the other build's drive.
drive_folders() {
  folders=("$work/ours" "$work/gocryptfs" "$work/plain")
  names=(ours gocryptfs plain)
  if [[ -n "$against" ]]; then
    folders+=("$work/other")
    names+=(other)
  fi
}
