"""bench/run's body: starts every server, measures, writes the results.

See bench/README.md for what is measured and how."""

import argparse
import datetime
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

import data as data_mod
import links as links_mod
import measure as m
import report
from common import BenchError, Figure, load_average, run
from device import Device
from peers import Apache, Rclone, Sshd, SshForward, check_readable

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The daemon built with the device's file I/O (TARN_PORTABLE_IO), through
# its own gateway: the name of its rows.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORTABLE = report.PORTABLE
# tarn.exe, the Windows build, under Wine: its own row of the throughput.
WINE = "tarn.exe under Wine (gateway)"
PORTABLE_SHORT = "portable I/O"


def log(text):
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", flush=True)


def parse_args():
    p = argparse.ArgumentParser(prog="bench/run", description=__doc__)
    p.add_argument("--quick", action="store_true",
                   help="small data, 2 runs, short load: a smoke run of the harness")
    p.add_argument("--runs", type=int, help="runs per figure (default 5; 2 with --quick)")
    p.add_argument("--data", help="where the data is made and kept "
                                  "(default build/bench-data, build/bench-data-quick)")
    p.add_argument("--out", help="where the results go (default bench/results; "
                                 "build/bench-quick with --quick)")
    p.add_argument("--bin", default=os.path.join(REPO, "build/release/bin"),
                   help="the programs (tarn_server, tarnctl, tarn, tarn_bench_client, "
                        "tarn_bench_link)")
    p.add_argument("--portable-bin", default=os.path.join(REPO, "build/portable/bin"),
                   help="tarn_server and tarnctl built with the device's file I/O "
                        "(the preset portable), measured beside the others")
    p.add_argument("--only", help="scenarios to run, comma-separated (default "
                   "throughput,propfind,rps,connect,load,codec,links; without links with --quick)")
    p.add_argument("--link-runs", type=int, default=1,
                   help="runs per figure of the link scenarios (default 1: a run of both "
                        "links takes about 15 minutes)")
    p.add_argument("--merge", metavar="RESULTS_JSON",
                   help="keep the figures of an earlier run (its results.json) for the "
                        "scenarios not run now; the page says which run each part comes from")
    p.add_argument("--report-only", action="store_true",
                   help="measure nothing: write RESULTS.md and the plot again from the "
                        "results.json in --out (after editing bench/harness/notes.md)")
    p.add_argument("--wait-quiet", type=float, metavar="LOAD",
                   help="first wait (up to an hour) until the 1-minute load average is below LOAD")
    return p.parse_args()


def wait_quiet(limit):
    end = time.monotonic() + 3600
    while load_average()[0] >= limit:
        if time.monotonic() > end:
            raise BenchError(f"the load average stayed above {limit} for an hour")
        log(f"load average {load_average()[0]:.2f}; waiting for it to fall below {limit}")
        time.sleep(30)


def loads():
    return ", ".join(f"{x:.2f}" for x in load_average())


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    return cpu, os.cpu_count(), f"{mem_kib / (1 << 20):.0f} GiB", platform.release()


