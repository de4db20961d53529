# shellcheck shell=bash
# Three Hearth instances on loopback behind HAProxy: the pieces that
# deploy/haproxy/run and deploy/haproxy/rolling-restart share. Sourced, not run.
#
# Settings (environment; defaults in brackets):
#   HEARTH_BIN     the hearth binary           [build/release/hearth]
#   SITE_DIR       the site to serve, a www/   [the repository's www]
#   LB_PORT        HAProxy's port              [18080]
#   LB_STATS_PORT  HAProxy's statistics page   [18089]
#   HEARTH_PORTS   the three instances' ports  ["18081 18082 18083"]
#   HEARTH_WORKERS worker threads per instance [2]
#   KEEP_LB_DIR    set: keep the run's directory (logs) after the run
# Everything listens on 127.0.0.1 only. Every process started here is
# remembered by its PID and stopped by cluster_stop, which the callers trap.

repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
haproxy_cfg="$repo_dir/deploy/haproxy/haproxy.cfg"

HEARTH_BIN=${HEARTH_BIN:-$repo_dir/build/release/hearth}
SITE_DIR=${SITE_DIR:-$repo_dir/www}
LB_PORT=${LB_PORT:-18080}
LB_STATS_PORT=${LB_STATS_PORT:-18089}
read -r -a hearth_ports <<<"${HEARTH_PORTS:-18081 18082 18083}"
HEARTH_WORKERS=${HEARTH_WORKERS:-2}

declare -a hearth_pids=()   # by instance index 0..2; empty while not running
haproxy_pid=""
extra_pids=()               # load generators and the like, stopped first
LB_DIR=""
exit_status=""              # set by wait_exit

say() { printf '%s %s\n' "$(date +%T.%3N)" "$*"; }
die() { say "error: $*" >&2; exit 1; }

