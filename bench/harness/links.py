"""Link scenarios: the computer and the device in network namespaces of
their own, joined by an emulated link with a link's rate and round trip,
and the workloads a person runs over such a link.

This kernel has no netem, and no other qdisc delays packets, so the link is
emulated in user space: tarn_bench_link (bench/link/) makes a TUN device in
each namespace and forwards every IP packet from one to the other after
half the round trip, paced to the rate behind the packets ahead of it, and
drops at the tail what would wait longer than QUEUE for the link.

The daemon, sshd and Apache run in the device's namespace; `tarn connect`,
`ssh -L`, scp, sftp and rclone in the computer's. The harness itself
switches its own thread into a namespace (setns) while it starts things
there, so every program started meanwhile, and every port it checks, is in
that namespace."""

import contextlib
import ctypes
import os
import random
import select
import shutil
import subprocess
import time
import urllib.parse

import data as data_mod
import device as device_mod
from common import BenchError, Figure, run, stop

CLONE_NEWNET = 0x40000000
# The addresses and link names of the daemon tests' two namespaces
# (daemon/test/support): a documentation range, inside namespaces of our own.
COMPUTER_ADDRESS = "192.0.2.1"
DEVICE_ADDRESS = "192.0.2.2"
COMPUTER_LINK = "tarn-gw"
DEVICE_LINK = "tarn-dev"

LINKS = {
    # name: (rate, the round trip a real link of the kind has)
    "Wi-Fi": ("300mbit", "4 ms"),
    "USB": ("400mbit", "0.3 ms"),
}
# The longest a packet waits for the link before it is dropped, as the tbf
# that shaped these links before allowed (latency 20ms).
QUEUE = "20ms"
# A Wi-Fi or USB network's; the TUN devices carry no offloads, so no packet
# on the link is larger.
MTU = 1500
# Seconds the emulator may take to make its devices or to answer a line: it
# needs milliseconds; the bound keeps a wedged one from hanging the run.
EMULATOR_DEADLINE = 30

PHOTOS = 500
PHOTO_SIZES = (1_000_000, 4_000_000)
TREE_FILES = 10_000
TREE_SOURCE = "/usr/include"
# One large text file, pulled and pushed whole (a log, a database dump, an
# app's data): the headers under /usr/include as the main text file has
# them. What compression is worth on a link shows here.
TEXT_FILE = "text-256m"
TEXT_BYTES = 256 * 1024 * 1024

_libc = ctypes.CDLL(None, use_errno=True)


