#!/usr/bin/python3
"""management_client.py -- a management server's first steps against a
running daemon, through Debian's zeep and the installed WSDL.

Usage: management_client.py <wsdl> <port>
Opens a session, reads what a console shows first, adds a product, reads
its events, closes the session, and prints one "key=value" line per
finding.
"""
import os
import sys

import zeep

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from zeep_support import unwrap  # noqa: E402


def main():
    wsdl, port = sys.argv[1], sys.argv[2]
    client = zeep.Client(wsdl)
    svc = client.create_service("{urn:EnterpriseQEM}EnterpriseQEM", "http://127.0.0.1:%s/" % port)
    session = unwrap(svc.initialize(_soapheaders={"userData": "ClientType=console"}))
    hdr = {"_soapheaders": {"userData": str(session)}}
    print("session=%s" % ("yes" if session else "no"))
    versions = unwrap(svc.getVersionInfo())["array"]
    print("versions=%s" % ",".join(v["componentName"] for v in versions))
    print("products=%s" % ",".join(p["name"] for p in unwrap(svc.getAllProducts())))
    print("running=%s" % unwrap(svc.isUpdateRunning(**hdr)))
    sections = unwrap(svc.getConfig(**hdr))["sections"]
    print("hidden=%s" % all(s["name"] != "qem.scheduler" for s in sections))
    svc.addProductByName(productName="plainfiles", **hdr)
    kinds = []
    while 18 not in kinds:
        kinds += [e["m-asyncDataType"] for e in unwrap(svc.getAsyncData(**hdr))]
    print("events=%s" % ",".join(str(k) for k in kinds))
    try:
        svc.addProductByName(productName="plainfiles", **hdr)
        print("again=accepted")
    except zeep.exceptions.Fault as fault:
        print("again=refused")
    svc.unInitialize(**hdr)
    try:
        svc.isUpdateRunning(**hdr)
        print("after=accepted")
    except zeep.exceptions.Fault:
        print("after=refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
