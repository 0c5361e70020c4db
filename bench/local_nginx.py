"""local_nginx -- an nginx on 127.0.0.1 over one tree, for the benchmarks: the peer that
serves what qem fetches, or the server qem's own is measured against.

Everything nginx owns or writes (configuration, pid file, logs, temporary folders) stays
in a folder of its own, so that nothing it hands to its workers' user lies beside what
the benchmark gives the daemon. Run by root, its workers run as root too: they must read
a tree below a work folder that only root may enter (mkdtemp makes it 0700), which the
default worker user (nobody) cannot.
"""
import os
import shutil
import socket
import subprocess
import time

CONF = """daemon off;
master_process on;
worker_processes {workers};
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
{user}
events {{ worker_connections {connections}; }}
http {{
  access_log {access_log};
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
"""


def program():
    """nginx's path; exits with what to install when there is none."""
    found = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                      else None)
    if found is None:
        raise SystemExit("nginx is missing (Debian: apt-get install nginx-light)")
    return found


def free_port():
    """A TCP port of 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx serving `root` on 127.0.0.1:`port` from its own `folder` (made here), with
    `workers` worker processes; requests go to `folder`/access.log when `access_log`."""

    def __init__(self, folder, root, port, workers, connections=4096, access_log=False):
        os.makedirs(folder, mode=0o700)
        self.folder = folder
        self.port = port
        self.access_log = os.path.join(folder, "access.log")
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(CONF.format(workers=workers, connections=connections, folder=folder,
                                port=port, root=root,
                                access_log=self.access_log if access_log else "off",
                                user="user root;" if os.geteuid() == 0 else ""))
        # -e: the error log before the configuration is read, which would
        # otherwise be the system's (not writable for a normal user).
        self.proc = subprocess.Popen([program(), "-c", conf, "-p", folder,
                                      "-e", os.path.join(folder, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("nginx did not start: " + self.errors())
            try:
                socket.create_connection(("127.0.0.1", port), 0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise SystemExit("nginx did not listen within 30 s: " + self.errors())

    def errors(self):
        try:
            with open(os.path.join(self.folder, "error.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return "(no error log)"

    def requests_logged(self):
        with open(self.access_log) as f:
            return sum(1 for _ in f)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
