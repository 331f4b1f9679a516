#!/usr/bin/env python3
"""Runs Vantrel for one unit from a test station's sequence and says what to do next.

An example for integrators; Python 3.7 or later, standard library only, Linux.

    station.py -f Complete UnitSerialNumber=SN-0001 Station=L3-FT1
    station.py --slot 2 --vantrel /usr/bin/Vantrel -s 10.0.0.7 -x F2 -f Complete UnitSerialNumber=SN-0002
    station.py --check -s 10.0.0.7 -x F2 -f Complete UnitSerialNumber=SN-0000

It writes the argument file for the unit (section [SFC], one key per NAME=VALUE, with '&', '<' and '>'
escaped unless --raw-markup is given), runs Vantrel with -e and -d under a time limit of its own, sorts
the run by Vantrel's exit status, then by the [ERR] line, the Reply line and the result file, and prints
one line: the decision, a colon and the reason. Its exit status is the decision (see STATUSES below, or
--help). --check runs Vantrel's -n instead of the call: the set-up is tried up to the request's first
byte, and nothing is sent or recorded.

Several test slots: give each slot a name (--slot NAME, or the environment variable VANTREL_SLOT), and
its files live in a folder of its own, slot-NAME in the current folder (created when missing). Without a
name the current folder is the one slot, as for a station that tests one unit at a time. Argument and
result files named without a folder are in the slot's folder. Vantrel takes no lock, and the result file
of a Complete call does not name the unit, so two slots sharing a file get each other's arguments or
verdicts. This script takes a lock in the slot's folder for the whole run, so that runs in one folder
take turns instead: a second sequence given the same slot by mistake waits, and gives up with RETRY
after as long as one run can last.

The same steps are available to a Python test sequence as run_unit(Settings(...), {name: value}), which
also returns the entries of the result file.
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unicodedata
from dataclasses import dataclass
from typing import Dict, FrozenSet, List, Optional

PASS, FAIL, READY = "PASS", "FAIL", "READY"
RETRY, CHECK = "RETRY", "CHECK-BEFORE-RETRY"
CONFIGURATION, INFRASTRUCTURE = "CONFIGURATION", "INFRASTRUCTURE"
EXIT_STATUS = {PASS: 0, READY: 0, FAIL: 1, RETRY: 3, CHECK: 4, CONFIGURATION: 5, INFRASTRUCTURE: 6}

STATUSES = """\
exit status, the decision, and what the station does:
  0  PASS                the service accepted the unit (RESULT=OK); with --check, READY: the set-up
                         works up to the request's first byte. Go on.
  1  FAIL                the unit's own verdict: the service answered with another RESULT (an NG, a
                         fault of its own). Treat the unit as failed; do not repeat the call.
  2                      this script's command line is wrong (argparse's message on standard error).
                         Fix the station's sequence.
  3  RETRY               repeat the call as it is: nothing reached the service and the cause may pass
                         (the slot was busy, memory ran short), or the function only reads.
  4  CHECK-BEFORE-RETRY  the service may have the request of a call that changes state (Complete):
                         Vantrel ended with 3, or was stopped. Ask the service for the unit's state
                         before repeating; never repeat blindly.
  5  CONFIGURATION       the set-up is wrong and the same call fails the same way: Vantrel's options,
                         the argument file or a value, the result path, the service URL or the proxy
                         settings, an HTTP 404 or 405 page (a wrong -x, or a redirect that turned the
                         POST into a GET), or a call the service refused as the caller's fault (a
                         soap:Client or Sender fault: an unknown function, a request it cannot
                         read). Nothing was recorded. Stop repeating; fix the station's set-up.
  6  INFRASTRUCTURE      the service, its network or a proxy failed: a name that does not resolve, a
                         service or proxy that cannot be reached or does not answer in time, a
                         certificate refused, an HTTP error page (5xx) without a verdict. Stop
                         repeating; have it mended, then try again with --check. The reason says
                         whether the request reached the service: if it did, ask the service for the
                         unit's state before repeating a call that changes state.
