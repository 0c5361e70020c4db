#!/usr/bin/env python3
"""update_bench -- times the daemon's update runs and its commit against
peers doing the same work in the same run, and prints one table of rows
with the ratios:

  full mirror      10,000 small files + 200 x 5 MiB from a local nginx:
                   qem against wget (then a copy into a release tree, as a
                   mirror that serves what it fetched must) and curl
  busy neighbour   the same while another process writes 2 GiB files to
                   the same file system
  small files      2,000 and 20,000 small files only
  no-change run    the run after the full mirror: seconds and requests
  commit           a test tree of 10,000 files / 2 GiB of a product that has
                   versions, committed to the release tree (commitTestFiles),
                   against "cp -a" + sync and "cp -al" of the same tree

  update_bench.py --qem BUILD/bin/qem [--rows full,busy,small,nochange,commit]

The daemon runs in the foreground as an administrator would run it; runs
are asked for with "qem --get_updates" and the commit through the
management interface. Each timed step starts with nothing left to write
back (sync), so no tool pays for another's writes. Figures on a shared
machine move a lot: only the ratios of one run mean anything, so each row
also shows how loaded the machine was (load average, and how busy all
processors were during the row). Everything stays on 127.0.0.1 and below a
temporary folder. Needs nginx, wget and curl (Debian: apt-get install
nginx-light wget curl).
"""

import argparse
import hashlib
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from machine_load import Load  # noqa: E402

NEIGHBOUR_GIB = 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def start_nginx(work, root, port):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes 2; pid %s/nginx.pid; error_log %s/nginx.err;
events { worker_connections 256; }
http { access_log %s/access.log; sendfile on; keepalive_requests 100000;
  client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s;
  uwsgi_temp_path %s; scgi_temp_path %s;
  server { listen 127.0.0.1:%d; root %s; } }
