#!/usr/bin/python3
"""The HTML index of a folder of 10,000 files, as a person gets it: the time
the server takes to send the page and the time headless Chromium takes until
the page is loaded and its script has run, each the median of several runs.
Given a second dav_serve (an older build), it measures both, in turns.

   bench/index_page.py DAV_SERVE [BASELINE_DAV_SERVE] [--runs N] [--files N]

Prints one table in Markdown. Needs chromium and python3-websocket
(scripts/setup installs both).
"""
import argparse
import http.client
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request

import websocket


def serve(binary, root):
    proc = subprocess.Popen([binary, "--root", root, "--prefix", "/mnt"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    port = re.search(r":(\d+)$", line.strip())
    if not port:
        proc.kill()
        raise SystemExit(f"{binary} did not start: {line!r}")
    return proc, int(port.group(1))


class Chromium:
    def __init__(self):
        self.profile = tempfile.mkdtemp()
        self.proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + self.profile, "--remote-debugging-port=0", "--window-size=1280,900",
             "about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        end = time.time() + 30
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if time.time() > end:
                raise SystemExit("chromium did not start")
            time.sleep(0.05)
        port = open(port_file).read().split()[0]
        page = next(t for t in json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
                    if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=120,
                                              suppress_origin=True)
        self.ident = 0
        self.call("Page.enable")
        self.call("Network.enable")
        self.call("Network.setCacheDisabled", cacheDisabled=True)

    def call(self, method, wait_event=None, **params):
        self.ident += 1
        self.ws.send(json.dumps({"id": self.ident, "method": method, "params": params}))
        got_reply, got_event = False, wait_event is None
        result = None
        while not (got_reply and got_event):
            m = json.loads(self.ws.recv())
            if m.get("id") == self.ident:
                got_reply, result = True, m.get("result")
            elif m.get("method") == wait_event:
                got_event = True
        return result

    def load(self, url):
        """Milliseconds from the start of navigation to the end of the load
        event (the page parsed, laid out and its script run)."""
        self.call("Page.navigate", wait_event="Page.loadEventFired", url=url)
        r = self.call("Runtime.evaluate", returnByValue=True, expression=
                      "(() => { const n = performance.getEntriesByType('navigation')[0];"
                      " document.body.offsetHeight; return [n.loadEventEnd, n.domContentLoadedEventEnd,"
                      " document.querySelectorAll('tbody tr').length]; })()")
        return r["result"]["value"]

    def close(self):
        self.ws.close()
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def fetch_ms(port):
    start = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("GET", "/mnt/many/")
    body = conn.getresponse().read()
    conn.close()
    return (time.perf_counter() - start) * 1000, len(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("serve")
    ap.add_argument("baseline", nargs="?")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--files", type=int, default=10000)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="tarn-index-bench-")
    many = os.path.join(root, "many")
    os.makedirs(many)
    rnd = random.Random(4918)
    # Names of several lengths, some long, a few folders: a camera dump or
    # a download folder rather than file-1 ... file-N.
    for i in range(args.files):
        if i % 100 == 0:
            os.makedirs(os.path.join(many, f"Folder {i}"))
            continue
        stem = rnd.choice(["IMG_", "Scan ", "report-", "Notes on ", "file_"])
        name = f"{stem}{i:05d}" + ("_" + "x" * rnd.randint(20, 120) if i % 50 == 1 else "") + ".dat"
        with open(os.path.join(many, name), "wb") as f:
            f.write(b"x" * rnd.randint(0, 5000))

    builds = [("this build", args.serve)] + ([("baseline", args.baseline)] if args.baseline else [])
    servers = {label: serve(binary, root) for label, binary in builds}
    results = {label: {"server": [], "load": [], "dcl": [], "bytes": 0, "rows": 0} for label, _ in builds}
    browser = Chromium()
    try:
        for label, (_, port) in servers.items():  # warm the page cache and the browser
            fetch_ms(port)
            browser.load(f"http://127.0.0.1:{port}/mnt/many/")
        for _ in range(args.runs):
            for label, (_, port) in servers.items():
                ms, size = fetch_ms(port)
                load, dcl, rows = browser.load(f"http://127.0.0.1:{port}/mnt/many/")
                r = results[label]
                r["server"].append(ms)
                r["load"].append(load)
                r["dcl"].append(dcl)
                r["bytes"], r["rows"] = size, rows
    finally:
        browser.close()
        for proc, _ in servers.values():
            proc.terminate()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)

    print(f"HTML index of {args.files} entries, median of {args.runs} runs\n")
    print("| build | page size | rows | server sends it (ms) | DOM ready (ms) | loaded, script run (ms) |")
    print("|---|---|---|---|---|---|")
    for label, r in results.items():
        print(f"| {label} | {r['bytes'] / 1e6:.2f} MB | {r['rows']} | {statistics.median(r['server']):.0f} "
              f"| {statistics.median(r['dcl']):.0f} | {statistics.median(r['load']):.0f} |")
    if "baseline" in results:
        new, old = results["this build"], results["baseline"]
        print()
        for key, what in (("server", "sending the page"), ("load", "until loaded and its script run")):
            ratio = statistics.median(new[key]) / statistics.median(old[key])
            print(f"- {what}: {ratio:.2f}x the baseline's time (the page may take at most 2x)")


main()
