#!/usr/bin/env bash
# rclone's WebDAV backend copies a tree of 1,000 files (nested folders,
# non-ASCII and awkward names, a few larger files) to a collection URL and
# back; rclone check and diff find no difference.
#   rclone_tree.sh BASE_URL
set -euo pipefail
url=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export RCLONE_CONFIG="$work/none.conf"
export RCLONE_CONFIG_DEV_TYPE=webdav
export RCLONE_CONFIG_DEV_URL="$url"
export RCLONE_CONFIG_DEV_VENDOR=other
rc() { rclone -q --low-level-retries 1 --retries 1 "$@"; }

src=$work/src
python3 - "$src" <<'PY'
import os, random, sys
random.seed(4918)
root = sys.argv[1]
tops = ["Photos 2024", "Été", "日本語", "naïve café", "plain"]
subs = ["a", "Über", "space here", "ψ"]
count = 0
for t in tops:
    for s in subs:
        d = os.path.join(root, t, s, "deeper" if s == "a" else "")
        os.makedirs(d, exist_ok=True)
        for i in range(50):
            name = random.choice(["file", "Datei", "ファイル", "fïle", "note #", "100% done"]) + f" {i}.txt"
            size = 3_000_000 if count % 250 == 0 else random.randint(0, 4096)
            with open(os.path.join(d, name), "wb") as f:
                f.write(random.randbytes(size))
            count += 1
assert count == 1000, count
PY

rc mkdir dev:tree
rc copy --transfers 8 --checkers 8 "$src" dev:tree
rc check --download --checkers 8 "$src" dev:tree
rc copy --transfers 8 "dev:tree" "$work/back"
diff -r "$src" "$work/back"
files=$(find "$work/back" -type f | wc -l)
[[ $files -eq 1000 ]] || { echo "came back with $files files" >&2; exit 1; }
rc purge dev:tree
echo "rclone: 1000 files there and back, no difference"
