#!/usr/bin/python3
"""qem_client.py -- a small management client of the qem daemon, with zeep.

Opens a management session, lists the products of the catalogue (and
selects one when asked to), starts an update, follows its events until the
run ends, fetches the daemon's log with GetFile and closes the session.
With --schedule, --set-schedule or --scheduler it shows or sets the update
schedule instead, and starts no update; with --commit it commits the test
tree to the release tree (test mode), and does nothing else.

Usage:
  /usr/bin/python3 qem_client.py WSDL [--host 127.0.0.1] [--port 7050]
      [--event-port 7051] [--https] [--cafile FILE] [--password TEXT]
      [--select PRODUCT] [--log FILE]
  /usr/bin/python3 qem_client.py WSDL [connection options] [--schedule]
      [--scheduler on|off] [--set-schedule PERIOD [--from TIME] [--days DAYS]]
  /usr/bin/python3 qem_client.py WSDL [connection options] --commit

WSDL is EnterpriseQEM.wsdl (build/bin/ or the program directory). The
ports are those of "port" and "port_async" in the configuration. With
--https (use_ssl) the daemon's certificate is checked against the system's
CA certificates, or against those of --cafile (a self-signed certificate
itself), and must name --host.

PERIOD is once, hourly, daily, weekly, monthly, or an interval such as 6h,
90m or 1h30m. The first run is at --from ("YYYY-MM-DD HH:MM[:SS]", this
machine's local time; default ten minutes from now), the next ones a period
apart on the days of --days (such as mon-fri or sat,sun; default every day).
A --from that the clock skips on the night it goes forward is refused; one
that it shows twice on the night it goes back is taken at its first showing,
the one at which the daemon runs a daily schedule on such a night.
A weekly schedule runs on the weekday of --from only, so its --days can name
that day alone; a monthly one keeps the day of the month of --from and, like
once, takes no --days. The schedule is shown with the days it runs on.

--commit puts the files of the test tree in place of the release tree's, as
"commitTestFiles" does: the release listener then serves what the test
listener served. The daemon refuses it outside test mode and when the test
tree holds nothing new.

Needs Debian's python3-zeep. Exits 0 when the update ended well (or the
schedule was shown or set, or the test tree committed), 1 when the update
failed, 2 when the daemon could not be reached, refused a request (a commit
too) or answered what the client cannot read, or when the client refused its
options before sending anything; each failure ends with one line on standard
error.
"""
import argparse
import calendar
import logging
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

# zeep logs a value of an answer that it cannot translate, with a traceback,
# and goes on with None; the client says in its own line what it cannot read.
logging.getLogger("zeep").addHandler(logging.NullHandler())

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
DAY = 86400
# The longest interval the daemon counts (its seconds are a signed 32-bit
# number); it never runs a longer one, nor one of 0, by time.
INTERVAL_MAX = 2**31 - 1
# The periods whose runs fall on each day of the mask: every hour, or at the
# clock time of the start, which moves no run to another day (so a weekly
# one falls on the weekday of its start alone).
MASK_PERIODS = ("HOURLY", "DAILY", "WEEKLY")
# The last time that the daemon stores: it runs no schedule beyond it.
STORED_MAX = 2**31 - 1
DAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"]  # bit n of weekDays is DAYS[n]
EVERY_DAY = 127
# How the daemon sends a mask of one day (any other mask goes as a number).
DAY_NAMES = ["WEEKDAY-SUNDAY", "WEEKDAY-MONDAY", "WEEKDAY-TUESDAY", "WEEKDAY-WEDNESDAY",
             "WEEKDAY-THURSDAY", "WEEKDAY-FRIDAY", "WEEKDAY-SATURDAY"]
