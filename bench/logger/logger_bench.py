#!/usr/bin/env python3
"""logger_bench -- times a line of our logger against a plain O_APPEND write of the same
lines (the floor) and against the logger of earlier commits, in the same run, and prints
microseconds a line per row with our figure as a ratio of the first peer's, and how loaded
the machine was during each row (load average, busy processors).

A benchmark, not a test. Figures on a shared machine move a lot: only the ratios of one run
mean anything, so the variants of a row take turns, round after round, in an order that
changes every round, and each figure is the median of its rounds.
  bench/logger/logger_bench.py [--build build] [--lines 100000] [--rounds 5]
                               [--rows "1:0,1:1M,4:1M,1:64K"] [--peers 84aafdf]
  bench/logger/logger_bench.py [--build build] --smoke

A row is a number of threads and the log's size limit (0: none; K and M suffixes): one
process writes the lines in those threads, the default format, level debug, five backups.
The peers are commits of this repository (anything "git archive" takes); each one's logger
(src/platform/logger.cc and the platform sources it needs) is built with the same compiler
and flags as the build's writer. The default peer, 84aafdf, is the logger before every
process that writes the log began to follow it by name and to take turns with the others.

--smoke runs two short rows once, and exits non-zero when a variant loses or doubles a line,
or a logger's file passes its limit: CI runs it so that the benchmark cannot break unseen.
Its figures mean nothing.

Runs as root or as a normal user. Builds the writer (the target logger_bench_writer, from
bench/logger/logger_bench.cc) in the given (configured) build directory; needs git and the
commits of the peers.
"""
import argparse
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from build_target import build_target  # noqa: E402
from machine_load import Load  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WRITER_SOURCE = os.path.join(SOURCE, "bench", "logger", "logger_bench.cc")
ROWS = "1:0,1:1M,4:1M,1:64K"
SMOKE_ROWS = "1:0,2:16K"
BACKUPS = 5
# What the platform sources of any commit may need at link time.
LINK_LIBS = ["-pthread", "-Wl,--as-needed", "-lexpat", "-lz", "-lssl", "-lcrypto", "-lcurl"]


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20}
    if text[-1:].upper() in units:
        return int(text[:-1]) * units[text[-1].upper()]
    return int(text)


def writer_flags(build):
    """The compiler and the flags the build compiled the writer with."""
    compiler = None
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_CXX_COMPILER:"):
                compiler = line.split("=", 1)[1].strip()
    flags_make = os.path.join(build, "bench", "CMakeFiles", "logger_bench_writer.dir",
                              "flags.make")
    if os.path.exists(flags_make):
        with open(flags_make) as f:
            text = f.read()
        flags = re.search(r"^CXX_FLAGS = (.*)$", text, re.M).group(1)
        defines = re.search(r"^CXX_DEFINES = (.*)$", text, re.M)
        return compiler, shlex.split(flags) + (shlex.split(defines.group(1)) if defines else [])
    with open(os.path.join(build, "build.ninja")) as f:
        ninja = f.read()
    found = re.search(r"logger_bench\.cc\.o: .*?\n(?:  .*\n)*?  FLAGS = (.*)\n", ninja)
    if not found:
        sys.exit("cannot find the writer's compile flags in " + build)
    return compiler, shlex.split(found.group(1))


def platform_closure(src):
    """logger.cc and the .cc of every platform header it needs, transitively."""
    wanted, seen = ["platform/logger.cc"], set()
    while wanted:
        name = wanted.pop()
        if name in seen or not os.path.exists(os.path.join(src, name)):
            continue
        seen.add(name)
        with open(os.path.join(src, name)) as f:
            for header in re.findall(r'#include "(platform/\w+)\.h"', f.read()):
                wanted += [header + ".h", header + ".cc"]
    return sorted(os.path.join(src, n) for n in seen if n.endswith(".cc"))


