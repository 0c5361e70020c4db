#!/usr/bin/env python3
"""update_bench -- times the daemon's update runs and its commit against
peers doing the same work in the same run, and prints one table of rows
with the ratios:

  full mirror      10,000 small files + 200 x 5 MiB from a local nginx:
                   qem against wget (then a copy into a release tree, as a
                   mirror that serves what it fetched must), the same with a
                   sync inside the timed step ("wget + copy + sync": qem
                   syncs what it publishes, so that a power cut loses
                   nothing, and this peer pays for that too) and curl
  busy neighbour   the same while another process writes 2 GiB files to
                   the same file system, without "wget + copy + sync": its
                   sync would wait for the neighbour's writes as well
  small files      2,000 and 20,000 small files only, with the peers of
                   the full mirror
  no-change run    the run after the full mirror: seconds and requests
  commit           a test tree of 10,000 files / 2 GiB of a product that has
                   versions, committed to the release tree (commitTestFiles),
                   against "cp -a" + sync and "cp -al" of the same tree

  update_bench.py --qem BUILD/bin/qem [--rows full,busy,small,commit]
  update_bench.py --qem BUILD/bin/qem --smoke
  update_bench.py --qem BUILD/bin/qem --base OLD/bin/qem [--pairs 7] [--rows full,small]

--smoke runs every row on a few hundred small files and a few small big
ones, in seconds, and exits non-zero when any step fails or a mirrored
tree differs from the server's: CI runs it so that the benchmark cannot
break unseen. Its figures mean nothing.

--base times the update runs of the full and small rows (the others have
no second build to compare) with two builds of qem against the same
server tree, alternating them --pairs times (base, qem, then qem, base, so
that neither always runs first), each on an installation of its own, and
prints each build's median seconds, how many pairs qem won and the medians
of the daemon's processor seconds. Use it to compare a change with the
commit before it: alternating in one run lets both meet the same machine
load.

Runs as root or as a normal user (the daemon then runs as that user, with
QEM_ROOT below the work folder). The daemon runs in the foreground as an administrator would run it; runs
are asked for with "qem --get_updates" and the commit through the
management interface. Each timed step starts with nothing left to write
back (sync), so no tool pays for another's writes; only the peers
named "+ sync" pay for their own, as qem does. Figures on a shared
machine move a lot: only the ratios of one run mean anything, so each row
also shows how loaded the machine was (load average, and how busy all
processors were during the row). Everything stays on 127.0.0.1 and below a
temporary folder. Needs nginx, wget and curl (Debian: apt-get install
nginx-light wget curl).
"""

import argparse
import contextlib
import hashlib
import http.client
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import local_nginx  # noqa: E402
from local_nginx import Nginx, free_port  # noqa: E402
from machine_load import Load, cpu_seconds  # noqa: E402


def idx_file(body):
    """An index file: `body` closed by the checksum line over it."""
    return body + "<%s>\n" % hashlib.md5(body.encode()).hexdigest()