"""

# ---- Sorting a failed run ---------------------------------------------------------------------------
# With -e Vantrel's exit status tells whether the request may have reached the service: 3 when it may,
# 1 when nothing can have. Only the status-1 failures are sorted further, by the [ERR] line, and only
# into what must be fixed before the same call can work: a wrong set-up or failing infrastructure.

_ERR_LINE = re.compile(r"\S+ \S+ \[ERR\]  (.*)")
_REPLY_LINE = re.compile(r'\S+ \S+ \[MSG\]  Reply:\t(\d{3}) ("(?:[^"\\]|\\.)*"), .*')
_DETAIL_LINE = re.compile(r"\S+ \S+ \[MSG\]  (Cause|Redirect):\t(.*)")
_RECORD = re.compile(r'&vantrel\.ExchangeError\{Op:"(?P<op>\w+)", URL:"(?:[^"\\]|\\.)*", '
                     r"Err:\(\*vantrel\.(?P<kind>\w+)\)\(0x[0-9a-f]+\)\}")

# The kinds of a failed exchange that Vantrel reports with status 1 (nothing sent), by what is to be
# mended. The service URL, the function name and the proxy settings are the station's own set-up.
CONFIGURATION_KINDS = frozenset({"URLError", "HeaderError", "ProxyError"})
INFRASTRUCTURE_KINDS = frozenset({"LookupError", "ConnectError", "ConnectTimeout", "TlsError", "TimeLimitError"})
# Failures of the run itself, before the call: the next run may well get through.
TRANSIENT_MESSAGES = frozenset({"not enough memory", "internal error"})


def sort_unsent(message: str) -> str:
    """The decision on an [ERR] message of a run that ended with 1 under -e: nothing reached the service.

    An exchange record is sorted by its kind; the other messages name the options, the argument file or
    the result path, all of them the station's set-up, except a run that ran short of memory or met what
    it cannot name. A kind not listed is retried: nothing was sent, so repeating is safe."""
    record = _RECORD.fullmatch(message)
    if record:
        if record.group("op") == "parse" or record.group("kind") in CONFIGURATION_KINDS:
            return CONFIGURATION
        return INFRASTRUCTURE if record.group("kind") in INFRASTRUCTURE_KINDS else RETRY
    return RETRY if message in TRANSIENT_MESSAGES else CONFIGURATION


def is_client_fault(faultcode: str) -> bool:
    """Whether a SOAP fault blames the request: soap:Client (SOAP 1.1, with any .subcode), Sender (1.2)."""
    local = faultcode.rpartition(":")[2].partition(".")[0]
    return local in ("Client", "Sender")


# ---- The argument file -----------------------------------------------------------------------------

_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.-]*")
_REFERENCE = re.compile(r"%\([^)]+\)s")


def argument_line(name: str, value: str, raw_markup: bool = False) -> str:
    """One key line of the argument file, written so that Vantrel reads back exactly this value.

    Vantrel's INI dialect cuts an unquoted value at the first '#' or ';' (a comment), removes one pair of
    enclosing apostrophes or double quotes, joins the next line to a value that ends in a backslash, and
    opens a block at a leading backtick or three double quotes. Quoting with '...' does not protect '#'
    and ';': the comment is cut before the quotes are removed, so 'Retest #2' arrives as 'Retest. A value
    between backticks is taken as written up to the last backtick on its line, so every value holding one
    of these characters is written that way.

    Refused, because no way of writing would bring them to the service unchanged: line breaks and other
    control characters (a line break would end the line), white space at either end (Vantrel trims
    values) and %(name)s (Vantrel replaces it with the value of that key).

    Vantrel sends values as they are, so '&', '<' and '>' would become markup of the SOAP request: an
    operator's remark could close its element and add a Station of its own, or leave the request
    unreadable. They are escaped, so that the service receives the value as written; with raw_markup
    they are passed on unchanged, for a service that expects markup in a value.
    """
    if not _NAME.fullmatch(name):
        raise ValueError("argument name %r: use letters, digits, '_', '.' and '-', beginning with a letter "
                         "or '_'" % name)
    for character in value:
        if character != "\t" and unicodedata.category(character) in ("Cc", "Zl", "Zp"):
            raise ValueError("argument %s: the value holds a line break or control character %r"
                             % (name, character))
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("argument %s: the value is no valid text" % name) from None
    if value != value.strip():
        raise ValueError("argument %s: Vantrel would drop the white space at the ends of %r" % (name, value))
    if _REFERENCE.search(value):
        raise ValueError("argument %s: Vantrel would replace %r in %r"
                         % (name, _REFERENCE.search(value).group(), value))
    if not raw_markup:
        value = escape_markup(value)
    if any(character in value for character in "#;'\"`\\"):
        return "%s = `%s`\n" % (name, value)
    return "%s = %s\n" % (name, value) if value else "%s =\n" % name


def escape_markup(value: str) -> str:
    """The value as the text of an element: '&', '<' and '>' written as character references."""
    return value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def write_argument_file(path: str, arguments: Dict[str, str], raw_markup: bool = False) -> None:
    """Writes the [SFC] section with one key per argument; raises ValueError for a value it refuses.

    The text goes to a new file beside the argument file, which is then renamed over it: a Vantrel that
    reads the file meanwhile sees the old one or the new one whole, never a mix of two units.
    """
    text = "[SFC]\n" + "".join(argument_line(name, value, raw_markup) for name, value in arguments.items())
    folder, name = os.path.split(path)
    descriptor, temporary = tempfile.mkstemp(prefix="." + name + ".", dir=folder or ".")
    try:
        with open(descriptor, "w", encoding="utf-8", newline="\n") as file:
            file.write(text)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


# ---- The result file -------------------------------------------------------------------------------

def read_result_file(path: str) -> Dict[str, str]:
    """The entries of Vantrel's result file; ValueError if it is not a complete one.

    The file is the line [SFC], then one name=value line per entry, every line ended by CR LF. It is
    read exactly so: the bytes as UTF-8 (a reply may hold anything), lines split on CR LF only, each
    line split at its first '=' (a name given by the service may hold '='; the split is then wrong, and
    no reader could do better), names kept as they are, case included.

    configparser's defaults are wrong for this file:
      - interpolation: a '%' in a value, as in a fault text, raises InterpolationSyntaxError;
      - names are lower-cased, so MODEL and model, two entries, collide (DuplicateOptionError);
      - a name such as [X] opens a new section, and the entries sorted after it vanish from [SFC];
      - ':' splits too, so the entry a:b=c becomes a = "b=c";
      - a name that begins with '#' or ';' is read as a comment, and one that begins with a blank
        continues the value before it.
    """
    with open(path, "rb") as file:
        text = file.read().decode("utf-8", errors="replace")
    lines = text.split("\r\n")
    if len(lines) < 2 or lines[0] != "[SFC]" or lines[-1] != "":
        raise ValueError("%s is not a complete result file" % path)
    entries = {}
    for line in lines[1:-1]:
        name, equals, value = line.partition("=")
        if not equals:
            raise ValueError("%s: a line without '=': %r" % (path, line))
        entries[name] = value
    return entries


# ---- One unit --------------------------------------------------------------------------------------

VANTREL_OVERRUN = 5.0     # Vantrel itself ends within its -t plus this many seconds, whatever the service does
KILL_WAIT = 5.0           # how long this script waits for a Vantrel it has killed
SLOT_ENVIRONMENT = "VANTREL_SLOT"
LOCK_FILE = ".station.lock"
_SLOT_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*")


def slot_folder(slot: str) -> str:
    """The folder of the test slot named slot: slot-NAME in the current folder; "" (the current folder
    itself) without a name. ValueError for a name that could lead out of the current folder."""
    if not slot:
        return ""
    if not _SLOT_NAME.fullmatch(slot):
        raise ValueError("slot name %r: use letters, digits, '_', '.' and '-', beginning with a letter or a "
                         "digit" % slot)
    return "slot-" + slot


@dataclass
class Settings:
    function: str
    vantrel: str = "Vantrel"
    server: str = "127.0.0.1"
    port: str = ""        # "" leaves the port to Vantrel: 80, or 443 for a server written https://host
    suffix: str = ""
    folder: str = ""      # the slot's folder, "" for the current one: it holds the lock, and the files named
                          # without a folder
    argument_file: str = "Vantrel.ini"
    result_file: str = "VantrelResult.ini"
    timeout: int = 10     # Vantrel's -t, over the whole exchange; 1 or more, so that Vantrel's run is bounded
    grace: float = 5.0    # how much longer than Vantrel's own bound this script waits before it stops Vantrel
    raw_markup: bool = False  # '&', '<' and '>' in values are passed on unescaped, to become markup
    read_only: FrozenSet[str] = frozenset({"GetKeyInfoFromView"})
    check: bool = False   # Vantrel's -n: the set-up is tried up to the request's first byte, nothing is sent

    @property
    def argument_path(self) -> str:
        return os.path.join(self.folder, self.argument_file)

    @property
    def result_path(self) -> str:
        return os.path.join(self.folder, self.result_file)

    def stop_after(self) -> float:
        """How long this script lets Vantrel run before it sends SIGTERM, and then again before SIGKILL:
        longer than Vantrel's own bound, so that only a Vantrel that is stuck is ever stopped."""
        return self.timeout + VANTREL_OVERRUN + self.grace


