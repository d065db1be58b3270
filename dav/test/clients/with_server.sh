#!/usr/bin/env bash
# Starts dav_serve on a fresh temporary folder under the prefix /mnt, runs
# one client script against it and stops the server:
#   with_server.sh DAV_SERVE SCRIPT [ARGS...]
# The script gets the base URL (ending in "/") as its first argument and
# the served folder in DAV_ROOT.
set -euo pipefail
serve=$1
script=$2
shift 2
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/root"
# A cross build's server runs through its emulator (TARN_EMULATOR, qemu-user).
${TARN_EMULATOR:+"$TARN_EMULATOR"} "$serve" --root "$work/root" --prefix /mnt \
  >"$work/serve.out" 2>"$work/serve.err" &
pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/serve.out" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.out")
if [[ -z "$port" ]]; then
  echo "dav_serve did not start" >&2
  cat "$work/serve.err" >&2
  exit 1
fi
export DAV_ROOT="$work/root"
status=0
"$script" "http://127.0.0.1:$port/mnt/" "$@" || status=$?
if ! kill -0 "$pid" 2>/dev/null; then
  echo "dav_serve died during the run" >&2
  cat "$work/serve.err" >&2
  status=1
else
  # A clean stop, so sanitizer reports (leaks included) fail the run too.
  kill -TERM "$pid"
  served=0
  wait "$pid" || served=$?
  if [[ $served -ne 0 ]]; then
    echo "dav_serve exited with status $served" >&2
    cat "$work/serve.err" >&2
    status=1
  fi
fi
exit $status