def versions(apache, rclone, sshd):
    def first(argv, stream="stdout"):
        done = subprocess.run(argv, capture_output=True, text=True)
        return (getattr(done, stream) or done.stdout or done.stderr).strip().splitlines()[0]
    commit = run(["git", "-C", REPO, "describe", "--always", "--dirty"], check=False).stdout
    return {
        "tarn": commit.strip() or "?",
        "Apache httpd": apache.version(),
        "rclone": rclone.version(),
        "OpenSSH": sshd.version(),
        "curl": first(["curl", "--version"]).split()[1],
        "wrk": first(["wrk", "-v"]).split()[1],
        "gnuplot": first(["gnuplot", "--version"]),
    }


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.runs = args.runs or (2 if self.quick else 5)
        self.sizes = data_mod.QUICK if self.quick else data_mod.FULL
        self.data = os.path.abspath(args.data or os.path.join(
            REPO, "build", "bench-data-quick" if self.quick else "bench-data"))
        self.out = os.path.abspath(args.out or (os.path.join(REPO, "build", "bench-quick")
                                                if self.quick else
                                                os.path.join(REPO, "bench", "results")))
        self.rps_seconds = 2 if self.quick else 5
        default = "throughput,propfind,rps,connect,load,codec" + ("" if self.quick else ",links")
        self.scenarios = (args.only or default).split(",")
        self.link_runs = args.link_runs
        self.work = None
        self.up = os.path.join(self.data, "up")
        self.up_mounted = False
        self.servers = []
        self.r = {"throughput": {}, "propfind": {}, "rps": {}, "connect": {}, "memory": {},
                  "codec": [], "failures": [], "cpu": {}}
        self.current = ""

    # --- set-up -----------------------------------------------------------
    def start(self, work):
        data_mod.prepare(self.data, self.sizes, log)
        check_readable(self.data)
        # Uploads land in memory, for every server alike: the disk's write
        # speed is not what is compared.
        os.makedirs(self.up, exist_ok=True)
        if not os.path.ismount(self.up):
            run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", self.up])
            self.up_mounted = True
        self.apache = Apache(work, self.data)
        self.rclone = Rclone(work, self.data)
        self.sshd = Sshd(work)
        self.forward = SshForward(self.sshd, self.apache)
        self.device = Device(work, self.data, self.args.bin)
        for s in (self.apache, self.rclone, self.sshd, self.forward, self.device):
            log(f"starting {s.name}")
            # Kept before it starts: a start that fails half-way may have
            # left a process that stop() must end.
            self.servers.append(s)
            s.start()
        # The daemon as the device builds its file I/O (TARN_PORTABLE_IO),
        # beside the Linux one: the daemon's port is fixed, so it and its
        # gateway live in a network namespace of their own, and so does the
        # curl that measures them. Its programs but the daemon and tarnctl
        # are this build's.
        # tarn.exe, the Windows build, under Wine beside the Linux gateway
        # (a sanity figure: Wine's sockets and threads are in its path),
        # when it is built.
        self.windows = None
        exe = os.path.join(ROOT, "build", "windows", "bin", "tarn.exe")
        if os.path.exists(exe) and shutil.which("wine"):
            log("starting tarn.exe under Wine")
            self.device.start_windows_gateway(os.path.join(ROOT, "cmake", "wine-run"), exe)
            self.windows = self.device
        self.portable_ns = links_mod.Namespace("portable daemon")
        self.servers.append(self.portable_ns)
        self.portable_ns.start()
        bins = os.path.join(work, "portable-bin")
        os.makedirs(bins)
        for prog in ("tarn_server", "tarnctl"):
            shutil.copy2(os.path.join(self.args.portable_bin, prog), bins)
        for prog in ("tarn", "tarn_sandbox"):
            os.symlink(os.path.join(self.args.bin, prog), os.path.join(bins, prog))
        portable_work = os.path.join(work, "portable")
        os.makedirs(portable_work)
        os.chmod(portable_work, 0o755)
        self.portable = Device(portable_work, self.data, bins)
        self.portable.name = PORTABLE
        log(f"starting {PORTABLE}")
        self.servers.append(self.portable)
        with self.portable_ns.entered():
            self.portable.start()

    def stop(self):
        for s in reversed(self.servers):
            s.stop()
        if self.up_mounted:
            subprocess.run(["umount", self.up])

    # --- helpers -----------------------------------------------------------
    def check_daemon(self):
        if not self.device.alive():
            raise BenchError("the daemon ended during the benchmark")

    def scenario(self, name, body, portable=False):
        """Runs one scenario and keeps the daemon's peak memory during it
        (with `portable`, the portable daemon's too)."""
        log(f"{name} (load average {loads()})")
        self.current = name
        self.device.reset_peak()
        if portable:
            self.portable.reset_peak()
        body()
        self.check_daemon()
        self.r["memory"][name] = self.device.memory()[1]
        if portable:
            if not self.portable.alive():
                raise BenchError("the portable daemon ended during the benchmark")
            self.r["memory"][f"{name}, {PORTABLE_SHORT}"] = self.portable.memory()[1]

    def interleaved(self, systems, measure_one, figures):
        """`runs` rounds; in each every system is measured once, the order
        turning by one place from round to round."""
        for i in range(self.runs):
            for k in range(len(systems)):
                name = systems[(i + k) % len(systems)]
                value = self.attempt(f"{self.current}, {name}", lambda: measure_one(name))
                if value is not None:
                    figures.setdefault(name, Figure("")).add(value)

    def attempt(self, what, measure):
        """One measurement, tried a second time if it fails; a failure is
        recorded for the results page instead of ending the run."""
        for tries in (1, 2):
            try:
                return measure()
            except BenchError as e:
                text = str(e).strip().replace("\n", " ")
                log(f"FAILED {what} (try {tries}): {text}")
                self.r["failures"].append(f"{what} (try {tries}): {text}")
                self.check_daemon()
        return None

    # --- scenarios -----------------------------------------------------------
    def throughput(self):
        dev, ap, rc, fw, sshd = self.device, self.apache, self.rclone, self.forward, self.sshd
        size = self.sizes["big"]
        data = self.data
        up = self.up
        pt, ns = self.portable, self.portable_ns

        def inside(measure):
            def one(*args):
                with ns.entered():
                    return measure(*args)
            return one
        gets = {
            "tarn (gateway)": lambda f: m.curl_get(dev.url(f), size),
            PORTABLE: inside(lambda f: m.curl_get(pt.url(f), size)),
            "tarn (direct)": lambda f: m.direct_get(dev, f, size),
            WINE: lambda f: m.curl_get(dev.win_url(f), size),
            "Apache": lambda f: m.curl_get(ap.url(f), size),
            "rclone": lambda f: m.curl_get(rc.url(f), size),
            "Apache via ssh -L": lambda f: m.curl_get(fw.url(f), size),
            "scp (SFTP)": lambda f: m.scp_get(sshd, os.path.join(data, f), size),
        }
        puts = {
            "tarn (gateway)": lambda f: m.curl_put(dev.url("up/gw-" + f), os.path.join(data, f),
                                                   os.path.join(up, "gw-" + f)),
            PORTABLE: inside(lambda f: m.curl_put(pt.url("up/pt-" + f), os.path.join(data, f),
                                                  os.path.join(up, "pt-" + f))),
            "tarn (direct)": lambda f: m.direct_put(dev, os.path.join(data, f), "up/dc-" + f,
                                                    os.path.join(up, "dc-" + f)),
            WINE: lambda f: m.curl_put(dev.win_url("up/wn-" + f), os.path.join(data, f),
                                       os.path.join(up, "wn-" + f)),
            "Apache": lambda f: m.curl_put(ap.url("up/ap-" + f), os.path.join(data, f),
                                           os.path.join(up, "ap-" + f)),
            "rclone": lambda f: m.curl_put(rc.url("up/rc-" + f), os.path.join(data, f),
                                           os.path.join(up, "rc-" + f)),
            "Apache via ssh -L": lambda f: m.curl_put(fw.url("up/fw-" + f),
                                                      os.path.join(data, f),
                                                      os.path.join(up, "fw-" + f)),
            "scp (SFTP)": lambda f: m.scp_put(sshd, os.path.join(data, f), os.path.join(up, "sc-" + f)),
        }
        if not self.windows:
            gets.pop(WINE)
            puts.pop(WINE)
        systems = list(gets)
        # One untimed pass, so that every file is in the page cache and every
        # server has started its workers before anything counts.
        for f in ("random", "text"):
            for name in systems:
                self.attempt(f"warm-up GET {f}, {name}", lambda: gets[name](f))
        for method, table in (("GET", gets), ("PUT", puts)):
            for f in ("random", "text"):
                test = f"{method} {f}"
                figs = self.r["throughput"].setdefault(test, {})

                def one(name, table=table, f=f, test=test):
                    # Wine's process is not the one the device's CPU figures
                    # follow: its row is a throughput alone.
                    if not name.startswith("tarn") or name == WINE:
                        return size / table[name](f) / 1e9
                    device = self.portable if name == PORTABLE else self.device
                    before = device.cpu()
                    seconds = table[name](f)
                    after = device.cpu()
                    cpu = self.r["cpu"].setdefault(test, {})
                    for part, a, b in zip(("daemon", "gateway"), before, after):
                        cpu.setdefault(f"{name}: {part}", Figure("s/GB")).add(
                            (b - a) / (size / 1e9))
                    return size / seconds / 1e9
                self.scenario(test, lambda: self.interleaved(systems, one, figs), portable=True)
        self.gateway_cost()

    def gateway_cost(self):
        tp = self.r["throughput"]
        parts = []
        for test in ("GET random", "PUT random"):
            gw, dc = tp[test].get("tarn (gateway)"), tp[test].get("tarn (direct)")
            if gw and dc and gw.values and dc.values:
                parts.append(f"{test}: the gateway path moves {gw.median / dc.median:.0%} of "
                             "what the direct HTTP/2 tunnel client moves")
        self.r["gateway_cost"] = ("**The gateway's cost.** " + "; ".join(parts) + ". "
                                  "Both paths use the same tunnel and daemon; the gateway "
                                  "adds curl's HTTP/1.1 hop and the gateway process, all "
                                  "sharing the same two cores.")

    def propfind(self):
        n = self.sizes["many"]
        urls = {"tarn (gateway)": self.device.url("many/"), "Apache": self.apache.url("many/"),
                "rclone": self.rclone.url("many/")}
        for name, u in urls.items():
            self.attempt(f"warm-up PROPFIND, {name}", lambda: m.propfind(u, n))
        figs = self.r["propfind"]
        self.scenario("PROPFIND", lambda: self.interleaved(
            list(urls), lambda name: m.propfind(urls[name], n), figs))

    def rps(self):
        count, secs = self.sizes["small"], self.rps_seconds
        runs = {
            "tarn (gateway)": lambda: m.wrk(self.device.url("small/"), count, secs),
            "tarn (direct)": lambda: m.direct_rps(self.device, "small/", count, secs),
            "Apache": lambda: m.wrk(self.apache.url("small/"), count, secs),
            "rclone": lambda: m.wrk(self.rclone.url("small/"), count, secs),
        }
        figs = self.r["rps"]
        self.scenario("4 KiB GETs", lambda: self.interleaved(
            list(runs), lambda name: runs[name](), figs))

    def connect(self):
        per, lat = Figure("1/s"), Figure("ms")

        def body():
            for _ in range(self.runs):
                c = m.direct_connect(self.device, "small/0", self.rps_seconds)
                per.add(c["per_second"])
                lat.add(c["median_latency"] * 1000)
        self.scenario("new connections", body)
        self.r["connect"] = {"per_second": per, "latency_ms": lat}

    def load(self):
        # The daemon serves at most 64 tunnels: transfer and idle tunnels
        # together stay below that, with room for the harness's own probes.
        idle, transfers, tunnels = (20, 6, 3) if self.quick else (40, 48, 16)
        size = (4 if self.quick else 64) << 20
        out = {}

        def body():
            out.update(m.direct_load(self.device, "small/0", "random", "up", idle, transfers,
                                     tunnels, size))
        name = f"{transfers} transfers on {tunnels} tunnels + {idle} idle tunnels"
        self.scenario(name, body)
        self.r["load"] = (
            f"**{name}:** {transfers // 2 + transfers % 2} GETs of the first {size >> 20} MiB "
            f"of the random file and {transfers // 2} PUTs of {size >> 20} MiB, all at once, "
            f"as streams shared out over {tunnels} tunnel connections, while {idle} tunnels "
            f"that each made one request stay open ({tunnels + idle} of the daemon's 64); "
            f"{out['bytes'] / 1e9:.2f} GB moved in {out['seconds']:.1f} s, and all "
            f"{out['idle_alive']} idle tunnels answered afterwards.")

    def codec(self):
        runs = 3
        rows = m.client_json(self.device.client("--runs", runs, "--bytes", 128 << 20, "codec",
                                                os.path.join(self.data, "text")))
        for r in rows:
            r["label"] = str(r["acceleration"])
        rand = m.client_json(self.device.client("--runs", runs, "--bytes", 128 << 20, "codec",
                                                os.path.join(self.data, "random")))
        accel = self.r.get("acceleration")
        for r in rand:
            if str(r["acceleration"]) == str(accel) or (accel is None and r["acceleration"] == 1):
                r["label"] = f"{r['acceleration']} (random bytes)"
                rows.append(r)
        self.r["codec"] = rows
        self.codec_runs = runs

    def links(self):
        """The link scenarios: the daemon and the peers in a namespace of their
        own, reached over an emulated link (bench/harness/links.py)."""
        photos, tree, text = links_mod.prepare_data(self.data, log)
        work = os.path.join(self.work, "links")
        os.makedirs(work)
        os.chmod(work, 0o755)
        link = links_mod.Link(self.args.bin)
        started = [link]
        try:
            link.start()
            with link.device.entered():
                apache = Apache(work, self.data)
                sshd = Sshd(work, host=links_mod.DEVICE_ADDRESS)
                device = Device(work, self.data, self.args.bin, address=links_mod.DEVICE_ADDRESS)
                for s in (apache, sshd):
                    log(f"starting {s.name} (device side)")
                    started.append(s)
                    s.start()
                log("starting tarn (device side)")
                started.append(device)
                device.start(gateway=False)
            with link.computer.entered():
                device.start_gateway()
                forward = SshForward(sshd, apache)
                started.append(forward)
                forward.start()
            workloads = links_mod.Workloads(work, self.data, self.up, device, sshd, forward,
                                            photos, tree, text)
            links_mod.measure(self, link, workloads, log)
            if not device.alive():
                raise BenchError("the daemon of the link scenarios ended")
        finally:
            for s in reversed(started):
                s.stop()

    # --- the whole run -------------------------------------------------------
    def main(self):
        if os.geteuid() != 0:
            raise BenchError("bench/run needs root: it starts Apache, sshd and mounts tmpfs")
        if self.args.wait_quiet:
            wait_quiet(self.args.wait_quiet)
        work = tempfile.mkdtemp(prefix="tarn-bench-")
        os.chmod(work, 0o755)
        self.work = work
        load_start = loads()
        try:
            self.start(work)
            self.r["acceleration"] = m.build_acceleration(self.device)
            steps = {"codec": self.codec, "throughput": self.throughput,
                     "propfind": self.propfind, "rps": self.rps, "connect": self.connect,
                     "load": self.load, "links": self.links}
            for name in self.scenarios:
                if name not in steps:
                    raise BenchError(f"no scenario '{name}'")
                try:
                    steps[name]()
                except BenchError as e:
                    if not self.device.alive():
                        raise
                    log(f"FAILED scenario {name}: {e}")
                    self.r["failures"].append(f"scenario {name}: {e}")
            cpu, cores, mem, kernel = machine()
            self.r["meta"] = {
                "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M %Z").strip(),
                "cpu": cpu, "cores": cores, "memory": mem, "kernel": kernel,
                "load_start": load_start, "load_end": loads(), "runs": self.runs,
                "quick": self.quick, "many": self.sizes["many"], "small": self.sizes["small"],
                "rps_seconds": self.rps_seconds, "codec_runs": getattr(self, "codec_runs", 0),
                "data": (f"random and text files of {self.sizes['big'] >> 20} MiB; "
                         f"{self.sizes['many']:,} files of 100–4,000 bytes; "
                         f"{self.sizes['small']:,} files of 4 KiB; uploads land on tmpfs"),
                "versions": versions(self.apache, self.rclone, self.sshd),
            }
            self.r["codec_runs"] = self.r["meta"]["codec_runs"]
            self.r["parts"] = [{"scenarios": self.scenarios, "date": self.r["meta"]["date"],
                                "load_start": load_start, "load_end": self.r["meta"]["load_end"],
                                "tarn": self.r["meta"]["versions"]["tarn"],
                                "acceleration": self.r["acceleration"]}]
            if self.args.merge:
                self.r = merge(report.read_json(self.args.merge), self.r, self.scenarios)
            os.makedirs(self.out, exist_ok=True)
            if self.r["throughput"]:
                report.plot(self.r, os.path.join(self.out, "throughput.png"), work)
            report.plot_links(self.r, self.out, work)
            report.write_markdown(self.r, os.path.join(self.out, "RESULTS.md"))
            report.write_json(self.r, os.path.join(self.out, "results.json"))
            log(f"results in {self.out}/RESULTS.md")
            for what, measured, met in report.targets(self.r):
                log(f"  {'met   ' if met else 'MISSED' if met is not None else '  —   '} "
                    f"{what}: {measured}")
        finally:
            self.stop()
            shutil.rmtree(work, ignore_errors=True)


