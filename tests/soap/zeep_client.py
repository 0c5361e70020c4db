#!/usr/bin/python3
"""zeep_client.py -- calls every operation without attachments through Debian's zeep, from the installed WSDL.

Usage: zeep_client.py <wsdl> <port>. Exits 0 when every answer is as the
test handlers give it; prints the first mismatch otherwise.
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
    hdr = {"_soapheaders": {"userData": "42"}}
    checks = [
        (svc.initialize(**hdr), lambda r: r == 4000000001),
        (svc.initialize2(strPassword="pw", **hdr), lambda r: r == 42),
        (svc.getVersionInfo(**hdr), lambda r: r["array"][0]["componentName"] == "qxqem"),
        (svc.setConfig(c={"name": "n", "sections": [{"name": "general"}]}, **hdr), lambda r: r is True),
        (svc.getConfig(**hdr), lambda r: r["sections"][0]["parameters"][0]["name"] == "testmode"),
        (svc.addProductByName(productName="\u00e4\u20ac", **hdr), lambda r: True),
        (svc.addProduct(productID=42, **hdr), lambda r: True),
        (svc.removeProductByName(productName="av", **hdr), lambda r: True),
        (svc.removeProduct(productID=1, **hdr), lambda r: True),
        (svc.mergeProductList(packageIDs=[1, 2, 3], **hdr), lambda r: True),
        (svc.getUpdateSchedule(**hdr), lambda r: r["weekDays"] == "127" and r["name"] == "nightly"),
        (svc.setUpdateSchedule(schedule={"name": "s", "weekDays": "127"}, **hdr), lambda r: True),
        (svc.getAutoCommitPending(**hdr), lambda r: r is True),
        (svc.getCommitPending(**hdr), lambda r: r is False),
        (svc.cancelPendingAutoCommit(**hdr), lambda r: True),
        (svc.getProducts(**hdr), lambda r: r[0]["platformid"] == "soapplatFormIDLinux-glibc22"),
        (svc.getAllProducts(**hdr), lambda r: not r),
        (svc.getMirroredProducts(type="eMirroredProductsRelease", **hdr), lambda r: r[0]["lastUpdate"] == 99),
        (svc.getSelMirroredProducts(type="eMirroredProducts", **hdr), lambda r: not r),
        (svc.getMirroredProductInfo(type="eMirroredProducts", productName="av", **hdr),
         lambda r: r[0]["version"] == "7.1"),
        (svc.updateMirror(**hdr), lambda r: True),
        (svc.updateMirrorAsync(**hdr), lambda r: True),
        (svc.updateMirrorProduct(productName="p", **hdr), lambda r: True),
        (svc.updateMirrorProductAsync(productName="p", **hdr), lambda r: True),
        (svc.getAsyncData(**hdr), lambda r: r[0]["m-asyncDataType"] == 3 and r[0]["m-Param1"] == "warn"),
        (svc.cancelUpdate(**hdr), lambda r: True),
        (svc.commitTestFiles(**hdr), lambda r: True),
        (svc.GetEnableScheduler(**hdr), lambda r: r is True),
        (svc.SetEnableScheduler(enabled=True, **hdr), lambda r: True),
        (svc.UpdateProduct(**hdr), lambda r: True),
        (svc.RestartQEM(**hdr), lambda r: True),
        (svc.GetLogFileList(**hdr), lambda r: r[0]["name"] == "qem.log"),
        (svc.getSubdirectories(name="/srv", **hdr), lambda r: list(r) == ["a", "b"]),
        (svc.createDirectory(name="d", **hdr), lambda r: True),
        (svc.sendTestEmail(server="s", sender="a", recipients="b", user="u", **{"pass": "p"}, **hdr),
         lambda r: True),
        (svc.getIPAddresses(**hdr), lambda r: not r),
        (svc.validateConfig(c={"name": "n"}, **hdr), lambda r: True),
        (svc.changePassword(oldPassword="o", newPassword="n", **hdr), lambda r: True),
        (svc.isUpdateRunning(**hdr), lambda r: r is False),
        (svc.unInitialize(**hdr), lambda r: True),
    ]
    for i, (result, ok) in enumerate(checks):
        result = unwrap(result)
        if not ok(result):
            print("check %d failed: %r" % (i, result))
            return 1
    print("%d operations called" % len(checks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