class Namespace:
    """A network namespace held open by a sleeping process."""

    def __init__(self, name):
        self.name = name
        self.holder = None

    def start(self):
        self.holder = subprocess.Popen(
            ["unshare", "--net", "sh", "-c",
             "ip link set lo up && echo ready && exec sleep 2147483647"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True)
        if self.holder.stdout.readline().strip() != "ready":
            raise BenchError(f"cannot make the {self.name}'s network namespace: "
                             + self.holder.stdout.read())

    @property
    def path(self):
        return f"/proc/{self.holder.pid}/ns/net"

    def run(self, *argv):
        return run(["nsenter", f"--net={self.path}", "--", *argv])

    @contextlib.contextmanager
    def entered(self):
        """Runs the block with this thread in the namespace."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(self.path, os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise BenchError(f"setns into the {self.name}'s namespace: "
                                 f"{os.strerror(ctypes.get_errno())}")
            try:
                yield
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise BenchError("setns back: " + os.strerror(ctypes.get_errno()))
        finally:
            os.close(own)
            os.close(target)

    def stop(self):
        stop(self.holder)


class Link:
    """The computer's and the device's namespaces and the emulated link
    between them: tarn_bench_link with a TUN device in each."""

    def __init__(self, bin_dir):
        self.computer = Namespace("computer")
        self.device = Namespace("device")
        self.program = os.path.join(bin_dir, "tarn_bench_link")
        self.emulator = None

    def start(self):
        self.computer.start()
        self.device.start()
        if not os.access(self.program, os.X_OK):
            raise BenchError(f"no tarn_bench_link among the programs ({self.program}); "
                             "bench/run builds it")
        rate, rtt = next(iter(LINKS.values()))
        self.emulator = subprocess.Popen(
            [self.program, "--computer", self.computer.path, "--device", self.device.path,
             "--computer-name", COMPUTER_LINK, "--device-name", DEVICE_LINK,
             "--rate", rate, "--rtt", _duration(rtt), "--queue", QUEUE],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        if self._line(EMULATOR_DEADLINE) != "ready":
            stop(self.emulator)
            raise BenchError("tarn_bench_link did not start: "
                             + (self.emulator.stderr.read().strip()
                                or f"no ready line within {EMULATOR_DEADLINE} s"))
        for ns, dev, address in ((self.computer, COMPUTER_LINK, COMPUTER_ADDRESS),
                                 (self.device, DEVICE_LINK, DEVICE_ADDRESS)):
            ns.run("ip", "addr", "add", f"{address}/24", "dev", dev)
            ns.run("ip", "link", "set", dev, "mtu", str(MTU), "up")

    def _ask(self, line):
        if self.emulator.poll() is not None:
            raise BenchError("tarn_bench_link ended: " + self.emulator.stderr.read().strip())
        self.emulator.stdin.write(line + "\n")
        self.emulator.stdin.flush()
        answer = self._line(EMULATOR_DEADLINE)
        if answer is None:
            raise BenchError(f"tarn_bench_link did not answer {line!r} within "
                             f"{EMULATOR_DEADLINE} s")
        return answer

    def _line(self, seconds):
        """The emulator's next line, or None if none comes within `seconds`."""
        ready, _, _ = select.select([self.emulator.stdout], [], [], seconds)
        return self.emulator.stdout.readline().strip() if ready else None

    def shape(self, rate, rtt):
        """Both directions at `rate`, each delayed by half of `rtt`; the
        queue stays at QUEUE. Packets already on the link keep their times."""
        answer = self._ask(f"{rate} {_duration(rtt)}")
        if answer != "ok":
            raise BenchError(f"tarn_bench_link refused {rate} {rtt}: {answer}")

    def ping(self):
        """The mean round trip of 20 pings from the computer to the device,
        in ms: what the link's round trip is in fact, the emulator's own
        time included."""
        out = self.computer.run("ping", "-q", "-n", "-c", "20", "-i", "0.05",
                                DEVICE_ADDRESS).stdout
        for line in out.splitlines():
            # rtt min/avg/max/mdev = 4.093/4.163/4.263/0.036 ms
            if line.startswith("rtt "):
                return float(line.split("=")[1].split("/")[1])
        raise BenchError("ping through the link printed no round trip:\n" + out)

    def stats(self):
        """What the link has delivered and dropped so far, each way."""
        return self._ask("stats")

    def stop(self):
        if self.emulator is not None:
            # The end of its input stops it; it prints its counters then.
            with contextlib.suppress(OSError):
                self.emulator.stdin.close()
            stop(self.emulator)
        self.device.stop()
        self.computer.stop()


def _duration(text):
    """"4 ms" as tarn_bench_link reads it: "4ms"."""
    return text.replace(" ", "")


def prepare_data(root, log):
    """The photos, the text tree and the text file, made once under `root`."""
    photos = os.path.join(root, "photos")
    tree = os.path.join(root, "tree")
    text = os.path.join(root, TEXT_FILE)
    marker = os.path.join(root, ".made-links")
    want = f"photos {PHOTOS} {PHOTO_SIZES} tree {TREE_FILES} text {TEXT_BYTES} v2"
    try:
        if open(marker).read() == want:
            return photos, tree, text
    except OSError:
        pass
    log("preparing the link scenarios' data (once)")
    rng = random.Random(4918)
    shutil.rmtree(photos, ignore_errors=True)
    os.makedirs(photos)
    with open("/dev/urandom", "rb") as src:
        for i in range(PHOTOS):
            with open(os.path.join(photos, f"IMG_{i:04d}.JPG"), "wb") as f:
                f.write(src.read(rng.randint(*PHOTO_SIZES)))
    shutil.rmtree(tree, ignore_errors=True)
    count = 0
    for top, dirs, names in os.walk(TREE_SOURCE):
        dirs.sort()
        for name in sorted(names):
            p = os.path.join(top, name)
            if count >= TREE_FILES or os.path.islink(p) or not os.path.isfile(p):
                continue
            dest = os.path.join(tree, os.path.relpath(p, TREE_SOURCE))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copyfile(p, dest)
            count += 1
    if count < TREE_FILES:
        raise BenchError(f"only {count} files under {TREE_SOURCE} for the text tree")
    data_mod.write_text(text, TEXT_BYTES)
    with open(marker, "w") as f:
        f.write(want)
    return photos, tree, text


def tree_size(path):
    files = total = 0
    for top, _, names in os.walk(path):
        for n in names:
            files += 1
            total += os.path.getsize(os.path.join(top, n))
    return files, total


def _timed(argv, timeout=1800, **kw):
    start = time.monotonic()
    run(argv, timeout=timeout, **kw)
    return time.monotonic() - start


# tarn's own commands (tarn pull, tarn push, tarn ls), beside the gateway.
TARN_OWN = "tarn pull/push/ls"


class Workloads:
    """The workloads for every system, in the computer's namespace."""

    # "tarn" is the gateway (tarn connect) with rclone and curl in front;
    # TARN_OWN its own commands, straight through a tunnel of their own.
    SYSTEMS = ["tarn", TARN_OWN, "scp -r", "sftp", "rclone (SFTP)", "WebDAV via ssh -L to Apache"]
    # Uploads in flight for the WebDAV push (curl --parallel-max).
    PUSH_PARALLEL = 8

    def __init__(self, work, data, up, device, sshd, forward, photos, tree, text):
        self.work = work
        self.data = data
        self.up = up
        self.device = device
        self.sshd = sshd
        self.forward = forward
        self.photos = photos
        self.tree = tree
        self.text = text
        self.text_bytes = os.path.getsize(text)
        self.photo_files, self.photo_bytes = tree_size(photos)
        self.tree_files, self.tree_bytes = tree_size(tree)
        self.many = len(os.listdir(os.path.join(data, "many")))
        self.rclone_conf = os.path.join(work, "rclone-links.conf")
        with open(self.rclone_conf, "w") as f:
            f.write(f"""[tarn]
type = webdav
url = {device.url()}
vendor = other

[apache]
type = webdav
url = {forward.url()}
vendor = other

[sftp]
type = sftp
host = {sshd.host}
port = {sshd.port}
user = {sshd.user}
key_file = {sshd.dir}/id
known_hosts_file = {sshd.dir}/known_hosts
ciphers = chacha20-poly1305@openssh.com
disable_hashcheck = true
""")

    def _rclone(self, *args):
        return ["rclone", "--config", self.rclone_conf, "-q", *args]

    def _tarn(self, *args):
        """tarn's own command, with the profile the gateway was started from."""
        argv = [os.path.join(self.device.bin, "tarn"), *args]
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.device.dir, "config"))
        return argv, env

    def _tarn_timed(self, *args):
        argv, env = self._tarn(*args)
        return _timed(argv, env=env)

    @staticmethod
    def _on_device(path):
        """A path under the data folder as tarn names it on the device."""
        return f"bench:/{device_mod.MOUNT}/{path}"

    def _remote(self, system, path):
        """`path` (under the data folder) as the system's rclone remote."""
        if system == "tarn":
            return f"tarn:{path}"
        if system == "rclone (SFTP)":
            return f"sftp:{os.path.join(self.data, path)}"
        return f"apache:{path}"

    # --- pull: the photos from the device to the computer ---------------------
    def pull(self, system):
        dest = os.path.join(self.up, "pulled")
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        ssh = ["-F", self.sshd.config]
        try:
            if system == "scp -r":
                secs = _timed(["scp", "-q", "-r", *ssh, f"bench:{self.photos}", dest])
            elif system == TARN_OWN:
                secs = self._tarn_timed("pull", self._on_device("photos"), dest)
            elif system == "sftp":
                secs = self._sftp(f"get -r {self.photos} {dest}\n")
            else:
                secs = _timed(self._rclone("copy", self._remote(system, "photos"), dest))
            self._check(dest, self.photo_files, self.photo_bytes, f"pull, {system}")
        finally:
            shutil.rmtree(dest, ignore_errors=True)
        return secs

    # --- push: the text tree from the computer to the device ------------------
    def push(self, system):
        name = "pushed"
        dest = os.path.join(self.up, name)
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest, mode=0o777)
        os.chmod(dest, 0o777)
        try:
            if system == "scp -r":
                secs = _timed(["scp", "-q", "-r", "-F", self.sshd.config, self.tree,
                               f"bench:{dest}"])
            elif system == TARN_OWN:
                secs = self._tarn_timed("push", self.tree, self._on_device(f"up/{name}"))
            elif system == "sftp":
                secs = self._sftp(f"put -r {self.tree} {dest}\n")
            elif system == "rclone (SFTP)":
                secs = _timed(self._rclone("copy", self.tree,
                                           self._remote(system, f"up/{name}")))
            else:
                base = (self.device.url if system == "tarn" else self.forward.url)(f"up/{name}/")
                secs = self._curl_tree(base)
            self._check(dest, self.tree_files, self.tree_bytes, f"push, {system}")
        finally:
            shutil.rmtree(dest, ignore_errors=True)
        return secs

    # --- the text file, pulled and pushed whole ---------------------------------
    def pull_text(self, system):
        dest = os.path.join(self.up, "pulled-" + TEXT_FILE)
        ssh = ["-F", self.sshd.config]
        try:
            if system == "scp -r":
                secs = _timed(["scp", "-q", *ssh, f"bench:{self.text}", dest])
            elif system == TARN_OWN:
                secs = self._tarn_timed("pull", self._on_device(TEXT_FILE), dest)
            elif system == "sftp":
                secs = self._sftp(f"get {self.text} {dest}\n")
            else:
                secs = _timed(self._rclone("copyto", self._remote(system, TEXT_FILE), dest))
            self._check_file(dest, self.text_bytes, f"pull text file, {system}")
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.remove(dest)
        return secs

    def push_text(self, system):
        name = "pushed-" + TEXT_FILE
        dest = os.path.join(self.up, name)
        try:
            if system == "scp -r":
                secs = _timed(["scp", "-q", "-F", self.sshd.config, self.text, f"bench:{dest}"])
            elif system == TARN_OWN:
                secs = self._tarn_timed("push", self.text, self._on_device(f"up/{name}"))
            elif system == "sftp":
                secs = self._sftp(f"put {self.text} {dest}\n")
            elif system == "rclone (SFTP)":
                secs = _timed(self._rclone("copyto", self.text, self._remote(system, f"up/{name}")))
            else:
                url = (self.device.url if system == "tarn" else self.forward.url)(f"up/{name}")
                secs = _timed(["curl", "--silent", "--show-error", "--fail", "-o", "/dev/null",
                               "-T", self.text, url])
            self._check_file(dest, self.text_bytes, f"push text file, {system}")
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.remove(dest)
        return secs

    # --- list: a folder of 10,000 files ---------------------------------------
    def listing(self, system):
        folder = os.path.join(self.data, "many")
        if system == "scp -r":
            return None  # scp lists nothing
        if system == "sftp":
            start = time.monotonic()
            out = self._sftp_out(f"ls -l {folder}\n")
            secs = time.monotonic() - start
            found = sum(1 for line in out.splitlines() if line.startswith("-"))
        elif system == TARN_OWN:
            argv, env = self._tarn("ls", self._on_device("many"))
            start = time.monotonic()
            out = run(argv, env=env, timeout=600).stdout
            secs = time.monotonic() - start
            found = len(out.splitlines())
        else:
            start = time.monotonic()
            out = run(self._rclone("lsl", "--max-depth", "1", self._remote(system, "many")),
                      timeout=600).stdout
            secs = time.monotonic() - start
            found = len(out.splitlines())
        if found != self.many:
            raise BenchError(f"list, {system}: {found} entries instead of {self.many}")
        return secs

    def _curl_tree(self, base):
        """Uploads the tree below `base` with curl: its folders first (MKCOL,
        parents before children, on one connection), then every file (PUT),
        PUSH_PARALLEL at a time. rclone's WebDAV backend waits 10 ms between
        requests, which for 10,000 files would time rclone, not the server."""
        folders, files = [], []
        for top, dirs, names in os.walk(self.tree):
            dirs.sort()
            rel = os.path.relpath(top, self.tree)
            if rel != ".":
                folders.append(rel)
            files += [os.path.join(top, n) for n in sorted(names)]
        url = lambda rel: base + urllib.parse.quote(rel)
        mkcol = os.path.join(self.work, "mkcol.curl")
        with open(mkcol, "w") as f:
            for rel in folders:
                f.write(f'url = "{url(rel)}/"\noutput = "/dev/null"\n')
        put = os.path.join(self.work, "put.curl")
        with open(put, "w") as f:
            for p in files:
                f.write(f'upload-file = "{p}"\nurl = "{url(os.path.relpath(p, self.tree))}"\n'
                        'output = "/dev/null"\n')
        start = time.monotonic()
        run(["curl", "--silent", "--show-error", "--fail", "-X", "MKCOL", "-K", mkcol],
            timeout=1800)
        run(["curl", "--silent", "--show-error", "--fail", "--parallel", "--parallel-max",
             str(self.PUSH_PARALLEL), "-K", put], timeout=1800)
        return time.monotonic() - start

    def _sftp_out(self, batch):
        return run(["sftp", "-q", "-F", self.sshd.config, "-b", "-", "bench"], input=batch,
                   timeout=1800).stdout

    def _sftp(self, batch):
        start = time.monotonic()
        self._sftp_out(batch)
        return time.monotonic() - start

    @staticmethod
    def _check_file(path, size, what):
        got = os.path.getsize(path) if os.path.exists(path) else None
        if got != size:
            raise BenchError(f"{what}: {got} bytes arrived instead of {size}")

    @staticmethod
    def _check(dest, files, size, what):
        got_files, got_bytes = tree_size(dest)
        if (got_files, got_bytes) != (files, size):
            raise BenchError(f"{what}: {got_files} files, {got_bytes} bytes arrived instead of "
                             f"{files}, {size}")


