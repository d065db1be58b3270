"""RESULTS.md, results.json and the throughput plot, from one run's figures."""

import json
import os
import subprocess

from common import BenchError, Figure

HERE = os.path.dirname(os.path.abspath(__file__))
MB = 1_000_000
# The daemon built with the device's file I/O (TARN_PORTABLE_IO), reached
# through a gateway of its own.
PORTABLE = "tarn (gateway, portable I/O)"


def _range(fig, fmt):
    if fig is None or not fig.values:
        return "—"
    if len(fig.values) == 1:
        return fmt.format(fig.median)
    return f"{fmt.format(fig.median)} ({fmt.format(fig.low)}–{fmt.format(fig.high)})"


def _mib(n):
    return f"{n / (1 << 20):.1f} MiB"


def targets(r):
    """Each target the run is judged by: (what, measured text, met)."""
    out = []
    tp = r["throughput"]

    def med(test, system):
        fig = tp.get(test, {}).get(system)
        return fig.median if fig and fig.values else None

    def ratio(what, a, b, want, higher=True):
        if a is None or b is None:
            out.append((what, "not measured", None))
            return
        x = a / b
        out.append((what, f"{x:.2f}×", x >= want if higher else x <= want))

    ours = "tarn (gateway)"
    ratio("GET random ≥ 2× Apache through ssh -L", med("GET random", ours),
          med("GET random", "Apache via ssh -L"), 2)
    ratio("GET random ≥ 40% of Apache (plain HTTP)", med("GET random", ours),
          med("GET random", "Apache"), 0.4)
    ratio("PUT random ≥ 1.0× Apache (plain HTTP)", med("PUT random", ours),
          med("PUT random", "Apache"), 1.0)
    ratio("PUT random ≥ 3× rclone", med("PUT random", ours), med("PUT random", "rclone"), 3)
    ratio("GET text ≥ GET random", med("GET text", ours), med("GET random", ours), 1)
    ratio("PUT text ≥ PUT random", med("PUT text", ours), med("PUT random", ours), 1)

    # CPU per GB moved: on a phone it is battery and heat. The daemon encodes
    # what it sends and decodes what it receives, so the codec alone, at the
    # build's acceleration on random bytes, is the floor each direction has.
    cpu = r.get("cpu", {})

    def cpu_med(test, who):
        fig = cpu.get(test, {}).get(who)
        return fig.median if fig and fig.values else None

    def at_most(what, x, limit, unit):
        if x is None:
            out.append((what, "not measured", None))
        else:
            out.append((what, f"{x:.2f}{unit}", x <= limit))

    for test in ("GET random", "PUT random"):
        at_most(f"daemon ≤ 0.7 CPU s per GB, {test}", cpu_med(test, ours + ": daemon"), 0.7, " s/GB")
    for test in ("GET random", "PUT random"):
        at_most(f"gateway ≤ 0.5 CPU s per GB, {test}", cpu_med(test, ours + ": gateway"), 0.5,
                " s/GB")
    # The device has no preadv2 and no copy_file_range: the daemon built
    # with only what it has is what a phone runs, and must cost no more.
    for test, limit in (("GET random", 0.65), ("PUT random", 0.85)):
        at_most(f"portable I/O: daemon ≤ {limit} CPU s per GB, {test}",
                cpu_med(test, PORTABLE + ": daemon"), limit, " s/GB")
    ratio("portable I/O: GET random through the gateway ≥ 0.9× the Linux path's",
          med("GET random", PORTABLE), med("GET random", ours), 0.9)
    accel = r.get("acceleration")
    floor = next((c for c in r.get("codec", [])
                  if "random" in str(c.get("label", "")) and str(c.get("acceleration")) == str(accel)),
                 None)
    for test, side in (("GET random", "encode_seconds"), ("PUT random", "decode_seconds")):
        daemon = cpu_med(test, ours + ": daemon")
        codec = floor[side] / floor["bytes"] * 1e9 if floor and floor.get(side) else None
        what = f"daemon ≤ 2.5× the frame codec alone, {test}"
        if daemon is None or not codec:
            out.append((what, "not measured", None))
        else:
            out.append((what, f"{daemon / codec:.2f}× ({codec:.2f} s/GB)", daemon / codec <= 2.5))
    pf = r["propfind"]
    a, b = pf.get(ours), pf.get("Apache")
    if a and b and a.values and b.values:
        x = a.median / b.median
        out.append(("PROPFIND of 10,000 no slower than Apache", f"{x:.2f}× Apache's time",
                    x <= 1))
    rps = r["rps"]
    a, b = rps.get(ours), rps.get("rclone")
    if a and b and a.values and b.values:
        ratio("4 KiB GETs: req/s ≥ rclone's", a.median, b.median, 1)
    for scenario, sc in r.get("links", {}).items():
        for wl, table in sc["workloads"].items():
            ours = table.get("tarn")
            others = {k: f for k, f in table.items() if not k.startswith("tarn") and f and f.values}
            if not ours or not ours.values or not others:
                out.append((f"{scenario}: tarn fastest at {wl}", "not measured", None))
                continue
            best = min(others, key=lambda k: others[k].median)
            x = others[best].median / ours.median
            out.append((f"{scenario}: tarn fastest at {wl}",
                        f"{x:.2f}× the speed of the fastest other ({best})", x > 1))
        push = sc["workloads"].get("push text tree", {})
        a, b = push.get("tarn"), push.get("sftp")
        if a and b and a.values and b.values:
            x = b.median / a.median
            out.append((f"{scenario}: text tree push ≥ 2× sftp", f"{x:.2f}×", x >= 2))
        # tarn's own commands: pull at the link's rate, push ahead of every
        # peer, a listing beside rclone's over SFTP.
        own = "tarn pull/push/ls"
        pull = sc["workloads"].get("pull photos", {}).get(own)
        photo_bytes = r.get("links_meta", {}).get("photo_bytes")
        rate = _rate_bits(sc["rate"])
        if pull and pull.values and photo_bytes and rate:
            x = photo_bytes * 8 / pull.median / rate
            out.append((f"{scenario}: tarn pull of the photos within 5% of the link's rate",
                        f"{x * 100:.2f}% of {sc['rate']}", x >= 0.95))
        mine = push.get(own)
        peers = {k: f for k, f in push.items() if not k.startswith("tarn") and f and f.values}
        if mine and mine.values and peers:
            best = min(peers, key=lambda k: peers[k].median)
            x = peers[best].median / mine.median
            out.append((f"{scenario}: tarn push of the text tree faster than every peer",
                        f"{x:.2f}× the speed of the fastest ({best})", x > 1))
        ls = sc["workloads"].get("list 10,000", {})
        a, b = ls.get(own), ls.get("rclone (SFTP)")
        if a and b and a.values and b.values:
            x = b.median / a.median
            out.append((f"{scenario}: tarn ls of 10,000 beside rclone (SFTP)",
                        f"{x:.2f}× rclone's speed", x >= 1))
    if r["memory"]:
        peak = max(r["memory"].values())
        out.append(("daemon peak RSS < 100 MB in every scenario", f"{peak / MB:.1f} MB",
                    peak < 100 * MB))
    return out