# Installs what is missing from Debian's packages: haproxy, wrk for the load,
# socat for HAProxy's admin socket, curl for its statistics, ss (iproute2).
cluster_require_tools() {
  local missing=() sudo=()
  command -v haproxy >/dev/null || missing+=(haproxy)
  command -v wrk >/dev/null || missing+=(wrk)
  command -v socat >/dev/null || missing+=(socat)
  command -v curl >/dev/null || missing+=(curl)
  command -v ss >/dev/null || missing+=(iproute2)
  [[ ${#missing[@]} -eq 0 ]] && return 0
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  say "installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# TCP connections on local port `port` in `state` (established, time-wait, ...).
connections_on() { ss -tanH state "$2" "( sport = :$1 )" | wc -l; }

# Ends a process this script started: SIGTERM, up to `seconds` for it to go,
# then SIGKILL. Reaps it, so that its exit status is not left as a zombie.
stop_pid() {
  local pid=$1 seconds=${2:-10}
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait_exit "$pid" "$seconds" || { kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
}

# Waits up to `seconds` for child `pid` to exit and puts its exit status in
# $exit_status. Returns 1 when it is still running then.
wait_exit() {
  local pid=$1 deadline=$((SECONDS + $2)) state
  while ((SECONDS <= deadline)); do
    state=$(ps -o stat= -p "$pid" 2>/dev/null || true)
    if [[ -z "$state" || "$state" == Z* ]]; then
      exit_status=0
      wait "$pid" 2>/dev/null || exit_status=$?
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# HAProxy goes before the instances, so that it closes its connections to them
# and sends nothing to an instance that is already going away.
cluster_stop() {
  local pid i
  for pid in "${extra_pids[@]}"; do stop_pid "$pid" 5; done
  extra_pids=()
  stop_pid "$haproxy_pid" 5
  haproxy_pid=""
  for i in "${!hearth_pids[@]}"; do
    stop_pid "${hearth_pids[$i]}" 10
    hearth_pids[i]=""
  done
  if [[ -n "$LB_DIR" && -z "${KEEP_LB_DIR:-}" ]]; then rm -rf "$LB_DIR"; fi
}

# Starts instance `i` (0-based) on its port, appending to its log, and waits
# for its launch line.
start_instance() {
  local i=$1 port=${hearth_ports[$1]} log="$LB_DIR/hearth-$(($1 + 1)).log"
  touch "$log"
  local lines_before
  lines_before=$(wc -l <"$log")
  # HEARTH_CONFIG names no file, so that no Hearth.toml above the run's
  # directory applies; "critical" keeps the launch report and the warnings and
  # leaves out the lines per request, which the load would turn into megabytes.
  # Keep-alive 30 s, longer than HAProxy's 5 s, so that HAProxy is the one that
  # closes an idle connection (haproxy.cfg says why).
  (cd "$LB_DIR/site" && exec env -u HEARTH_BIN -u HEARTH_PORTS HEARTH_CONFIG="$LB_DIR/no-Hearth.toml" HEARTH_PORT="$port" \
    HEARTH_ADDRESS=127.0.0.1 HEARTH_WORKERS="$HEARTH_WORKERS" HEARTH_KEEP_ALIVE=30 \
    HEARTH_LOG_LEVEL=critical HEARTH_CLI_COLORS=false "$HEARTH_BIN") >>"$log" 2>&1 &
  hearth_pids[i]=$!
  local deadline=$((SECONDS + 10))
  while ((SECONDS <= deadline)); do
    if tail -n "+$((lines_before + 1))" "$log" | grep -q "^Hearth has launched from http://127.0.0.1:$port"; then
      return 0
    fi
    kill -0 "${hearth_pids[$i]}" 2>/dev/null || break
    sleep 0.05
  done
  say "instance $((i + 1)) did not launch on port $port; its log:"
  tail -n 4 "$log" >&2
  return 1
}

# SIGTERM to instance `i` and a bounded wait for its exit; $exit_status holds it.
stop_instance() {
  local i=$1
  kill -TERM "${hearth_pids[$i]}"
  if ! wait_exit "${hearth_pids[$i]}" 15; then
    say "instance $((i + 1)) did not exit within 15 s of SIGTERM"
    return 1
  fi
  hearth_pids[i]=""
}

# A command on HAProxy's admin socket; prints HAProxy's answer, if any.
haproxy_admin() { echo "$1" | socat -t 2 stdio "unix-connect:$LB_DIR/haproxy.sock"; }

# Takes server h`n` out of rotation: in maintenance HAProxy sends it no new
# request and no check, and closes its connections to it as their sessions
# move on. Waits up to `seconds` until none is left, so that the SIGTERM finds
# Hearth with nothing to close (haproxy.cfg says why).
drain_instance() {
  local i=$1 seconds=${2:-10}
  haproxy_admin "set server hearth/h$((i + 1)) state maint" >/dev/null
  local deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    [[ $(connections_on "${hearth_ports[$i]}" established) -eq 0 ]] && return 0
    sleep 0.05
  done
  say "h$((i + 1)): still $(connections_on "${hearth_ports[$i]}" established) connection(s) after $seconds s"
  return 1
}

# Back into rotation; HAProxy's checks decide from here on.
ready_instance() { haproxy_admin "set server hearth/h$(($1 + 1)) state ready" >/dev/null; }

# HAProxy's view of server h`n`: a field of its statistics (CSV), by column name.
server_stat() {
  local server=$1 field=$2
  curl -sf --max-time 2 "http://127.0.0.1:$LB_STATS_PORT/stats;csv" |
    awk -F, -v server="$server" -v field="$field" '
      NR == 1 { sub(/^# /, ""); for (c = 1; c <= NF; c++) column[$c] = c; next }
      $1 == "hearth" && $2 == server { print $column[field] }'
}

# Waits up to `seconds` until HAProxy reports server h`n` as UP (fully, not
# "UP 1/2", which is on its way down) in every poll for longer than one check
# interval (500 ms), so that at least one health check made after the call
# has passed.
wait_healthy() {
  local server=$1 deadline=$((SECONDS + ${2:-15})) seen=0
  while ((SECONDS <= deadline)); do
    if [[ "$(server_stat "$server" status)" == "UP" ]]; then
      seen=$((seen + 1))
      [[ $seen -ge 7 ]] && return 0   # 7 polls, 100 ms apart
    else
      seen=0
    fi
    sleep 0.1
  done
  say "HAProxy did not see $server healthy in time (status: $(server_stat "$server" status))"
  return 1
}

cluster_start() {
  cluster_require_tools
  HEARTH_BIN=$(realpath "$HEARTH_BIN" 2>/dev/null || echo "$HEARTH_BIN")  # the instances run elsewhere
  [[ -x "$HEARTH_BIN" ]] || die "no hearth binary at $HEARTH_BIN (build it: scripts/serve builds build/release; or set HEARTH_BIN)"
  [[ -d "$SITE_DIR/static" ]] || die "no site at $SITE_DIR (it needs static/ and error/)"
  local port
  for port in "$LB_PORT" "$LB_STATS_PORT" "${hearth_ports[@]}"; do
    port_is_free "$port" || die "127.0.0.1:$port is in use (set LB_PORT, LB_STATS_PORT, HEARTH_PORTS)"
  done
  [[ ${#hearth_ports[@]} -eq 3 ]] || die "HEARTH_PORTS must name three ports"

  LB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/hearth-haproxy.XXXXXX")
  mkdir "$LB_DIR/site"
  cp -r "$SITE_DIR" "$LB_DIR/site/www"
  local i
  for i in 0 1 2; do
    start_instance "$i" || return 1
  done
  say "hearth instances: pids ${hearth_pids[*]} on ports ${hearth_ports[*]}"

  # -db: stay in the foreground, so that $! is HAProxy itself.
  LB_DIR="$LB_DIR" LB_PORT="$LB_PORT" LB_STATS_PORT="$LB_STATS_PORT" \
    HEARTH_PORT_1="${hearth_ports[0]}" HEARTH_PORT_2="${hearth_ports[1]}" HEARTH_PORT_3="${hearth_ports[2]}" \
    haproxy -db -f "$haproxy_cfg" >"$LB_DIR/haproxy.log" 2>&1 &
  haproxy_pid=$!
  for i in 1 2 3; do
    wait_healthy "h$i" 15 || { tail -n 20 "$LB_DIR/haproxy.log" >&2; return 1; }
  done
  say "haproxy: pid $haproxy_pid, http://127.0.0.1:$LB_PORT/ (statistics: http://127.0.0.1:$LB_STATS_PORT/stats)"
}
