#!/usr/bin/python3
"""qem_client.py -- a small management client of the qem daemon, with zeep.

Opens a management session, lists the products of the catalogue (and
selects one when asked to), starts an update, follows its events until the
run ends, fetches the daemon's log with GetFile and closes the session.

Usage:
  /usr/bin/python3 qem_client.py WSDL [--host 127.0.0.1] [--port 7050]
      [--event-port 7051] [--https] [--cafile FILE] [--password TEXT]
      [--select PRODUCT] [--log FILE]

WSDL is EnterpriseQEM.wsdl (build/bin/ or the program directory). The
ports are those of "port" and "port_async" in the configuration. With
--https (use_ssl) the daemon's certificate is checked against the system's
CA certificates, or against those of --cafile (a self-signed certificate
itself), and must name --host. Needs Debian's python3-zeep; exits 0 when
the update ended well, 1 when it failed.
"""
import argparse
import os
import ssl
import struct
import sys
import urllib.error
import urllib.request

import lxml.etree
import zeep

SERVICE = "{urn:EnterpriseQEM}EnterpriseQEM"

# What the numbers of getAsyncData's "m-asyncDataType" mean; the texts of an
# event are "m-Param1" to "m-Param9" (product events: catalogue name,
# management id, display name, then the kind's own texts).
EVENT_KINDS = {
    0: "session opened or service started",
    1: "service stopping",
    2: "error",
    3: "warning",
    4: "information",
    5: "update started",
    6: "update ended",
    7: "no changes found",
    8: "changes found",
    10: "product begins",
    11: "product ended",
    12: "product unit updated",
    13: "product unit up to date",
    14: "download begins",
    15: "download progress",
    16: "download done",
    17: "version changed",
    18: "product selected",
    19: "product removed",
    20: "updated products (test tree)",
    21: "updated products (release tree)",
    22: "product had updates",
    23: "publication begins",
    24: "test tree committed",
    25: "master index phase",
    26: "an update is running",
    27: "update failed",
    28: "schedule changed",
    29: "management password changed",
}
RUN_ENDED, RUN_FAILED = 6, 27


def unwrap(answer):
    """The body of an answer (zeep returns header and body when the answer
    has a header); a body of one member stands for that member."""
    try:
        body = answer["body"]
    except (KeyError, TypeError, AttributeError):
        body = answer
    values = getattr(body, "__values__", body)
    if isinstance(values, dict) and len(values) == 1:
        return list(values.values())[0]
    return body


def dime_payloads(message):
    """The payloads of a DIME message, in order; a chunked payload joined.

    The first is the SOAP envelope, the others are the attachments. Each
    record: flags (version, MB, ME, CF), type format, the lengths of options,
    id and type (16 bits each) and of the data (32 bits), then those four
    fields, each padded to a multiple of 4 bytes.
    """
    def padded(n):
        return (n + 3) // 4 * 4

    payloads, current, at = [], b"", 0
    while at < len(message):
        if len(message) - at < 12:
            raise ValueError("truncated DIME record")
        chunked = message[at] & 0x01
        options, ident, kind = struct.unpack(">HHH", message[at + 2:at + 8])
        (length,) = struct.unpack(">I", message[at + 8:at + 12])
        at += 12 + padded(options) + padded(ident) + padded(kind)
        if at + length > len(message):
            raise ValueError("truncated DIME data")
        current += message[at:at + length]
        at += padded(length)
        if not chunked:
            payloads.append(current)
            current = b""
    return payloads