def measure(bench, link, workloads, log):
    """Every scenario, every workload, every system in turn; the figures
    (seconds) go into bench.r["links"]."""
    out = bench.r.setdefault("links", {})
    for scenario, (rate, rtt) in LINKS.items():
        link.shape(rate, rtt)
        figs = out.setdefault(scenario, {"rate": rate, "rtt": rtt, "workloads": {}})
        figs["ping_ms"] = link.ping()
        log(f"{scenario}: {rate}, round trip {rtt}; ping through the link: "
            f"{figs['ping_ms']:.3f} ms")
        for wl, fn in (("pull photos", workloads.pull), ("push text tree", workloads.push),
                       ("list 10,000", workloads.listing),
                       ("pull text file", workloads.pull_text),
                       ("push text file", workloads.push_text)):
            table = figs["workloads"].setdefault(wl, {})
            bench.current = f"{scenario}, {wl}"
            log(f"{scenario}: {wl} (load average {', '.join(f'{x:.2f}' for x in os.getloadavg())})")
            for i in range(bench.link_runs):
                systems = Workloads.SYSTEMS
                for k in range(len(systems)):
                    name = systems[(i + k) % len(systems)]
                    with link.computer.entered():
                        value = bench.attempt(f"{scenario}, {wl}, {name}", lambda: fn(name))
                    if value is not None:
                        table.setdefault(name, Figure("s", higher_is_better=False)).add(value)
        log(f"{scenario}: the link so far: {link.stats()}")
    bench.r["links_meta"] = {
        "photos": f"{workloads.photo_files} files, {workloads.photo_bytes / 1e9:.2f} GB",
        "photo_bytes": workloads.photo_bytes,
        "tree": f"{workloads.tree_files:,} files, {workloads.tree_bytes / 1e6:.0f} MB",
        "text": f"{workloads.text_bytes / 1e6:.0f} MB",
        "many": workloads.many,
        "runs": bench.link_runs,
        # What the page says of the link: figures without these were
        # measured on a veth pair shaped by rate only.
        "queue": QUEUE,
        "mtu": MTU,
    }
