#!/usr/bin/python3
"""qem_client.py -- a small management client of the qem daemon, with zeep.

Opens a management session, lists the products of the catalogue (and
selects one when asked to), starts an update, follows its events until the
run ends, fetches the daemon's log with GetFile and closes the session.
With --schedule, --set-schedule or --scheduler it shows or sets the update
schedule instead, and starts no update.

Usage:
  /usr/bin/python3 qem_client.py WSDL [--host 127.0.0.1] [--port 7050]
      [--event-port 7051] [--https] [--cafile FILE] [--password TEXT]
      [--select PRODUCT] [--log FILE]
  /usr/bin/python3 qem_client.py WSDL [connection options] [--schedule]
      [--scheduler on|off] [--set-schedule PERIOD [--from TIME] [--days DAYS]]

WSDL is EnterpriseQEM.wsdl (build/bin/ or the program directory). The
ports are those of "port" and "port_async" in the configuration. With
--https (use_ssl) the daemon's certificate is checked against the system's
CA certificates, or against those of --cafile (a self-signed certificate
itself), and must name --host.

PERIOD is once, hourly, daily, weekly, monthly, or an interval such as 6h,
90m or 1h30m. The first run is at --from ("YYYY-MM-DD HH:MM[:SS]", this
machine's local time; default ten minutes from now), the next ones a period
apart on the days of --days (such as mon-fri or sat,sun; default every day;
a monthly schedule keeps the day of the month of --from).

Needs Debian's python3-zeep. Exits 0 when the update ended well (or the
schedule was shown or set), 1 when the update failed, 2 when the daemon
could not be reached or refused a request, with one line on standard error.
"""
import argparse
import datetime
import os
import re
import ssl
import struct
import sys
import time
import urllib.error
import urllib.request

import lxml.etree
import requests
import zeep
import zeep.exceptions
import zeep.transports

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

# Seconds allowed for a connection and its TLS handshake: a port that does
# not speak TLS never answers a handshake. An answer itself has no limit,
# since the event collection waits for as long as nothing happens.
CONNECT_TIMEOUT = 5

PERIODS = {"once": "ONE-TIME", "hourly": "HOURLY", "daily": "DAILY", "weekly": "WEEKLY",
           "monthly": "MONTHLY"}
DAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"]  # bit n of weekDays is DAYS[n]
STATES = {"TASK-EXEC-SUCCESS": "succeeded", "TASK-EXEC-FAILURE": "failed",
          "TASK-EXEC-IN-PROGRESS": "running", "TASK-EXEC-NOT-TIME": "not run yet"}


class Failure(Exception):
    """A failure that the client reports in one line and ends with."""


def parse_period(text):
    """(periodicity, hours, seconds) of a --set-schedule PERIOD."""
    if text in PERIODS:
        return PERIODS[text], 0, 0
    match = re.fullmatch(r"(?:(\d+)h)?(?:(\d+)m)?", text)
    if not text or not match or not any(match.groups()):
        raise argparse.ArgumentTypeError(
            "%r is none of %s, nor an interval such as 6h, 90m or 1h30m"
            % (text, ", ".join(PERIODS)))
    hours, minutes = int(match.group(1) or 0), int(match.group(2) or 0)
    if hours == 0 and minutes == 0:
        raise argparse.ArgumentTypeError("an interval of 0 never repeats")
    return "USERDEFINED", hours, minutes * 60


def parse_start(text):
    """Seconds since 1970 of a --from TIME in this machine's local time."""
    for form in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M"):
        try:
            return int(time.mktime(time.strptime(text, form)))
        except ValueError:
            pass
    raise argparse.ArgumentTypeError("%r is not a time written YYYY-MM-DD HH:MM[:SS]" % text)


def parse_days(text):
    """The weekDays mask of a --days list such as mon-fri or sat,sun."""
    mask = 0
    for part in text.lower().split(","):
        ends = part.split("-")
        if len(ends) > 2 or any(end not in DAYS for end in ends):
            raise argparse.ArgumentTypeError(
                "%r is not a list of days such as mon-fri or sat,sun" % text)
        first, last = DAYS.index(ends[0]), DAYS.index(ends[-1])
        for n in range(7):  # a range may wrap round the week: fri-mon
            day = (first + n) % 7
            mask |= 1 << day
            if day == last:
                break
    return mask


