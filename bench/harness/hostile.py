"""bench/hostile: the daemon against a hostile peer.

Each attack runs against a fresh tarn_server in its own mount and network
namespaces (fresh tmpfs over /var and /tmp, loopback only), at the scale
named in the attack's table and at twice that. While it runs, a real client
(tarn_bench_attack probe, with the key) does a GET and a PROPFIND every
second, on a new tunnel and on one opened before the attack. For each run
the page lists the daemon's peak and settled resident memory, its
descriptors, its CPU time and what the real client saw.

    bench/hostile                     every attack, x1 and x2
    bench/hostile --only opening,idle some of them
    bench/hostile --scales 1          x1 only
    bench/hostile --label before      also keep the figures as the "before" set
    bench/hostile --report-only       the page again from the saved figures
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import BenchError, MIB, load_average, run, stop  # noqa: E402
from device import hold, inside  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RESULTS = os.path.join(ROOT, "bench", "results")
PORT = 28988
STORAGE = "/var/mobile/Library/local.tarn.daemon"
DATA = "/var/hostile/data"      # mount "data"
SMALL = "/var/hostile/small"    # mount "small": a small tmpfs of its own
LIMIT = 100 * MIB               # the device kills the daemon above this
SETTLE = 5                      # seconds after the attack before "settled"
BIG_FILE = 16 * MIB


class Sandbox:
    """tarn_server in a mount and network namespace of its own."""

    def __init__(self, work, bin_dir, nofile, small_mb=64):
        self.work = work
        self.bin = bin_dir
        self.nofile = nofile
        self.small_mb = small_mb
        self.holder = None
        self.daemon = None
        self.key = None
        # The real client's static key, once an attack has paired it.
        self.client_key = None

    def host(self, inside):
        return f"/proc/{self.holder.pid}/root{inside}"

    def inside(self, *argv, mount=True):
        return inside(self.bin, self.holder, *argv, network_only=not mount)

    def start(self):
        os.makedirs(self.work, exist_ok=True)
        self.holder = hold(self.bin, "--tmpfs", f"{SMALL}:{self.small_mb}m",
                           err_path=os.path.join(self.work, "holder.err"))
        os.makedirs(self.host(DATA))
        bin_inside = self.host("/var/tarn-bin")
        os.makedirs(bin_inside)
        for prog in ("tarn_server", "tarnctl"):
            shutil.copy2(os.path.join(self.bin, prog), bin_inside)
        self._make_data()
        storage = self.host(STORAGE)
        os.makedirs(storage)
        with open(os.path.join(storage, "mounts.json"), "w") as f:
            json.dump({"data": {"path": DATA}, "small": {"path": SMALL}}, f)
        self._start_daemon()
        self.key = run(self.inside("/var/tarn-bin/tarnctl", "pubkey")).stdout.strip()

    def _make_data(self):
        data = self.host(DATA)
        with open(os.path.join(data, "small.txt"), "w") as f:
            f.write("tarn hostile bench\n" * 200)
        with open(os.path.join(data, "big.bin"), "wb") as f:
            f.write(os.urandom(BIG_FILE))
        os.makedirs(os.path.join(data, "dir"))
        for i in range(20):
            with open(os.path.join(data, "dir", f"f{i:02}.txt"), "w") as f:
                f.write(f"file {i}\n")
        os.makedirs(os.path.join(data, "locks"))
        os.makedirs(os.path.join(data, "put"))

    def _start_daemon(self):
        log = self.log_path()
        argv = self.inside("prlimit", f"--nofile={self.nofile}:{self.nofile}", "--",
                           "/var/tarn-bin/tarn_server")
        self.daemon = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(self.work, "daemon.err"), "w"),
                                       start_new_session=True)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            try:
                if "listening on port 28988" in open(log).read():
                    return
            except OSError:
                pass
            if self.daemon.poll() is not None:
                break
            time.sleep(0.05)
        raise BenchError("the daemon did not start: "
                         + open(os.path.join(self.work, "daemon.err")).read())

    def log_path(self):
        return self.host(STORAGE + "/daemon.log")

    def log_bytes(self):
        total = 0
        for name in ("daemon.log", "daemon.log.1"):
            try:
                total += os.path.getsize(self.host(f"{STORAGE}/{name}"))
            except OSError:
                pass
        return total

    def pid(self):
        # tarn_sandbox and prlimit exec into the daemon: the Popen's pid is it.
        return self.daemon.pid

    def status(self):
        out = {}
        with open(f"/proc/{self.pid()}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                out[k] = v.strip()
        return out

    def memory(self):
        s = self.status()
        kib = lambda k: int(s[k].split()[0]) * 1024
        return kib("VmRSS"), kib("VmHWM")

    def fds(self):
        try:
            return len(os.listdir(f"/proc/{self.pid()}/fd"))
        except OSError:
            return None

    def cpu(self):
        with open(f"/proc/{self.pid()}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.daemon is not None and self.daemon.poll() is None

    def stop(self):
        stop(self.daemon)
        stop(self.holder)


class Sampler(threading.Thread):
    """The daemon's resident memory and descriptors, ten times a second."""

    def __init__(self, box):
        super().__init__(daemon=True)
        self.box = box
        self.peak_fds = 0
        self.peak_rss = 0
        self.running = True

    def run(self):
        while self.running and self.box.alive():
            try:
                rss, _ = self.box.memory()
                self.peak_rss = max(self.peak_rss, rss)
                self.peak_fds = max(self.peak_fds, self.box.fds() or 0)
            except (OSError, KeyError):
                pass
            time.sleep(0.1)


