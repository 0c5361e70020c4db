#!/usr/bin/python3
"""management_client.py -- a management server's first steps against a
running daemon, through Debian's zeep and the installed WSDL.

Usage: management_client.py <wsdl> <port>
Opens a session, reads what a console shows first, adds a product, reads
its events, closes the session, and prints one "key=value" line per
finding.
"""
import sys

import zeep


def unwrap(result):
    """The answer's body; a body of one member stands for that member."""
    try:
        body = result["body"]
    except (KeyError, TypeError, AttributeError):
        body = result
    if hasattr(body, "__values__"):
        values = body.__values__
    elif isinstance(body, dict):
        values = body
    else:
        return body
    if len(values) == 1:
        return list(values.values())[0]
    return body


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