# What each scenario writes into the results, beside its peak memory.
SCENARIO_KEYS = {"throughput": ("throughput", "cpu", "gateway_cost"), "propfind": ("propfind",),
                 "rps": ("rps",), "connect": ("connect",), "load": ("load",),
                 "codec": ("codec", "codec_runs"), "links": ("links", "links_meta")}


def merge(base, new, scenarios):
    """`base` (an earlier run's results) with the scenarios of `new` in place
    of its own; every other figure and the parts list stay as they were."""
    r = base
    parts = r.get("parts") or [dict(scenarios=[k for k, keys in SCENARIO_KEYS.items()
                                               if any(r.get(x) for x in keys)],
                                    **{k: r["meta"].get(k) for k in
                                       ("date", "load_start", "load_end")},
                                    tarn=r["meta"]["versions"]["tarn"],
                                    acceleration=r.get("acceleration"))]
    for p in parts:
        p["scenarios"] = [x for x in p["scenarios"] if x not in scenarios]
    r["parts"] = [p for p in parts if p["scenarios"]] + new["parts"]
    for name in scenarios:
        for key in SCENARIO_KEYS[name]:
            if key in new:
                r[key] = new[key]
            elif key in r:
                del r[key]
    r["memory"].update(new["memory"])
    r["failures"] = r.get("failures", []) + new["failures"]
    if "codec" in scenarios or "throughput" in scenarios:
        r["acceleration"] = new["acceleration"]
    for key in ("date", "load_start", "load_end", "versions"):
        r["meta"][key] = new["meta"][key]
    r["meta"]["codec_runs"] = r.get("codec_runs", r["meta"].get("codec_runs", 0))
    return r


def report_only(bench):
    r = report.read_json(os.path.join(bench.out, "results.json"))
    work = tempfile.mkdtemp(prefix="tarn-bench-")
    try:
        if r["throughput"]:
            report.plot(r, os.path.join(bench.out, "throughput.png"), work)
        report.plot_links(r, bench.out, work)
        report.write_markdown(r, os.path.join(bench.out, "RESULTS.md"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    log(f"results in {bench.out}/RESULTS.md (from results.json)")


def main():
    args = parse_args()
    try:
        if args.report_only:
            report_only(Bench(args))
        else:
            Bench(args).main()
    except BenchError as e:
        print(f"bench/run: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