@dataclass
class Outcome:
    decision: str
    reason: str
    entries: Optional[Dict[str, str]] = None  # the result file, when Vantrel wrote one


@dataclass
class _Diagnostics:
    """What Vantrel's -d and its [ERR] line told about the run."""
    message: Optional[str] = None       # the [ERR] message
    reply: Optional[int] = None         # the final reply's HTTP status
    reply_reason: str = ""              # its reason phrase, quoted as Vantrel shows it
    details: Optional[List[str]] = None  # the Redirect and Cause lines, as "Redirect: ..." and "Cause: ..."


def _read_diagnostics(stdout: bytes) -> _Diagnostics:
    found = _Diagnostics(details=[])
    for line in stdout.decode("utf-8", errors="replace").split("\n"):
        line = line[:-1] if line.endswith("\r") else line
        error, reply, detail = _ERR_LINE.fullmatch(line), _REPLY_LINE.fullmatch(line), _DETAIL_LINE.fullmatch(line)
        if error:
            found.message = error.group(1)
        elif reply:
            found.reply, found.reply_reason = int(reply.group(1)), reply.group(2)
        elif detail:
            found.details.append("%s: %s" % detail.groups())
    return found


def judge(status: int, stdout: bytes, stderr: bytes, settings: Settings) -> Outcome:
    """The decision on a finished run of Vantrel (with -e and -d): its exit status and what it printed."""
    seen = _read_diagnostics(stdout)
    explained = "; ".join(([seen.message] if seen.message else []) + seen.details)
    if status == 0:
        if settings.check:
            return Outcome(READY, "the set-up works up to the request's first byte; nothing was sent")
        return _judge_reply(seen, settings)
    if status == 2:
        complaint = stderr.decode("utf-8", errors="replace").strip().splitlines()
        return Outcome(CONFIGURATION, "Vantrel refused its command line: %s"
                       % (complaint[0] if complaint else "exit status 2"))
    if status == 1:
        # -e: nothing can have reached the service.
        if seen.message is None:
            return Outcome(RETRY, "nothing reached the service; Vantrel ended with 1 without an [ERR] line")
        decision = sort_unsent(seen.message)
        what = {CONFIGURATION: "fix the set-up, nothing reached the service",
                INFRASTRUCTURE: "nothing reached the service; have it mended",
                RETRY: "nothing reached the service"}[decision]
        return Outcome(decision, "%s: %s" % (what, explained))
    if status == 3:
        return _maybe_sent(settings, "Vantrel ended with 3, the service may have the request: " + explained)
    if status < 0:
        return _maybe_sent(settings, "Vantrel was stopped by signal %d" % -status)
    return _maybe_sent(settings, "Vantrel ended with the unexpected status %d%s"
                       % (status, ": " + explained if explained else ""), unknown=True)


