#!/usr/bin/env bash
# Runs the whole litmus suite against a WebDAV collection URL and fails on
# any failed test or warning:
#   litmus.sh BASE_URL
set -euo pipefail
url=$1
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
cd "$log"
status=0
litmus "$url" >out.txt 2>&1 || status=$?
cat out.txt
if [[ $status -ne 0 ]]; then
  echo "litmus failed" >&2
  exit 1
fi
if grep -q "WARNING" out.txt; then
  echo "litmus reported warnings" >&2
  exit 1
fi
passed=$(grep -o "[0-9]* passed" out.txt | awk '{s += $1} END {print s + 0}')
echo "litmus: $passed tests passed, no warnings"