def describe_schedule(task):
    """One line for the schedule the daemon answered getUpdateSchedule with."""
    def at(seconds):
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))

    period = task["periodicity"]
    if period == "USERDEFINED":
        hours = task["userdefinedInterval"] or 0
        minutes = (task["userdefinedIntervalSeconds"] or 0) // 60
        period = "every " + ("%dh" % hours if hours else "") + ("%dm" % minutes if minutes else "")
    else:
        period = {v: k for k, v in PERIODS.items()}.get(period, period)
    mask = int(task["weekDays"] or 0)
    days = "every day" if mask & 127 == 127 else " ".join(d for n, d in enumerate(DAYS)
                                                          if mask & (1 << n)) or "no day"
    text = "%s from %s, on %s" % (period, at(task["start"]), days)
    # Nothing stored yet: the daemon answers with a proposal, made just now.
    if task["creationTime"]:
        return "none set (the daemon proposes %s; it runs only once set)" % text
    if task["lastRun"]:
        return "%s; last run %s: %s" % (text, at(task["lastRun"]),
                                        STATES.get(task["state"], task["state"]))
    return "%s; %s" % (text, STATES.get(task["state"], task["state"]))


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
    except (urllib.error.URLError, OSError) as error:
        raise Failure("GetFile %s: %s" % (filename, getattr(error, "reason", error)))
    if not kind.startswith("application/dime"):
        fault = lxml.etree.fromstring(body).findtext(".//faultstring")
        raise Failure("GetFile %s refused: %s" % (filename, fault))
    payloads = dime_payloads(body)
    if len(payloads) < 2:
        raise Failure("GetFile %s: no attachment in the answer" % filename)
    return payloads[1]


def innermost(error):
    """The exception at the bottom of the ones that requests and urllib3
    wrap around each other."""
    while True:
        inner = getattr(error, "reason", None)
        if not isinstance(inner, BaseException) and error.args:
            inner = error.args[0]
        if not isinstance(inner, BaseException) or inner is error:
            return error
        error = inner


def connection_failure(error, url):
    """One line for a request to `url` that failed below SOAP."""
    tls = url.startswith("https:")
    if isinstance(error, requests.exceptions.Timeout):
        if tls:
            return ("%s: no TLS handshake within %d s; without use_ssl there, leave out --https"
                    % (url, CONNECT_TIMEOUT))
        return "%s: no connection within %d s" % (url, CONNECT_TIMEOUT)
    text = str(innermost(error))
    errno_text = re.search(r"\[Errno -?\d+\] (.*)", text)
    if errno_text:
        text = errno_text.group(1)
    if tls and "WRONG_VERSION_NUMBER" in text:
        text += "; without use_ssl there, leave out --https"
    return "%s: %s" % (url, text)


class Endpoint:
    """A service of the WSDL at the daemon's real address (the WSDL's own is
    a placeholder); its calls raise Failure for a fault or a failed
    connection."""

    def __init__(self, client, url):
        self.url = url
        self.service = client.create_service(SERVICE, url)

    def call(self, operation, **arguments):
        try:
            return getattr(self.service, operation)(**arguments)
        except zeep.exceptions.Fault as fault:
            raise Failure("%s refused: %s" % (operation, fault.message))
        except requests.exceptions.RequestException as error:
            raise Failure(connection_failure(error, self.url))
        except zeep.exceptions.Error as error:
            raise Failure("%s: %s: %s" % (self.url, operation, error))


def follow_update(qem, events, header, args, client, session):
    """Lists the catalogue, selects --select, starts an update, prints its
    events until it ends and saves the log; the exit status."""
    print("catalogue: %s" % ", ".join(p["name"] for p in unwrap(qem.call("getAllProducts"))))
    if args.select:
        qem.call("addProductByName", productName=args.select, **header)
        print("selected %s" % args.select)

    qem.call("updateMirrorAsync", **header)
    result = None
    while result is None:
        # Waits on the event port until at least one event is there.
        for event in unwrap(events.call("getAsyncData", **header)) or []:
            kind = event["m-asyncDataType"]
            texts = [event["m-Param%d" % i] for i in range(1, 10)]
            texts = [t for t in texts if t]
            if kind != 15:  # progress would flood the terminal
                print("event %d (%s) %s" % (kind, EVENT_KINDS.get(kind, "?"), " | ".join(texts)))
            if kind in (RUN_ENDED, RUN_FAILED):
                result = kind

    logs = unwrap(qem.call("GetLogFileList", **header)) or []
    name = next(entry["name"] for entry in logs if entry["name"].endswith("/qem.log"))
    data = get_file(client, qem.service, qem.url, session, name, args.cafile)
    with open(args.log, "wb") as out:
        out.write(data)
    print("saved %s (%d bytes) as %s" % (name, len(data), args.log))
    return 0 if result == RUN_ENDED else 1


