#!/usr/bin/env bash
# Headless Chromium opens the gateway: the root's HTML index lists the
# mounts, and following the link of a mount lists its files. Screenshots of
# both pages are kept in $STACK_ARTEFACTS.
#   chromium.sh MOUNT_URL     (STACK_ROOT_URL: the gateway's root)
set -euo pipefail
root=$STACK_ROOT_URL
out=${STACK_ARTEFACTS:-$(mktemp -d)}
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
browse() {
  chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --user-data-dir="$profile" \
    --window-size=1024,768 "$@" 2>/dev/null
}
browse --dump-dom "$root" >"$out/root.html"
for mount in CameraRoll Documents Sketchbook Files; do
  grep -q ">$mount/\?<" "$out/root.html" || { echo "the root page does not list $mount" >&2; cat "$out/root.html" >&2; exit 1; }
done
# The click: the link the root page gives for Documents, resolved as the
# browser would.
link=$(python3 - "$root" "$out/root.html" <<'PY'
import html.parser, sys, urllib.parse
class Links(html.parser.HTMLParser):
    found = None
    def handle_starttag(self, tag, attrs):
        href = dict(attrs).get("href")
        if tag == "a" and href and urllib.parse.unquote(href).rstrip("/").endswith("Documents"):
            self.found = self.found or href
p = Links()
p.feed(open(sys.argv[2]).read())
print(urllib.parse.urljoin(sys.argv[1], p.found or ""))
PY
)
[[ "$link" != "$root" ]] || { echo "no link to Documents on the root page" >&2; exit 1; }
browse --dump-dom "$link" >"$out/documents.html"
for name in "Notes.txt" "Reading list.md" "Recipes" "Café menu.txt"; do
  grep -q "$name" "$out/documents.html" || { echo "the Documents page does not list $name" >&2; cat "$out/documents.html" >&2; exit 1; }
done
browse --screenshot="$out/root.png" "$root"
browse --screenshot="$out/documents.png" "$link"
[[ -s "$out/root.png" && -s "$out/documents.png" ]] || { echo "no screenshot" >&2; exit 1; }
echo "chromium: the root lists the mounts, Documents lists its files; screenshots in $out"
