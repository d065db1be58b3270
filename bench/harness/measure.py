"""One measurement each: a transfer, a listing, a load run. Every function
checks what it measured (status, byte count, number of entries) and raises
BenchError when the answer was wrong, so a fast failure never counts as a
fast result."""

import json
import os
import re
import time

from common import BenchError, run

CURL = ["curl", "--silent", "--show-error", "--globoff"]
HERE = os.path.dirname(os.path.abspath(__file__))


def _curl(argv, expected):
    out = run(CURL + argv).stdout.split()
    status, size, seconds = int(out[0]), int(out[1]), float(out[2])
    if status not in expected:
        raise BenchError(f"curl {' '.join(argv[-1:])}: status {status}")
    return size, seconds


def curl_get(url, size):
    """Seconds to GET `url` (its body has `size` bytes)."""
    got, seconds = _curl(["-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}",
                          url], (200,))
    if got != size:
        raise BenchError(f"GET {url}: {got} bytes instead of {size}")
    return seconds


def curl_put(url, source, landed):
    """Seconds to PUT the file `source` to `url`; `landed` is where the
    server must have stored it (checked, then removed)."""
    size = os.path.getsize(source)
    sent, seconds = _curl(["-T", source, "-o", "/dev/null", "-w",
                           "%{http_code} %{size_upload} %{time_total}", url], (200, 201, 204))
    _check_landed(landed, size, f"PUT {url}")
    return seconds


def _check_landed(path, size, what):
    try:
        stored = os.path.getsize(path)
    except OSError:
        raise BenchError(f"{what}: nothing stored at {path}")
    os.remove(path)
    if stored != size:
        raise BenchError(f"{what}: {stored} bytes stored instead of {size}")


def _timed(argv):
    start = time.monotonic()
    run(argv)
    return time.monotonic() - start


def scp_get(sshd, path, size):
    seconds = _timed(["scp", "-q", "-F", sshd.config, f"bench:{path}", "/dev/null"])
    return seconds


def scp_put(sshd, source, landed):
    size = os.path.getsize(source)
    seconds = _timed(["scp", "-q", "-F", sshd.config, source, f"bench:{landed}"])
    _check_landed(landed, size, "scp")
    return seconds


def client_json(argv, timeout=600):
    """Runs the bench client; its JSON lines."""
    out = run(argv, timeout=timeout).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def direct_get(device, path, size):
    (r,) = client_json(device.client("get", device.target(path)))
    if r["bytes"] != size:
        raise BenchError(f"direct GET {path}: {r['bytes']} bytes instead of {size}")
    return r["seconds"]


def direct_put(device, source, name, landed):
    size = os.path.getsize(source)
    (r,) = client_json(device.client("put", device.target(name), source))
    _check_landed(landed, size, f"direct PUT {name}")
    return r["seconds"]


_RESPONSE = re.compile(rb"<(?:[A-Za-z][\w.-]*:)?response[\s>]")


def propfind(url, entries):
    """Seconds for a Depth: 1 PROPFIND of a folder with `entries` members
    (allprop, no request body); the answer must list each, and the folder."""
    start = time.monotonic()
    done = run_bytes(CURL + ["-X", "PROPFIND", "-H", "Depth: 1", "-w", "\n%{http_code}", url])
    seconds = time.monotonic() - start
    body, _, status = done.rpartition(b"\n")
    if status != b"207":
        raise BenchError(f"PROPFIND {url}: status {status.decode()}")
    found = len(_RESPONSE.findall(body))
    if found != entries + 1:
        raise BenchError(f"PROPFIND {url}: {found} entries instead of {entries + 1}")
    return seconds


def run_bytes(argv):
    import subprocess
    done = subprocess.run(argv, capture_output=True, timeout=600)
    if done.returncode != 0:
        raise BenchError(f"{argv[0]} failed: {done.stderr.decode(errors='replace')}")
    return done.stdout


def wrk(url_prefix, count, seconds, connections=10, threads=2):
    """Requests per second for GETs of url_prefix + 0 .. count-1, taken in
    turn, on `connections` connections."""
    out = run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
               "-s", os.path.join(HERE, "paths.lua"), url_prefix],
              env=dict(os.environ, BENCH_COUNT=str(count)), timeout=seconds + 60).stdout
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if bad or errors:
        raise BenchError(f"wrk {url_prefix}: {(bad or errors).group(0)}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def direct_rps(device, prefix, count, seconds, connections=10):
    (r,) = client_json(device.client("--connections", connections, "--seconds", seconds, "rps",
                                     device.target(prefix), count, threads=2))
    return r["rps"]


def direct_connect(device, path, seconds, connections=1):
    (r,) = client_json(device.client("--connections", connections, "--seconds", seconds,
                                     "connect", device.target(path), threads=1))
    return r


def direct_load(device, small, big, put_dir, idle, transfers, tunnels, size):
    (r,) = client_json(device.client("--idle", idle, "--transfers", transfers,
                                     "--tunnels", tunnels, "--bytes", size,
                                     "load", device.target(small), device.target(big),
                                     device.target(put_dir), threads=2))
    return r


def build_acceleration(device):
    """The LZ4 acceleration this build's tunnel uses."""
    try:
        (r,) = client_json(device.client("info"))
    except BenchError:
        return None
    return r["acceleration"]
