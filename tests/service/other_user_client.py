#!/usr/bin/python3
"""other_user_client.py -- one raw SOAP request to the daemon, for tests that
run it as another user (setpriv --reuid=65534 ...).

Usage: other_user_client.py <address> <port>
Reads the request's SOAP envelope from standard input, posts it to
<address>:<port> (IPv4 or IPv6) and prints the reply's body, or "<no reply>"
when the connection ends without a whole reply.
"""
import socket
import sys


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while length is None or len(body) < length:
        piece = sock.recv(65536)
        if not piece:
            break
        body += piece
    if length is not None and len(body) < length:
        return None
    return body


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    envelope = sys.stdin.buffer.read()
    request = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
               b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(envelope)) + envelope
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    reply = None
    try:
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.settimeout(10)
            sock.connect((address, port))
            sock.sendall(request)
            reply = read_reply(sock)
    except OSError:
        reply = None
    sys.stdout.write("<no reply>" if reply is None else reply.decode("utf-8", "replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