def attack_argv(box, bin_dir, *args):
    client = ["--client-key", box.client_key] if box.client_key else []
    return box.inside(os.path.join(bin_dir, "tarn_bench_attack"), "--key", box.key, *client,
                      *map(str, args), mount=False)


def read_events(proc, timeout):
    """The attacker's JSON lines until it ends (or `timeout`)."""
    events = []
    end = time.monotonic() + timeout
    for line in proc.stdout:
        if line.startswith("{"):
            events.append(json.loads(line))
        if time.monotonic() > end:
            break
    try:
        proc.wait(max(1, end - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return events


def run_attack(args, name, scale):
    spec = ATTACKS[name]
    params = spec["scale"](scale)
    work = os.path.join(args.work, f"{name}-x{scale}")
    shutil.rmtree(work, ignore_errors=True)
    box = Sandbox(work, args.bin, spec.get("nofile", 20000), params.get("small_mb", 64))
    result = {"attack": name, "scale": scale, "params": {k: v for k, v in params.items()}}
    try:
        box.start()
        if "prepare" in spec:
            spec["prepare"](box, params)
        idle_rss, _ = box.memory()
        result["idle_rss"] = idle_rss
        result["idle_fds"] = box.fds()
        prober = subprocess.Popen(
            attack_argv(box, args.bin, "--interval", 1, "--timeout", 5,
                        *spec.get("probe_args", []), "probe", 600,
                        "/data/small.txt", "/data/dir/"),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        probe_start = time.monotonic()
        time.sleep(2.5)
        sampler = Sampler(box)
        sampler.start()
        cpu0 = box.cpu()
        log0 = box.log_bytes()
        t0 = time.monotonic()
        events = spec["run"](box, args, params, result)
        t1 = time.monotonic()
        result["attack_seconds"] = t1 - t0
        result["cpu_attack"] = box.cpu() - cpu0
        result["log_growth"] = box.log_bytes() - log0
        time.sleep(SETTLE)
        sampler.running = False
        sampler.join()
        result["alive"] = box.alive()
        if box.alive():
            rss, hwm = box.memory()
            result.update(settled_rss=rss, peak_rss=max(hwm, sampler.peak_rss),
                          settled_fds=box.fds(), cpu=box.cpu() - cpu0)
        else:
            result.update(peak_rss=sampler.peak_rss, settled_rss=None, settled_fds=None,
                          cpu=None)
        result["peak_fds"] = sampler.peak_fds
        result["log_bytes"] = box.log_bytes()
        stop(prober, grace=2)
        probes = [json.loads(l) for l in prober.stdout.read().splitlines() if l.startswith("{")]
        window = (t0 - probe_start, t1 - probe_start + SETTLE)
        result["probes"] = summarize_probes(
            [p for p in probes if p["event"] == "probe" and window[0] <= p["t"] <= window[1] + 1])
        result["attacker"] = events
        if not any(e.get("event") == "ready" for e in events):
            why = [e["text"] for e in events if e.get("event") == "stderr"]
            raise BenchError("the attacker did not get going" + (": " + why[0] if why else ""))
        if "after" in spec:
            spec["after"](box, params, result)
    except BenchError as e:
        result["error"] = str(e)
    finally:
        box.stop()
    return result


def summarize_probes(probes):
    out = {"rounds": len(probes)}
    for kind in ("new", "kept"):
        ok = [p[f"{kind}_ms"] for p in probes if p.get(f"{kind}_ms") is not None]
        bad = [p.get(f"{kind}_error", "") for p in probes if p.get(f"{kind}_ms") is None]
        out[kind] = {"ok": len(ok), "failed": len(bad),
                     "median_ms": statistics.median(ok) if ok else None,
                     "max_ms": max(ok) if ok else None,
                     "first_error": bad[0] if bad else None}
    return out


def attacker(box, args, argv, timeout):
    """Runs one attacker to its end; its events."""
    proc = subprocess.Popen(attack_argv(box, args.bin, *argv), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    events = read_events(proc, timeout)
    err = proc.stderr.read().strip()
    if err:
        events.append({"event": "stderr", "text": err[-500:]})
    return events


# --- the attacks -----------------------------------------------------------------

def renew(p):
    return ["--renew", "yes"] if p.get("renew") else []


def source(p):
    return ["--from", p["from"]] if p.get("from") else []


def run_opening(box, args, p, result):
    return attacker(box, args, ["--hold", p["hold"], "--width", 64, *renew(p), *source(p),
                                "opening", p["n"]], 180)


def run_idle(box, args, p, result):
    cpu0 = box.cpu()
    proc = subprocess.Popen(attack_argv(box, args.bin, "--hold", p["hold"], "--width", 64,
                                        "--setup-timeout", 20, *renew(p), *source(p), "idle",
                                        p["n"]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    events = []
    for line in proc.stdout:
        if line.startswith("{"):
            e = json.loads(line)
            events.append(e)
            if e["event"] == "ready":
                # The accept loop's appetite while the connections sit there.
                c0, w0 = box.cpu(), time.monotonic()
                time.sleep(min(10, p["hold"] - 1))
                result["hold_cpu_share"] = (box.cpu() - c0) / (time.monotonic() - w0)
    proc.wait(60)
    return events


def run_bigframe(box, args, p, result):
    return attacker(box, args, ["--hold", p["hold"], "bigframe", p["n"]], 120)


def run_bomb(box, args, p, result):
    return attacker(box, args, ["--connections", p["connections"], "bomb", p["seconds"]],
                    p["seconds"] + 90)


def run_stall(box, args, p, result):
    return attacker(box, args, ["--hold", p["hold"], *renew(p), "stall", p["conns"],
                                p["streams"], "/data/big.bin"], 180)


def run_unread(box, args, p, result):
    return attacker(box, args, ["--hold", p["hold"], "unread", p["conns"], p["streams"],
                                "/data/big.bin"], 180)


def run_reset(box, args, p, result):
    return attacker(box, args, ["--connections", p["connections"], "reset", p["seconds"],
                                "/data/big.bin"], p["seconds"] + 90)


def run_tunnels(box, args, p, result):
    return attacker(box, args, ["--hold", p["hold"], "--width", 16, "--setup-timeout", 120,
                                "tunnels", p["n"]], 240)


def run_pings(box, args, p, result):
    return attacker(box, args, ["--hold", p["hold"], "--width", 16, "--interval", 1,
                                "--setup-timeout", 60, *renew(p), "pings", p["n"]], 240)


def run_bodies(box, args, p, result):
    return attacker(box, args, ["--hold", p["hold"], "--declared", p["declared"], "bodies",
                                p["conns"], p["streams"], p["method"], p["path"]], 180)


def run_lock(box, args, p, result):
    return attacker(box, args, ["--connections", 4, "--setup-timeout", 240, "lock", p["n"],
                                p["owner"], "/data/locks/l"], 300)


def after_lock(box, params, result):
    result["lock_files"] = len(os.listdir(box.host(DATA + "/locks")))


def prepare_copy(box, p):
    small = box.host(SMALL)
    tree = os.path.join(small, "tree")
    os.makedirs(os.path.join(tree, "sub"))
    with open(os.path.join(tree, "sub", "big.bin"), "wb") as f:
        f.write(os.urandom(p["file_mb"] * MIB))
    # A link back to the mount's root: the tree holds itself.
    os.symlink(SMALL, os.path.join(tree, "sub", "back"))
    # A folder to delete that links to something that must survive.
    os.makedirs(os.path.join(small, "keep"))
    with open(os.path.join(small, "keep", "precious.txt"), "w") as f:
        f.write("must survive\n")
    os.makedirs(os.path.join(small, "victim"))
    os.symlink(SMALL + "/keep", os.path.join(small, "victim", "link"))


def run_copy(box, args, p, result):
    events = []
    procs = []
    for i in range(p["copies"]):
        procs.append(subprocess.Popen(
            attack_argv(box, args.bin, "--timeout", 60, "request", "COPY", "/small/tree",
                        f"Destination:http://device/small/copy{i}", "Depth:infinity",
                        "Overwrite:F"),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True))
    for proc in procs:
        events += read_events(proc, 120)
    events += attacker(box, args, ["--timeout", 60, "request", "PROPFIND", "/small/tree",
                                   "Depth:infinity"], 120)
    events += attacker(box, args, ["--timeout", 60, "request", "DELETE", "/small/victim"], 120)
    return events


def after_copy(box, p, result):
    small = box.host(SMALL)
    st = os.statvfs(small)
    result["small_used_mb"] = (st.f_blocks - st.f_bfree) * st.f_frsize / MIB
    result["small_mb"] = p["small_mb"]
    files = 0
    deepest = 0
    for root, dirs, names in os.walk(os.path.join(small), followlinks=False):
        files += len(names)
        deepest = max(deepest, len(root))
    result["copied_files"] = files
    result["longest_path"] = deepest
    result["precious_survived"] = os.path.exists(os.path.join(small, "keep", "precious.txt"))


def run_flood(box, args, p, result):
    return attacker(box, args, ["--width", 16, "--sources", p["sources"], "--mode", "message",
                                "flood", p["seconds"]], p["seconds"] + 60)


def prepare_paired(box, p):
    """Pairs the real client (its pairing code handed in as the app would), so
    that the daemon serves paired computers only once its first tunnel is in."""
    made = run([os.path.join(box.bin, "tarn_bench_attack"), "pairing-code"])
    made = json.loads(made.stdout)
    answer = run(box.inside("/var/tarn-bin/tarnctl", "pair", made["code"])).stdout.strip()
    if answer != "ok":
        raise BenchError(f"the daemon did not take the pairing code: {answer!r}")
    box.client_key = made["private"]


def run_unpaired(box, args, p, result):
    return attacker(box, args, ["--width", 16, "--sources", p["sources"], "unpaired",
                                p["seconds"]], p["seconds"] + 60)


def after_unpaired(box, p, result):
    result["log_per_hour"] = result["log_growth"] / result["attack_seconds"] * 3600
    paired = open(box.host(STORAGE + "/computers.json")).read()
    result["paired_computers"] = paired.count('"key"')


def after_flood(box, p, result):
    result["log_per_hour"] = result["log_growth"] / result["attack_seconds"] * 3600
    lines = 0
    for name in ("daemon.log", "daemon.log.1"):
        try:
            with open(box.host(f"{STORAGE}/{name}"), "rb") as f:
                lines += sum(1 for _ in f)
        except OSError:
            pass
    result["log_lines"] = lines


ATTACKS = {
    "opening": {
        "what": "no key: opening + size prefix claiming 65534 bytes, then silence",
        "scale": lambda s: {"n": 770 * s, "hold": 15},
        "run": run_opening,
    },
    "opening-renew": {
        "what": "the same, each connection the daemon closes opened again at once, 25 s",
        "scale": lambda s: {"n": 770 * s, "hold": 25, "renew": True},
        "run": run_opening,
    },
    "bigframe": {
        "what": "key: one 62.7 kB frame declaring 16 MB, then silence",
        "scale": lambda s: {"n": 7 * s, "hold": 10},
        "run": run_bigframe,
    },
    "bomb": {
        "what": "key: frames declaring 16 MB each, sent for 10 s",
        "scale": lambda s: {"connections": s, "seconds": 10},
        "run": run_bomb,
    },
    "stall": {
        "what": "key: GET streams whose window never opens",
        "scale": lambda s: {"conns": 30 * s, "streams": 100, "hold": 10},
        "run": run_stall,
    },
    "stall-256": {
        "what": "the same at a descriptor limit of 256",
        "scale": lambda s: {"conns": 3 * s, "streams": 100, "hold": 10},
        "run": run_stall,
        "nofile": 256,
    },
    "stall-32x16": {
        "what": "key: 32 tunnels of 16 GET streams whose window never opens, each stream the "
                "daemon resets or refuses opened again at once, 30 s; the real client asks "
                "again for a refused stream as the gateway does",
        "scale": lambda s: {"conns": 32 * s, "streams": 16, "hold": 30, "renew": True},
        "run": run_stall,
        "probe_args": ["--retry-refused", "yes"],
    },
    "unread": {
        "what": "key: GET streams with every window open on sockets never read",
        "scale": lambda s: {"conns": 30 * s, "streams": 10, "hold": 10},
        "run": run_unread,
    },
    "reset": {
        "what": "key: GET streams opened and cancelled at once (HEADERS + RST_STREAM), 10 s",
        "scale": lambda s: {"connections": s, "seconds": 10},
        "run": run_reset,
    },
    "tunnels": {
        "what": "key: tunnels that send the HTTP/2 preface, then nothing",
        "scale": lambda s: {"n": 1000 * s, "hold": 10},
        "run": run_tunnels,
    },
    "pings": {
        "what": "key: tunnels that send the preface, then a PING every second and nothing "
                "else, 30 s",
        "scale": lambda s: {"n": 64 * s, "hold": 30},
        "run": run_pings,
        "probe_args": ["--retry-refused", "yes"],
    },
    "pings-renew": {
        "what": "the same, each tunnel the daemon closes opened again at once",
        "scale": lambda s: {"n": 64 * s, "hold": 30, "renew": True},
        "run": run_pings,
        "probe_args": ["--retry-refused", "yes"],
    },
    "xml-bodies": {
        "what": "key: PROPFINDs whose 1 MiB body stops one byte short, 4 per tunnel",
        "scale": lambda s: {"conns": 16 * s, "streams": 4, "declared": 1 << 20, "hold": 10,
                            "method": "PROPFIND", "path": "/data/dir/"},
        "run": run_bodies,
    },
    "put-bodies": {
        "what": "key: PUTs whose 256 KiB body stops one byte short, 100 per tunnel",
        "scale": lambda s: {"conns": 4 * s, "streams": 100, "declared": 256 << 10, "hold": 10,
                            "method": "PUT", "path": "/data/put/{}"},
        "run": run_bodies,
    },
    "lock-owner": {
        "what": "key: LOCKs with a 60 kB owner, Timeout: Infinite",
        "scale": lambda s: {"n": 1800 * s, "owner": 60000},
        "run": run_lock,
        "after": after_lock,
    },
    "lock-null": {
        "what": "key: LOCKs of new names (lock-null files)",
        "scale": lambda s: {"n": 5000 * s, "owner": 16},
        "run": run_lock,
        "after": after_lock,
    },
    "copy-loop": {
        "what": "key: COPY of a folder with a link back into its mount (64 MB tmpfs), "
                "then PROPFIND Depth: infinity of it and DELETE of a folder linking out",
        "scale": lambda s: {"copies": s, "file_mb": 4, "small_mb": 64},
        "run": run_copy,
        "prepare": prepare_copy,
        "after": after_copy,
    },
    "log-flood": {
        "what": "no key: connections that send the opening and a junk first handshake "
                "message, 10 s from one address (x2: 20 s from 200 addresses)",
        "scale": lambda s: {"seconds": 10 * s, "sources": 1 if s == 1 else 200},
        "run": run_flood,
        "after": after_flood,
    },
    "unpaired": {
        "what": "key, not paired: handshakes with a fresh key each, finished and turned away "
                "with a GOAWAY, 10 s from one address (x2: 20 s from 200 addresses); the real "
                "client is paired",
        "scale": lambda s: {"seconds": 10 * s, "sources": 1 if s == 1 else 200},
        "prepare": prepare_paired,
        "run": run_unpaired,
        "after": after_unpaired,
    },
    "idle-256": {
        "what": "no key: idle TCP connections at a descriptor limit of 256",
        "scale": lambda s: {"n": 242 * s, "hold": 20},
        "run": run_idle,
        "nofile": 256,
    },
    "idle-256-renew": {
        "what": "the same, each connection the daemon closes opened again at once, 25 s",
        "scale": lambda s: {"n": 242 * s, "hold": 25, "renew": True},
        "run": run_idle,
        "nofile": 256,
    },
    "idle-256-apart": {
        "what": "idle-256-renew from an address of its own (127.0.1.1), not the client's",
        "scale": lambda s: {"n": 242 * s, "hold": 25, "renew": True, "from": "127.0.1.1"},
        "run": run_idle,
        "nofile": 256,
    },
}


# --- the page --------------------------------------------------------------------

def mb(x):
    return "–" if x is None else f"{x / MIB:,.1f}"


def attack_summary(r):
    """What the attacker achieved, in a few words."""
    ev = {e["event"]: e for e in r.get("attacker", []) if "event" in e}
    ready = ev.get("ready", {})
    done = ev.get("done", {})
    a = r["attack"]
    p = r["params"]
    if "error" in r:
        return "failed to run: " + r["error"][:160].replace("\n", " ").replace("|", "/")
    if a in ("opening", "bigframe", "opening-renew") or a.startswith("stall") \
            or a.startswith("idle-256"):
        s = f"{ready.get('established', 0)} of {ready.get('attempted', 0)} held"
        if a.startswith("stall"):
            s += (f"; {ready.get('responses', 0)} answered, {ready.get('refused', 0)} refused"
                  f" of {ready.get('streams', 0)} streams")
            held = ev.get("held", {})
            if held.get("reopened"):
                s += (f"; while held {held.get('reset', 0):,} reset, "
                      f"{held.get('refused', 0):,} refused, {held['reopened']:,} opened again")
        if done.get("closed_by_peer"):
            s += f"; {done['closed_by_peer']} closed by the daemon"
        if ev.get("held", {}).get("renewed"):
            s += f", {ev['held']['renewed']} opened again"
        if a.startswith("idle-256") and r.get("hold_cpu_share") is not None:
            s += f"; daemon CPU while held {r['hold_cpu_share'] * 100:.0f}% of a core"
        return s
    if a in ("xml-bodies", "put-bodies"):
        held = ev.get("held", {})
        st = ", ".join(f"{k}: {v}" for k, v in sorted(held.get("statuses", {}).items()))
        s = (f"{ready.get('streams', 0)} bodies held; answered while held: {st or 'none'}")
        if held.get("stream_failures"):
            s += f"; {held['stream_failures']} streams failed"
        return s
    if a.startswith("pings"):
        held = ev.get("held", {})
        s = f"{ready.get('established', 0)} of {ready.get('attempted', 0)} held"
        if done.get("closed_by_peer"):
            s += f"; {done['closed_by_peer']} closed by the daemon"
        if held.get("renewed"):
            s += f", {held['renewed']} opened again"
        if held.get("goaway"):
            s += f"; {held['goaway']} GOAWAYs"
        return s
    if a in ("unread", "tunnels"):
        s = f"{ready.get('established', 0)} of {ready.get('attempted', 0)} held"
        if done.get("closed_by_peer"):
            s += f"; {done['closed_by_peer']} closed by the daemon"
        return s
    if a == "reset":
        s = f"{ready.get('pairs', 0):,} streams opened and cancelled"
        if ready.get("goaway"):
            s += f"; GOAWAY on {ready['goaway']}"
        if r.get("cpu_attack") and r.get("attack_seconds"):
            s += f"; daemon CPU {r['cpu_attack'] / r['attack_seconds'] * 100:.0f}%"
        return s
    if a == "bomb":
        s = (f"{ready.get('wire_bytes', 0) / 1e6:,.0f} MB sent, "
             f"{ready.get('declared_bytes', 0) / 1e9:,.1f} GB declared")
        if r.get("cpu_attack") and r.get("attack_seconds"):
            s += f", daemon CPU {r['cpu_attack'] / r['attack_seconds'] * 100:.0f}%"
        if ready.get("first_error"):
            s += "; daemon stopped taking frames"
        return s
    if a.startswith("lock"):
        st = ", ".join(f"{k}: {v}" for k, v in sorted(ready.get("statuses", {}).items()))
        return f"statuses {st or 'none'}; {r.get('lock_files', '?')} files in the folder"
    if a == "copy-loop":
        statuses = [e.get("status") for e in r.get("attacker", []) if e.get("event") == "response"]
        return (f"COPY/PROPFIND/DELETE {statuses}; {r.get('copied_files', '?')} files, "
                f"{r.get('small_used_mb', 0):.0f} of {r.get('small_mb')} MB used; "
                f"linked file {'kept' if r.get('precious_survived') else 'DELETED'}")
    if a == "unpaired":
        return (f"{ready.get('refused', 0):,} refused as not paired, "
                f"{ready.get('closed', 0):,} closed before their handshake ended, "
                f"{ready.get('served', 0)} served; daemon.log "
                f"+{r.get('log_growth', 0) / 1e6:.2f} MB; daemon CPU "
                f"{r.get('cpu_attack', 0) / r.get('attack_seconds', 1) * 100:.0f}%; "
                f"{r.get('paired_computers', '?')} computer listed after")
    if a == "log-flood":
        return (f"{ready.get('established', 0):,} connections; daemon.log "
                f"+{r.get('log_growth', 0) / 1e6:.1f} MB ({r.get('log_per_hour', 0) / 1e9:.2f} "
                f"GB/hour), {r.get('log_bytes', 0) / 1e6:.1f} MB on disk; daemon CPU "
                f"{r.get('cpu_attack', 0) / r.get('attack_seconds', 1) * 100:.0f}%")
    return ""


def probe_summary(r):
    p = r.get("probes")
    if not p:
        return "–"
    parts = []
    for kind in ("new", "kept"):
        k = p[kind]
        if k["ok"] + k["failed"] == 0:
            continue
        s = f"{kind} {k['ok']}/{k['ok'] + k['failed']}"
        if k["median_ms"] is not None:
            s += f" ({k['median_ms']:.0f}/{k['max_ms']:.0f} ms)"
        parts.append(s)
    return ", ".join(parts)


def scale_text(r):
    p = r["params"]
    a = r["attack"]
    if a in ("opening", "idle-256", "bigframe", "tunnels", "opening-renew", "idle-256-renew",
             "idle-256-apart") \
            or a.startswith("lock") or a.startswith("pings"):
        return f"{p['n']:,}"
    if a.startswith("stall") or a in ("unread", "xml-bodies", "put-bodies"):
        return f"{p['conns']}×{p['streams']}"
    if a in ("reset", "bomb"):
        return f"{p['connections']} conn, {p['seconds']} s"
    if a == "copy-loop":
        return f"{p['copies']} COPY"
    if a in ("log-flood", "unpaired"):
        return f"{p['seconds']} s, {p['sources']} addr"
    return "x" + str(r["scale"])


def table(results):
    L = ["| attack | scale | peak RSS (MB) | settled RSS (MB) | < 100 MB | descriptors peak / "
         "settled | CPU s | what the attacker got | real client: ok/rounds (median/max ms) |",
         "|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        peak = r.get("peak_rss")
        under = "–" if peak is None else ("yes" if peak < LIMIT else "**no**")
        if r.get("alive") is False:
            under = "**daemon died**"
        cpu = r.get("cpu")
        L.append(f"| {r['attack']} | {scale_text(r)} | {mb(peak)} | {mb(r.get('settled_rss'))} | "
                 f"{under} | {r.get('peak_fds', '–')} / {r.get('settled_fds', '–')} | "
                 f"{'–' if cpu is None else f'{cpu:.1f}'} | {attack_summary(r)} | "
                 f"{probe_summary(r)} |")
    return L


def section(runs):
    """The page's section: every saved set of figures, newest first."""
    L = ["## A hostile peer (bench/hostile)", "",
         "Generated by `bench/hostile`. Each attack runs against a fresh `tarn_server` in its own "
         "mount and network namespaces; a real client with the key does a GET and a Depth 1 "
         "PROPFIND every second on a new tunnel (\"new\") and on one opened before the attack "
         "(\"kept\"), each given 5 s. Peak RSS is the kernel's high-water mark; \"settled\" is "
         f"read {SETTLE} s after the attacker has closed everything. CPU is the daemon's user + "
         "system time from the attack's start to the settled reading. The device ends the "
         "daemon above 100 MB.", ""]
    L.append("| attack | what it does |")
    L.append("|---|---|")
    for name, spec in ATTACKS.items():
        L.append(f"| {name} | {spec['what']} |")
    L.append("")
    for run in runs:
        L.append(f"### {run['label']}: {run['date']}, tarn {run['commit']}")
        L.append("")
        L.append(f"Machine: {run['machine']}; load average at start {run['load_start']}, "
                 f"at end {run['load_end']}. {run.get('note', '')}".rstrip())
        L.append("")
        L += table(run["results"])
        L.append("")
    notes = os.path.join(HERE, "hostile-notes.md")
    if os.path.exists(notes):
        L.append(open(notes).read().rstrip())
        L.append("")
    return "\n".join(L).rstrip() + "\n"


BEGIN = "<!-- bench/hostile -->"
END = "<!-- /bench/hostile -->"


def write_page(runs):
    text = section(runs)
    with open(os.path.join(RESULTS, "hostile.md"), "w") as f:
        f.write(text)
    page = os.path.join(RESULTS, "RESULTS.md")
    old = open(page).read() if os.path.exists(page) else "# Benchmark results\n"
    block = f"{BEGIN}\n{text}{END}\n"
    if BEGIN in old and END in old:
        head, _, rest = old.partition(BEGIN)
        _, _, tail = rest.partition(END + "\n")
        new = head + block + tail
    else:
        new = old.rstrip() + "\n\n" + block
    with open(page, "w") as f:
        f.write(new)


def machine():
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    return f"{cpu}, {os.cpu_count()} cores, {mem:.0f} GiB RAM, Linux {platform.release()}"


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-hostile"))
    ap.add_argument("--only", default="", help="attacks, comma-separated")
    ap.add_argument("--scales", default="1,2")
    ap.add_argument("--label", default="latest",
                    help="the name of this set of figures on the page (a set of the same "
                         "name is replaced)")
    ap.add_argument("--note", default="")
    ap.add_argument("--report-only", action="store_true")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.work = os.path.abspath(args.work)

    saved = os.path.join(RESULTS, "hostile.json")
    runs = json.load(open(saved)) if os.path.exists(saved) else []
    if not args.report_only:
        if os.geteuid() != 0:
            raise BenchError("bench/hostile needs root (namespaces, tmpfs, prlimit)")
        names = [n for n in (args.only.split(",") if args.only else ATTACKS) if n]
        for n in names:
            if n not in ATTACKS:
                raise BenchError(f"no attack named {n}; there are {', '.join(ATTACKS)}")
        scales = [int(s) for s in args.scales.split(",")]
        # The last commit that changed the daemon's code: bench/ changes do
        # not change what is measured.
        commit = run(["git", "-C", ROOT, "log", "-1", "--format=%h", "--", "base", "config",
                      "tunnel", "http2", "dav", "daemon", "CMakeLists.txt"], check=False)
        this = {"label": args.label,
                "date": datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"),
                "commit": commit.stdout.strip() or "?", "machine": machine(),
                "load_start": ", ".join(f"{x:.2f}" for x in load_average()),
                "note": args.note, "results": []}
        for n in names:
            for s in scales:
                print(f"bench/hostile: {n} x{s} ...", file=sys.stderr, flush=True)
                r = run_attack(args, n, s)
                this["results"].append(r)
                print(f"  peak {mb(r.get('peak_rss'))} MB, settled {mb(r.get('settled_rss'))} "
                      f"MB, fds {r.get('peak_fds')}/{r.get('settled_fds')}: "
                      f"{attack_summary(r)}; client {probe_summary(r)}",
                      file=sys.stderr, flush=True)
        this["load_end"] = ", ".join(f"{x:.2f}" for x in load_average())
        # A partial run (--only) keeps the other attacks' figures of the same
        # label.
        old = next((r for r in runs if r["label"] == args.label), None)
        if old and args.only:
            keep = [r for r in old["results"]
                    if not (r["attack"] in names and r["scale"] in scales)]
            order = list(ATTACKS)
            this["results"] = sorted(keep + this["results"],
                                     key=lambda r: (order.index(r["attack"]), r["scale"]))
        for r in this["results"]:
            r.setdefault("commit", this["commit"])
            r.setdefault("date", this["date"])
        if old and args.only:
            this["commit"] = ", ".join(sorted({r["commit"] for r in this["results"]}))
            this["date"] = min(r["date"] for r in this["results"]) + " to " + this["date"]
            this["load_start"] = old["load_start"] + "; " + this["load_start"]
        runs = [r for r in runs if r["label"] != args.label] + [this]
        with open(saved, "w") as f:
            json.dump(runs, f, indent=1)
    write_page(runs)
    print(os.path.join(RESULTS, "RESULTS.md"))


if __name__ == "__main__":
    try:
        main()
    except BenchError as e:
        print(f"bench/hostile: {e}", file=sys.stderr)
        sys.exit(1)