def _maybe_sent(settings: Settings, detail: str, unknown: bool = False) -> Outcome:
    """The decision when the service may have the request."""
    if settings.check:
        # -n sends no byte of HTTP, whatever became of the run.
        return Outcome(RETRY, "nothing was sent (a check): " + detail)
    if settings.function in settings.read_only and not unknown:
        return Outcome(RETRY, "%s only reads, repeat it: %s" % (settings.function, detail))
    return Outcome(CHECK, "the service may have acted on %s; ask it for the unit's state before repeating: %s"
                   % (settings.function, detail))


def _judge_reply(seen: _Diagnostics, settings: Settings) -> Outcome:
    """The decision on a run that wrote the result file: the service answered, or a server in its place."""
    # Only now, and only this slot's file: a failed run leaves an older file as it was.
    try:
        entries = read_result_file(settings.result_path)
    except (OSError, ValueError) as error:
        return _maybe_sent(settings, "the result file cannot be read: %s" % error)
    verdict = entries.get("RESULT")
    http = "HTTP %d %s" % (seen.reply, seen.reply_reason) if seen.reply is not None else "a reply"
    redirects = "".join("; " + detail for detail in seen.details if detail.startswith("Redirect: "))
    faultcode = entries.get("faultcode")
    if faultcode is not None and is_client_fault(faultcode):
        # An ASMX service's answer to an unknown function, or to a request it cannot read: the service
        # refused the call before acting on it.
        return Outcome(CONFIGURATION, "the service refused the call as the caller's fault (%s): %s"
                       % (faultcode, verdict), entries)
    if faultcode is None and seen.reply is not None and not 200 <= seen.reply < 300:
        # Not the service's answer: a page from the web server or a proxy. What Vantrel made of it
        # (an empty body's NG, the page's title) is no verdict on the unit.
        page = "%s instead of an answer from the service%s" % (http, redirects)
        if 400 <= seen.reply < 500 and seen.reply not in (408, 429):
            return Outcome(CONFIGURATION, "check -s, -p and -x: " + page, entries)
        return Outcome(INFRASTRUCTURE, "the request reached a server: %s%s"
                       % (page, _state_advice(settings)), entries)
    if verdict == "OK":
        return Outcome(PASS, "the service answered RESULT=OK", entries)
    if verdict is None:
        # An HTML page with a success status, say: entries such as title= and h1=, and no verdict.
        return Outcome(INFRASTRUCTURE, "the request reached a server: %s holds no verdict (no RESULT): %s%s"
                       % (http, ", ".join("%s=%s" % item for item in entries.items()), _state_advice(settings)),
                       entries)
    return Outcome(FAIL, "the service answered RESULT=%s" % verdict, entries)