""" % ((work,) * 8 + (port, root)))
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", work],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nginx did not start")


def requests_logged(work):
    with open(os.path.join(work, "access.log")) as f:
        return sum(1 for _ in f)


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
    for option in ("--http_root=" + www, "--http_enable=false", "--interface=127.0.0.1",
                   "--qem_port=%d" % soap_port, "--qem_port_async=%d" % free_port(),
                   "--user_server_list_enable=true", "--user_server_list=" + url,
                   "--download_retries=0", "--download_retry_wait=0",
                   "--download_connection_timeout=5", "--download_receive_timeout=10"):
        subprocess.run([qem, option], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if versioned:
        subprocess.run([qem, "--test_mode_enable=true"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return env, www, soap_port


def start_daemon(qem, env):
    log = os.path.join(env["QEM_ROOT"], "var/log/qem/qem.log")
    proc = subprocess.Popen([qem], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(log) and "Service started" in open(log, errors="replace").read():
            return proc
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("the daemon did not start; see " + log)


def stop_daemon(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait()


def timed(cmd, env=None, call=None):
    os.sync()
    start = time.monotonic()
    if call is not None:
        call()
    else:
        subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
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
    """Another process writing 2 GiB files to the same file system, one
    after the other, until stopped."""

    def __init__(self, work):
        self.path = os.path.join(work, "neighbour.bin")
        self.proc = subprocess.Popen(
            ["sh", "-c", "while :; do dd if=/dev/zero of=%s bs=1M count=%d status=none; done"
             % (self.path, NEIGHBOUR_GIB << 10)], start_new_session=True)
        time.sleep(2)  # let it fill the page cache with dirty data first

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()
        if os.path.exists(self.path):
            os.remove(self.path)


def peer_fetches(work, url, files):
    """wget then a copy into a release tree, and curl, of the same files."""
    listing = os.path.join(work, "urls.txt")
    with open(listing, "w") as f:
        for rel in ["idx/master.idx"] + files:
            f.write("%s/%s\n" % (url, rel))
    wget_dir = os.path.join(work, "wget")
    wget = timed(["wget", "-q", "-x", "-nH", "-P", wget_dir, "-i", listing])
    wget += timed(["cp", "-a", wget_dir, os.path.join(work, "wget-release")])
    curl_dir = os.path.join(work, "curl")
    os.makedirs(curl_dir)
    config = os.path.join(work, "curl.cfg")
    with open(config, "w") as f:
        for rel in ["idx/master.idx"] + files:
            f.write('url = "%s/%s"\noutput = "%s"\n' % (url, rel, os.path.join(curl_dir, rel)))
    curl = timed(["curl", "-s", "--create-dirs", "-K", config])
    return wget, curl


def mirror_row(args, label, small, big, neighbour=False, nochange=False):
    """One full mirror by qem, wget + copy and curl; returns the table rows."""
    work = tempfile.mkdtemp(prefix="qem-bench-", dir=args.work)
    nginx = None
    busy = None
    try:
        tree = os.path.join(work, "tree")
        files = generate(tree, small, big, args.big_mib)
        port = free_port()
        nginx = start_nginx(work, tree, port)
        url = "http://127.0.0.1:%d" % port
        env, www, _ = install(work, args.qem, files, url)
        if neighbour:
            busy = Neighbour(work)
        load = Load()
        daemon = start_daemon(args.qem, env)
        try:
            full = timed([args.qem, "--get_updates"], env)
            ok = same_tree(tree, os.path.join(www, "release"), files)
            if nochange:
                before = requests_logged(work)
                again = timed([args.qem, "--get_updates"], env)
                again_requests = requests_logged(work) - before
        finally:
            stop_daemon(daemon)
        wget, curl = peer_fetches(work, url, files)
        machine = load.text()
        what = "%d files" % (len(files) + 1)
        if big:
            what += " (%d x %d MiB)" % (big, args.big_mib)
        rows = [("%s, %s%s" % (label, what, "" if ok else ", DIFFERS"),
                 "%.2f" % full, "wget + copy %.2f; curl %.2f" % (wget, curl),
                 "%.2f x wget, %.2f x curl" % (full / wget, full / curl), machine)]
        if nochange:
            rows.append(("no-change run", "%.3f" % again, "-",
                         "%d request%s" % (again_requests, "" if again_requests == 1 else "s"),
                         ""))
        return rows, ok
    finally:
        if busy:
            busy.stop()
        if nginx:
            nginx.terminate()
            nginx.wait()
        if os.environ.get("QEM_BENCH_KEEP") is None:
            shutil.rmtree(work, ignore_errors=True)


def commit_row(args):
    """A test tree of a versioned product committed, against cp -a + sync."""
    work = tempfile.mkdtemp(prefix="qem-bench-", dir=args.work)
    nginx = None
    try:
        tree = os.path.join(work, "tree")
        files = generate(tree, args.commit_files - args.commit_big, args.commit_big,
                         args.commit_big_mib, versioned=True)
        port = free_port()
        nginx = start_nginx(work, tree, port)
        env, www, soap_port = install(work, args.qem, files, "http://127.0.0.1:%d" % port,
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
            nginx.terminate()
            nginx.wait()
        if os.environ.get("QEM_BENCH_KEEP") is None:
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qem", required=True)
    ap.add_argument("--rows", default="full,busy,small,commit",
                    help="which rows: full (with the no-change run), busy, small, commit")
    ap.add_argument("--small", type=int, default=10000)
    ap.add_argument("--big", type=int, default=200)
    ap.add_argument("--big-mib", type=int, default=5)
    ap.add_argument("--small-only", default="2000,20000")
    ap.add_argument("--commit-files", type=int, default=10000)
    ap.add_argument("--commit-big", type=int, default=200)
    ap.add_argument("--commit-big-mib", type=int, default=10)
    ap.add_argument("--work", default=None, help="folder for the trees (default: the system's)")
    args = ap.parse_args()
    args.qem = os.path.abspath(args.qem)
    for tool in ("nginx", "wget", "curl"):
        if shutil.which(tool) is None:
            sys.exit("%s is missing (Debian: apt-get install nginx-light wget curl)" % tool)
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

    if "full" in chosen:
        emit(mirror_row(args, "full mirror", args.small, args.big, nochange=True))
    if "busy" in chosen:
        emit(mirror_row(args, "busy neighbour (%d GiB writer)" % NEIGHBOUR_GIB, args.small,
                        args.big, neighbour=True))
    if "small" in chosen:
        for count in (int(c) for c in args.small_only.split(",")):
            emit(mirror_row(args, "small files only", count, 0))
    if "commit" in chosen:
        emit(commit_row(args))
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
