"""Our side: tarn_server in a mount namespace that stands in for the device,
and `tarn connect` serving it as a local WebDAV folder.

The daemon's paths are fixed (/var/mobile/..., /tmp/local.tarn.daemon.sock)
and it listens on port 28988, so it runs in its own mount namespace with
fresh tmpfs over /var and /tmp, made and held by tarn_sandbox
(daemon/test/README.md; `hold` and `inside` below, which bench/hostile uses
too). It shares this computer's network, so the gateway and the bench
client reach it on 127.0.0.1:28988 like the peers on their ports. Its one
mount, "bench", is a `path` mount on the data folder, which the namespace
sees at the same path (the data must not live under /var or /tmp, which
the namespace covers).
"""

import json
import os
import select
import shutil
import subprocess
import time

from common import BenchError, free_port, port_open, run, stop, wait_port

PORT = 28988
STORAGE = "/var/mobile/Library/local.tarn.daemon"
MOUNT = "bench"
# Seconds tarn_sandbox may take to make the namespaces: it needs
# milliseconds; the bound only keeps a wedged set-up from hanging the run.
HOLD_DEADLINE = 60


def hold(bin_dir, *flags, err_path):
    """Starts `tarn_sandbox hold FLAGS` and waits for its ready line. The
    Popen's pid names the namespaces; they go when it is stopped, or with
    this process (its stdin, a pipe kept here, then ends)."""
    with open(err_path, "w") as err:
        proc = subprocess.Popen([os.path.join(bin_dir, "tarn_sandbox"), "hold", *flags],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                text=True, start_new_session=True)
    ready, _, _ = select.select([proc.stdout], [], [], HOLD_DEADLINE)
    words = proc.stdout.readline().split() if ready else []
    proc.stdout.close()
    if len(words) < 2 or words[0] != "ready" or words[1] != str(proc.pid):
        stop(proc)
        with open(err_path) as f:
            why = f.read().strip() or f"no ready line within {HOLD_DEADLINE} s"
        raise BenchError("cannot make the device's namespaces: " + why)
    return proc


def inside(bin_dir, holder, *argv, network_only=False):
    """The command line that runs `argv` in the namespaces of `holder` (a
    Popen from hold()); with `network_only`, in its network alone, among
    this side's files. The program takes the place of tarn_sandbox: its pid
    is the Popen's."""
    return [os.path.join(bin_dir, "tarn_sandbox"), "run", str(holder.pid),
            *(["--network-only"] if network_only else []), "--", *map(str, argv)]


