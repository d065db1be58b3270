#!/usr/bin/env bash
# Fills a device file tree with sample data: a camera roll of real JPEG
# pictures drawn on the fly, a documents folder, an app data container, and
# a mounts.json that shows them.
#   sample_device.sh ROOT     (ROOT stands for the device's "/")
set -euo pipefail
root=$1
mobile="$root/var/mobile"
storage="$mobile/Library/local.tarn.daemon"
dcim="$mobile/Media/DCIM/100APPLE"
mkdir -p "$storage" "$dcim" "$mobile/Documents/Recipes"

# Four pictures, 480x360: PPM drawn by Python, compressed by cjpeg.
ppm=$(mktemp -d)
trap 'rm -rf "$ppm"' EXIT
python3 - "$ppm" <<'PY'
import math, sys
w, h = 480, 360

def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))

def pixel(scene, x, y):
    t = y / h
    if scene == 0:  # sunset over the sea
        c = mix((255, 150, 60), (110, 40, 120), t * 1.6) if y < 220 else mix((20, 40, 90), (5, 10, 40), (y - 220) / 140)
        if (x - 240) ** 2 + (y - 200) ** 2 < 45 ** 2 and y < 220:
            c = (255, 230, 120)
        if y >= 220 and abs(x - 240) < 50 - (y - 220) / 4 and (y // 6) % 2 == 0:
            c = (230, 160, 80)
        return c
    if scene == 1:  # mountains
        if y > 300:
            return (60, 140, 60)
        c = mix((120, 180, 255), (220, 240, 255), t)
        for cx, top, half in ((150, 90, 170), (330, 130, 160)):
            if y > top and abs(x - cx) < (y - top) * half / (360 - top):
                c = (245, 245, 250) if y < top + 35 else (90, 100, 110)
        return c
    if scene == 2:  # a rainbow
        r = math.hypot(x - 240, y - 380)
        if 230 <= r < 290:
            return [(255, 0, 0), (255, 140, 0), (255, 235, 0), (0, 190, 0), (0, 90, 255), (120, 0, 200)][int((r - 230) / 10)]
        return mix((90, 160, 230), (200, 225, 245), t)
    bars = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0), (192, 0, 192), (192, 0, 0), (0, 0, 192)]
    return bars[x * 7 // w] if y < 240 else mix((0, 0, 0), (255, 255, 255), x / w)  # colour bars

for scene in range(4):
    out = bytearray(b"P6\n%d %d\n255\n" % (w, h))
    for y in range(h):
        for x in range(w):
            out += bytes(pixel(scene, x, y))
    open("%s/%d.ppm" % (sys.argv[1], scene), "wb").write(out)
PY
for i in 0 1 2 3; do
  cjpeg -quality 85 -optimize "$ppm/$i.ppm" >"$dcim/IMG_000$((i + 1)).JPG"
done

cat >"$mobile/Documents/Notes.txt" <<'EOF'
Things to take on the trip:
- charger
- the blue notebook
EOF
printf '# Reading list\n\n1. The Left Hand of Darkness\n2. Piranesi\n' >"$mobile/Documents/Reading list.md"
printf 'Pancakes: 2 eggs, 250 ml milk, 125 g flour, a pinch of salt.\n' >"$mobile/Documents/Recipes/Pancakes.txt"
printf 'Café au lait, croissant\n' >"$mobile/Documents/Café menu.txt"

# An app's data container, found by its identifier through its metadata.
app="$mobile/Containers/Data/Application/6F1C2A43-9B7E-4E51-9C0B-2D3A1B5E7F10"
mkdir -p "$app/Documents" "$mobile/Containers/Shared/AppGroup"
cat >"$app/.com.apple.mobile_container_manager.metadata.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>MCMMetadataContentClass</key>
	<integer>2</integer>
	<key>MCMMetadataIdentifier</key>
	<string>com.example.sketchbook</string>
</dict>
</plist>
EOF
printf 'sketch 1: the harbour\n' >"$app/Documents/sketch-1.txt"

cat >"$storage/mounts.json" <<'EOF'
{
  "CameraRoll": {"preset": "photos"},
  "Documents": {"preset": "documents"},
  "Sketchbook": {"bundle": "com.example.sketchbook"}
}
EOF
