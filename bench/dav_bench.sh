#!/usr/bin/env bash
# The WebDAV handler (through the test HTTP/1.1 front end) against Apache
# httpd's mod_dav serving the same folder, in the same run, on loopback:
#   - PROPFIND Depth 1 (allprop) of a folder of 10,000 files: median time
#     of 10 runs, and the answer's size;
#   - GET of 4 KiB files with 10 concurrent clients (wrk, 10 s): requests
#     per second.
# Usage: dav_bench.sh DAV_SERVE   (the dav_serve binary of a release build)
set -euo pipefail
serve=${1:?usage: dav_bench.sh DAV_SERVE}
for tool in apache2 wrk curl; do
  command -v "$tool" >/dev/null || command -v "/usr/sbin/$tool" >/dev/null ||
    { echo "missing $tool (scripts/setup --bench)" >&2; exit 1; }
done
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

root="$work/root"
mkdir -p "$root/many" "$root/small"
python3 - "$root" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(10000):
    with open(os.path.join(root, "many", f"file-{i:05d}.txt"), "wb") as f:
        f.write(b"x" * (i % 1000))
block = os.urandom(4096)
for i in range(100):
    with open(os.path.join(root, "small", f"s{i:03d}.bin"), "wb") as f:
        f.write(block)
PY
chmod -R a+rX "$root"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Our server: the same two worker threads as the machine has cores.
"$serve" --root "$root" --threads "$(nproc)" >"$work/serve.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/serve.out" && break; sleep 0.05; done
ours_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.out")

# Apache: an instance of our own, event MPM, mod_dav_fs, a generated config.
apache_port=$(free_port)
mods=/usr/lib/apache2/modules
mkdir -p "$work/apache"
chown www-data "$work/apache" 2>/dev/null || true
cat >"$work/apache/httpd.conf" <<CONF
ServerRoot "$work/apache"
ServerName localhost
Listen 127.0.0.1:$apache_port
PidFile "$work/apache/httpd.pid"
ErrorLog "$work/apache/error.log"
LogLevel warn
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule mime_module $mods/mod_mime.so
LoadModule dav_module $mods/mod_dav.so
LoadModule dav_fs_module $mods/mod_dav_fs.so
TypesConfig /etc/mime.types
User www-data
Group www-data
KeepAlive On
MaxKeepAliveRequests 0
DocumentRoot "$root"
DavLockDB "$work/apache/davlock"
<Directory "$root">
  Dav On
  Require all granted
</Directory>
CONF
/usr/sbin/apache2 -f "$work/apache/httpd.conf" -DFOREGROUND &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$apache_port/" && break; sleep 0.05; done

allprop='<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
propfind() {  # URL -> "seconds bytes" of the median of 10 runs
  for _ in $(seq 10); do
    curl -s -o /dev/null -w '%{time_total} %{size_download}\n' -X PROPFIND -H 'Depth: 1' \
      -H 'Content-Type: application/xml' --data "$allprop" "$1"
  done | sort -n | sed -n 5p
}

cat >"$work/rotate.lua" <<'LUA'
local i = 0
request = function()
  i = (i + 1) % 100
  return wrk.format("GET", string.format("/small/s%03d.bin", i))
end
LUA
rps() {  # URL -> requests per second
  wrk -t 2 -c 10 -d 10s -s "$work/rotate.lua" "$1" | awk '/Requests\/sec/ {print $2}'
}

for name in tarn apache; do
  port=$([[ $name == tarn ]] && echo "$ours_port" || echo "$apache_port")
  curl -s -o /dev/null -X PROPFIND -H 'Depth: 1' "http://127.0.0.1:$port/many/"  # warm the caches
  read -r secs bytes < <(propfind "http://127.0.0.1:$port/many/")
  r=$(rps "http://127.0.0.1:$port")
  printf '%-7s PROPFIND depth 1, 10000 files: %6.3f s, %8d bytes | GET 4 KiB, 10 clients: %9s req/s\n' \
    "$name" "$secs" "$bytes" "$r"
done