class Device:
    name = "tarn"

    def __init__(self, work, data, bin_dir, address="127.0.0.1"):
        self.dir = os.path.join(work, "device")
        self.address = address  # where the gateway reaches the daemon
        self.data = data
        self.bin = bin_dir
        self.holder = None
        self.daemon = None
        self.gateway = None
        self.gateway_port = free_port()
        self.win_gateway = None
        self.key = None

    # --- the namespace -------------------------------------------------
    def host(self, inside):
        """A path inside the namespace, as this side sees it."""
        return f"/proc/{self.holder.pid}/root{inside}"

    def _inside(self, *argv):
        return inside(self.bin, self.holder, *argv)

    def start(self, gateway=True):
        for covered in ("/var", "/tmp"):
            if os.path.realpath(self.data).startswith(covered + "/"):
                raise BenchError(f"the data folder is under {covered}, which the device's "
                                 "namespace covers; choose --data elsewhere")
        if port_open(PORT):
            raise BenchError(f"port {PORT} is taken; the daemon needs it")
        os.makedirs(self.dir)
        self.holder = hold(self.bin, "--host-network",
                           err_path=os.path.join(self.dir, "holder.err"))
        # The programs are copied in, so that a build under /tmp still runs.
        bin_inside = self.host("/var/tarn-bin")
        os.makedirs(bin_inside)
        for prog in ("tarn_server", "tarnctl"):
            shutil.copy2(os.path.join(self.bin, prog), bin_inside)
        storage = self.host(STORAGE)
        os.makedirs(storage)
        with open(os.path.join(storage, "mounts.json"), "w") as f:
            json.dump({MOUNT: {"path": self.data}}, f)
        self._start_daemon()
        self.key = run(self._inside("/var/tarn-bin/tarnctl", "pubkey")).stdout.strip()
        if gateway:
            self.start_gateway()

    def _start_daemon(self):
        log = os.path.join(self.host(STORAGE), "daemon.log")
        self.daemon = subprocess.Popen(self._inside("/var/tarn-bin/tarn_server"),
                                       stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(self.dir, "daemon.err"), "w"),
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
                         + open(os.path.join(self.dir, "daemon.err")).read())

    def start_gateway(self):
        self.gateway_port = free_port()
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        profile = (f"ip = '{self.address}'\nport = {PORT}\nhostname = 'bench'\n"
                   f"pubkey = '{self.key}'\n")
        run([os.path.join(self.bin, "tarn"), "import", "-", "--name", "bench"], input=profile,
            env=env)
        self.gateway = subprocess.Popen(
            [os.path.join(self.bin, "tarn"), "connect", "bench", "--listen",
             f"127.0.0.1:{self.gateway_port}"],
            env=env, stdout=open(os.path.join(self.dir, "connect.out"), "w"),
            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        wait_port(self.gateway_port, "tarn connect", self.gateway)

    def start_windows_gateway(self, wine_run, exe):
        """tarn.exe (the Windows build) under Wine, a second gateway to the
        same daemon, in a Wine prefix of its own in the work folder."""
        self.win_port = free_port()
        env = dict(os.environ, WINEPREFIX=os.path.join(self.dir, "wine"))
        profile = (f"ip = '{self.address}'\nport = {PORT}\nhostname = 'bench'\n"
                   f"pubkey = '{self.key}'\n")
        run([wine_run, exe, "import", "-", "--name", "bench"], input=profile, env=env)
        self.win_gateway = subprocess.Popen(
            [wine_run, exe, "connect", "bench", "--listen", f"127.0.0.1:{self.win_port}"],
            env=env, stdout=open(os.path.join(self.dir, "connect-wine.out"), "w"),
            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        wait_port(self.win_port, "tarn.exe connect", self.win_gateway)

    def win_url(self, path=""):
        return f"http://127.0.0.1:{self.win_port}/{MOUNT}/{path}"

    # --- what the measurements use ---------------------------------------
    def url(self, path=""):
        return f"http://127.0.0.1:{self.gateway_port}/{MOUNT}/{path}"

    def target(self, path=""):
        """The daemon's own path of a data file, for the bench client."""
        return f"/{MOUNT}/{path}"

    def client(self, *args, threads=1):
        """The command line of the direct-path bench client."""
        return [os.path.join(self.bin, "tarn_bench_client"), "--key", self.key,
                "--port", str(PORT), "--threads", str(threads), *map(str, args)]

    def reset_peak(self):
        """Starts the daemon's peak resident memory afresh (Linux keeps the
        high-water mark per process; writing 5 to clear_refs resets it)."""
        with open(f"/proc/{self.daemon.pid}/clear_refs", "w") as f:
            f.write("5")

    def memory(self):
        """The daemon's (current, peak) resident memory in bytes."""
        status = {}
        with open(f"/proc/{self.daemon.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.strip()
        kib = lambda k: int(status[k].split()[0]) * 1024
        return kib("VmRSS"), kib("VmHWM")

    def cpu(self):
        """CPU seconds (user + system) used so far by the daemon and by the
        gateway."""
        def one(pid):
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return one(self.daemon.pid), one(self.gateway.pid)

    def alive(self):
        return self.daemon is not None and self.daemon.poll() is None

    def version(self):
        out = run([os.path.join(self.bin, "tarn"), "--version"], check=False)
        return (out.stdout or out.stderr).strip().splitlines()[0] if out.returncode == 0 else "?"

    def stop(self):
        stop(self.win_gateway)
        stop(self.gateway)
        stop(self.daemon)
        stop(self.holder)