def _state_advice(settings: Settings) -> str:
    if settings.function in settings.read_only:
        return ""
    return "; ask the service for the unit's state before repeating %s" % settings.function


def _take_slot(settings: Settings) -> Optional[int]:
    """Locks the slot's folder, waiting at most as long as one run of this script can take; the lock's
    descriptor, or None when another run held it all that time. OSError when the folder cannot be used."""
    if settings.folder:
        os.makedirs(settings.folder, exist_ok=True)
    lock = os.open(os.path.join(settings.folder, LOCK_FILE), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    deadline = time.monotonic() + 2 * settings.stop_after() + KILL_WAIT
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() >= deadline:
                os.close(lock)
                return None
            time.sleep(0.02)
        except OSError:
            os.close(lock)
            raise


def run_unit(settings: Settings, arguments: Dict[str, str]) -> Outcome:
    """Takes the slot, writes the argument file, runs Vantrel once and judges the run."""
    try:
        lock = _take_slot(settings)
    except OSError as error:
        return Outcome(CONFIGURATION, "the slot's folder cannot be locked: %s" % error)
    if lock is None:
        return Outcome(RETRY, "nothing reached the service: another run kept the slot's folder %s taken for "
                              "%g s; is the slot given to two test sequences?"
                       % (settings.folder or os.getcwd(), 2 * settings.stop_after() + KILL_WAIT))
    try:
        return _run_locked(settings, arguments, lock)
    finally:
        os.close(lock)


def _run_locked(settings: Settings, arguments: Dict[str, str], lock: int) -> Outcome:
    try:
        write_argument_file(settings.argument_path, arguments, settings.raw_markup)
    except (OSError, ValueError) as error:
        return Outcome(CONFIGURATION, "%s" % error)
    # -e: the exit status says whether the request may have reached the service; -d: the Reply line
    # tells the service's answer from a web server's page.
    command = [settings.vantrel, "-e", "-d", "-s", settings.server, "-f", settings.function,
               "-i", settings.argument_path, "-o", settings.result_path, "-t", str(settings.timeout)]
    if settings.port:
        command += ["-p", settings.port]
    if settings.suffix:
        command += ["-x", settings.suffix]
    if settings.check:
        command.append("-n")
    try:
        # Vantrel holds the lock too: should this script be killed, the slot stays taken until Vantrel,
        # which may still write the result file, has ended as well.
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, pass_fds=(lock,))
    except OSError as error:
        return Outcome(CONFIGURATION, "cannot run %s: %s" % (settings.vantrel, error))
    limit = settings.stop_after()
    try:
        stdout, stderr = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        # SIGTERM first: a Vantrel that has not begun to write the result file removes its temporary file
        # and ends by the signal, leaving the old result file as it was; one that has begun finishes and
        # ends as usual, and is judged as usual.
        process.send_signal(signal.SIGTERM)
        try:
            stdout, stderr = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.communicate(timeout=KILL_WAIT)
            return _maybe_sent(settings, "Vantrel did not end within %g s, nor within %g s after SIGTERM, and "
                                         "was killed" % (limit, limit))
        if process.returncode == -signal.SIGTERM:
            return _maybe_sent(settings, "Vantrel did not end within %g s and was stopped" % limit)
    return judge(process.returncode, stdout, stderr, settings)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        description="Runs Vantrel for one unit and prints the decision and its reason on one line; the exit "
                    "status is the decision.",
        epilog=STATUSES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vantrel", default="Vantrel", help="the Vantrel program (default: Vantrel on the PATH)")
    parser.add_argument("--slot", default=os.environ.get(SLOT_ENVIRONMENT, ""), metavar="NAME",
                        help="the test slot: its files are in the folder slot-NAME in the current folder "
                             "(default: $%s; without a name, the current folder)" % SLOT_ENVIRONMENT)
    parser.add_argument("-s", "--server", default="127.0.0.1",
                        help="the service's host, or https://host for a service on https (default: 127.0.0.1)")
    parser.add_argument("-p", "--port", default="",
                        help="the service's port (default: 80, or 443 for https://host)")
    parser.add_argument("-x", "--suffix", default="", help="the plant code suffix in the service URL")
    parser.add_argument("-f", "--function", required=True, help="the function to call, such as Complete")
    parser.add_argument("-i", "--argument-file", default="Vantrel.ini",
                        help="the argument file to write, in the slot's folder unless a folder is named "
                             "(default: Vantrel.ini)")
    parser.add_argument("-o", "--result-file", default="VantrelResult.ini",
                        help="the result file, in the slot's folder unless a folder is named "
                             "(default: VantrelResult.ini)")
    parser.add_argument("-t", "--timeout", type=int, default=10,
                        help="Vantrel's time limit for the exchange, in seconds (default: 10)")
    parser.add_argument("--grace", type=float, default=5.0,
                        help="how many seconds more than Vantrel's own bound (the time limit plus %g s) this "
                             "script waits before it stops Vantrel with SIGTERM, and again before SIGKILL "
                             "(default: 5)" % VANTREL_OVERRUN)
    parser.add_argument("--raw-markup", action="store_true",
                        help="pass '&', '<' and '>' in values on as they are, for a service that expects "
                             "markup in a value; without it they are escaped, so that the service receives "
                             "the value as written")
    parser.add_argument("--read-only", default="GetKeyInfoFromView", metavar="FUNCTIONS",
                        help="comma-separated functions that change nothing at the service, so that a "
                             "failed call is simply repeated (default: GetKeyInfoFromView)")
    parser.add_argument("--check", action="store_true",
                        help="check the set-up instead of calling (Vantrel's -n): the argument file, the "
                             "result path, the URL, the route, the lookup, the connection and TLS; READY "
                             "(0) when all of it works; nothing is sent and no result is recorded, so a "
                             "wrong -x or function name shows only in a call")
    parser.add_argument("arguments", nargs="*", metavar="NAME=VALUE", help="one argument of the call")
    options = parser.parse_args(argv)
    if options.timeout < 1:
        parser.error("--timeout must be 1 or more: this script's own limit follows from it")
    if options.grace <= 0:
        parser.error("--grace must be more than 0")
    try:
        folder = slot_folder(options.slot)
    except ValueError as error:
        parser.error(str(error))
    arguments = {}
    for argument in options.arguments:
        name, equals, value = argument.partition("=")
        if not equals:
            parser.error("%r is not NAME=VALUE" % argument)
        arguments[name] = value

    settings = Settings(function=options.function, vantrel=options.vantrel, server=options.server,
                        port=options.port, suffix=options.suffix, folder=folder,
                        argument_file=options.argument_file, result_file=options.result_file,
                        timeout=options.timeout, grace=options.grace, raw_markup=options.raw_markup,
                        read_only=frozenset(f.strip() for f in options.read_only.split(",") if f.strip()),
                        check=options.check)
    if os.path.abspath(settings.argument_path) == os.path.abspath(settings.result_path):
        parser.error("the argument file and the result file must differ, or a failure to open one could "
                     "not be told from a failure to open the other")
    outcome = run_unit(settings, arguments)
    sys.stdout.reconfigure(errors="backslashreplace")
    print("%s: %s" % (outcome.decision, " ".join(outcome.reason.splitlines())))
    return EXIT_STATUS[outcome.decision]


if __name__ == "__main__":
    sys.exit(main())