def build_peer(rev, work, compiler, flags):
    tree = os.path.join(work, "peer-" + re.sub(r"\W", "_", rev))
    os.makedirs(tree)
    archive = subprocess.run(["git", "-C", SOURCE, "archive", rev, "src/platform"],
                             capture_output=True, check=False)
    if archive.returncode != 0:
        sys.exit(f"git archive {rev} failed: {archive.stderr.decode().strip()}")
    subprocess.run(["tar", "-x", "-C", tree], input=archive.stdout, check=True)
    src = os.path.join(tree, "src")
    binary = os.path.join(tree, "logger_bench_writer")
    # An older commit is not held to the warnings of today's compiler.
    flags = [f for f in flags if not f.startswith("-Werror")]
    made = subprocess.run([compiler, *flags, "-I", src, WRITER_SOURCE, *platform_closure(src),
                           "-o", binary, *LINK_LIBS], capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit(f"building the logger of {rev} failed:\n{made.stderr}")
    return binary


def check_log(folder, lines, threads, limit, logger):
    """No line lost or doubled while no backup was dropped, and no file past the limit."""
    seen = set()
    files = [n for n in os.listdir(folder) if not n.endswith(".lock")]
    for name in files:
        path = os.path.join(folder, name)
        if logger and limit and os.path.getsize(path) > limit:
            raise SystemExit(f"{name} passed the limit: {os.path.getsize(path)} > {limit}")
        with open(path, errors="replace") as f:
            for line in f:
                key = re.search(r"bench line \d+ of \d+", line).group(0)
                if key in seen:
                    raise SystemExit(f"doubled: {key}")
                seen.add(key)
    if len(files) <= BACKUPS and len(seen) != lines * threads:
        raise SystemExit(f"{lines * threads - len(seen)} of {lines * threads} lines lost")


def run_once(binary, mode, work, lines, threads, limit, check):
    folder = tempfile.mkdtemp(dir=work)
    try:
        out = subprocess.run([binary, mode, os.path.join(folder, "qem.log"), str(lines),
                              str(threads), str(limit), str(BACKUPS)],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit(f"{binary} {mode} failed: {out.stderr.strip()}")
        if check:
            check_log(folder, lines, threads, limit, mode == "logger")
        return float(out.stdout) / 1000.0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--lines", type=int, default=100000, help="lines of a run, all threads")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rows", default=ROWS, help='threads:limit pairs, e.g. "1:0,4:10M"')
    parser.add_argument("--peers", default="84aafdf", help="commits, comma-separated")
    parser.add_argument("--smoke", action="store_true",
                        help="two short rows, once, results checked: a check that it runs")
    args = parser.parse_args()
    if args.smoke:
        args.rows, args.lines, args.rounds = SMOKE_ROWS, 3000, 1
    rows = [(int(t), parse_size(l)) for t, l in (r.split(":") for r in args.rows.split(","))]
    build = os.path.abspath(args.build)
    ours = build_target(build, "logger_bench_writer")
    compiler, flags = writer_flags(build)

    work = tempfile.mkdtemp(prefix="qem_logger_bench_")
    os.chmod(work, 0o700)
    try:
        variants = [("plain", ours, "plain")]
        for rev in [p for p in args.peers.split(",") if p]:
            variants.append((rev, build_peer(rev, work, compiler, flags), "logger"))
        variants.append(("ours", ours, "logger"))
        names = [v[0] for v in variants]
        print(f"Logger benchmark: {os.cpu_count()} cores, {args.lines} lines a run, "
              f"median of {args.rounds} rounds, microseconds a line, "
              f"load average {os.getloadavg()[0]:.1f} at the start")
        header = (f"{'threads':>7} {'limit':>8} | " + " ".join(f"{n:>9}" for n in names) +
                  f" | {'ours/' + names[1] if len(names) > 2 else '':>14} | machine")
        print(header)
        print("-" * len(header))
        for threads, limit in rows:
            load = Load()
            times = {name: [] for name in names}
            for round_ in range(args.rounds):
                # A different variant goes first each round, so drift in the machine's load
                # is shared.
                shift = round_ % len(variants)
                for name, binary, mode in variants[shift:] + variants[:shift]:
                    times[name].append(run_once(binary, mode, work, args.lines // threads,
                                                threads, limit, args.smoke))
            median = {name: statistics.median(t) for name, t in times.items()}
            ratio = f"{median['ours'] / median[names[1]]:.2f}" if len(names) > 2 else ""
            shown = ("none" if not limit else
                     f"{limit >> 20}M" if limit % (1 << 20) == 0 else f"{limit >> 10}K")
            print(f"{threads:>7} {shown:>8} | " + " ".join(f"{median[n]:>9.2f}" for n in names) +
                  f" | {ratio:>14} | {load.text()}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
