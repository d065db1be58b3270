#!/usr/bin/env bash
# A scripted cadaver session against a collection URL: put, get, mkcol,
# move, copy, lock, unlock, propset, propget, rm.
#   cadaver.sh BASE_URL
set -euo pipefail
url=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "hello from cadaver" >up.txt
# cadaver reads ~/.cadaverrc and ~/.netrc; give it an empty home.
export HOME="$work"
cat >script <<'CMDS'
mkcol cad
cd cad
put up.txt one.txt
get one.txt back.txt
mkcol sub
copy one.txt sub/two.txt
move sub/two.txt sub/three.txt
lock one.txt
put up.txt one.txt
unlock one.txt
propset one.txt color blue
propget one.txt color
ls sub
rm sub/three.txt
rm one.txt
cd ..
rmcol cad
quit
CMDS
cadaver "$url" <script >out.txt 2>&1 || true
cat out.txt
if grep -qiE "failed|error|not found|conflict" out.txt; then
  echo "cadaver: a step failed" >&2
  exit 1
fi
cmp up.txt back.txt
grep -q "three.txt" out.txt
grep -q "blue" out.txt
n=$(grep -c "succeeded" out.txt)
if [[ $n -lt 12 ]]; then
  echo "cadaver: only $n steps succeeded" >&2
  exit 1
fi
echo "cadaver: $n steps succeeded"
