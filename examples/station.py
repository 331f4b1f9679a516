#!/usr/bin/env python3
"""Runs Vantrel for one unit from a test station's sequence and says what to do next.

An example for integrators; Python 3.7 or later, standard library only, Linux.

    station.py -f Complete UnitSerialNumber=SN-0001 Station=L3-FT1
    station.py --slot 2 --vantrel /usr/bin/Vantrel -s 10.0.0.7 -x F2 -f Complete UnitSerialNumber=SN-0002

It writes the argument file for the unit (section [SFC], one key per NAME=VALUE), runs Vantrel under a
time limit of its own, judges the run by Vantrel's exit status, the [ERR] line of a failed run and the
RESULT of the result file, and prints one line: the decision, a colon and the reason.

Several test slots: give each slot a name (--slot NAME, or the environment variable VANTREL_SLOT), and
its files live in a folder of its own, slot-NAME in the current folder (created when missing). Without a
name the current folder is the one slot, as for a station that tests one unit at a time. Argument and
result files named without a folder are in the slot's folder. Vantrel takes no lock, and the result file
of a Complete call does not name the unit, so two slots sharing a file get each other's arguments or
verdicts. This script takes a lock in the slot's folder for the whole run, so that runs in one folder
take turns instead: a second sequence given the same slot by mistake waits, and gives up with RETRY
after as long as one run can last.

Exit status, the decision:
  0  PASS                the service accepted the call: Vantrel ended with 0 and RESULT is OK
  1  FAIL                the service answered with another verdict or with none, or the configuration
                         (options, argument values, the service URL) is wrong: the same call would fail
                         the same way
  2                      this script's own command line is wrong (argparse's message on standard error)
  3  RETRY               the call can be repeated as it is: nothing reached the service, or the function
                         only reads
  4  CHECK-BEFORE-RETRY  the service may have acted on a call that changes state (Complete): ask it for
                         the unit's state before repeating the call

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
from typing import Dict, FrozenSet, Optional

PASS, FAIL, RETRY, CHECK = "PASS", "FAIL", "RETRY", "CHECK-BEFORE-RETRY"
EXIT_STATUS = {PASS: 0, FAIL: 1, RETRY: 3, CHECK: 4}

# ---- The [ERR] table -------------------------------------------------------------------------------
# A failed run (exit status 1) prints one line "<date> <time> [ERR]  <message>". What a message tells
# about the call:
CONFIGURATION = "configuration"  # the run stopped before the call; the same run fails the same way
NOT_SENT = "not sent"            # the call failed before anything reached the service
MAYBE_SENT = "maybe sent"        # the service may have received the call and acted on it
ANSWER_LOST = "answer lost"      # the service answered, but the answer did not reach the result file
UNKNOWN = "unknown"              # a message of a form not listed here

# The signals Vantrel ends by when it is stopped before it writes the result file (it cleans up first).
_STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)
EXCHANGE = "exchange"            # a failed exchange: EXCHANGE_KINDS and the URL decide

_QUOTED = r'"(?:[^"\\]|\\.)*"'  # a text in Vantrel's quoted form, with backslash escapes

# The forms of the message, first match wins; each pattern must match the whole message.
# {argument_file} and {result_file} stand for the paths exactly as they were passed to Vantrel.
# To teach the script a new message, add a row here (and a kind to EXCHANGE_KINDS).
ERR_TABLE = [
    # Vantrel refused to start the call.
    (r"Missing Function Name\.", CONFIGURATION),
    (r"Missing Input and/or Output Filename\.", CONFIGURATION),
    (r"Invalid Config: .*", CONFIGURATION),
    (r"(?:open|read|BOM: read) {argument_file}: .*", CONFIGURATION),
    (r"(?:unclosed section|missing closing key quote|key-value delimiter not found|empty key name): .*",
     CONFIGURATION),
    (r"missing closing key quote from .*|empty section name|error creating new key: empty key name",
     CONFIGURATION),
    (r"value of key .* (?:grows|takes the arguments) beyond .*", CONFIGURATION),
    # Where the result file cannot be stored is found before the call, which is then not made.
    (r"open {result_file}: .*", CONFIGURATION),
    # The service URL is malformed (a port that is no number, say): nothing was sent.
    (r'&vantrel\.ExchangeError\{Op:"parse", URL:' + _QUOTED + r", Err:\(\*vantrel\.\w+\)\(0x[0-9a-f]+\)\}",
     CONFIGURATION),
    # The exchange failed before the reply's headers were in.
    (r'&vantrel\.ExchangeError\{Op:"Post", URL:(?P<url>' + _QUOTED + r"), Err:\(\*vantrel\.(?P<kind>\w+)\)"
     r"\(0x[0-9a-f]+\)\}", EXCHANGE),
    # Reading the reply's body failed, the cause shown alone: the request had been sent and answered.
    (r"&vantrel\.\w+\{Msg:" + _QUOTED + r"\}", MAYBE_SENT),
    # The run ran out of memory, or met what it cannot name: where, the message does not say.
    (r"not enough memory|internal error", MAYBE_SENT),
    # The service answered; writing the result file failed.
    (r"(?:write|truncate|sync|close|rename|sync folder of) {result_file}: .*", ANSWER_LOST),
]

# The kind of cause of a failed exchange, Err:(*vantrel.KIND). A kind not listed is taken as MAYBE_SENT.
EXCHANGE_KINDS = {
    # Failures before the request went out.
    "LookupError": NOT_SENT,
    "ConnectError": NOT_SENT,
    "ConnectTimeout": NOT_SENT,
    "ProxyError": NOT_SENT,
    "HeaderError": NOT_SENT,
    "URLError": NOT_SENT,
    # Failures after the request, or part of it, may have reached the service.
    "TimeLimitError": MAYBE_SENT,
    "ConnectionError": MAYBE_SENT,
    "ReplyError": MAYBE_SENT,
    "SchemeError": MAYBE_SENT,  # only a redirect's location can have another scheme
    "TlsError": MAYBE_SENT,
    "RedirectError": MAYBE_SENT,
    "LocationError": MAYBE_SENT,
    "BodyError": MAYBE_SENT,
    "GzipError": MAYBE_SENT,
    "BodyLimitError": MAYBE_SENT,
    "MemoryError": MAYBE_SENT,
    "ClientError": MAYBE_SENT,
}


def classify(message: str, service_url: str, argument_file: str, result_file: str) -> str:
    """What the message of an [ERR] line tells about the call: one of the classes above."""
    for pattern, what in ERR_TABLE:
        pattern = pattern.replace("{argument_file}", re.escape(argument_file))
        pattern = pattern.replace("{result_file}", re.escape(result_file))
        match = re.fullmatch(pattern, message, re.DOTALL)
        if not match:
            continue
        if what != EXCHANGE:
            return what
        what = EXCHANGE_KINDS.get(match.group("kind"), MAYBE_SENT)
        # The URL is the one being requested when the exchange failed. Another URL than the service's
        # means a redirect hop: the first server had the request already. (A redirect back to the
        # service URL itself cannot be told apart.)
        if what == NOT_SENT and unquote(match.group("url")) != service_url:
            what = MAYBE_SENT
        return what
    return UNKNOWN


def unquote(quoted: str) -> Optional[str]:
    """A text in Vantrel's quoted form back to the text; None if it is not in that form."""
    escapes = {"a": 7, "b": 8, "f": 12, "n": 10, "r": 13, "t": 9, "v": 11, "\\": 92, '"': 34}
    body, out, i = quoted[1:-1], bytearray(), 0
    try:
        while i < len(body):
            if body[i] != "\\":
                out += body[i].encode("utf-8")
                i += 1
            elif body[i + 1] == "x":  # a byte that is not UTF-8, or a control character
                out.append(int(body[i + 2:i + 4], 16))
                i += 4
            elif body[i + 1] in "uU":
                digits = 4 if body[i + 1] == "u" else 8
                out += chr(int(body[i + 2:i + 2 + digits], 16)).encode("utf-8")
                i += 2 + digits
            else:
                out.append(escapes[body[i + 1]])
                i += 2
    except (IndexError, KeyError, ValueError, UnicodeEncodeError):
        return None
    return out.decode("utf-8", errors="replace")