def _rate_bits(text):
    """"300mbit" in bits per second."""
    units = {"kbit": 1e3, "mbit": 1e6, "gbit": 1e9}
    for unit, scale in units.items():
        if text.endswith(unit):
            return float(text[:-len(unit)]) * scale
    return None


def write_markdown(r, path):
    meta = r["meta"]
    L = []
    add = L.append
    add("# Benchmark results\n")
    add("Generated by `bench/run`; every run writes this page, `results.json` and "
        "`throughput.png` again. Each figure is the median of "
        f"{meta['runs']} runs, with the lowest and highest in brackets; peers and "
        "tarn were measured in turn within every run, so drift of the machine hits all alike.\n")
    add("| | |\n|---|---|")
    parts = r.get("parts", [])
    if len(parts) <= 1:
        add(f"| date | {meta['date']} |")
    add(f"| machine | {meta['cpu']}, {meta['cores']} cores, {meta['memory']} RAM, "
        f"Linux {meta['kernel']} |")
    if len(parts) > 1:
        # Parts measured at different times (bench/run --merge): each with
        # the machine's load while it ran.
        for p in parts:
            add(f"| {', '.join(p['scenarios'])} | {p['date']}, tarn {p['tarn']}, LZ4 "
                f"acceleration {p['acceleration']}; load average (1, 5, 15 min) at start "
                f"{p['load_start']}, at end {p['load_end']} |")
    else:
        add(f"| load average (1, 5, 15 min) | at start {meta['load_start']}, at end "
            f"{meta['load_end']} |")
    add(f"| data | {meta['data']} |")
    for name, version in meta["versions"].items():
        if name != "tarn" or len(parts) <= 1:
            add(f"| {name} | {version} |")
    add("")
    if meta.get("quick"):
        add("**Quick run** (`--quick`): small data and few runs; the figures only show that "
            "the harness works.\n")

    add("## Targets\n")
    add("| target | measured | met |\n|---|---|---|")
    for what, measured, met in targets(r):
        add(f"| {what} | {measured} | {'yes' if met else 'no' if met is not None else '—'} |")
    add("")

    add("## Throughput (GB/s, 1 GB = 10⁹ bytes)\n")
    tests = list(r["throughput"].keys())
    systems = []
    for t in tests:
        for s in r["throughput"][t]:
            if s not in systems:
                systems.append(s)
    add("| system | " + " | ".join(tests) + " |")
    add("|---" * (len(tests) + 1) + "|")
    for s in systems:
        add(f"| {s} | " + " | ".join(_range(r["throughput"][t].get(s), "{:.2f}")
                                     for t in tests) + " |")
    add("")
    if any(PORTABLE in r["throughput"][t] for t in tests):
        add(f"**{PORTABLE}** is the daemon built with only the file I/O the device has "
            "(`TARN_PORTABLE_IO`: no `preadv2`, no `copy_file_range`; bytes in memory found "
            "with `mincore`, the rest read ahead and written behind on the blocking pool), "
            "with a gateway of its own, both in a network namespace of their own (the "
            "daemon's port is fixed), measured in turn with the others on the same data.\n")
    add("![throughput per system](throughput.png)\n")
    if "gateway_cost" in r:
        add(r["gateway_cost"] + "\n")
    if r.get("cpu"):
        add("### CPU seconds per GB moved (user + system, from /proc)\n")
        add("What the daemon and the gateway spent per GB in the runs above; the direct "
            "path has no gateway (its client's own CPU is not counted). Less sensitive to "
            "the neighbours' load than the throughput.\n")
        ctests = list(r["cpu"].keys())
        rows = []
        for t in ctests:
            for k in r["cpu"][t]:
                if k not in rows:
                    rows.append(k)
        add("| process | " + " | ".join(ctests) + " |")
        add("|---" * (len(ctests) + 1) + "|")
        for k in rows:
            if k.startswith("tarn (direct)") and k.endswith("gateway"):
                continue
            add(f"| {k} | " + " | ".join(_range(r["cpu"][t].get(k), "{:.2f}")
                                         for t in ctests) + " |")
        add("")

    if r["propfind"]:
        add(f"## PROPFIND, Depth 1, of a folder of {meta['many']:,} files (seconds)\n")
        add("| system | seconds |\n|---|---|")
        for s, fig in r["propfind"].items():
            add(f"| {s} | {_range(fig, '{:.3f}')} |")
        add("")
    if r["rps"]:
        add(f"## 4 KiB GETs, 10 connections (requests per second)\n")
        add("wrk (2 threads, 10 connections, one request in flight on each) for the peers "
            "and the gateway; the bench client (2 threads, 10 tunnel connections, one "
            f"request in flight on each) for the direct path; {meta['rps_seconds']} s per "
            f"run, over {meta['small']:,} files taken in turn.\n")
        add("| system | requests/s |\n|---|---|")
        for s, fig in r["rps"].items():
            add(f"| {s} | {_range(fig, '{:,.0f}')} |")
        add("")
    if r["connect"]:
        c = r["connect"]
        add("## New tunnel connections\n")
        add("Opening, Noise handshake, one 4 KiB GET over HTTP/2, close; one connection "
            f"after another for {meta['rps_seconds']} s per run (bench client).\n")
        add("| | |\n|---|---|")
        add(f"| connections per second | {_range(c['per_second'], '{:,.0f}')} |")
        add(f"| time for one (ms) | {_range(c['latency_ms'], '{:.2f}')} |")
        add("")
    if r["memory"]:
        add("## Daemon peak resident memory\n")
        add("VmHWM of tarn_server, reset before each scenario (clear_refs), read after it.\n")
        add("| scenario | peak RSS |\n|---|---|")
        for s, v in r["memory"].items():
            add(f"| {s} | {_mib(v)} ({v / MB:.1f} MB) |")
        add("")
        if "load" in r:
            add(r["load"] + "\n")
    if r["codec"]:
        add("## The frame codec on the text file, by LZ4 acceleration\n")
        add(f"Encoding and decoding the first {r['codec'][0]['bytes'] >> 20} MiB of the text "
            "file in frames of the size the HTTP/2 layer writes, one core, best of "
            f"{r.get('codec_runs', meta['codec_runs'])} passes (bench client `codec`). Random bytes for comparison "
            "in the last row. The build in use compresses at acceleration "
            f"**{r.get('acceleration', '?')}**.\n")
        add("| acceleration | encode MB/s | decode MB/s | ratio kept |\n|---|---|---|---|")
        for c in r["codec"]:
            add(f"| {c['label']} | {c['bytes'] / c['encode_seconds'] / MB:,.0f} | "
                f"{c['bytes'] / c['decode_seconds'] / MB:,.0f} | {c['bytes'] / c['wire']:.2f} |")
        add("")
    if r.get("links"):
        lm = r["links_meta"]
        add("## Links like the device's\n")
        # Figures from before the link was emulated (an earlier results.json)
        # were measured on a veth pair shaped by rate alone.
        emulated = "queue" in lm
        add("The computer and the device each in a network namespace of its own, joined by "
            + ("an emulated link with the rate and the round trip of a real one (below). "
               if emulated else
               "a veth pair whose two directions are shaped by tbf to the link's rate. ")
            + "The daemon, sshd and Apache run on the device's side; `tarn connect`, "
            "`ssh -L`, scp, sftp and rclone on the computer's. Each workload is timed end to end as a person runs it, "
            "seconds, median of "
            f"{lm['runs']} run{'s' if lm['runs'] != 1 else ''}, systems in turn. tarn is "
            "reached through `tarn connect`, Apache's mod_dav through `ssh -L`, both with the "
            "same WebDAV clients: rclone to pull and to list, curl to push (folders by MKCOL, "
            "then the files by PUT, 8 at a time: rclone's WebDAV backend waits 10 ms between "
            "requests, which for 10,000 files would time rclone, not the server). rclone over "
            "SFTP runs with its hash check off (it would run md5sum on the server for every "
            "file). ssh uses chacha20-poly1305 without compression; rclone keeps its defaults "
            "otherwise (4 transfers). "
            f"Pull: {lm['photos']} of random bytes (photo-sized, 1–4 MB). Push: a text tree "
            f"of {lm['tree']} taken from /usr/include. List: a folder of {lm['many']:,} files "
            "(rclone lsl, sftp ls -l; scp lists nothing)."
            + (f" Text file: one file of {lm['text']} of the same headers, pulled (rclone "
               "copyto, scp, sftp get) and pushed (curl -T, scp, sftp put, rclone copyto)."
               if "text" in lm else "") + "\n")
        if emulated:
            add("**The link.** This kernel has no netem and no other queueing discipline "
                "that holds packets back by a time, so the link is emulated in user space: "
                "`tarn_bench_link` (bench/link/) makes a TUN device in each namespace (MTU "
                f"{lm['mtu']}, no offloads, so one IP packet per read and per write) and "
                "forwards every packet to the other side, each direction on its own, as a "
                "link of the rate with a fixed delay would: a packet takes the link for its "
                "size × 8 / rate, after the packets ahead of it, and arrives half the round "
                "trip after it has left the link; a packet that would wait longer than "
                f"{lm['queue'].replace('ms', ' ms')} for the link is dropped at the tail. "
                "Nothing else of a real link is emulated: no random loss, no reordering, no "
                "jitter of the radio. The emulator's sleeps end some 15 µs late on this "
                "machine and each packet passes two TUN devices, so ping through the link "
                "shows a little more than the round trip (in each heading).\n")
        else:
            add("**Rate only, no delay.** This kernel has no netem and no other queueing "
                "discipline that holds packets back by a time, so the round trips of a real link "
                "(4 ms on Wi-Fi, 0.3 ms on USB) are not emulated: the veth pair answers in "
                "microseconds. That flatters whatever waits for an answer before it goes on: "
                "sequential per-file requests (scp, sftp, a listing page by page) and TCP's "
                "start-up; tools that keep many requests in flight (rclone, the tunnel's HTTP/2 "
                "streams) lose less on a real link. Figures for bulk transfers are set by the "
                "rate and hold; per-file costs here are lower bounds.\n")
        for scenario, sc in r["links"].items():
            wls = list(sc["workloads"])
            systems = []
            for wl in wls:
                for k in sc["workloads"][wl]:
                    if k not in systems:
                        systems.append(k)
            rate = sc['rate'].replace('mbit', ' Mbit/s')
            if emulated:
                ping = (f"; ping through the link: {sc['ping_ms']:.2f} ms"
                        if sc.get("ping_ms") else "")
                add(f"### {scenario}: {rate}, round trip {sc['rtt']} (emulated{ping})\n")
            else:
                add(f"### {scenario}: {rate} (a real link's round trip: {sc['rtt']}, "
                    "not emulated)\n")
            add("| system | " + " | ".join(f"{w} (s)" for w in wls) + " |")
            add("|---" * (len(wls) + 1) + "|")
            for k in systems:
                add(f"| {k} | " + " | ".join(_range(sc["workloads"][w].get(k), "{:.2f}")
                                             for w in wls) + " |")
            add("")
            add(f"![{scenario}]({_link_png(scenario)})\n")
    if r.get("failures"):
        add("## Failures during the run\n")
        add("Each failed measurement was tried once more; a figure with fewer values than "
            "the others lost the ones listed here.\n")
        for f in r["failures"]:
            add(f"- {f}")
        add("")
    notes = os.path.join(HERE, "notes.md")
    if os.path.exists(notes):
        add(open(notes).read())
    # bench/hostile's section is its own; this page keeps it as it was.
    hostile = os.path.join(os.path.dirname(path), "hostile.md")
    if os.path.exists(hostile):
        add("<!-- bench/hostile -->\n" + open(hostile).read() + "<!-- /bench/hostile -->")
    with open(path, "w") as f:
        f.write("\n".join(L).rstrip() + "\n")


