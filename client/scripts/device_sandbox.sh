# A stand-in device for the demo and the whole-stack tests: the unchanged
# daemon in Linux namespaces, with fresh tmpfs mounts over /var and /tmp so
# that its fixed paths (/var/mobile/..., /tmp/local.tarn.daemon.sock) are
# its own. tarn_sandbox (daemon/test/README.md) makes and holds them.
# Sourced, not run:
#
#   source client/scripts/device_sandbox.sh
#   sandbox_start [--private-network] BIN_DIR   # copies tarn_server, tarnctl
#   sandbox_host /var/mobile/x                  # that path as seen from here
#   sandbox_run tarnctl pubkey                  # runs inside (names from BIN_DIR)
#   sandbox_spawn OUT ERR tarn connect ...       # in the background
#   sandbox_start_daemon                        # and waits until it listens
#   sandbox_stop                                # ends everything it started
#
# With --private-network the sandbox has its own loopback only, and what
# should reach the daemon (tarn, the clients) runs inside with sandbox_run;
# without it the daemon shares this computer's network and listens on its
# fixed port 28988 here. As root the namespaces are made directly; other
# users get a user namespace in which they are root. The namespaces' holder
# ends with this shell, even one that is killed; what sandbox_spawn started
# ends with sandbox_stop.

SANDBOX_HOLDER=""
SANDBOX_TOOL=""
SANDBOX_WORK=""
SANDBOX_DAEMON=""
SANDBOX_PIDS=()
SANDBOX_STORAGE=/var/mobile/Library/local.tarn.daemon

sandbox_start() {
  local flags=(--host-network)
  if [[ "${1:-}" == "--private-network" ]]; then
    flags=()
    shift
  fi
  local bin
  bin=$(cd "$1" && pwd)
  SANDBOX_TOOL=$bin/tarn_sandbox
  SANDBOX_WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarn-device-XXXXXX")
  # The holder's stdin is a pipe this shell keeps: it ends when the shell
  # ends. Its stdout is taken at once, before the coprocess could be gone
  # (bash then drops its variables).
  coproc SANDBOX_HOLD { exec "$SANDBOX_TOOL" hold "${flags[@]}" 2>"$SANDBOX_WORK/holder.err"; }
  local out=${SANDBOX_HOLD[0]:-} word="" pid=""
  [[ -n "$out" ]] && read -r -t 60 -u "$out" word pid || true
  if [[ "$word" != ready || -z "$pid" ]]; then
    echo "cannot make the device sandbox: $(cat "$SANDBOX_WORK/holder.err")" >&2
    return 1
  fi
  SANDBOX_HOLDER=$pid
  # The programs are copied in, so that a build under /tmp or /var still
  # runs once those are covered.
  mkdir -p "$(sandbox_host /var/tarn-bin)"
  cp "$bin/tarn_server" "$bin/tarnctl" "$(sandbox_host /var/tarn-bin)/"
  [[ -x "$bin/tarn" ]] && cp "$bin/tarn" "$(sandbox_host /var/tarn-bin)/"
  return 0
}

# A path inside the sandbox, as this side sees it.
sandbox_host() { echo "/proc/$SANDBOX_HOLDER/root$1"; }

# The command line that runs "$@" inside. A bare program name is looked up
# among the copied programs.
_sandbox_command() {
  local cmd=$1
  shift
  [[ "$cmd" != */* && -x "$(sandbox_host /var/tarn-bin)/$cmd" ]] && cmd=/var/tarn-bin/$cmd
  _SANDBOX_ARGV=("$SANDBOX_TOOL" run "$SANDBOX_HOLDER" -- "$cmd" "$@")
}

# Runs a command inside the sandbox (its mounts and, if private, its
# network) and waits for it.
sandbox_run() {
  _sandbox_command "$@"
  "${_SANDBOX_ARGV[@]}"
}

# Starts a command inside in the background, its output to OUT and ERR;
# sandbox_stop ends it. Sets SANDBOX_LAST_PID to its process id.
sandbox_spawn() {
  local out=$1 err=$2
  shift 2
  _sandbox_command "$@"
  (exec "${_SANDBOX_ARGV[@]}") >"$out" 2>"$err" </dev/null &
  SANDBOX_LAST_PID=$!
  SANDBOX_PIDS+=("$SANDBOX_LAST_PID")
}

# Starts tarn_server and waits for its "listening on port 28988".
sandbox_start_daemon() {
  rm -f "$(sandbox_host "$SANDBOX_STORAGE")/daemon.log"
  sandbox_spawn "$SANDBOX_WORK/daemon.out" "$SANDBOX_WORK/daemon.err" tarn_server
  SANDBOX_DAEMON=$SANDBOX_LAST_PID
  local log i
  log="$(sandbox_host "$SANDBOX_STORAGE")/daemon.log"
  for i in $(seq 400); do
    grep -q "listening on port 28988" "$log" 2>/dev/null && return 0
    kill -0 "$SANDBOX_DAEMON" 2>/dev/null || break
    sleep 0.025
  done
  echo "the daemon did not start:" >&2
  cat "$SANDBOX_WORK/daemon.err" "$log" >&2 2>/dev/null
  return 1
}

sandbox_daemon_log() { cat "$(sandbox_host "$SANDBOX_STORAGE")/daemon.log" 2>/dev/null; }

sandbox_stop() {
  local pid
  for pid in "${SANDBOX_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${SANDBOX_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  SANDBOX_PIDS=()
  if [[ -n "$SANDBOX_HOLDER" ]]; then
    kill "$SANDBOX_HOLDER" 2>/dev/null || true
    wait "$SANDBOX_HOLDER" 2>/dev/null || true
    SANDBOX_HOLDER=""
  fi
  [[ -n "$SANDBOX_WORK" ]] && rm -rf "$SANDBOX_WORK"
  SANDBOX_WORK=""
}
