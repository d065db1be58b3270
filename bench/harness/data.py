"""The benchmark's data: two large files and two folders of small files.

Made once per size and kept (a marker file records what was made), so a
second run starts at once. No name ends in ".txt": rclone serves such names
several times slower, which would measure its MIME sniffing, not WebDAV.
"""

import json
import os
import random
import shutil

from common import BenchError, GIB, MIB

LAYOUT_VERSION = 1

FULL = {"big": GIB, "many": 10_000, "small": 1_000, "small_size": 4096}
QUICK = {"big": 64 * MIB, "many": 1_000, "small": 200, "small_size": 4096}

# The text file is made of the C and C++ headers under /usr/include (the
# build dependencies put Boost, OpenSSL, nghttp2 and the C library there),
# in a fixed order and repeated until it is large enough: real text, the
# same on every machine set up by scripts/setup.
TEXT_SOURCE = "/usr/include"


def _write_random(path, size):
    with open("/dev/urandom", "rb") as src, open(path, "wb") as out:
        left = size
        while left:
            chunk = src.read(min(left, 8 * MIB))
            out.write(chunk)
            left -= len(chunk)


def _text_files():
    files = []
    for root, dirs, names in os.walk(TEXT_SOURCE):
        dirs.sort()
        for name in sorted(names):
            p = os.path.join(root, name)
            if os.path.isfile(p) and not os.path.islink(p):
                files.append(p)
    if not files:
        raise BenchError(f"no text under {TEXT_SOURCE} to make the text file from")
    return files


def write_text(path, size):
    files = _text_files()
    left = size
    with open(path, "wb") as out:
        while left:
            for p in files:
                with open(p, "rb") as f:
                    data = f.read(left)
                out.write(data)
                left -= len(data)
                if not left:
                    break


def _write_many(folder, count, rng):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(os.path.join(folder, f"file-{i:05d}"), "wb") as f:
            f.write(rng.randbytes(rng.randint(100, 4000)))


def _write_small(folder, count, size, rng):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(os.path.join(folder, str(i)), "wb") as f:
            f.write(rng.randbytes(size))


def prepare(root, sizes, log):
    """Makes the data under `root` unless it is there already; returns its
    description (sizes and counts)."""
    marker = os.path.join(root, ".made")
    want = dict(sizes, version=LAYOUT_VERSION)
    try:
        with open(marker) as f:
            if json.load(f) == want:
                return want
    except (OSError, ValueError):
        pass
    log(f"preparing the data in {root} (once)")
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
    rng = random.Random(28988)
    _write_random(os.path.join(root, "random"), sizes["big"])
    write_text(os.path.join(root, "text"), sizes["big"])
    _write_many(os.path.join(root, "many"), sizes["many"], rng)
    _write_small(os.path.join(root, "small"), sizes["small"], sizes["small_size"], rng)
    os.makedirs(os.path.join(root, "up"), exist_ok=True)
    with open(marker, "w") as f:
        json.dump(want, f)
    return want