def write_json(r, path):
    def plain(x):
        if hasattr(x, "values") and hasattr(x, "unit"):
            return {"unit": x.unit, "values": x.values, "median": x.median}
        if isinstance(x, dict):
            return {k: plain(v) for k, v in x.items()}
        if isinstance(x, list):
            return [plain(v) for v in x]
        return x
    with open(path, "w") as f:
        json.dump(plain(r), f, indent=1)


def read_json(path):
    """A run's figures as write_json left them, Figures made again."""
    def figures(x):
        if isinstance(x, dict) and set(x) == {"unit", "values", "median"}:
            fig = Figure(x["unit"])
            fig.values = list(x["values"])
            return fig
        if isinstance(x, dict):
            return {k: figures(v) for k, v in x.items()}
        if isinstance(x, list):
            return [figures(v) for v in x]
        return x
    with open(path) as f:
        return figures(json.load(f))


def plot(r, path, work):
    tests = list(r["throughput"].keys())
    systems = []
    for t in tests:
        for s in r["throughput"][t]:
            if s not in systems:
                systems.append(s)
    dat = os.path.join(work, "throughput.dat")
    with open(dat, "w") as f:
        for s in systems:
            row = [f'"{s}"']
            for t in tests:
                fig = r["throughput"][t].get(s)
                if fig and fig.values:
                    row += [f"{fig.median:.4f}", f"{fig.low:.4f}", f"{fig.high:.4f}"]
                else:
                    row += ["0", "0", "0"]
            f.write(" ".join(row) + "\n")
    cols = ", ".join(
        f"'{dat}' using {2 + 3 * i}:{3 + 3 * i}:{4 + 3 * i}"
        + (":xtic(1)" if i == 0 else "") + f" title '{t}'" for i, t in enumerate(tests))
    script = f"""set terminal pngcairo size 1100,560 font 'DejaVu Sans,11' noenhanced
set output '{path}'
set title "Throughput per system, median of {r['meta']['runs']} runs (bars: min to max)"
set ylabel 'GB/s'
set style data histogram
set style histogram errorbars gap 2 lw 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set yrange [0:*]
set key top right
set xtics rotate by -20 scale 0
plot {cols}
"""
    gp = os.path.join(work, "throughput.gp")
    with open(gp, "w") as f:
        f.write(script)
    done = subprocess.run(["gnuplot", gp], capture_output=True, text=True)
    if done.returncode != 0:
        raise BenchError("gnuplot failed: " + done.stderr)


