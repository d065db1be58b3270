#!/usr/bin/env bash
# Runs one client script against the whole stack: the client -> tarn connect
# (the gateway) -> the tunnel -> tarn_server in a private sandbox -> the
# WebDAV handler -> a path mount.
#   stack.sh BIN_DIR SCRIPT [ARGS...]
# The script runs inside the sandbox's network with the mount's URL as its
# first argument; STACK_ROOT_URL holds the gateway's root and STACK_FILES the
# folder the mount serves. Files it leaves in $STACK_ARTEFACTS are copied to
# $ARTEFACT_DIR, when that is set.
set -euo pipefail
bin=$(cd "$1" && pwd)
script=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/device_sandbox.sh"
trap sandbox_stop EXIT

sandbox_start --private-network "$bin"
root=$(sandbox_host /)
"$here/../../scripts/sample_device.sh" "$root"
mkdir -p "$root/var/mobile/Media/dav"
python3 - "$root/var/mobile/Library/local.tarn.daemon/mounts.json" <<'PY'
import json, sys
path = sys.argv[1]
mounts = json.load(open(path))
mounts["Files"] = {"path": "/var/mobile/Media/dav"}
json.dump(mounts, open(path, "w"))
PY
sandbox_start_daemon

# tarn runs inside too, with its profile in the sandbox's /tmp.
export XDG_CONFIG_HOME=/tmp/config
key=$(sandbox_run tarnctl pubkey)
printf "ip = '127.0.0.1'\nport = 28988\nhostname = 'sandbox'\npubkey = '%s'\n" "$key" |
  sandbox_run tarn import - --name device >/dev/null
out=$SANDBOX_WORK/connect.out
err=$SANDBOX_WORK/connect.err
sandbox_spawn "$out" "$err" tarn connect device --listen 127.0.0.1:0
gateway=$SANDBOX_LAST_PID
url=""
for _ in $(seq 400); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$out" 2>/dev/null | head -1 || true)
  [[ -n "$url" ]] && break
  kill -0 "$gateway" 2>/dev/null || break
  sleep 0.025
done
if [[ -z "$url" ]]; then
  echo "tarn connect did not start:" >&2
  cat "$err" >&2
  exit 1
fi

# The script is copied in, like the programs.
cp "$script" "$(sandbox_host /var/tarn-bin)/client-script"
export STACK_ROOT_URL=$url STACK_ARTEFACTS=/tmp/artefacts STACK_FILES=/var/mobile/Media/dav
mkdir -p "$(sandbox_host /tmp/artefacts)"
status=0
sandbox_run /var/tarn-bin/client-script "${url}Files/" "$@" || status=$?
if [[ -n "${ARTEFACT_DIR:-}" ]]; then
  mkdir -p "$ARTEFACT_DIR"
  cp -r "$(sandbox_host /tmp/artefacts)/." "$ARTEFACT_DIR/"
fi
for pid in "$SANDBOX_DAEMON" "$gateway"; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "a program of the stack died during the run:" >&2
    cat "$err" >&2
    sandbox_daemon_log >&2
    status=1
  fi
done
if ((status != 0)); then
  echo "--- tarn connect:" >&2
  tail -20 "$err" >&2
  echo "--- daemon.log:" >&2
  sandbox_daemon_log | tail -20 >&2
fi
exit $status
