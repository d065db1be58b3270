#!/usr/bin/env bash
# rclone's WebDAV backend (vendor "other") against a collection URL: mkdir,
# copy of a tree with non-ASCII, space and reserved-character names, lsjson,
# check (by content), moveto and purge.
#   rclone.sh BASE_URL
set -euo pipefail
url=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Configured from the environment alone; no config file is read or written.
export RCLONE_CONFIG="$work/none.conf"
export RCLONE_CONFIG_DAVT_TYPE=webdav
export RCLONE_CONFIG_DAVT_URL="$url"
export RCLONE_CONFIG_DAVT_VENDOR=other
rc() { rclone -q --low-level-retries 1 --retries 1 "$@"; }

src="$work/src"
mkdir -p "$src/naïve café" "$src/日本語 フォルダ/deep" "$src/sub dir/empty" "$src/odd"
echo "plain" >"$src/plain.txt"
echo "space" >"$src/with space.txt"
echo "accents" >"$src/naïve café/über résumé.txt"
head -c 3000000 /dev/urandom >"$src/日本語 フォルダ/deep/ファイル.bin"
echo "percent" >"$src/odd/100% done.txt"
echo "hash" >"$src/odd/a#b.txt"
echo "question" >"$src/odd/why?.txt"
echo "amp" >"$src/odd/x&y=z;.txt"
: >"$src/odd/empty file"

rc mkdir davt:tree
rc copy "$src" davt:tree
rc lsjson -R davt:tree >"$work/list.json"
want=$(cd "$src" && find . -type f | wc -l)
got=$(python3 -c 'import json,sys; print(sum(1 for e in json.load(open(sys.argv[1])) if not e["IsDir"]))' "$work/list.json")
if [[ "$want" != "$got" ]]; then
  echo "lsjson lists $got files, want $want" >&2
  exit 1
fi
rc check --download "$src" davt:tree
rc moveto "davt:tree/naïve café/über résumé.txt" "davt:tree/odd/moved über.txt"
rc lsjson "davt:tree/odd" >"$work/odd.json"
grep -q '"moved über.txt"' "$work/odd.json"
rc lsjson "davt:tree/naïve café" >"$work/cafe.json"
if grep -q "über résumé" "$work/cafe.json"; then
  echo "moveto left the source" >&2
  exit 1
fi
rc cat "davt:tree/odd/moved über.txt" >"$work/moved.txt"
grep -q accents "$work/moved.txt"
rc purge davt:tree
if rc lsjson davt:tree >/dev/null 2>&1; then
  echo "purge left the tree" >&2
  exit 1
fi
echo "rclone: all steps passed"
