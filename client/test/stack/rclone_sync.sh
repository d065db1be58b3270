#!/usr/bin/env bash
# rclone as a sync tool, with each WebDAV vendor setting people use:
# - owncloud and nextcloud: modification times come through (X-OC-Mtime),
#   so a second sync uploads nothing, an edit that keeps the size is
#   uploaded, check finds no difference, and bisync runs both ways;
# - other: sync and check by content (that vendor keeps no modification
#   times, so rclone compares sizes alone; bisync refuses it by design);
# - the root URL, which users are told to mount: free space (rclone about),
#   and files and folders moved and copied between two mounts on the device.
#   rclone_sync.sh MOUNT_URL     (STACK_ROOT_URL: the gateway's root)
set -euo pipefail
url=$1
root=$STACK_ROOT_URL
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export RCLONE_CONFIG="$work/none.conf"
: >"$RCLONE_CONFIG"
export RCLONE_CONFIG_ROOT_TYPE=webdav RCLONE_CONFIG_ROOT_URL="$root" RCLONE_CONFIG_ROOT_VENDOR=owncloud
for vendor in owncloud nextcloud other; do
  upper=${vendor^^}
  export "RCLONE_CONFIG_${upper}_TYPE=webdav" "RCLONE_CONFIG_${upper}_URL=$url" \
    "RCLONE_CONFIG_${upper}_VENDOR=$vendor"
done
rc() { rclone -q --low-level-retries 1 --retries 1 "$@"; }
fail() {
  echo "rclone: $*" >&2
  exit 1
}
# The files a sync sent, one name a line.
sent() { rclone --low-level-retries 1 --retries 1 -v "$@" 2>&1 | sed -n 's/^.*INFO  : \(.*\): Copied .*$/\1/p' | sort; }

make_tree() {
  local dir=$1
  mkdir -p "$dir/sub/deeper" "$dir/Été"
  local i
  for i in 1 2 3 4 5; do
    printf 'file %s\n' "$i" >"$dir/f$i.txt"
    printf 'deeper %s\n' "$i" >"$dir/sub/deeper/d$i.txt"
  done
  printf 'accents\n' >"$dir/Été/café.txt"
  head -c 2000000 /dev/urandom >"$dir/sub/big.bin"
  # Times of the past, as a real tree has: an upload must not become "now".
  find "$dir" -type f -exec touch -d '2023-03-04 05:06:07' {} +
}

for vendor in owncloud nextcloud; do
  src=$work/$vendor
  make_tree "$src"
  rc sync "$src" "$vendor:sync-$vendor"
  # The times stayed those of the source, to the second.
  rclone lsjson -R --files-only "$vendor:sync-$vendor" >"$work/remote.json"
  python3 - "$src" "$work/remote.json" <<'PY' || fail "$vendor: modification times did not come through"
import calendar, json, os, re, sys
src, listing = sys.argv[1], json.load(open(sys.argv[2]))
local = {os.path.relpath(os.path.join(d, f), src) for d, _, fs in os.walk(src) for f in fs}
assert {e["Path"] for e in listing} == local, (sorted(local), listing)
for e in listing:
    m = re.match(r"(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)(?:\.\d+)?(Z|[+-]\d\d:\d\d)$", e["ModTime"])
    parts = [int(x) for x in m.groups()[:6]]
    offset = 0 if m[7] == "Z" else (1 if m[7][0] == "+" else -1) * (int(m[7][1:3]) * 3600 + int(m[7][4:]) * 60)
    remote = calendar.timegm(parts) - offset
    want = int(os.stat(os.path.join(src, e["Path"])).st_mtime)
    assert remote == want, (e["Path"], e["ModTime"], want)
