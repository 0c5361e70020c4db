#!/usr/bin/env python3
"""update_bench -- times a full mirror run and a no-change run of the daemon
against a generated update tree served by a local nginx, and compares with
wget (same file list, then a copy into a release tree) and curl.

  update_bench.py --qem BUILD/bin/qem [--small N --big M --big-mib S]

The daemon runs in the foreground as an administrator would run it, and
both runs are asked for with "qem --get_updates", which hands the command to
it: the first run after a start is always a full one, the second finds the
master index unchanged. Each timed step starts with nothing left to write
back (sync), so no tool pays for another's writes. Everything stays on
127.0.0.1 and below a temporary folder.
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def generate(root, small, big, big_mib):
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
    body = "; master index\nSERVERS=local\nFILES=%d\n" % len(files)
    digest = hashlib.md5(body.encode()).hexdigest()
    os.makedirs(os.path.join(root, "idx"), exist_ok=True)
    with open(os.path.join(root, "idx/master.idx"), "w") as f:
        f.write(body + "<%s>\n" % digest)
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


def install(work, qem, files, url):
    root = os.path.join(work, "qemroot")
    prog = os.path.join(root, "usr/lib/Telvana/qem")
    os.makedirs(prog)
    os.makedirs(os.path.join(root, "etc/orvex"))
    os.makedirs(os.path.join(root, "var/log/qem"))
    bindir = os.path.dirname(os.path.abspath(qem))
    for name in ("qem_msg.qxr", "qem_index.htm", "mail_template_qemstatus.txt"):
        if os.path.exists(os.path.join(bindir, name)):
            shutil.copy(os.path.join(bindir, name), prog)
    with open(os.path.join(prog, "qemproducts.xml"), "w") as f:
        f.write('<?xml version="1.0"?>\n<products>\n  <product name="bench" hozid="1">\n'
                '    <fileinfo>\n')
        for rel in files:
            f.write('      <file value="%s"/>\n' % rel)
        f.write("    </fileinfo>\n  </product>\n</products>\n")
    with open(os.path.join(root, "etc/orvex/mirrorconfig.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<MirrorConfig>\n'
                '  <product name="bench"/>\n</MirrorConfig>\n')
    env = dict(os.environ, QEM_ROOT=root)
    www = os.path.join(work, "www")
    for option in ("--http_root=" + www, "--http_enable=false", "--interface=127.0.0.1",
                   "--qem_port=%d" % free_port(), "--qem_port_async=%d" % free_port(),
                   "--user_server_list_enable=true", "--user_server_list=" + url,
                   "--download_retries=0", "--download_retry_wait=0",
                   "--download_connection_timeout=5", "--download_receive_timeout=10"):
        subprocess.run([qem, option], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return env, www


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


def timed(cmd, env=None):
    os.sync()
    start = time.monotonic()
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def same_tree(src, dst, files):
    for rel in files:
        with open(os.path.join(src, rel), "rb") as a, open(os.path.join(dst, rel), "rb") as b:
            if a.read() != b.read():
                return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qem", required=True)
    ap.add_argument("--small", type=int, default=10000)
    ap.add_argument("--big", type=int, default=200)
    ap.add_argument("--big-mib", type=int, default=5)
    args = ap.parse_args()
    qem = os.path.abspath(args.qem)
    work = tempfile.mkdtemp(prefix="qem-bench-")
    nginx = None
    try:
        tree = os.path.join(work, "tree")
        files = generate(tree, args.small, args.big, args.big_mib)
        port = free_port()
        nginx = start_nginx(work, tree, port)
        url = "http://127.0.0.1:%d" % port
        env, www = install(work, qem, files, url)
        listing = os.path.join(work, "urls.txt")
        with open(listing, "w") as f:
            for rel in ["idx/master.idx"] + files:
                f.write("%s/%s\n" % (url, rel))

        daemon = start_daemon(qem, env)
        try:
            full = timed([qem, "--get_updates"], env)
            ok = same_tree(tree, os.path.join(www, "release"), files)
            before = requests_logged(work)
            nochange = timed([qem, "--get_updates"], env)
            nochange_requests = requests_logged(work) - before
        finally:
            daemon.send_signal(signal.SIGTERM)
            daemon.wait()

        wget_dir = os.path.join(work, "wget")
        wget = timed(["wget", "-q", "-x", "-nH", "-P", wget_dir, "-i", listing])
        wget += timed(["cp", "-a", wget_dir, os.path.join(work, "wget-release")])
        curl_dir = os.path.join(work, "curl")
        os.makedirs(curl_dir)
        curl_cmd = ["curl", "-s", "--create-dirs"]
        for rel in ["idx/master.idx"] + files:
            curl_cmd += ["-o", os.path.join(curl_dir, rel), "%s/%s" % (url, rel)]
        curl = timed(curl_cmd)

        print("| run | seconds | ratio to wget |")
        print("|---|---|---|")
        print("| qem full mirror (%d files, %s) | %.2f | %.2f |"
              % (len(files) + 1, "identical" if ok else "DIFFERS", full, full / wget))
        print("| wget + copy into release | %.2f | 1.00 |" % wget)
        print("| curl | %.2f | %.2f |" % (curl, curl / wget))
        print("| qem no-change run | %.3f | requests: %d |" % (nochange, nochange_requests))
        return 0 if ok else 1
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        if os.environ.get("QEM_BENCH_KEEP") is None:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept", work)


if __name__ == "__main__":
    sys.exit(main())