def _link_png(scenario):
    return "links-" + "".join(c for c in scenario.lower() if c.isalnum()) + ".png"


def plot_links(r, out, work):
    """One plot per link scenario: seconds per workload, a bar per system."""
    for scenario, sc in r.get("links", {}).items():
        wls = list(sc["workloads"])
        systems = []
        for wl in wls:
            for k in sc["workloads"][wl]:
                if k not in systems:
                    systems.append(k)
        if not systems:
            continue
        dat = os.path.join(work, "links.dat")
        with open(dat, "w") as f:
            for wl in wls:
                row = [f'"{wl}"']
                for k in systems:
                    fig = sc["workloads"][wl].get(k)
                    row.append(f"{fig.median:.3f}" if fig and fig.values else "NaN")
                f.write(" ".join(row) + "\n")
        cols = ", ".join(f"'{dat}' using {2 + i}" + (":xtic(1)" if i == 0 else "")
                         + f" title '{k}'" for i, k in enumerate(systems))
        path = os.path.join(out, _link_png(scenario))
        link = (f"round trip {sc['rtt']}, emulated" if "queue" in r.get("links_meta", {})
                else "rate only")
        script = f"""set terminal pngcairo size 1000,520 font 'DejaVu Sans,11' noenhanced
set output '{path}'
set title "{scenario}, {sc['rate'].replace('mbit', ' Mbit/s')} ({link}): seconds per workload, less is better"
set ylabel 'seconds'
set style data histogram
set style histogram clustered gap 2
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set yrange [0:*]
set key top right
set xtics scale 0
plot {cols}
"""
        gp = os.path.join(work, "links.gp")
        with open(gp, "w") as f:
            f.write(script)
        done = subprocess.run(["gnuplot", gp], capture_output=True, text=True)
        if done.returncode != 0:
            raise BenchError("gnuplot failed: " + done.stderr)