def get_file(client, service, url, session, filename, cafile=None):
    """The bytes of `filename` through GetFile.

    The answer is a DIME message (Content-Type application/dime) whose
    attachment holds the file; zeep cannot read it, so the request is built
    with zeep and sent here, over TLS checked against `cafile` when given.
    A refusal comes back as a plain SOAP fault.
    """
    envelope = client.create_message(service, "GetFile", filename=filename,
                                     _soapheaders={"userData": str(session)})
    request = urllib.request.Request(
        url, data=lxml.etree.tostring(envelope, xml_declaration=True, encoding="UTF-8"),
        headers={"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'})
    context = ssl.create_default_context(cafile=cafile) if url.startswith("https:") else None
    try:
        with urllib.request.urlopen(request, timeout=60, context=context) as reply:
            kind, body = reply.headers.get("Content-Type", ""), reply.read()
    except urllib.error.HTTPError as error:  # a fault comes with status 500
        kind, body = error.headers.get("Content-Type", ""), error.read()
    if not kind.startswith("application/dime"):
        fault = lxml.etree.fromstring(body).findtext(".//faultstring")
        raise RuntimeError("GetFile %s refused: %s" % (filename, fault))
    payloads = dime_payloads(body)
    if len(payloads) < 2:
        raise RuntimeError("GetFile %s: no attachment in the answer" % filename)
    return payloads[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wsdl")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7050)
    parser.add_argument("--event-port", type=int, default=7051)
    parser.add_argument("--https", action="store_true", help="the interface speaks TLS (use_ssl)")
    parser.add_argument("--cafile", help="PEM file of the CA certificates (or the self-signed "
                        "certificate) that the daemon's certificate is checked against; "
                        "implies --https")
    parser.add_argument("--password", default="", help="the management password, if one is set")
    parser.add_argument("--select", help="a product of the catalogue to select for mirroring")
    parser.add_argument("--log", default="qem.log", help="where to save the daemon's log")
    args = parser.parse_args()

    # The WSDL's address is a placeholder: every service gets the real one.
    scheme = "https" if args.https or args.cafile else "http"
    url = "%s://%s:%d/" % (scheme, args.host, args.port)
    if args.cafile:
        # zeep's requests takes its CA file from REQUESTS_CA_BUNDLE before
        # the one a session names, so the file asked for goes there.
        os.environ["REQUESTS_CA_BUNDLE"] = args.cafile
    # zeep keeps each connection open for the next call and sets no time-out
    # on an answer, as the event collection needs: the daemon ends a session
    # whose collection's connection closes.
    client = zeep.Client(args.wsdl)
    qem = client.create_service(SERVICE, url)
    events = client.create_service(SERVICE, "%s://%s:%d/" % (scheme, args.host, args.event_port))

    # The opening header describes the client; every later one carries the
    # session id as decimal text.
    session = unwrap(qem.initialize2(strPassword=args.password,
                                     _soapheaders={"userData": "ClientType=console"}))
    header = {"_soapheaders": {"userData": str(session)}}
    print("session %s" % session)
    # Until its first collection a session keeps only the latest event:
    # collect once before anything worth following happens.
    events.getAsyncData(**header)

    print("catalogue: %s" % ", ".join(p["name"] for p in unwrap(qem.getAllProducts())))
    if args.select:
        qem.addProductByName(productName=args.select, **header)
        print("selected %s" % args.select)

    qem.updateMirrorAsync(**header)
    result = None
    while result is None:
        # Waits on the event port until at least one event is there.
        for event in unwrap(events.getAsyncData(**header)) or []:
            kind = event["m-asyncDataType"]
            texts = [event["m-Param%d" % i] for i in range(1, 10)]
            texts = [t for t in texts if t]
            if kind != 15:  # progress would flood the terminal
                print("event %d (%s) %s" % (kind, EVENT_KINDS.get(kind, "?"), " | ".join(texts)))
            if kind in (RUN_ENDED, RUN_FAILED):
                result = kind

    logs = unwrap(qem.GetLogFileList(**header)) or []
    name = next(entry["name"] for entry in logs if entry["name"].endswith("/qem.log"))
    data = get_file(client, qem, url, session, name, args.cafile)
    with open(args.log, "wb") as out:
        out.write(data)
    print("saved %s (%d bytes) as %s" % (name, len(data), args.log))

    qem.unInitialize(**header)
    return 0 if result == RUN_ENDED else 1


if __name__ == "__main__":
    sys.exit(main())