def generate(root, small, big, big_mib, versioned=False):
    """The update server's tree; returns the plain files' relative paths."""
    files = []
    for i in range(small):
        rel = "files/small/%03d/f%05d.dat" % (i // 100, i)
        files.append(rel)
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(hashlib.sha256(rel.encode()).digest() * 32)
    chunk = os.urandom(1 << 20)
    for i in range(big):
        rel = "files/big/b%03d.bin" % i
        files.append(rel)
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            for _ in range(big_mib):
                f.write(chunk)
    os.makedirs(os.path.join(root, "idx"), exist_ok=True)
    with open(os.path.join(root, "idx/master.idx"), "w") as f:
        f.write(idx_file("; master index\nSERVERS=local\nFILES=%d\n" % len(files)))
    if versioned:
        # An index-file product whose versions make a commit pending.
        product = b"bench product 1.0.0\n"
        os.makedirs(os.path.join(root, "files/benchidx"), exist_ok=True)
        with open(os.path.join(root, "files/benchidx/prod.bin"), "wb") as f:
            f.write(product)
        with open(os.path.join(root, "idx/benchidx.idx"), "w") as f:
            f.write(idx_file("SERVERS=local\n[BENCHIDX]\nFILE=files/benchidx/prod.bin\n"
                             "CRC=%s\nVERSION=1.0.0\n" % hashlib.md5(product).hexdigest()))
    return files


def start_nginx(work, root):
    """The update server: nginx over `root`, from a folder of its own in `work`
    (apart from the daemon's HTTP root, which must stay the daemon's)."""
    return Nginx(os.path.join(work, "nginx"), root, free_port(), workers=2, connections=256,
                 access_log=True)


def run_qem(qem, args, env):
    """One invocation of the program; exits with what it said when it fails."""
    done = subprocess.run([qem] + args, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit("qem %s failed (%d): %s" % (" ".join(args), done.returncode,
                                                     done.stderr.strip()))


def write_catalogue(prog, files, versioned):
    with open(os.path.join(prog, "qemproducts.xml"), "w") as f:
        f.write('<?xml version="1.0"?>\n<products>\n  <product name="bench" hozid="1">\n'
                '    <fileinfo>\n')
        for rel in files:
            f.write('      <file value="%s"/>\n' % rel)
        f.write("    </fileinfo>\n  </product>\n")
        if versioned:
            f.write('  <product name="benchidx" hozid="2">\n    <b_sel value="1"/>\n'
                    '    <depends value="bench"/>\n    <idxinfo>\n'
                    '      <idxpath value="idx/benchidx.idx"/>\n'
                    '      <section value="BENCHIDX"/>\n'
                    '      <versiondata name="Version" value="VERSION"/>\n'
                    '    </idxinfo>\n  </product>\n')
        f.write("</products>\n")


def install(work, qem, files, url, versioned=False):
    root = os.path.join(work, "qemroot")
    prog = os.path.join(root, "usr/lib/Telvana/qem")
    os.makedirs(prog)
    os.makedirs(os.path.join(root, "etc/orvex"))
    os.makedirs(os.path.join(root, "var/log/qem"))
    bindir = os.path.dirname(os.path.abspath(qem))
    for name in ("qem_msg.qxr", "qem_index.htm", "mail_template_qemstatus.txt"):
        if os.path.exists(os.path.join(bindir, name)):
            shutil.copy(os.path.join(bindir, name), prog)
    write_catalogue(prog, files, versioned)
    with open(os.path.join(root, "etc/orvex/mirrorconfig.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<MirrorConfig>\n'
                '  <product name="%s"/>\n</MirrorConfig>\n' % ("benchidx" if versioned else "bench"))
    env = dict(os.environ, QEM_ROOT=root)
    www = os.path.join(work, "www")
    soap_port = free_port()
    options = ["--http_root=" + www, "--http_enable=false", "--interface=127.0.0.1",
               "--qem_port=%d" % soap_port, "--qem_port_async=%d" % free_port(),
               "--user_server_list_enable=true", "--user_server_list=" + url,
               "--download_retries=0", "--download_retry_wait=0",
               "--download_connection_timeout=5", "--download_receive_timeout=10"]
    if versioned:
        options.append("--test_mode_enable=true")
    run_qem(qem, options, env)
    return env, www, soap_port


def start_daemon(qem, env):
    log = os.path.join(env["QEM_ROOT"], "var/log/qem/qem.log")
    proc = subprocess.Popen([qem], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if os.path.exists(log) and "Service started" in open(log, errors="replace").read():
            return proc
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    if proc.poll() is None:
        proc.kill()
    raise SystemExit("the daemon did not start: %s; see %s" % (proc.communicate()[1].strip(), log))


def stop_daemon(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait()


def run_step(cmd, env=None):
    """One command of a timed step; exits with the end of what it said when it fails."""
    done = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    if done.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (" ".join(cmd), done.returncode,
                                                 done.stderr.strip()[-2000:]))


def timed(cmd, env=None, call=None):
    os.sync()
    start = time.monotonic()
    if call is not None:
        call()
    else:
        run_step(cmd, env)
    return time.monotonic() - start


def soap(port, body, session=None):
    header = "" if session is None else \
        "<SOAP-ENV:Header><userData>%s</userData></SOAP-ENV:Header>" % session
    envelope = ('<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope '
                'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
                'xmlns:QEM="urn:EnterpriseQEM">%s<SOAP-ENV:Body>%s</SOAP-ENV:Body>'
                '</SOAP-ENV:Envelope>' % (header, body))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("POST", "/", envelope.encode(), {"Content-Type": "text/xml; charset=utf-8"})
    reply = conn.getresponse().read().decode(errors="replace")
    conn.close()
    if "Fault>" in reply:
        raise SystemExit("management request failed: " + reply)
    return reply


def same_tree(src, dst, files):
    for rel in files:
        with open(os.path.join(src, rel), "rb") as a, open(os.path.join(dst, rel), "rb") as b:
            if a.read() != b.read():
                return False
    return True


def tree_bytes(root):
    total = 0
    count = 0
    for dirpath, _, names in os.walk(root):
        for name in names:
            total += os.lstat(os.path.join(dirpath, name)).st_size
            count += 1
    return count, total


class Neighbour:
    """Another process writing files of `mib` MiB to the same file system, one
    after the other, until stopped."""

    def __init__(self, work, mib, settle):
        self.path = os.path.join(work, "neighbour.bin")
        self.proc = subprocess.Popen(
            ["sh", "-c", "while :; do dd if=/dev/zero of=%s bs=1M count=%d status=none; done"
             % (self.path, mib)], start_new_session=True)
        time.sleep(settle)  # let it fill the page cache with dirty data first

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()
        if os.path.exists(self.path):
            os.remove(self.path)


def peer_fetches(work, url, files, synced):
    """wget then a copy into a release tree, and curl, of the same files; when
    `synced`, also wget + copy + sync: the same again into folders of its own
    as one timed step that ends with a sync, so that its data is on disk when
    the step ends, as qem's is. Returns the seconds of wget + copy, of
    wget + copy + sync (None unless `synced`) and of curl."""
    listing = os.path.join(work, "urls.txt")
    with open(listing, "w") as f:
        for rel in ["idx/master.idx"] + files:
            f.write("%s/%s\n" % (url, rel))

    def wget_copy(name):
        fetched = os.path.join(work, name)
        return (["wget", "-q", "-x", "-nH", "-P", fetched, "-i", listing],
                ["cp", "-a", fetched, os.path.join(work, name + "-release")])

    fetch, copy = wget_copy("wget")
    wget = timed(fetch) + timed(copy)
    wget_sync = None
    if synced:
        fetch, copy = wget_copy("wget-sync")
        wget_sync = timed(None, call=lambda: (run_step(fetch), run_step(copy), os.sync()))
    curl_dir = os.path.join(work, "curl")
    os.makedirs(curl_dir)
    config = os.path.join(work, "curl.cfg")
    with open(config, "w") as f:
        for rel in ["idx/master.idx"] + files:
            f.write('url = "%s/%s"\noutput = "%s"\n' % (url, rel, os.path.join(curl_dir, rel)))
    curl = timed(["curl", "-s", "--create-dirs", "-K", config])
    return wget, wget_sync, curl


@contextlib.contextmanager
def served_tree(args, small, big):
    """A work folder holding the update server's tree of `small` small and
    `big` big files, served by a local nginx; yields (work, tree, files,
    nginx, url), and removes the folder afterwards unless QEM_BENCH_KEEP is
    set."""
    work = tempfile.mkdtemp(prefix="qem-bench-", dir=args.work)
    nginx = None
    try:
        tree = os.path.join(work, "tree")
        files = generate(tree, small, big, args.big_mib)
        nginx = start_nginx(work, tree)
        yield work, tree, files, nginx, "http://127.0.0.1:%d" % nginx.port
    finally:
        if nginx:
            nginx.stop()
        if os.environ.get("QEM_BENCH_KEEP") is None:
            shutil.rmtree(work, ignore_errors=True)


def row_label(args, label, files, big, ok):
    """The first column of a mirror row: what was mirrored, and whether the
    mirrored tree differed from the server's."""
    what = "%d files" % (len(files) + 1)
    if big:
        what += " (%d x %d MiB)" % (big, args.big_mib)
    return "%s, %s%s" % (label, what, "" if ok else ", DIFFERS")


def mirror_row(args, label, small, big, neighbour=False, nochange=False):
    """One full mirror by qem, wget + copy, wget + copy + sync (not beside a
    busy neighbour: a sync would wait for its writes as well) and curl;
    returns the table rows."""
    with served_tree(args, small, big) as (work, tree, files, nginx, url):
        env, www, _ = install(work, args.qem, files, url)
        busy = Neighbour(work, args.neighbour_mib, args.neighbour_settle) if neighbour else None
        try:
            load = Load()
            daemon = start_daemon(args.qem, env)
            try:
                full = timed([args.qem, "--get_updates"], env)
                ok = same_tree(tree, os.path.join(www, "release"), files)
                if nochange:
                    before = nginx.requests_logged()
                    again = timed([args.qem, "--get_updates"], env)
                    again_requests = nginx.requests_logged() - before
            finally:
                stop_daemon(daemon)
            wget, wget_sync, curl = peer_fetches(work, url, files, synced=not neighbour)
            machine = load.text()
        finally:
            if busy:
                busy.stop()
        peers = ["wget + copy %.2f" % wget]
        ratios = ["%.2f x wget" % (full / wget)]
        if wget_sync is not None:
            peers.append("wget + copy + sync %.2f" % wget_sync)
            ratios.append("%.2f x wget + sync" % (full / wget_sync))
        peers.append("curl %.2f" % curl)
        ratios.append("%.2f x curl" % (full / curl))
        rows = [(row_label(args, label, files, big, ok), "%.2f" % full, "; ".join(peers),
                 ", ".join(ratios), machine)]
        if nochange:
            rows.append(("no-change run", "%.3f" % again, "-",
                         "%d request%s" % (again_requests, "" if again_requests == 1 else "s"),
                         ""))
        return rows, ok


def alternate_row(args, label, small, big):
    """The update run of `args.qem` against `args.base`, alternating on one
    server tree; returns the table row. Beside the run's seconds, the
    daemon's processor seconds for the run: on a busy machine they move less
    than the wall clock does."""
    with served_tree(args, small, big) as (work, tree, files, _, url):
        times = {args.qem: [], args.base: []}
        cpu = {args.qem: [], args.base: []}
        ok = True
        load = Load()
        for pair in range(args.pairs):
            order = (args.base, args.qem) if pair % 2 == 0 else (args.qem, args.base)
            for qem in order:
                run = os.path.join(work, "run")
                env, www, _ = install(run, qem, files, url)
                daemon = start_daemon(qem, env)
                try:
                    before = cpu_seconds(daemon.pid)
                    times[qem].append(timed([qem, "--get_updates"], env))
                    cpu[qem].append(cpu_seconds(daemon.pid) - before)
                    ok = ok and same_tree(tree, os.path.join(www, "release"), files)
                finally:
                    stop_daemon(daemon)
                shutil.rmtree(run)
        new, old = times[args.qem], times[args.base]
        wins = sum(1 for a, b in zip(new, old) if a < b)
        return [(row_label(args, label, files, big, ok),
                 "%.2f" % statistics.median(new),
                 "base %.2f (%d pairs: %s against %s)"
                 % (statistics.median(old), args.pairs, " ".join("%.2f" % t for t in new),
                    " ".join("%.2f" % t for t in old)),
                 "%.3f x base, faster in %d of %d; daemon cpu %.2f s against %.2f s"
                 % (statistics.median(new) / statistics.median(old), wins, args.pairs,
                    statistics.median(cpu[args.qem]), statistics.median(cpu[args.base])),
                 load.text())], ok


def commit_row(args):
    """A test tree of a versioned product committed, against cp -a + sync."""
    work = tempfile.mkdtemp(prefix="qem-bench-", dir=args.work)
    nginx = None
    try:
        tree = os.path.join(work, "tree")
        files = generate(tree, args.commit_files - args.commit_big, args.commit_big,
                         args.commit_big_mib, versioned=True)
        nginx = start_nginx(work, tree)
        env, www, soap_port = install(work, args.qem, files, "http://127.0.0.1:%d" % nginx.port,
                                      versioned=True)
        daemon = start_daemon(args.qem, env)
        try:
            subprocess.run([args.qem, "--get_updates"], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            test = os.path.join(www, "test")
            count, size = tree_bytes(test)
            reply = soap(soap_port, "<QEM:initialize/>")
            session = re.search(r"<sessionID>(\d+)</sessionID>", reply).group(1)
            load = Load()
            commit = timed(None, call=lambda: soap(soap_port, "<QEM:commitTestFiles/>", session))
            ok = same_tree(test, os.path.join(www, "release"), files)
            soap(soap_port, "<QEM:unInitialize/>", session)
        finally:
            stop_daemon(daemon)
        copy_to = os.path.join(work, "copy")
        cp = timed(None, call=lambda: (subprocess.run(["cp", "-a", test, copy_to], check=True),
                                       os.sync()))
        cpl = timed(["cp", "-al", test, os.path.join(work, "links")])
        machine = load.text()
        return [("commit (commitTestFiles), test tree of %d files / %.2f GiB%s"
                 % (count, size / (1 << 30), "" if ok else ", DIFFERS"),
                 "%.2f" % commit, "cp -a + sync %.2f; cp -al %.2f" % (cp, cpl),
                 "%.2f x cp -a" % (commit / cp), machine)], ok
    finally:
        if nginx:
            nginx.stop()
        if os.environ.get("QEM_BENCH_KEEP") is None:
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qem", required=True)
    ap.add_argument("--base", help="a second build's qem: the full and small rows' runs "
                    "alternate between the two, and nothing else is timed")
    ap.add_argument("--pairs", type=int, default=7, help="with --base: runs of each build")
    ap.add_argument("--rows", default="full,busy,small,commit",
                    help="which rows: full (with the no-change run), busy, small, commit")
    ap.add_argument("--small", type=int, default=10000)
    ap.add_argument("--big", type=int, default=200)
    ap.add_argument("--big-mib", type=int, default=5)
    ap.add_argument("--small-only", default="2000,20000")
    ap.add_argument("--commit-files", type=int, default=10000)
    ap.add_argument("--commit-big", type=int, default=200)
    ap.add_argument("--commit-big-mib", type=int, default=10)
    ap.add_argument("--neighbour-mib", type=int, default=2048,
                    help="size of each file the busy neighbour writes")
    ap.add_argument("--neighbour-settle", type=float, default=2,
                    help="seconds the neighbour writes before the row starts")
    ap.add_argument("--work", default=None, help="folder for the trees (default: the system's)")
    ap.add_argument("--smoke", action="store_true",
                    help="every row on a small tree, in seconds: a check that the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        args.rows = "full,busy,small,commit"
        args.small, args.big, args.big_mib, args.small_only = 300, 2, 1, "200"
        args.commit_files, args.commit_big, args.commit_big_mib = 200, 2, 1
        args.neighbour_mib, args.neighbour_settle = 16, 0.2
        args.pairs = 1
    args.qem = os.path.abspath(args.qem)
    if args.base:
        args.base = os.path.abspath(args.base)
    local_nginx.program()
    for tool in ("wget", "curl"):
        if shutil.which(tool) is None:
            sys.exit("%s is missing (Debian: apt-get install wget curl)" % tool)
    chosen = args.rows.split(",")
    print("update benchmark: %d cores, load average %.1f at the start"
          % (os.cpu_count(), os.getloadavg()[0]), flush=True)
    print("| work | qem s | peers s | ratio | machine |")
    print("|---|---|---|---|---|")
    all_ok = True

    def emit(result):
        nonlocal all_ok
        rows, ok = result
        all_ok = all_ok and ok
        for row in rows:
            print("| %s |" % " | ".join(row), flush=True)

    if args.base:
        if "full" in chosen:
            emit(alternate_row(args, "full mirror", args.small, args.big))
        if "small" in chosen:
            for count in (int(c) for c in args.small_only.split(",")):
                emit(alternate_row(args, "small files only", count, 0))
        chosen = []
    if "full" in chosen:
        emit(mirror_row(args, "full mirror", args.small, args.big, nochange=True))
    if "busy" in chosen:
        emit(mirror_row(args, "busy neighbour (%d MiB writer)" % args.neighbour_mib, args.small,
                        args.big, neighbour=True))
    if "small" in chosen:
        for count in (int(c) for c in args.small_only.split(",")):
            emit(mirror_row(args, "small files only", count, 0))
    if "commit" in chosen:
        emit(commit_row(args))
    if not all_ok:
        print("a mirrored tree differs from the server's", file=sys.stderr)
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
