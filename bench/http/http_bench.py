#!/usr/bin/env python3
"""http_bench -- serves one fixture tree with our HTTP server and with nginx, drives both
with wrk on loopback in the same run, and prints requests per second, latency p50/p99
and throughput per file size and concurrency, with our figures as a ratio of nginx's
and how loaded the machine was during each row (load average, busy processors).

A benchmark, not a test. Figures on a shared machine move a lot: only the ratios of
one run mean anything.
  bench/http/http_bench.py [--build build] [--duration 5]
                           [--rows "1 KiB:50,1 KiB:200,64 KiB:50,1 MiB:50,100 MiB:50"]
Needs nginx and wrk (Debian: apt-get install nginx-light wrk); builds qem_http in the
given (configured) build directory and compiles bench/http/bench_server.cc against it.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from machine_load import Load  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIZES = [("1 KiB", "1k.bin", 1 << 10), ("64 KiB", "64k.bin", 64 << 10),
         ("1 MiB", "1m.bin", 1 << 20), ("100 MiB", "100m.bin", 100 << 20)]

NGINX_CONF = """
daemon off;
master_process on;
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
{user}
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def build_server(build):
    made = subprocess.run(["cmake", "--build", build, "--target", "qem_http", "-j4"],
                          capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit(made.stdout + made.stderr)
    out = os.path.join(build, "bench", "http_bench_server")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    libs = [os.path.join(build, "src", d, f"libqem_{d}.a") for d in ("http", "foundation", "platform")]
    subprocess.run(["g++", "-O2", "-std=c++20", "-I", os.path.join(SOURCE, "src"),
                    os.path.join(SOURCE, "bench", "http", "bench_server.cc"), *libs,
                    "-lexpat", "-lz", "-lssl", "-lcrypto", "-lcurl", "-pthread", "-o", out],
                   check=True)
    return out


def make_tree(root):
    os.makedirs(root)
    os.chmod(root, 0o755)
    for _, name, size in SIZES:
        with open(os.path.join(root, name), "wb") as f:
            left = size
            while left:
                chunk = os.urandom(min(left, 1 << 20))
                f.write(chunk)
                left -= len(chunk)
        os.chmod(os.path.join(root, name), 0o644)


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}
BYTES = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}


def run_wrk(port, name, connections, duration):
    threads = max(1, min(connections, 4))
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{duration}s",
                          "--timeout", "60s", "--latency", f"http://127.0.0.1:{port}/{name}"],
                         check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out).groups()
    mbps = float(value) * BYTES[unit] / (1 << 20)
    latency = {}
    for pct in ("50", "99"):
        v, u = re.search(pct + r"%\s+([\d.]+)(us|ms|s)\b", out).groups()
        latency[pct] = float(v) * UNITS[u]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    return {"rps": rps, "mbps": mbps, "p50": latency["50"], "p99": latency["99"],
            "errors": errors.group(0) if errors else ""}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--rows", default="1 KiB:50,1 KiB:200,64 KiB:50,1 MiB:50,100 MiB:50",
                        help="size:connections pairs, e.g. \"1 KiB:50,100 MiB:50\"")
    args = parser.parse_args()
    for tool in ("nginx", "wrk", "g++"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing (Debian: apt-get install nginx-light wrk g++)")
    rows = []
    for row in args.rows.split(","):
        label, conns = row.rsplit(":", 1)
        if label.strip() not in [l for l, _, _ in SIZES]:
            sys.exit(f"unknown size {label!r}")
        rows.append((label.strip(), int(conns)))
    server_binary = build_server(os.path.abspath(args.build))

    work = tempfile.mkdtemp(prefix="qem_http_bench_")
    os.chmod(work, 0o755)
    procs = []
    try:
        root = os.path.join(work, "tree")
        make_tree(root)
        nginx_port, our_port = free_port(), free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=os.cpu_count(), prefix=work, port=nginx_port,
                                      root=root,
                                      user="user root;" if os.geteuid() == 0 else ""))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        procs.append(subprocess.Popen([nginx, "-c", conf, "-p", work],
                                      stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen([server_binary, root, str(our_port), "1000"],
                                      stdout=subprocess.DEVNULL))
        wait_for_port(nginx_port)
        wait_for_port(our_port)
        for port in (nginx_port, our_port):  # warm the page cache and both servers
            run_wrk(port, "1m.bin", 10, 1)

        print(f"HTTP file server benchmark: {os.cpu_count()} cores, nginx with "
              f"{os.cpu_count()} workers, wrk {args.duration} s per run "
              f"({3 * args.duration} s for 100 MiB), loopback, "
              f"load average {os.getloadavg()[0]:.1f} at the start")
        header = (f"{'size':>8} {'conns':>5} | {'nginx req/s':>11} {'ours req/s':>11} {'ratio':>5} | "
                  f"{'nginx p50/p99 ms':>17} {'ours p50/p99 ms':>17} | "
                  f"{'nginx MiB/s':>11} {'ours MiB/s':>11} {'ratio':>5} | machine")
        print(header)
        print("-" * len(header))
        for label, c in rows:
            name, size = next((n, z) for l, n, z in SIZES if l == label)
            # A run must complete many transfers to measure throughput: a
            # 100 MiB file at 50 connections takes seconds per request.
            duration = args.duration * (3 if size >= (100 << 20) else 1)
            # Alternate who goes first so drift in machine load is shared.
            order = [("nginx", nginx_port), ("ours", our_port)]
            if c % 2:
                order.reverse()
            load = Load()
            result = {who: run_wrk(port, name, c, duration) for who, port in order}
            n, o = result["nginx"], result["ours"]
            print(f"{label:>8} {c:>5} | {n['rps']:>11.0f} {o['rps']:>11.0f} "
                  f"{o['rps'] / n['rps']:>5.2f} | "
                  f"{n['p50']:>7.2f}/{n['p99']:<9.2f} {o['p50']:>7.2f}/{o['p99']:<9.2f} | "
                  f"{n['mbps']:>11.0f} {o['mbps']:>11.0f} {o['mbps'] / n['mbps']:>5.2f} | "
                  f"{load.text()}"
                  + (f"  [{n['errors']} / {o['errors']}]" if n["errors"] or o["errors"] else ""),
                  flush=True)
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
