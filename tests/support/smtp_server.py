#!/usr/bin/python3
"""A real SMTP server on loopback for the mail tests (Debian's aiosmtpd).

Usage: smtp_server.py OUTDIR [USER:PASSWORD] [--starttls|--smtps CERT KEY]
Prints the port it listens on, then serves until standard input closes.
Every accepted mail is written to OUTDIR/<n>.eml with an "X-Rcpt:" line
holding its envelope recipients first. Recipients whose local part starts
with "refuse" are refused with 550. With USER:PASSWORD, AUTH is offered
and required: in clear without TLS, only after STARTTLS with --starttls.
--starttls offers STARTTLS, --smtps speaks TLS from the first byte, each
with the PEM certificate CERT and its key KEY. Every AUTH command a client
sends is appended, as sent, to OUTDIR/auth.log.
"""
import argparse
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.outdir, "%d.eml" % self.count)
        with open(path + ".part", "wb") as out:
            out.write(b"X-Rcpt: " + ",".join(envelope.rcpt_tos).encode() + b"\r\n")
            out.write(envelope.original_content)
        os.rename(path + ".part", path)
        return "250 Message accepted"


def recording_smtp(outdir):
    """An SMTP class that writes down every AUTH command before it answers."""

    class RecordingSMTP(SMTP):
        async def smtp_AUTH(self, arg):
            with open(os.path.join(outdir, "auth.log"), "a") as log:
                log.write("AUTH %s\n" % arg)
            return await super().smtp_AUTH(arg)

    return RecordingSMTP


class RecordingController(Controller):
    def __init__(self, outdir, *args, **kwargs):
        self.smtp_class = recording_smtp(outdir)
        super().__init__(*args, **kwargs)

    def factory(self):
        return self.smtp_class(self.handler, **self.SMTP_kwargs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("outdir")
    parser.add_argument("credentials", nargs="?")
    tls = parser.add_mutually_exclusive_group()
    tls.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"))
    tls.add_argument("--smtps", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()

    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    kwargs = {}
    context = None
    if args.starttls or args.smtps:
        cert, key = args.starttls or args.smtps
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
    if args.starttls:
        kwargs["tls_context"] = context
    if args.credentials:
        user, password = args.credentials.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword)
                  and auth_data.login.decode() == user
                  and auth_data.password.decode() == password)
            return AuthResult(success=ok)

        # AUTH in clear unless STARTTLS is offered; over smtps:// the whole
        # connection is TLS already.
        kwargs.update(authenticator=authenticator, auth_require_tls=bool(args.starttls),
                      auth_required=True)
    controller = RecordingController(args.outdir, Handler(args.outdir), hostname="127.0.0.1",
                                     port=port, ssl_context=context if args.smtps else None,
                                     **kwargs)
    controller.start()
    print(port, flush=True)
    try:
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