PY
  again=$(sent sync "$src" "$vendor:sync-$vendor")
  [[ -z "$again" ]] || fail "$vendor: a second sync sent again: $again"

  # An edit that keeps the size, made a minute later.
  printf 'FILE 3\n' >"$src/f3.txt"
  touch -d '2023-03-04 05:07:07' "$src/f3.txt"
  edited=$(sent sync "$src" "$vendor:sync-$vendor")
  [[ "$edited" == "f3.txt" ]] || fail "$vendor: the same-size edit sent '$edited', want f3.txt"
  [[ "$(rclone cat "$vendor:sync-$vendor/f3.txt")" == "FILE 3" ]] || fail "$vendor: f3.txt not updated"
  rc check "$src" "$vendor:sync-$vendor"
  rc check --download "$src" "$vendor:sync-$vendor"

  # bisync: changes on either side reach the other.
  rc bisync --resync --workdir "$work/bisync-$vendor" "$src" "$vendor:sync-$vendor"
  printf 'from the computer\n' >"$src/sub/new-local.txt"
  printf 'from the device\n' | rc rcat "$vendor:sync-$vendor/Été/new-remote.txt"
  rc delete "$vendor:sync-$vendor/f5.txt"
  rc bisync --workdir "$work/bisync-$vendor" "$src" "$vendor:sync-$vendor"
  [[ "$(cat "$src/Été/new-remote.txt")" == "from the device" ]] || fail "$vendor: bisync did not fetch"
  [[ "$(rclone cat "$vendor:sync-$vendor/sub/new-local.txt")" == "from the computer" ]] ||
    fail "$vendor: bisync did not send"
  [[ ! -e "$src/f5.txt" ]] || fail "$vendor: bisync did not delete f5.txt"
  rc check --download "$src" "$vendor:sync-$vendor"
  # And a run without changes moves nothing.
  quiet=$(rclone -v bisync --workdir "$work/bisync-$vendor" "$src" "$vendor:sync-$vendor" 2>&1 |
    grep -E 'Copied|Deleted' || true)
  [[ -z "$quiet" ]] || fail "$vendor: bisync without changes did: $quiet"
  rc purge "$vendor:sync-$vendor"
done

# Vendor other: no times, so sizes and content decide.
src=$work/other
make_tree "$src"
rc sync "$src" other:sync-other
printf 'longer than before\n' >"$src/f2.txt"
edited=$(sent sync "$src" other:sync-other)
[[ "$edited" == "f2.txt" ]] || fail "other: a size change sent '$edited', want f2.txt"
rc check --download "$src" other:sync-other
rc purge other:sync-other

# The root: free space of the device's disk ...
rclone about --json root: >"$work/about.json"
python3 - "$work/about.json" <<'PY' || fail "rclone about at the root: $(cat "$work/about.json")"
import json, sys
about = json.load(open(sys.argv[1]))
assert about.get("free", 0) > 0 and about.get("used", 0) > 0, about
assert about.get("total", 0) >= about["free"] + about["used"] - 1, about
PY
# ... and moves and copies between two mounts, files and folders.
mkdir -p "$work/x/folder/inner"
printf 'moved across\n' >"$work/x/one.txt"
printf 'inner\n' >"$work/x/folder/inner/deep.txt"
rc copy "$work/x" root:Files/across
rc moveto root:Files/across/one.txt root:Documents/one.txt
[[ "$(rclone cat root:Documents/one.txt)" == "moved across" ]] || fail "the file did not move to Documents"
rclone lsf root:Files/across | grep -qx one.txt && fail "the moved file stayed in Files"
rc copyto root:Documents/one.txt root:Files/across/copied.txt
[[ "$(rclone cat root:Files/across/copied.txt)" == "moved across" ]] || fail "the copy did not arrive"
rc moveto root:Files/across/folder root:Documents/folder
[[ "$(rclone cat root:Documents/folder/inner/deep.txt)" == "inner" ]] || fail "the folder did not move"
rclone lsf root:Files/across | grep -qx folder/ && fail "the moved folder stayed in Files"
rc delete root:Documents/one.txt
rc purge root:Documents/folder
rc purge root:Files/across
echo "rclone: owncloud and nextcloud keep times, send same-size edits and bisync; other syncs; the root has free space and moves across mounts"