# Characters of a value from an answer that a line quotes, and of a whole
# failure line (a fault's text is a sentence or two); the rest is cut.
QUOTED_MAX = 40
LINE_MAX = 1000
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
    if hours * 3600 + minutes * 60 > INTERVAL_MAX:
        raise argparse.ArgumentTypeError("an interval of %s is longer than the daemon counts "
                                         "(%dh at the most)" % (text, INTERVAL_MAX // 3600))
    return "USERDEFINED", hours, minutes * 60


def parse_start(text):
    """The date and clock time of a --from TIME, as a time.struct_time."""
    for form in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M"):
        try:
            return time.strptime(text, form)
        except ValueError:
            pass
    raise argparse.ArgumentTypeError("%r is not a time written YYYY-MM-DD HH:MM[:SS]" % text)


def start_seconds(fields):
    """Seconds since 1970 at which this machine's clock shows the date and
    clock time `fields`: the first of the two when the clock shows them twice
    (the night it goes back), as the daemon takes a daily schedule's clock
    time on such a night. A time that the clock skips (the night it goes
    forward) fails: time.mktime would move it by the gap without a word,
    and every later daily run with it.

    Each offset from UTC in force within two days of the time gives one
    candidate; no zone changes its offset twice within two days."""
    naive = calendar.timegm(fields)
    shown = []
    for probe in (naive - 2 * DAY, naive + 2 * DAY):
        try:
            seconds = naive - time.localtime(probe).tm_gmtoff
            if time.localtime(seconds)[:6] == tuple(fields[:6]):
                shown.append(seconds)
        except (OverflowError, OSError, ValueError):
            pass
    if not shown:
        raise Failure("--from %s is a time that this machine's clock skips when it goes "
                      "forward: give one before or after the gap"
                      % time.strftime("%Y-%m-%d %H:%M:%S", fields))
    return min(shown)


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


def one_line(text, limit):
    """`text` from outside as one line of at most `limit` characters (and
    "..." when cut): line breaks and other control characters become spaces."""
    text = " ".join("".join(c if c.isprintable() else " " for c in str(text)).split())
    return text if len(text) <= limit else text[:limit] + "..."


def quoted(value):
    """A value from an answer, quoted and cut for a line that names it."""
    return "'%s'" % one_line(value, QUOTED_MAX)


def weekday(seconds):
    """The local weekday of a time, as weekDays counts it (Sunday 0)."""
    return (time.localtime(seconds).tm_wday + 1) % 7


def day_list(mask):
    """The days of a weekDays mask as --days names them."""
    if mask & EVERY_DAY == EVERY_DAY:
        return "every day"
    return " ".join(d for n, d in enumerate(DAYS) if mask & (1 << n)) or "no day after its start"


def read_days(text):
    """The weekDays mask of an answer: a day's name (a single day) or the
    decimal number of any mask; an empty or missing element is 0, as the
    daemon reads it. Bits above Saturday name no day."""
    text = (text or "").strip()
    if not text:
        return 0
    if text in DAY_NAMES:
        return 1 << DAY_NAMES.index(text)
    if re.fullmatch(r"[+-]?[0-9]+", text):
        # Only the low bits count, and a number's are those of its last seven
        # digits (10**7 is a multiple of 128): int() reads no more than 4300.
        sign = text[0] if text[0] in "+-" else ""
        return int(sign + text[-7:].lstrip("+-")) & EVERY_DAY
    raise Failure("getUpdateSchedule answered the days %s, neither a day's name nor a number"
                  % quoted(text))


def days_reached(start, interval, mask):
    """The days of `mask` on which runs `interval` seconds apart from
    `start` fall after it, as the daemon counts them: by the local weekday
    of each run after now (after the start when it is later) until the last
    time the daemon stores, so that a run that daylight saving carries
    across midnight counts on the day it falls on. Every day of the mask
    for a step of a day or less: the daemon moves a run on a day left out
    to the next day's first."""
    if interval <= DAY:
        return mask
    first = start + (max(int(time.time()) - start, 0) // interval + 1) * interval
    reached = 0
    for seconds in range(first, STORED_MAX + 1, interval):
        reached |= 1 << weekday(seconds)
        if reached & mask == mask:
            break
    return reached & mask


def int32(n):
    """`n` read as a signed 32-bit number, as the daemon reads it."""
    return (n + 2**31) % 2**32 - 2**31


def interval_text(seconds):
    """An interval as --set-schedule writes it (6h, 1h30m), seconds added."""
    hours, rest = divmod(seconds, 3600)
    parts = zip((hours, rest // 60, rest % 60), "hms")
    return "".join("%d%s" % (n, unit) for n, unit in parts if n) or "0m"


def schedule_time(task, field):
    """A time of the answer in local time; a value that is no time fails."""
    seconds = task[field]
    if seconds is None:  # missing, or text that zeep could not read as a number
        raise Failure("getUpdateSchedule answered no readable %s" % field)
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))
    except (TypeError, ValueError, OverflowError, OSError):
        raise Failure("getUpdateSchedule answered the %s %s, which is no time"
                      % (field, quoted(seconds)))


def describe_schedule(task):
    """One line for the schedule the daemon answered getUpdateSchedule with,
    with the days it runs on: once at its start, monthly on the day of the
    month of its start, the others on those days of the mask that its runs
    fall on (a weekly one on the weekday of its start)."""
    if task is None:
        raise Failure("getUpdateSchedule answered no schedule")
    period, start = task["periodicity"], task["start"]
    at = schedule_time(task, "start")
    mask = read_days(task["weekDays"])
    if period == "ONE-TIME":
        text = "once at %s" % at
    elif period == "MONTHLY":
        day = time.localtime(start).tm_mday
        text = "monthly from %s, on day %d of each month%s" % (
            at, day, " (or its last day)" if day > 28 else "")
    elif period == "USERDEFINED":
        # The daemon reads both fields as signed 32-bit numbers.
        hours = int32(task["userdefinedInterval"] or 0)
        seconds = int32(task["userdefinedIntervalSeconds"] or 0)
        interval = hours * 3600 + seconds
        if 0 < interval <= INTERVAL_MAX:
            text = "every %s from %s, on %s" % (interval_text(interval), at,
                                                day_list(days_reached(start, interval, mask)))
        else:
            text = ("an interval of %d hours and %d seconds, which the daemon cannot count: "
                    "it runs only on request" % (hours, seconds))
    elif period in MASK_PERIODS:
        if period == "WEEKLY":
            mask &= 1 << weekday(start)
        text = "%s from %s, on %s" % ({v: k for k, v in PERIODS.items()}[period], at,
                                      day_list(mask))
    else:
        text = "%s from %s, on %s" % (quoted(period), at, day_list(mask))
    # Nothing stored yet: the daemon answers with a proposal, made just now.
    if task["creationTime"]:
        return "none set (the daemon proposes %s; it runs only once set)" % text
    state = STATES.get(task["state"]) or quoted(task["state"])
    if task["lastRun"]:
        return "%s; last run %s: %s" % (text, schedule_time(task, "lastRun"), state)
    return "%s; %s" % (text, state)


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
        # No time-zone offset (-1): the start is the instant given, and the
        # daemon counts the days in its own time zone.
        qem.call("setUpdateSchedule", schedule={
            "name": "qem_client", "periodicity": periodicity, "start": args.start,
            "userdefinedInterval": hours, "userdefinedIntervalSeconds": seconds,
            "weekDays": str(args.days), "clienttimezoneoffset": -1}, **header)
    enabled = unwrap(qem.call("GetEnableScheduler", **header))
    print("scheduler %s" % ("on" if enabled else "off"))
    try:
        shown = describe_schedule(unwrap(qem.call("getUpdateSchedule", **header)))
    except Failure as failure:
        if args.set_schedule:
            raise Failure("the schedule is set, but %s" % failure)
        raise
    print("schedule: %s" % shown)
    return 0


def commit(qem, header):
    """Commits the test tree to the release tree; a refusal raises Failure."""
    qem.call("commitTestFiles", **header)
    print("committed: the release tree serves what the test tree served")
    return 0


def check_days(periodicity, start, days, start_given):
    """Refuses --days that name a day the schedule would never run on,
    before anything is sent: a weekly schedule runs on the weekday of its
    start alone, once and monthly ones by no mask."""
    if periodicity == "ONE-TIME":
        raise Failure("--days does not apply to once, which runs at --from only")
    if periodicity == "MONTHLY":
        raise Failure("--days does not apply to monthly, which runs on the day of the month "
                      "of --from")
    if periodicity != "WEEKLY":
        return
    day = weekday(start)
    others = days & ~(1 << day)
    if others:
        raise Failure("--days names %s, but a weekly schedule runs only on the weekday of %s, %s"
                      % (day_list(others), "--from" if start_given
                         else "its start (ten minutes from now)", DAYS[day]))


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
                        help="first run, YYYY-MM-DD HH:MM[:SS] local time (not one that the "
                        "clock skips; the first of one that it shows twice)")
    parser.add_argument("--days", type=parse_days,
                        help="the days it runs on, such as mon-fri (default every day); a "
                        "weekly schedule runs on the weekday of --from only, and once and "
                        "monthly take no --days")
    parser.add_argument("--commit", action="store_true",
                        help="commit the test tree to the release tree (test mode), and do "
                        "nothing else")
    args = parser.parse_args()
    if args.commit and (args.select or args.schedule or args.scheduler or args.set_schedule):
        parser.error("--commit goes without --select, --schedule, --scheduler and "
                     "--set-schedule")
    if (args.start is not None or args.days is not None) and not args.set_schedule:
        parser.error("--from and --days belong to --set-schedule")
    try:
        if args.set_schedule:
            start_given = args.start is not None
            if start_given:
                args.start = start_seconds(args.start)
            else:
                args.start = int(time.time()) + 600
            if args.days is not None:
                check_days(args.set_schedule[0], args.start, args.days, start_given)
        if args.days is None:
            args.days = EVERY_DAY
        return run(args)
    except Failure as failure:
        sys.stderr.write("%s: %s\n" % (os.path.basename(sys.argv[0]),
                                       one_line(failure, LINE_MAX)))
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

    if args.commit:
        status = commit(qem, header)
    elif args.schedule or args.scheduler or args.set_schedule:
        status = manage_schedule(qem, header, args)
    else:
        status = follow_update(qem, events, header, args, client, session)
    qem.call("unInitialize", **header)
    return status


if __name__ == "__main__":
    sys.exit(main())