def manage_schedule(qem, header, args):
    """Switches the scheduler, sets the schedule, and shows both."""
    if args.scheduler:
        qem.call("SetEnableScheduler", enabled=args.scheduler == "on", **header)
    if args.set_schedule:
        periodicity, hours, seconds = args.set_schedule
        start = args.start if args.start is not None else int(time.time()) + 600
        # No time-zone offset (-1): the start is the instant given, and the
        # daemon counts the days in its own time zone.
        qem.call("setUpdateSchedule", schedule={
            "name": "qem_client", "periodicity": periodicity, "start": start,
            "userdefinedInterval": hours, "userdefinedIntervalSeconds": seconds,
            "weekDays": str(args.days), "clienttimezoneoffset": -1}, **header)
    enabled = unwrap(qem.call("GetEnableScheduler", **header))
    print("scheduler %s" % ("on" if enabled else "off"))
    print("schedule: %s" % describe_schedule(unwrap(qem.call("getUpdateSchedule", **header))))
    return 0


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
    parser.add_argument("--schedule", action="store_true",
                        help="show whether the scheduler is on and the update schedule")
    parser.add_argument("--scheduler", choices=["on", "off"],
                        help="switch the scheduled updates on or off")
    parser.add_argument("--set-schedule", type=parse_period, metavar="PERIOD",
                        help="once, hourly, daily, weekly, monthly, or an interval (6h, 90m)")
    parser.add_argument("--from", dest="start", type=parse_start, metavar="TIME",
                        help="first run, YYYY-MM-DD HH:MM[:SS] local time")
    parser.add_argument("--days", type=parse_days,
                        help="the days it runs on, such as mon-fri (default every day)")
    args = parser.parse_args()
    if (args.start is not None or args.days is not None) and not args.set_schedule:
        parser.error("--from and --days belong to --set-schedule")
    if args.days is None:
        args.days = 127
    try:
        return run(args)
    except Failure as failure:
        sys.stderr.write("%s: %s\n" % (os.path.basename(sys.argv[0]), failure))
        return 2


def run(args):
    # The WSDL's address is a placeholder: every service gets the real one.
    scheme = "https" if args.https or args.cafile else "http"
    url = "%s://%s:%d/" % (scheme, args.host, args.port)
    if args.cafile:
        # zeep's requests takes its CA file from REQUESTS_CA_BUNDLE before
        # the one a session names, so the file asked for goes there.
        os.environ["REQUESTS_CA_BUNDLE"] = args.cafile
    # zeep keeps each connection open for the next call and sets no time-out
    # on an answer, as the event collection needs: the daemon ends a session
    # whose collection's connection closes. Only connecting is bounded.
    try:
        client = zeep.Client(args.wsdl, transport=zeep.transports.Transport(
            operation_timeout=(CONNECT_TIMEOUT, None)))
    except (OSError, zeep.exceptions.Error, lxml.etree.XMLSyntaxError) as error:
        raise Failure("cannot load the service description %s: %s" % (args.wsdl, error))
    qem = Endpoint(client, url)
    events = Endpoint(client, "%s://%s:%d/" % (scheme, args.host, args.event_port))

    # The opening header describes the client; every later one carries the
    # session id as decimal text.
    try:
        session = unwrap(qem.call("initialize2", strPassword=args.password,
                                  _soapheaders={"userData": "ClientType=console"}))
    except Failure as failure:
        if args.password or "password" not in str(failure):
            raise
        raise Failure("%s (a management password is set: give it with --password)" % failure)
    header = {"_soapheaders": {"userData": str(session)}}
    print("session %s" % session)
    # Until its first collection a session keeps only the latest event:
    # collect once before anything worth following happens.
    events.call("getAsyncData", **header)

    if args.schedule or args.scheduler or args.set_schedule:
        status = manage_schedule(qem, header, args)
    else:
        status = follow_update(qem, events, header, args, client, session)
    qem.call("unInitialize", **header)
    return status


if __name__ == "__main__":
    sys.exit(main())
