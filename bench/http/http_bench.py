#!/usr/bin/env python3
"""http_bench -- serves one fixture tree with our HTTP server and with nginx, drives both
with wrk on loopback in the same run, and prints requests per second, latency p50/p99
and throughput per file size and concurrency, with our figures as a ratio of nginx's
and how loaded the machine was during each row (load average, busy processors).

A benchmark, not a test. Figures on a shared machine move a lot: only the ratios of
one run mean anything.
  bench/http/http_bench.py [--build build] [--duration 5]
                           [--rows "1 KiB:50,1 KiB close:50,1 KiB:200,64 KiB:50,..."]
  bench/http/http_bench.py [--build build] --base OLD_BUILD [--pairs 5] [--rows ...]
  bench/http/http_bench.py [--build build] --smoke

A row is a file size and a number of connections; "close" after the size makes each
request ask for "Connection: close", so that every request comes on a connection of its
own, as clients that open one per file do.

--smoke runs three short rows (1 KiB at 100 connections, 1 KiB with a connection per
request, and 64 KiB, one second each), first fetching every file from both servers and
comparing it with the tree, and exits non-zero when a server gives a wrong answer or
wrk sees errors: CI runs it so that the benchmark cannot break unseen. Its figures
mean nothing.

--base serves the rows with the benchmark's servers of two builds instead (the given
build and a second, configured build directory, e.g. of the commit before a change) and
no nginx: each row alternates the two --pairs times (base, ours, then ours, base, so that
neither always goes first) and prints each build's median requests a second, the ratio,
how many pairs ours won and the medians of each server's processor microseconds a request,
which a busy machine moves less than the wall clock. Use it to compare a change with the
commit before it: alternating in one run lets both meet the same machine load.

Runs as root or as a normal user. Needs nginx and wrk (Debian: apt-get install
nginx-light wrk); builds the benchmark's server (the target http_bench_server, from
bench/http/bench_server.cc) in the given (configured) build directory.
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import local_nginx  # noqa: E402
from build_target import build_target  # noqa: E402
from local_nginx import Nginx, free_port  # noqa: E402
from machine_load import Load, cpu_seconds  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIZES = [("1 KiB", "1k.bin", 1 << 10), ("64 KiB", "64k.bin", 64 << 10),
         ("1 MiB", "1m.bin", 1 << 20), ("100 MiB", "100m.bin", 100 << 20)]
# More connections than one client may hold by default: the benchmark's server must
# lift that limit, as nginx has none.
SMOKE_ROWS = "1 KiB:100,1 KiB close:50,64 KiB:20"
ROWS = "1 KiB:50,1 KiB close:50,1 KiB:200,64 KiB:50,1 MiB:50,100 MiB:50"
# What a row's size may be followed by: a connection per request.
CLOSE = "close"


def wait_for_port(port, proc, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"the benchmark's server ended with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def build_server(build):
    return build_target(build, "http_bench_server")


def start_server(binary, root):
    """The benchmark's server `binary` over `root` on a free port; returns (process, port)
    once it listens."""
    port = free_port()
    proc = subprocess.Popen([binary, root, str(port), "1000"], stdout=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc)
    except BaseException:
        stop_server(proc)
        raise
    return proc, port


def stop_server(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def make_tree(root, sizes):
    os.makedirs(root)
    os.chmod(root, 0o755)
    for _, name, size in sizes:
        with open(os.path.join(root, name), "wb") as f:
            left = size
            while left:
                chunk = os.urandom(min(left, 1 << 20))
                f.write(chunk)
                left -= len(chunk)
        os.chmod(os.path.join(root, name), 0o644)


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}
BYTES = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}


def run_wrk(port, name, connections, duration, close=False):
    threads = max(1, min(connections, 4))
    extra = ["-H", "Connection: close"] if close else []
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{duration}s",
                          "--timeout", "60s", "--latency", *extra,
                          f"http://127.0.0.1:{port}/{name}"],
                         check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out).groups()
    mbps = float(value) * BYTES[unit] / (1 << 20)
    latency = {}
    for pct in ("50", "99"):
        v, u = re.search(pct + r"%\s+([\d.]+)(us|ms|s)\b", out).groups()
        latency[pct] = float(v) * UNITS[u]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    return {"rps": rps, "mbps": mbps, "p50": latency["50"], "p99": latency["99"],
            "requests": requests, "errors": errors.group(0) if errors else ""}


def check_answers(root, sizes, ports):
    """Every file of the tree, fetched once from each server, is the file."""
    for who, port in ports:
        for _, name, _ in sizes:
            with open(os.path.join(root, name), "rb") as f:
                expected = f.read()
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/{name}", timeout=60) as reply:
                got = reply.read()
            if got != expected:
                raise SystemExit(f"{who} answered /{name} with {len(got)} bytes that are not "
                                 f"the file's {len(expected)}")


def row_file(args, label):
    """The file a row of size `label` fetches, and how many seconds each of its runs lasts."""
    name, size = next((n, z) for l, n, z in SIZES if l == label)
    # A run must complete many transfers to measure throughput: a 100 MiB
    # file at 50 connections takes seconds per request.
    return name, args.duration * (3 if size >= (100 << 20) else 1)


def row_label(label, close):
    return f"{label} {CLOSE}" if close else label


def compare_builds(args, rows, sizes, ours_binary, base_binary):
    """Every row served by the base build's server and ours in turn, args.pairs times each,
    over one tree; prints each build's median requests a second and the ratio."""
    work = tempfile.mkdtemp(prefix="qem_http_bench_")
    servers = {}
    try:
        root = os.path.join(work, "tree")
        make_tree(root, sizes)
        for who, binary in (("base", base_binary), ("ours", ours_binary)):
            servers[who] = start_server(binary, root)
        if args.smoke:
            check_answers(root, sizes, [(who, port) for who, (_, port) in servers.items()])
        for _, port in servers.values():  # warm the page cache and both servers
            run_wrk(port, sizes[0][1], 10, 1)

        print(f"HTTP file server benchmark, two builds: {os.cpu_count()} cores, "
              f"{args.pairs} pairs of wrk runs of {args.duration} s "
              f"({3 * args.duration} s for 100 MiB), loopback, "
              f"load average {os.getloadavg()[0]:.1f} at the start\n"
              f"  ours: {ours_binary}\n  base: {base_binary}")
        header = (f"{'size':>14} {'conns':>5} | {'base req/s':>10} {'ours req/s':>10} {'ratio':>5} "
                  f"{'won':>5} | {'base us/req':>11} {'ours us/req':>11} | machine")
        print(header)
        print("-" * len(header))
        for label, close, c in rows:
            name, duration = row_file(args, label)
            rps = {"base": [], "ours": []}
            cpu = {"base": [], "ours": []}
            errors = []
            load = Load()
            for pair in range(args.pairs):
                for who in ("base", "ours") if pair % 2 == 0 else ("ours", "base"):
                    proc, port = servers[who]
                    before = cpu_seconds(proc.pid)
                    result = run_wrk(port, name, c, duration, close)
                    used = cpu_seconds(proc.pid) - before
                    rps[who].append(result["rps"])
                    cpu[who].append(1e6 * used / max(1, result["requests"]))
                    if result["errors"] or not result["rps"]:
                        errors.append(f"{who}: {result['errors'] or 'no answers'}")
            base, ours = statistics.median(rps["base"]), statistics.median(rps["ours"])
            ratio = ours / base if base else 0
            won = sum(1 for o, b in zip(rps["ours"], rps["base"]) if o > b)
            shown = row_label(label, close)
            print(f"{shown:>14} {c:>5} | {base:>10.0f} {ours:>10.0f} {ratio:>5.2f} "
                  f"{won:>2}/{args.pairs:<2} | {statistics.median(cpu['base']):>11.0f} "
                  f"{statistics.median(cpu['ours']):>11.0f} | {load.text()}"
                  + (f"  [{'; '.join(errors)}]" if errors else ""), flush=True)
            print(f"{'':>20} base {' '.join(f'{r:.0f}' for r in rps['base'])}; "
                  f"ours {' '.join(f'{r:.0f}' for r in rps['ours'])}", flush=True)
            if args.smoke and errors:
                raise SystemExit(f"the {shown} row had errors or no answers")
    finally:
        for proc, _ in servers.values():
            stop_server(proc)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--rows", default=ROWS,
                        help="size:connections pairs, e.g. \"1 KiB:50,1 KiB close:50,100 MiB:50\"")
    parser.add_argument("--smoke", action="store_true",
                        help="two short rows, answers checked: a check that the benchmark runs")
    parser.add_argument("--base", help="a second build directory: its server and ours take "
                        "turns on every row, and no nginx runs")
    parser.add_argument("--pairs", type=int, default=5,
                        help="with --base: runs of each build per row")
    args = parser.parse_args()
    if args.smoke:
        args.rows, args.duration = SMOKE_ROWS, 1
    if args.base is None:
        local_nginx.program()
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing (Debian: apt-get install wrk)")
    rows = []
    for row in args.rows.split(","):
        label, conns = row.rsplit(":", 1)
        words = label.split()
        close = bool(words) and words[-1] == CLOSE
        label = " ".join(words[:-1] if close else words)
        if label not in [l for l, _, _ in SIZES]:
            sys.exit(f"unknown size {label!r}")
        rows.append((label, close, int(conns)))
    server_binary = build_server(os.path.abspath(args.build))
    # Only the files the rows ask for: 100 MiB of random bytes take a while.
    sizes = [s for s in SIZES if s[0] in {label for label, _, _ in rows}]
    if args.base is not None:
        compare_builds(args, rows, sizes, server_binary, build_server(os.path.abspath(args.base)))
        return

    work = tempfile.mkdtemp(prefix="qem_http_bench_")
    nginx = None
    ours = None
    try:
        root = os.path.join(work, "tree")
        make_tree(root, sizes)
        nginx = Nginx(os.path.join(work, "nginx"), root, free_port(), workers=os.cpu_count())
        nginx_port = nginx.port
        ours, our_port = start_server(server_binary, root)
        if args.smoke:
            check_answers(root, sizes, [("nginx", nginx_port), ("ours", our_port)])
        for port in (nginx_port, our_port):  # warm the page cache and both servers
            run_wrk(port, sizes[0][1], 10, 1)

        print(f"HTTP file server benchmark: {os.cpu_count()} cores, nginx with "
              f"{os.cpu_count()} workers, wrk {args.duration} s per run "
              f"({3 * args.duration} s for 100 MiB), loopback, "
              f"load average {os.getloadavg()[0]:.1f} at the start")
        header = (f"{'size':>14} {'conns':>5} | {'nginx req/s':>11} {'ours req/s':>11} {'ratio':>5} | "
                  f"{'nginx p50/p99 ms':>17} {'ours p50/p99 ms':>17} | "
                  f"{'nginx MiB/s':>11} {'ours MiB/s':>11} {'ratio':>5} | machine")
        print(header)
        print("-" * len(header))
        for label, close, c in rows:
            name, duration = row_file(args, label)
            # Alternate who goes first so drift in machine load is shared.
            order = [("nginx", nginx_port), ("ours", our_port)]
            if c % 2:
                order.reverse()
            load = Load()
            result = {who: run_wrk(port, name, c, duration, close) for who, port in order}
            n, o = result["nginx"], result["ours"]
            shown = row_label(label, close)
            print(f"{shown:>14} {c:>5} | {n['rps']:>11.0f} {o['rps']:>11.0f} "
                  f"{o['rps'] / n['rps']:>5.2f} | "
                  f"{n['p50']:>7.2f}/{n['p99']:<9.2f} {o['p50']:>7.2f}/{o['p99']:<9.2f} | "
                  f"{n['mbps']:>11.0f} {o['mbps']:>11.0f} {o['mbps'] / n['mbps']:>5.2f} | "
                  f"{load.text()}"
                  + (f"  [{n['errors']} / {o['errors']}]" if n["errors"] or o["errors"] else ""),
                  flush=True)
            if args.smoke and (n["errors"] or o["errors"] or not (n["rps"] and o["rps"])):
                raise SystemExit(f"the {shown} row had errors or no answers")
    finally:
        if ours is not None:
            stop_server(ours)
        if nginx is not None:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