def service_url(server: str, port: str, suffix: str) -> str:
    """The service URL as Vantrel builds it, with a password shown as xxxxx as in its messages."""
    url = "http://%s:%s/Ostrand.WebService%s/WebService.asmx" % (server, port, "." + suffix if suffix else "")
    end = len(url)
    for stop in "/?#":
        found = url.find(stop, len("http://"))
        if found != -1:
            end = min(end, found)
    at = url.rfind("@", 0, end)
    colon = url.find(":", len("http://"))
    if at != -1 and colon != -1 and colon < at:
        url = url[:colon + 1] + "xxxxx" + url[at:]
    return url


# ---- The argument file -----------------------------------------------------------------------------

_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.-]*")
_REFERENCE = re.compile(r"%\([^)]+\)s")


def argument_line(name: str, value: str, allow_markup: bool = False) -> str:
    """One key line of the argument file, written so that Vantrel reads back exactly this value.

    Vantrel's INI dialect cuts an unquoted value at the first '#' or ';' (a comment), removes one pair of
    enclosing apostrophes or double quotes, joins the next line to a value that ends in a backslash, and
    opens a block at a leading backtick or three double quotes. Quoting with '...' does not protect '#'
    and ';': the comment is cut before the quotes are removed, so 'Retest #2' arrives as 'Retest. A value
    between backticks is taken as written up to the last backtick on its line, so every value holding one
    of these characters is written that way.

    Refused, because no way of writing would bring them to the service unchanged: line breaks and other
    control characters (a line break would end the line), white space at either end (Vantrel trims
    values) and %(name)s (Vantrel replaces it with the value of that key). Also refused, unless
    allow_markup is set: '<' and '&'. Vantrel sends values as they are, so these become markup of the
    SOAP request: an operator's remark could close its element and add a Station of its own, or leave
    the request unreadable. Set allow_markup only for a service that expects markup in a value.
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
    if not allow_markup and ("<" in value or "&" in value):
        raise ValueError("argument %s: '<' and '&' in %r would become markup of the request" % (name, value))
    if any(character in value for character in "#;'\"`\\"):
        return "%s = `%s`\n" % (name, value)
    return "%s = %s\n" % (name, value) if value else "%s =\n" % name


def write_argument_file(path: str, arguments: Dict[str, str], allow_markup: bool = False) -> None:
    """Writes the [SFC] section with one key per argument; raises ValueError for a value it refuses.

    The text goes to a new file beside the argument file, which is then renamed over it: a Vantrel that
    reads the file meanwhile sees the old one or the new one whole, never a mix of two units.
    """
    text = "[SFC]\n" + "".join(argument_line(name, value, allow_markup) for name, value in arguments.items())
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
    port: str = "80"
    suffix: str = ""
    folder: str = ""      # the slot's folder, "" for the current one: it holds the lock, and the files named
                          # without a folder
    argument_file: str = "Vantrel.ini"
    result_file: str = "VantrelResult.ini"
    timeout: int = 10     # Vantrel's -t, over the whole exchange; 1 or more, so that Vantrel's run is bounded
    grace: float = 5.0    # how much longer than Vantrel's own bound this script waits before it stops Vantrel
    allow_markup: bool = False  # '<' and '&' in values are passed on, to become markup of the request
    read_only: FrozenSet[str] = frozenset({"GetKeyInfoFromView"})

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


_ERR_LINE = re.compile(r"\S+ \S+ \[ERR\]  (.*)")


def judge(status: int, stdout: bytes, stderr: bytes, settings: Settings) -> Outcome:
    """The decision on a finished run of Vantrel: its exit status and what it printed."""
    if status == 0:
        # Only now, and only this slot's file: a failed run leaves an older file as it was.
        try:
            entries = read_result_file(settings.result_path)
        except (OSError, ValueError) as error:
            return _failed(ANSWER_LOST, "the result file cannot be read: %s" % error, settings)
        verdict = entries.get("RESULT")
        if verdict == "OK":
            return Outcome(PASS, "the service answered RESULT=OK", entries)
        if verdict is None:
            # An HTML error page, say: entries such as title= and h1=, and no verdict.
            return Outcome(FAIL, "the reply holds no verdict (no RESULT): %s"
                           % ", ".join("%s=%s" % item for item in entries.items()), entries)
        return Outcome(FAIL, "the service answered RESULT=%s" % verdict, entries)
    if status == 2:
        complaint = stderr.decode("utf-8", errors="replace").strip().splitlines()
        return Outcome(FAIL, "fix the configuration: Vantrel refused its command line: %s"
                       % (complaint[0] if complaint else "exit status 2"))
    message = None
    for line in stdout.decode("utf-8", errors="replace").split("\n"):
        match = _ERR_LINE.fullmatch(line[:-1] if line.endswith("\r") else line)
        if match:
            message = match.group(1)
    if -status in _STOP_SIGNALS:
        # Stopped before it wrote the result file, which it then left as it was; the service may have the
        # request.
        return _failed(MAYBE_SENT, "Vantrel was stopped by signal %d" % -status, settings)
    if status != 1 or message is None:
        ended = "ended with exit status %d" % status if status >= 0 else "was killed by signal %d" % -status
        return _failed(UNKNOWN, "Vantrel " + ended + (": " + message if message else ""), settings)
    url = service_url(settings.server, settings.port, settings.suffix)
    return _failed(classify(message, url, settings.argument_path, settings.result_path), message, settings)


def _failed(what: str, detail: str, settings: Settings) -> Outcome:
    function = settings.function
    only_reads = function in settings.read_only
    if what == CONFIGURATION:
        return Outcome(FAIL, "fix the configuration: " + detail)
    if what == NOT_SENT:
        return Outcome(RETRY, "nothing reached the service: " + detail)
    if what in (MAYBE_SENT, ANSWER_LOST) and only_reads:
        return Outcome(RETRY, "%s only reads, repeat it: %s" % (function, detail))
    if what == MAYBE_SENT:
        return Outcome(CHECK, "the service may have acted on %s; check the unit's state before repeating: %s"
                       % (function, detail))
    if what == ANSWER_LOST:
        return Outcome(CHECK, "the service answered %s but its answer was lost; check the unit's state "
                              "before repeating: %s" % (function, detail))
    return Outcome(CHECK, "unknown failure; check the unit's state before repeating: " + detail)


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
        return Outcome(FAIL, "fix the configuration: the slot's folder cannot be locked: %s" % error)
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
        write_argument_file(settings.argument_path, arguments, settings.allow_markup)
    except (OSError, ValueError) as error:
        return Outcome(FAIL, "fix the configuration: %s" % error)
    command = [settings.vantrel, "-s", settings.server, "-p", settings.port, "-f", settings.function,
               "-i", settings.argument_path, "-o", settings.result_path, "-t", str(settings.timeout)]
    if settings.suffix:
        command += ["-x", settings.suffix]
    try:
        # Vantrel holds the lock too: should this script be killed, the slot stays taken until Vantrel,
        # which may still write the result file, has ended as well.
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, pass_fds=(lock,))
    except OSError as error:
        return Outcome(FAIL, "fix the configuration: cannot run %s: %s" % (settings.vantrel, error))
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
            return _failed(MAYBE_SENT, "Vantrel did not end within %g s, nor within %g s after SIGTERM, and was "
                                       "killed" % (limit, limit), settings)
        if process.returncode == -signal.SIGTERM:
            return _failed(MAYBE_SENT, "Vantrel did not end within %g s and was stopped" % limit, settings)
    return judge(process.returncode, stdout, stderr, settings)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        description="Runs Vantrel for one unit and prints the decision: PASS, FAIL, RETRY or CHECK-BEFORE-RETRY.",
        epilog="Exit status: 0 PASS, 1 FAIL, 3 RETRY, 4 CHECK-BEFORE-RETRY; 2 for a wrong command line.")
    parser.add_argument("--vantrel", default="Vantrel", help="the Vantrel program (default: Vantrel on the PATH)")
    parser.add_argument("--slot", default=os.environ.get(SLOT_ENVIRONMENT, ""), metavar="NAME",
                        help="the test slot: its files are in the folder slot-NAME in the current folder "
                             "(default: $%s; without a name, the current folder)" % SLOT_ENVIRONMENT)
    parser.add_argument("-s", "--server", default="127.0.0.1", help="the service's host (default: 127.0.0.1)")
    parser.add_argument("-p", "--port", default="80", help="the service's port (default: 80)")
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
    parser.add_argument("--allow-markup", action="store_true",
                        help="pass '<' and '&' in values on as they are, for a service that expects markup "
                             "in a value; without it such values are refused, since they become markup of "
                             "the request")
    parser.add_argument("--read-only", default="GetKeyInfoFromView", metavar="FUNCTIONS",
                        help="comma-separated functions that change nothing at the service, so that a "
                             "failed call is simply repeated (default: GetKeyInfoFromView)")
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
                        timeout=options.timeout, grace=options.grace, allow_markup=options.allow_markup,
                        read_only=frozenset(f.strip() for f in options.read_only.split(",") if f.strip()))
    if os.path.abspath(settings.argument_path) == os.path.abspath(settings.result_path):
        parser.error("the argument file and the result file must differ, or a failure to open one could "
                     "not be told from a failure to open the other")
    outcome = run_unit(settings, arguments)
    sys.stdout.reconfigure(errors="backslashreplace")
    print("%s: %s" % (outcome.decision, " ".join(outcome.reason.splitlines())))
    return EXIT_STATUS[outcome.decision]


if __name__ == "__main__":
    sys.exit(main())
