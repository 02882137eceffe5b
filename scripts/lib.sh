# Common paths and the Wine session, sourced by the other scripts.

CW_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CW_BUILD=${CW_BUILD:-$CW_ROOT/build}
CW_HOST_BUILD=$CW_BUILD/host
CW_WIN32_BUILD=$CW_BUILD/win32
CW_DIST=${CW_DIST:-$CW_ROOT/dist}

cw_jobs() { nproc 2>/dev/null || echo 2; }

# The Wine environment: a 32-bit prefix inside the win32 build folder, no
# debug channels, no mono or gecko installers.
cw_wine_env() {
  export WINEPREFIX=${WINEPREFIX:-$CW_WIN32_BUILD/wineprefix}
  export WINEARCH=win32
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
}

CW_STARTED_PIDS=()

# Starts Xvfb when no display is set, creates the prefix once, and starts a
# persistent wineserver so each test process starts quickly. Everything
# started here is recorded by its id and ended by cw_wine_session_stop.
cw_wine_session_start() {
  cw_wine_env
  if [[ -z "${DISPLAY:-}" ]]; then
    local n
    for n in $(seq 90 120); do
      [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      CW_STARTED_PIDS+=($!)
      export DISPLAY=":$n"
      local i
      for i in $(seq 50); do
        [[ -e /tmp/.X11-unix/X$n ]] && break
        sleep 0.1
      done
      break
    done
  fi
  "$CW_ROOT/scripts/wine-prefix.sh"
  cw_install_prefix_libraries
  cw_register_test_desktops
  # A server the steps above started (writing the registry) lingers a few
  # seconds after its last client; the persistent server would find it
  # running and exit at once, leaving a lingering server and a recorded id
  # that names no process. Let it go first.
  timeout 15 wineserver -w >/dev/null 2>&1 || true
  # -f keeps the server in the foreground of its own job, so the id we
  # record is the server's.
  wineserver -f -p >/dev/null 2>&1 &
  CW_STARTED_PIDS+=($!)
  sleep 0.3
  kill -0 "${CW_STARTED_PIDS[-1]}" 2>/dev/null ||
    echo "wine: the session's Wine server did not start (another one runs for $WINEPREFIX)" >&2
  # Start Wine's own background processes (services, device host, rpcss)
  # now, with their output going nowhere. Otherwise the first test starts
  # them, they inherit its output pipe, and the test runner waits on that
  # pipe until they exit.
  wine wineboot >/dev/null 2>&1 </dev/null
}

# The prefix's format library (Wine has none): the win32 build's fmifs.dll
# into the prefix's system folder. Never part of dist/.
cw_install_prefix_libraries() {
  local fmifs="$CW_WIN32_BUILD/platform/hoststack/fmifs.dll"
  [[ -f "$fmifs" ]] && cp -f "$fmifs" "$WINEPREFIX/drive_c/windows/system32/fmifs.dll"
  return 0
}

# Gives every test program of the win32 build a virtual desktop of its own
# (the prefix's AppDefaults, keyed by the program's file name). Programs on
# one desktop share its foreground window: when tests run in parallel, each
# window another program shows takes the foreground and Wine drops the
# focus of the thread that had it, so a test that checks where the focus
# is fails by chance. Programs a test starts stay on the test's desktop.
# The registry is written only when the list of programs changed.
cw_register_test_desktops() {
  [[ -d "$CW_WIN32_BUILD" ]] || return 0
  local reg=$WINEPREFIX/cordwain-test-desktops.reg
  local names
  names=$(find "$CW_WIN32_BUILD" -name '*_test.exe' -not -path '*/wineprefix/*' -printf '%f\n' | sort -u)
  [[ -n "$names" ]] || return 0
  local content name
  content=$(
    printf 'REGEDIT4\n'
    for name in $names; do
      printf '\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\%s\\Explorer]\n"Desktop"="%s"\n' \
        "$name" "${name%.exe}"
    done
    printf '\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\n'
    for name in $names; do printf '"%s"="1280x1024"\n' "${name%.exe}"; done
  )
  [[ -f "$reg" && "$(cat "$reg")" == "$content" ]] && return 0
  printf '%s\n' "$content" >"$reg.new"
  if wine regedit /S "$(winepath -w "$reg.new")" >/dev/null 2>&1 </dev/null; then
    mv -f "$reg.new" "$reg"
  else
    rm -f "$reg.new"
    echo "wine: could not register the test programs' desktops" >&2
  fi
  return 0
}

# Starts the storage stack (host build) for the prefix, recorded like the
# session's other processes; cw_wine_session_stop ends it with SIGTERM and
# it dismounts and removes its mounts, links and port file.
# Starts the hoststack program `$1` for the prefix with its output in `$2`
# and any further arguments passed on; its id is left in CW_HOSTSTACK_PID.
# Returns once the control channel's port file appears, or 1 after 5 s.
cw_hoststack_launch() {
  local program=$1 log=$2
  shift 2
  rm -f "$WINEPREFIX/drive_c/hoststack.port"
  "$program" --wine-prefix "$WINEPREFIX" "$@" >"$log" 2>&1 &
  CW_HOSTSTACK_PID=$!
  local i
  for i in $(seq 100); do
    [[ -s "$WINEPREFIX/drive_c/hoststack.port" ]] && return 0
    sleep 0.05
  done
  return 1
}

cw_hoststack_start() {
  local program="$CW_HOST_BUILD/platform/hoststack/hoststack"
  [[ -x "$program" ]] || { echo "hoststack: $program missing" >&2; return 1; }
  local status=0
  cw_hoststack_launch "$program" "$CW_BUILD/hoststack.log" || status=1
  CW_STARTED_PIDS+=("$CW_HOSTSTACK_PID")
  [[ $status -eq 0 ]] || echo "hoststack: no control channel; see build/hoststack.log" >&2
  return $status
}

# For the test scripts that need the storage stack of their own: checks the
# program `$1` and FUSE, starts it for the prefix with its log
# ("$2/hoststack.log") and mount points in the scratch folder `$2`, and
# arranges that when the script ends the stack is stopped and `$2` and any
# further paths given are removed.
cw_test_hoststack_start() {
  local program=$1 work=$2
  shift 2
  [[ -x "$program" ]] || { echo "hoststack program missing: $program (the host build makes it)" >&2; return 1; }
  [[ -w /dev/fuse ]] || { echo "/dev/fuse is not usable here" >&2; return 1; }
  CW_TEST_CLEANUP_PATHS=("$work" "$@")
  trap cw_test_cleanup EXIT
  cw_hoststack_launch "$program" "$work/hoststack.log" --runtime-dir "$work/mounts" || true
  CW_TEST_HOSTSTACK_PID=$CW_HOSTSTACK_PID
}

# Stops the test's storage stack with SIGTERM (it dismounts and removes its
# mounts, links and port file) and returns its exit status; 0 when it had
# already been stopped.
cw_test_hoststack_stop() {
  local pid=${CW_TEST_HOSTSTACK_PID:-} status=0
  CW_TEST_HOSTSTACK_PID=
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" || status=$?
  fi
  return $status
}

cw_test_cleanup() {
  cw_test_hoststack_stop || true
  rm -rf "${CW_TEST_CLEANUP_PATHS[@]}"
}

# For the benchmarks under Wine: sets CW_BENCH_HOSTSTACK to the optimised
# storage stack of build/bench (or, saying so, the sanitizer build's), checks
# FUSE, and builds the win32 targets given (configuring the build first when
# needed). `$1` names the benchmark in messages.
cw_bench_prepare() {
  local name=$1
  shift
  CW_BENCH_HOSTSTACK=$CW_BUILD/bench/platform/hoststack/hoststack
  if [[ ! -x "$CW_BENCH_HOSTSTACK" ]]; then
    CW_BENCH_HOSTSTACK=$CW_HOST_BUILD/platform/hoststack/hoststack
    echo "$name: no optimised hoststack (scripts/bench.sh builds one); using the sanitizer build's" >&2
  fi
  [[ -x "$CW_BENCH_HOSTSTACK" ]] || { echo "$name: no hoststack program; build the host build first" >&2; return 1; }
  [[ -w /dev/fuse ]] || { echo "$name: /dev/fuse is not usable here" >&2; return 1; }
  [[ -f "$CW_WIN32_BUILD/build.ninja" ]] || "$CW_ROOT/scripts/build-win32.sh"
  cmake --build "$CW_WIN32_BUILD" --target "$@" >/dev/null
}

cw_wine_session_stop() {
  cw_wine_env
  wineserver -k >/dev/null 2>&1 || true
  local pid
  for pid in "${CW_STARTED_PIDS[@]}"; do
    kill "$pid" >/dev/null 2>&1 || true
  done
  for pid in "${CW_STARTED_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  CW_STARTED_PIDS=()
}
