#!/usr/bin/python3
"""A relay before the daemon's management port that rewrites one element of its answers.

For the tests of what a client makes of an answer it does not expect.

Usage: answer_relay.py PORT ELEMENT TEXT
Listens on 127.0.0.1 and prints its port, then relays every POST to the
daemon on 127.0.0.1:PORT and answers with the daemon's status, content type
and body, in which each ELEMENT element holds TEXT instead of what the
daemon put there; serves until standard input closes.
"""
import http.client
import http.server
import re
import sys
import threading
from xml.sax.saxutils import escape


class Relay(http.server.BaseHTTPRequestHandler):
    # Keeps a client's connection open between its calls, as the daemon does.
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        request = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        daemon = http.client.HTTPConnection("127.0.0.1", self.server.daemon_port, timeout=60)
        try:
            daemon.request("POST", self.path, request,
                           {name: value for name, value in self.headers.items()
                            if name.lower() in ("content-type", "soapaction")})
            answer = daemon.getresponse()
            body = self.server.element.sub(lambda _: self.server.replacement, answer.read())
        finally:
            daemon.close()
        self.send_response(answer.status)
        self.send_header("Content-Type", answer.getheader("Content-Type", "text/xml"))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    daemon_port, element, text = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
    server.daemon_threads = True
    server.daemon_port = daemon_port
    name = re.escape(element.encode())
    server.element = re.compile(rb"<%s(?:\s[^>]*)?(?:/>|>[^<]*</%s>)" % (name, name))
    server.replacement = ("<%s>%s</%s>" % (element, escape(text), element)).encode()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    # The serving threads end with the process.
    sys.stdin.read()


if __name__ == "__main__":
    main()
