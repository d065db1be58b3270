"""Small helpers shared by the benchmark harness: processes, ports, figures."""

import os
import socket
import statistics
import subprocess
import time


class BenchError(Exception):
    """A step of the benchmark failed; the message says which and why."""


def run(argv, check=True, timeout=600, **kw):
    """Runs a command to its end and returns the CompletedProcess (text)."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        raise BenchError(f"{argv[0]} took longer than {timeout} s") from e
    if check and done.returncode != 0:
        # The program by its name only: the message lands in the published
        # results, and where this machine keeps its build is nobody's business.
        shown = [os.path.basename(str(argv[0]))] + [str(a) for a in argv[1:]]
        raise BenchError(f"{' '.join(shown)} failed ({done.returncode}):\n"
                         f"{done.stderr.strip() or done.stdout.strip()}")
    return done


def free_port():
    """A TCP port on loopback that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_port(port, what, proc=None, timeout=20, host="127.0.0.1"):
    """Waits until something accepts on `port`; fails early when `proc` ends."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if port_open(port, host):
            return
        if proc is not None and proc.poll() is not None:
            why = proc.stderr.read() if proc.stderr else ""
            if isinstance(why, bytes):
                why = why.decode(errors="replace")
            raise BenchError(f"{what} ended before it listened (exit {proc.returncode})"
                             + (f": {why.strip()}" if why.strip() else ""))
        time.sleep(0.05)
    raise BenchError(f"{what} does not listen on port {port} after {timeout} s")


def stop(proc, grace=5):
    """Ends a process we started, politely first."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def load_average():
    return os.getloadavg()


class Figure:
    """Repeated measurements of one quantity: median, min and max."""

    def __init__(self, unit, higher_is_better=True):
        self.unit = unit
        self.higher_is_better = higher_is_better
        self.values = []

    def add(self, value):
        self.values.append(value)

    @property
    def median(self):
        return statistics.median(self.values) if self.values else None

    @property
    def low(self):
        return min(self.values) if self.values else None

    @property
    def high(self):
        return max(self.values) if self.values else None


GIB = 1 << 30
MIB = 1 << 20
