# Shared start of bench/run, bench/scaling and bench/syscalls (sourced, not run).
# Installs what is missing, builds Hearth in release mode into build/bench, makes the
# temporary directory, runs bench/harness.py in it, and on exit, however the script ends,
# stops any server the harness left running (by its PID) and removes the directory.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$bench_dir")
build_dir="$repo_dir/build/bench"
work_dir=""
harness_pid=""
interrupted=0

# Stops what the harness registered in $work_dir/pids and is still alive. A PID counts
# only while it still runs the recorded executable from inside $work_dir, so a PID that
# the system has since given to another process is never signalled.
stop_leftovers() {
  [[ -n "$work_dir" && -f "$work_dir/pids" ]] || return 0
  local pid exe left=()
  while read -r pid exe; do
    [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$exe" ]] || continue
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$work_dir" \
      || [[ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" == "$work_dir"* ]] || continue
    echo "bench: stopping leftover server PID $pid ($exe)" >&2
    kill -TERM "$pid" 2>/dev/null || true
    left+=("$pid")
  done <"$work_dir/pids"
  for pid in "${left[@]}"; do
    for _ in $(seq 50); do [[ -d "/proc/$pid" ]] || break; sleep 0.1; done
    [[ -d "/proc/$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
  done
}

on_exit() {
  local status=$?
  stop_leftovers
  if [[ -n "$work_dir" ]]; then
    if [[ -n "${BENCH_KEEP:-}" ]]; then
      echo "bench: kept $work_dir" >&2
    else
      rm -rf "$work_dir"
    fi
  fi
  ((interrupted)) && status=130
  exit "$status"
}

# The harness runs in the background (so that `wait` can be interrupted) and therefore
# ignores SIGINT; a signal to this script reaches it as SIGTERM, which it turns into an
# orderly exit that stops its servers.
forward_signal() {
  interrupted=1
  [[ -n "$harness_pid" ]] && kill -TERM "$harness_pid" 2>/dev/null || true
}

ensure_tools() {
  "$repo_dir/scripts/install-deps" --bench
  if ! command -v python3 >/dev/null; then
    local sudo=()
    [[ $(id -u) -ne 0 ]] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends python3
  fi
}

# -DHEARTH_WERROR=OFF: this build is for measuring, and GCC 12 at -O3 (Release) reports
# a false -Wrestrict inside libstdc++'s std::string that would stop it; scripts/test
# keeps the warning gate for the builds that check the code.
build_hearth() {
  echo "bench: building Hearth (Release) in $build_dir" >&2
  local log="$work_dir/build.log"
  if ! { cmake -S "$repo_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
           -DHEARTH_TESTS=OFF -DHEARTH_WERROR=OFF \
         && cmake --build "$build_dir" --target hearth; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench: the release build of Hearth failed (full log above, last 40 lines)" >&2
    return 1
  fi
}

# bench_main COMMAND ARGS...: the whole life of one bench script.
bench_main() {
  local command=$1
  shift
  # --binary PATH measures that Hearth executable instead of building build/bench (for
  # example the build of another commit); every other argument goes to the harness.
  local binary="" args=()
  while (($#)); do
    case "$1" in
      -h | --help) exec python3 "$bench_dir/harness.py" "$command" --work-dir . --hearth . --help ;;
      --binary) binary=$(realpath "${2:?--binary needs a path}"); shift 2 ;;
      --binary=*) binary=$(realpath "${1#--binary=}"); shift ;;
      *) args+=("$1"); shift ;;
    esac
  done
  ensure_tools
  # 5,000 idle connections and the 1,024-connection rows need file descriptors.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536 2>/dev/null || true
  work_dir=$(mktemp -d "${TMPDIR:-/tmp}/hearth-bench.XXXXXX")
  chmod 755 "$work_dir"
  trap on_exit EXIT
  trap forward_signal INT TERM HUP
  if [[ -z "$binary" ]]; then
    build_hearth
    binary="$build_dir/hearth"
  fi
  python3 "$bench_dir/harness.py" "$command" --work-dir "$work_dir" --hearth "$binary" ${args[@]+"${args[@]}"} &
  harness_pid=$!
  local status=0
  wait "$harness_pid" || status=$?
  # A signal ends `wait` early: wait again until the harness has stopped its servers.
  while kill -0 "$harness_pid" 2>/dev/null; do
    status=0
    wait "$harness_pid" || status=$?
  done
  harness_pid=""
  return "$status"
}
