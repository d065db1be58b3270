#!/usr/bin/env bash
# Plain HTTP checks with curl against a collection URL: a chunked upload
# without Content-Length (as Finder sends them), a large file streamed both
# ways, a range, OPTIONS.
#   http.sh BASE_URL
set -euo pipefail
url=${1%/}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 20000000 /dev/urandom >"$work/big"

# Chunked: curl sends stdin that way; Finder adds X-Expected-Entity-Length.
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' \
  -H 'X-Expected-Entity-Length: 20000000' -T - "$url/chunked.bin" <"$work/big")
[[ $code == 201 ]] || { echo "chunked PUT answered $code" >&2; exit 1; }
curl -sf -o "$work/back" "$url/chunked.bin"
cmp "$work/big" "$work/back"

curl -sf -r 1000-1999 -o "$work/part" "$url/chunked.bin"
cmp "$work/part" <(tail -c +1001 "$work/big" | head -c 1000)

headers=$(curl -sf -X OPTIONS -D - -o /dev/null "$url/")
grep -qi '^dav: 1, 2' <<<"$headers" || { echo "OPTIONS lacks DAV: 1, 2" >&2; exit 1; }
grep -qi '^ms-author-via: DAV' <<<"$headers" || { echo "OPTIONS lacks MS-Author-Via" >&2; exit 1; }

code=$(curl -s -o /dev/null -w '%{http_code}' -X DELETE "$url/chunked.bin")
[[ $code == 204 ]] || { echo "DELETE answered $code" >&2; exit 1; }
echo "http: all checks passed"
