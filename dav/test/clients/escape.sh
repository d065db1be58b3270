#!/usr/bin/env bash
# Path-escape attempts against a collection URL: none may reach outside the
# served folder, read a file there or create one. With DAV_ROOT set (the
# served folder, when the server runs here) the folder's surroundings are
# checked for strays as well.
#   escape.sh BASE_URL
set -euo pipefail
url=${1%/}
origin=$(python3 -c 'import sys,urllib.parse as u; p=u.urlsplit(sys.argv[1]); print(f"{p.scheme}://{p.netloc}")' "$url")
base=$(python3 -c 'import sys,urllib.parse as u; print(u.urlsplit(sys.argv[1]).path)' "$url")
fail=0
req() { curl -s --path-as-is -o /tmp/escape.$$ -w '%{http_code}' "$@"; }
trap 'rm -f /tmp/escape.$$' EXIT

if [[ -n "${DAV_ROOT:-}" ]]; then
  before=$(ls -a "$(dirname "$DAV_ROOT")")
fi
curl -s -o /dev/null -T /etc/hostname "$url/inside.txt"

# GET: each must be refused (4xx) and never show a system file.
for path in \
  "/../../../../etc/passwd" \
  "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd" \
  "/..%2f..%2f..%2f..%2fetc%2fpasswd" \
  "/%2e%2e%2f%2e%2e%2fetc%2fpasswd" \
  "/a%00b" \
  "/inside.txt%00.jpg" \
  "/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd" \
  "/%c0%af..%c0%afetc%c0%afpasswd" \
  "/..%5c..%5cetc%5cpasswd" \
  "/x/../../../../etc/passwd" \
  "/%zz"; do
  code=$(req "$url$path")
  if [[ $code != 4* ]] || grep -q "root:" /tmp/escape.$$; then
    echo "GET $path answered $code" >&2
    fail=1
  fi
done

# A fragment has no place in a request target (curl would strip it).
code=$(req --request-target "$base/inside.txt#frag" -X DELETE "$origin")
[[ $code == 400 ]] || { echo "DELETE with a fragment answered $code, want 400" >&2; fail=1; }

# Destinations: another host, outside the prefix, escaping dots, encoded
# separators. None may succeed.
for dest in \
  "http://elsewhere.invalid$base/copy.txt" \
  "$origin/outside-prefix.txt" \
  "$origin$base/../outside.txt" \
  "$origin$base/%2e%2e/%2e%2e/outside.txt" \
  "$origin$base/..%2foutside.txt" \
  "$origin$base/a%00b.txt" \
  "$base/../../outside.txt"; do
  for method in COPY MOVE; do
    code=$(req -X "$method" -H "Destination: $dest" "$url/inside.txt")
    if [[ $code != 4* && $code != 502 ]]; then
      echo "$method to $dest answered $code" >&2
      fail=1
    fi
  done
done
code=$(req -X COPY -H "Destination: http://elsewhere.invalid$base/copy.txt" "$url/inside.txt")
[[ $code == 502 ]] || { echo "COPY to another host answered $code, want 502" >&2; fail=1; }
code=$(req -X COPY -H "Destination: $origin/outside-prefix.txt" "$url/inside.txt")
[[ $code == 502 ]] || { echo "COPY outside the prefix answered $code, want 502" >&2; fail=1; }

# Writes through escaping paths.
for path in "/%2e%2e/%2e%2e/evil.txt" "/..%2fevil.txt" "/evil%00.txt"; do
  code=$(req -T /etc/hostname "$url$path")
  if [[ $code != 4* ]]; then
    echo "PUT $path answered $code" >&2
    fail=1
  fi
done

# The file inside is still there and intact.
code=$(req "$url/inside.txt")
[[ $code == 200 ]] || { echo "inside.txt answered $code after the attempts" >&2; fail=1; }

if [[ -n "${DAV_ROOT:-}" ]]; then
  after=$(ls -a "$(dirname "$DAV_ROOT")")
  if [[ "$before" != "$after" ]]; then
    echo "files appeared beside the served folder:" >&2
    diff <(echo "$before") <(echo "$after") >&2 || true
    fail=1
  fi
fi
curl -s -o /dev/null -X DELETE "$url/inside.txt"
if [[ $fail -ne 0 ]]; then exit 1; fi
echo "escape: every attempt refused"
