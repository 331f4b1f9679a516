#!/usr/bin/env python3
"""examples/station.py, the README's station wrapper, driving this build's Vantrel binary.

    StationExampleTest.py VANTREL DEMO_SERVICE TEST_SERVER STATION_SCRIPT MANUAL_PAGE

The script runs as a station runs it, as a process of its own, against the demo service, against the
scripted TestServer (for failures the demo service cannot produce) and against a loopback port nothing
listens on; its decision line and exit status are checked, and what reached the service. Two test slots
run it side by side for many units. Its argument writer and result reader are checked through the real
binary too, and its reading of failures against the manual page's tables. Servers listen on loopback
only, every wait is bounded, and every process started here is ended here.
"""

import collections
import fcntl
import importlib.util
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

VANTREL, DEMO_SERVICE, TEST_SERVER, STATION, MANUAL = (os.path.abspath(path) for path in sys.argv[1:6])
del sys.argv[1:6]

EXIT_STATUS = {"PASS": 0, "READY": 0, "FAIL": 1, "RETRY": 3, "CHECK-BEFORE-RETRY": 4, "CONFIGURATION": 5,
               "INFRASTRUCTURE": 6}
SOAP_OPEN = ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope '
             'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>')
SOAP_CLOSE = "</soap:Body></soap:Envelope>"
UNESCAPE = {"n": "\n", "r": "\r", "t": "\t"}  # the demo service's log; any other escaped character stands for itself

spec = importlib.util.spec_from_file_location("station", STATION)
station = importlib.util.module_from_spec(spec)
sys.modules["station"] = station  # dataclasses look their module up there
spec.loader.exec_module(station)


def closed_loopback_port():
    """A loopback port that nothing listens on: one the system handed out and that was closed again."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stop(process):
    """Ends a server started here: it was asked to stop already; after 5 s it is killed."""
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=5)


class DemoService:
    """tools/DemoService on a free loopback port, rejecting the station T9."""

    def __init__(self, directory):
        self.log_path = os.path.join(directory, "service.log")
        port_file = os.path.join(directory, "port")
        with open(self.log_path, "wb") as log:
            # --lifetime: should this test be killed outright, the service still ends by itself.
            self.process = subprocess.Popen(
                [DEMO_SERVICE, "--port-file", port_file, "--reject-station", "T9", "--lifetime", "300"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.port = None
        deadline = time.monotonic() + 10
        while self.port is None and time.monotonic() < deadline and self.process.poll() is None:
            time.sleep(0.05)
            if os.path.exists(port_file):
                with open(port_file) as file:
                    text = file.read().strip()
                self.port = text if text.isdigit() else None
        if self.port is None:
            self.stop()
            raise RuntimeError("the demo service did not start")

    def received(self):
        """The arguments of each call the service received, in order: (function, {name: value})."""
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            lines = [line[len("DemoService  received "):] for line in log.read().splitlines()
                     if line.startswith("DemoService  received ")]
        calls = []
        for line in lines:
            function, _, arguments = line.partition(": ")
            # Top-level elements only: TrnDatas=[TrnData="..."] is left out.
            pairs = re.findall(r'(?:^| )(\w+)="((?:[^"\\]|\\.)*)"', arguments)
            calls.append((function, {name: re.sub(r"\\(.)", lambda m: UNESCAPE.get(m.group(1), m.group(1)), value)
                                     for name, value in pairs}))
        return calls

    def stop(self):
        self.process.terminate()
        stop(self.process)


class TestServer:
    """tools/TestServer on a free loopback port, answering as its script says."""

    def __init__(self, script, directory):
        path = os.path.join(directory, "script")
        with open(path, "w", encoding="utf-8") as file:
            file.write(script)
        self.process = subprocess.Popen([TEST_SERVER, "--script", path, "--lifetime", "120"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = b""
        deadline = time.monotonic() + 10
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 64)
                if not chunk:
                    break
                line += chunk
        match = re.fullmatch(rb"PORT (\d+)\n", line)
        if not match:
            self.stop()
            raise RuntimeError("the test server did not start: %r" % line)
        self.port = match.group(1).decode()

    def stop(self):
        self.process.stdin.close()  # the server ends when its standard input does
        stop(self.process)
        self.process.stdout.close()


def run_station(directory, options, arguments, environment=None):
    """examples/station.py in the directory, as a station runs it: its one output line and exit status."""
    command = [sys.executable, STATION, "--vantrel", VANTREL] + options + ["%s=%s" % a for a in arguments.items()]
    run = subprocess.run(command, cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=60, env=environment)
    return run.stdout.decode("utf-8", errors="replace"), run.stderr.decode("utf-8", errors="replace"), run.returncode


class StationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="vantrel-station-")
        os.mkdir(os.path.join(cls.scratch, "demo"))
        cls.demo = DemoService(os.path.join(cls.scratch, "demo"))

    @classmethod
    def tearDownClass(cls):
        cls.demo.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def directory(self, name):
        path = os.path.join(self.scratch, re.sub(r"\W+", "-", name))
        os.makedirs(path, exist_ok=True)
        return path

    def test_decisions(self):
        unit = {"UnitSerialNumber": "SN-0001", "Station": "L3-FT1"}
        closed = str(closed_loopback_port())
        html_page = ("status 500 Internal Server Error\nheader Content-Type: text/html\nbody <html><head>"
                     "<title>Runtime Error</title></head><body><h1>Server Error</h1></body></html>\n")
        not_found = "status 404 Not Found\nheader Content-Type: text/html\nbody <html><h1>Not Found</h1></html>\n"
        # A 302 turns the POST into a GET, which the service's endpoint refuses with an empty body.
        post_turned_get = "status 302 Found\nheader Location: /moved\nnext\nstatus 405 Method Not Allowed\n"
        sender_fault = ("status 500 Internal Server Error\nbody " + SOAP_OPEN + "<soap:Fault><faultcode>s:Sender"
                        "</faultcode><faultstring>The message with Action 'Complete' cannot be processed"
                        "</faultstring></soap:Fault>" + SOAP_CLOSE + "\n")
        redirect_down = "status 302 Found\nheader Location: http://127.0.0.1:%s/moved\n" % closed
        # server: "demo", "closed", or a TestServer script; reaches: whether the demo service gets the call;
        # says: a part of the reason that shows why, where the decision alone would not.
        cases = [
            ("accepted unit", "Complete", "demo", [], unit, "PASS", True, None),
            ("key information", "GetKeyInfoFromView", "demo", [], unit, "PASS", True, None),
            ("rejected station", "Complete", "demo", [], dict(unit, Station="T9"), "FAIL", True, "RESULT=NG"),
            ("fault from the service", "Fail", "demo", [], unit, "FAIL", True, "is on hold"),
            ("function unknown to the service", "Completed", "demo", [], unit, "CONFIGURATION", False,
             "(soap:Client)"),
            ("function refused by a Sender fault", "Complete", sender_fault, [], unit, "CONFIGURATION", None,
             "(s:Sender)"),
            ("value with a line break", "Complete", "demo", [], dict(unit, Remark="one\ntwo"), "CONFIGURATION",
             False, "line break"),
            ("no arguments", "Complete", "demo", [], {}, "CONFIGURATION", False, "Invalid Config"),
            # A result that cannot be stored where it is told is found before the call, which is not made.
            ("result folder missing", "Complete", "demo", ["-o", "missing/VantrelResult.ini"], unit,
             "CONFIGURATION", False, "open "),
            ("port that is no number", "Complete", "closed", ["-p", "8o"], unit, "CONFIGURATION", None, "parse"),
            ("no service endpoint there", "Complete", not_found, [], unit, "CONFIGURATION", None, "HTTP 404"),
            ("POST turned into a GET by a redirect", "Complete", post_turned_get, [], unit, "CONFIGURATION", None,
             "Redirect: 302"),
            ("service down", "Complete", "closed", [], unit, "INFRASTRUCTURE", None, "nothing reached"),
            ("service down, password in the server", "Complete", "closed", ["-s", "station:secret@127.0.0.1"],
             unit, "INFRASTRUCTURE", None, "xxxxx"),
            ("HTML error page", "Complete", html_page, [], unit, "INFRASTRUCTURE", None, "unit's state"),
            ("HTML error page after a read", "GetKeyInfoFromView", html_page, [], unit, "INFRASTRUCTURE", None,
             "HTTP 500"),
            ("result file lost after a read", "GetKeyInfoFromView", "demo", ["-o", "/dev/full"], unit, "RETRY", True,
             None),
            ("read redirected to a server that is down", "GetKeyInfoFromView", redirect_down, [], unit, "RETRY",
             None, None),
            ("read with its reply body cut short", "GetKeyInfoFromView", "body-repeat 100 x\ntruncate 10\n", [],
             unit, "RETRY", None, None),
            ("result file lost after Complete", "Complete", "demo", ["-o", "/dev/full"], unit, "CHECK-BEFORE-RETRY",
             True, None),
            ("redirect to a server that is down", "Complete", redirect_down, [], unit, "CHECK-BEFORE-RETRY", None,
             None),
            ("no reply within the time limit", "Complete", "hang\n", ["-t", "1"], unit, "CHECK-BEFORE-RETRY", None,
             None),
            ("connection dropped", "Complete", "drop\n", [], unit, "CHECK-BEFORE-RETRY", None, None),
            ("reply body cut short", "Complete", "body-repeat 100 x\ntruncate 10\n", [], unit, "CHECK-BEFORE-RETRY",
             None, None),
            # --check: the set-up up to the request's first byte, and nothing reaches the service.
            ("check of a working set-up", "Complete", "demo", ["--check"], unit, "READY", False, None),
            ("check with the service down", "Complete", "closed", ["--check"], unit, "INFRASTRUCTURE", None,
             "nothing reached"),
            ("check with the result folder missing", "Complete", "demo",
             ["--check", "-o", "missing/VantrelResult.ini"], unit, "CONFIGURATION", False, "open "),
        ]
        for what, function, server, options, arguments, decision, reaches, says in cases:
            with self.subTest(what):
                directory = self.directory(what)
                test_server = None
                if server == "demo":
                    port = self.demo.port
                elif server == "closed":
                    port = closed
                else:
                    test_server = TestServer(server, directory)
                    port = test_server.port
                calls = len(self.demo.received())
                try:
                    out, err, status = run_station(directory, ["-p", port, "-f", function] + options, arguments)
                finally:
                    if test_server:
                        test_server.stop()
                self.assertRegex(out, r"\A%s: [^\n]+\n\Z" % re.escape(decision), err)
                self.assertEqual(status, EXIT_STATUS[decision], out)
                self.assertEqual(err, "")
                if says:
                    self.assertIn(says, out)
                self.assertNotIn("secret", out)
                if reaches is not None:
                    self.assertEqual(len(self.demo.received()), calls + (1 if reaches else 0), out)
                if reaches:
                    self.assertEqual(self.demo.received()[-1], (function, arguments))

    def test_two_slots_side_by_side(self):
        # Two test sequences start a unit at the same moment, round after round: one at the rejected
        # station, the other at an accepted one, swapping each round. Remarks of changing lengths make an
        # argument file that mixes two units show at the service. The first sequence names its slot with
        # --slot, the second through the environment. Given one slot by mistake, the sequences take turns.
        for what, slots, rounds in [("a slot each", ("A", "B"), 100), ("one slot for both", ("C", "C"), 20)]:
            with self.subTest(what):
                directory = self.directory(what)
                prefix = "SN-" + "".join(slots)
                barrier = threading.Barrier(2, timeout=120)
                runs, failures = {}, []

                def sequence(index):
                    options = ["-p", self.demo.port, "-f", "Complete"]
                    environment = dict(os.environ, VANTREL_SLOT=slots[index]) if index else None
                    if not index:
                        options += ["--slot", slots[index]]
                    try:
                        for round_ in range(rounds):
                            unit = {"UnitSerialNumber": "%s-%d-%04d" % (prefix, index, round_),
                                    "Station": "T9" if (round_ + index) % 2 else "L3-FT1",
                                    "Remark": "slot %d;%s round %d" % (index, "#" * (round_ * 7 % 40), round_)}
                            barrier.wait()
                            runs[unit["UnitSerialNumber"]] = (unit, run_station(directory, options, unit, environment))
                    except BaseException as error:  # the other sequence must not wait for this one
                        failures.append(error)
                        barrier.abort()

                sequences = [threading.Thread(target=sequence, args=(index,)) for index in (0, 1)]
                for thread in sequences:
                    thread.start()
                for thread in sequences:
                    thread.join()
                self.assertEqual(failures, [])

                for serial, (unit, run) in sorted(runs.items()):
                    expected = (("FAIL: the service answered RESULT=NG\n", "", 1) if unit["Station"] == "T9"
                                else ("PASS: the service answered RESULT=OK\n", "", 0))
                    self.assertEqual(run, expected, serial)
                received = [arguments for _, arguments in self.demo.received()
                            if arguments.get("UnitSerialNumber", "").startswith(prefix + "-")]
                times = collections.Counter(arguments["UnitSerialNumber"] for arguments in received)
                self.assertEqual({serial for serial, count in times.items() if count != 1}, set(), "not sent once")
                self.assertEqual({arguments["UnitSerialNumber"]: arguments for arguments in received},
                                 {serial: unit for serial, (unit, _) in runs.items()})
                self.assertEqual(sorted(os.listdir(directory)), sorted({"slot-" + slot for slot in slots}))

    def test_slot_names(self):
        for slot, folder in [("", ""), ("2", "slot-2"), ("FT1.left_B-2", "slot-FT1.left_B-2"), ("..", None),
                             ("../x", None), ("a/b", None), (".hidden", None), ("-x", None), ("L3 FT1", None)]:
            with self.subTest(slot=slot):
                if folder is None:
                    with self.assertRaises(ValueError):
                        station.slot_folder(slot)
                    out, err, status = run_station(self.scratch, ["--slot=" + slot, "-f", "Complete"], {})
                    self.assertEqual((out, status), ("", 2), err)
                else:
                    self.assertEqual(station.slot_folder(slot), folder)

    def test_slot_held_by_another_run(self):
        # Nothing is written and nothing is sent while another run holds the slot; after as long as a run
        # can last, the unit is to be retried.
        directory = self.directory("held slot")
        with open(os.path.join(directory, station.LOCK_FILE), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            calls = len(self.demo.received())
            with mock.patch.object(station, "VANTREL_OVERRUN", 0), mock.patch.object(station, "KILL_WAIT", 0.5):
                outcome = station.run_unit(
                    station.Settings(function="Complete", vantrel=VANTREL, port=self.demo.port, folder=directory,
                                     timeout=1, grace=0.5), {"UnitSerialNumber": "SN-0001"})
        self.assertEqual(outcome.decision, "RETRY", outcome.reason)
        self.assertIn("taken for 3.5 s", outcome.reason)
        self.assertEqual(os.listdir(directory), [station.LOCK_FILE])
        self.assertEqual(len(self.demo.received()), calls)

    def test_wrapper_stops_a_vantrel_that_does_not_end(self):
        # Stand-ins with a bound of their own of 1 s. SIGTERM comes first, after more than that bound; a run
        # that was writing its result file when it came finishes and is judged as usual; SIGKILL comes only
        # after as long again.
        self.assertGreater(station.Settings(function="Complete", timeout=10).stop_after(), 10 + 5,
                           "SIGTERM before Vantrel's own bound")
        never_ends = "exec sleep 60\n"
        ignores_sigterm = "trap '' TERM\nexec sleep 60\n"
        finishes_on_sigterm = (
            'while [ $# -gt 0 ]; do [ "$1" = -o ] && result=$2; shift; done\n'
            "trap 'kill $sleeper; printf \"[SFC]\\r\\nRESULT=OK\\r\\n\" > \"$result\"; exit 0' TERM\n"
            "sleep 60 </dev/null >/dev/null 2>&1 &\nsleeper=$!\nwait $sleeper\n")
        cases = [
            ("stopped", never_ends, "Complete", "CHECK-BEFORE-RETRY", "did not end within 1.5 s and was stopped"),
            ("read stopped", never_ends, "GetKeyInfoFromView", "RETRY", "did not end within 1.5 s and was stopped"),
            ("writing when stopped", finishes_on_sigterm, "Complete", "PASS", "RESULT=OK"),
            ("killed", ignores_sigterm, "Complete", "CHECK-BEFORE-RETRY",
             "did not end within 1.5 s, nor within 1.5 s after SIGTERM, and was killed"),
        ]
        for what, script, function, decision, reason in cases:
            with self.subTest(what):
                directory = self.directory("time-out " + what)
                stand_in = os.path.join(directory, "Vantrel")
                with open(stand_in, "w") as file:
                    file.write("#!/bin/sh\n" + script)
                os.chmod(stand_in, 0o755)
                with mock.patch.object(station, "VANTREL_OVERRUN", 0):
                    outcome = station.run_unit(
                        station.Settings(function=function, vantrel=stand_in, timeout=1, grace=0.5, folder=directory),
                        {"UnitSerialNumber": "SN-0001"})
                self.assertEqual(outcome.decision, decision, outcome.reason)
                self.assertIn(reason, outcome.reason)

    def test_options_given_to_vantrel(self):
        # -e always, for the sorting by exit status; -p only when given, so that an https:// server gets
        # Vantrel's 443; -n only for --check. A stand-in records its command line.
        directory = self.directory("options given")
        stand_in = os.path.join(directory, "Vantrel")
        with open(stand_in, "w") as file:
            file.write('#!/bin/sh\nprintf "%s\\n" "$@" > "$(dirname "$0")/options"\nexit 1\n')
        os.chmod(stand_in, 0o755)
        for options, given, not_given in [
                (["-s", "https://sfc.plant.local"], ["-e", "-d", "-s", "https://sfc.plant.local"], ["-p", "-n", "-x"]),
                (["-p", "8080", "-x", "F2"], ["-e", "-p", "8080", "-x", "F2"], ["-n"]),
                (["--check"], ["-e", "-n"], ["-p"])]:
            with self.subTest(options=options):
                command = [sys.executable, STATION, "--vantrel", stand_in, "-f", "Complete"] + options + ["A=1"]
                subprocess.run(command, cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               timeout=60, check=False)
                with open(os.path.join(directory, "options")) as file:
                    passed = file.read().splitlines()
                for option in given:
                    self.assertIn(option, passed)
                for option in not_given:
                    self.assertNotIn(option, passed)

    def test_values_reach_the_service_as_given(self):
        # Each value holds what Vantrel's INI dialect would otherwise take as a comment, a quote pair, a
        # continuation, a block or a delimiter.
        arguments = {
            "UnitSerialNumber": "SN-0001",
            "Remark": "Retest #2; fixture B",
            "Quoted": "'quoted'",
            "DoubleQuoted": '"double"',
            "Apostrophe": "O'Brien; line 3",
            "Path": "C:\\logs\\",
            "Ticks": "`ticks` and more`",
            "Block": '"""three',
            "Delimiters": "a=b:c",
            "Percent": "50% done",
            "Tab": "tab\there",
            "Text": "Grüße, ŝtacio",
            "Empty": "",
        }
        out, err, status = run_station(self.directory("values"), ["-p", self.demo.port, "-f", "Complete"], arguments)
        self.assertEqual((out, err, status), ("PASS: the service answered RESULT=OK\n", "", 0))
        self.assertEqual(self.demo.received()[-1], ("Complete", arguments))

    def test_markup_in_values_escaped_unless_raw(self):
        # Escaped, a value arrives as written, references included; raw, it is markup: the service decodes
        # the reference, and a bare '&' leaves the request unreadable, a fault the service blames on the call.
        unit = {"UnitSerialNumber": "SN-0001", "Remark": "<b>bold</b> & co", "Lot": "A&amp;B", "Note": "x > y"}
        for options, arguments, decision, received in [
                ([], unit, "PASS", unit),
                (["--raw-markup"], dict(unit, Remark="bold"), "PASS", dict(unit, Remark="bold", Lot="A&B")),
                (["--raw-markup"], unit, "CONFIGURATION", None)]:
            with self.subTest(options=options, arguments=arguments):
                calls = len(self.demo.received())
                out, err, status = run_station(self.directory("markup %s %s" % (options, decision)),
                                               ["-p", self.demo.port, "-f", "Complete"] + options, arguments)
                self.assertEqual(status, EXIT_STATUS[decision], out)
                if received:
                    self.assertEqual(self.demo.received()[-1], ("Complete", received))
                else:
                    self.assertIn("(soap:Client)", out)
                    self.assertEqual(len(self.demo.received()), calls)

    def test_values_that_cannot_arrive_unchanged_are_refused(self):
        for name, value in [("Remark", "one\ntwo"), ("Remark", "one\rtwo"), ("Remark", "one\u2028two"),
                            ("Remark", "nul\x00"), ("Remark", " leading"), ("Remark", "trailing "),
                            ("Where", "%(Station)s/B"), ("bad name", "x"), ("[SFC]", "x"), ("-", "x"), ("", "x"),
                            ("a=b", "x")]:
            with self.subTest(name=name, value=value):
                with self.assertRaises(ValueError):
                    station.argument_line(name, value)

    def test_result_file_names_that_configparser_gets_wrong(self):
        # A GetKeyInfoFromView reply whose names differ only in case, look like a section header or a
        # comment, hold ':' or begin with a blank, and a value holding '%'.
        names = {"MODEL": "VT-200", "model": "lower", "[X]": "50% done", "a:b": "c", "#1": "hash", " lead": "blank"}
        pairs = "".join("<InfoName>%s</InfoName><InfoValue>%s</InfoValue>" % item for item in names.items())
        body = (SOAP_OPEN + '<GetKeyInfoFromViewResponse xmlns="http://localhost/Ostrand.WebService/WebService">'
                "<GetKeyInfoFromViewResult>OK</GetKeyInfoFromViewResult><KeyInfos>" + pairs +
                "</KeyInfos></GetKeyInfoFromViewResponse>" + SOAP_CLOSE)
        directory = self.directory("result names")
        server = TestServer("body %s\n" % body, directory)
        try:
            outcome = station.run_unit(
                station.Settings(function="GetKeyInfoFromView", vantrel=VANTREL, port=server.port, folder=directory),
                {"UnitSerialNumber": "SN-0001"})
        finally:
            server.stop()
        self.assertEqual(outcome.decision, "PASS", outcome.reason)
        self.assertEqual(outcome.entries, dict(names, RESULT="OK"))

    def test_runs_the_table_does_not_know(self):
        settings = station.Settings(function="Complete")
        read = station.Settings(function="GetKeyInfoFromView")
        check = station.Settings(function="Complete", check=True)
        head = b"2026/12/15 09:54:34.968473 [ERR]  "
        unknown_kind = (b'&vantrel.ExchangeError{Op:"Post", URL:"http://127.0.0.1:80/Ostrand.WebService/'
                        b'WebService.asmx", Err:(*vantrel.MemoryLimitError)(0xc000010000)}\r\n')
        cases = [
            ("refused command line", settings, 2, b"", b"flag provided but not defined: -q\n", "CONFIGURATION"),
            ("killed", settings, -9, b"", b"", "CHECK-BEFORE-RETRY"),
            ("killed after a read", read, -9, b"", b"", "RETRY"),
            ("killed in a check", check, -9, b"", b"", "RETRY"),
            ("stopped by SIGINT", settings, -2, b"", b"", "CHECK-BEFORE-RETRY"),
            ("stopped by SIGHUP after a read", read, -1, b"", b"", "RETRY"),
            ("failed without a message", settings, 1, b"", b"", "RETRY"),
            ("message of an unknown form", settings, 1, head + b"something new\r\n", b"", "CONFIGURATION"),
            ("unknown kind of cause", settings, 1, head + unknown_kind, b"", "RETRY"),
            ("maybe sent, message of an unknown form", settings, 3, head + b"something new\r\n", b"",
             "CHECK-BEFORE-RETRY"),
            ("status Vantrel does not use", settings, 7, b"", b"", "CHECK-BEFORE-RETRY"),
            ("status Vantrel does not use after a read", read, 7, b"", b"", "CHECK-BEFORE-RETRY"),
        ]
        for what, which, status, out, err, decision in cases:
            with self.subTest(what):
                self.assertEqual(station.judge(status, out, err, which).decision, decision)

    def test_faultcodes(self):
        for faultcode, blames_the_call in [("soap:Client", True), ("Client", True), ("s:Sender", True),
                                           ("soap:Client.Authentication", True), ("soap:Server", False),
                                           ("soap:VersionMismatch", False), ("a:ClientGone", False)]:
            with self.subTest(faultcode):
                self.assertEqual(station.is_client_fault(faultcode), blames_the_call)

    def test_failures_sorted_as_the_manual_says(self):
        # The manual's tables of [ERR] lines, read as they stand. A failure whose -e column says 1 reached
        # nothing: it is never CHECK-BEFORE-RETRY, and an exchange kind is sorted as the Station column
        # says (fix: CONFIGURATION, retry: INFRASTRUCTURE; the trusted certificates are the network's).
        # A 3 is CHECK-BEFORE-RETRY after a Complete and RETRY after a read.
        complete = station.Settings(function="Complete")
        read = station.Settings(function="GetKeyInfoFromView")

        def decision(status, message, settings=complete):
            line = "2026/12/15 09:54:34.968473 [ERR]  %s\r\n" % message
            return station.judge(status, line.encode(), b"", settings).decision

        with open(MANUAL, encoding="utf-8") as file:
            manual = file.read()
        section = re.search(r"^\.SS Failures\n(.*?)(?=^\.S[HS] )", manual, re.M | re.S).group(1)
        kind_table, message_table = re.findall(r"^\.TS\n(.*?)^\.TE$", section, re.M | re.S)

        kinds = re.findall(r"^vantrel\.(\w+)\|T\{\n.*?\nT\}\|(\w+)\|([^|\n]+)\|([^\n]+)$", kind_table, re.M | re.S)
        self.assertTrue(kinds)
        self.assertLessEqual({kind for kind, sent, _, _ in kinds if sent == "no"},
                             station.CONFIGURATION_KINDS | station.INFRASTRUCTURE_KINDS, "a kind not sorted")
        self.assertLessEqual(station.CONFIGURATION_KINDS | station.INFRASTRUCTURE_KINDS, {kind for kind, *_ in kinds})
        record = '&vantrel.ExchangeError{Op:"Post", URL:"http://127.0.0.1:80/x", Err:(*vantrel.%s)(0xc000010000)}'
        for kind, sent, status, advice in kinds:
            with self.subTest(kind=kind):
                self.assertEqual(status, "1" if sent == "no" else "3")
                if sent == "no":
                    expected = ("INFRASTRUCTURE" if advice.endswith("retry") or kind == "TlsError"
                                else "CONFIGURATION")
                    self.assertEqual(decision(1, record % kind), expected)
                else:
                    self.assertEqual((decision(3, record % kind), decision(3, record % kind, read)),
                                     ("CHECK-BEFORE-RETRY", "RETRY"))
                if sent == "maybe":
                    # Narrowed to 1 when nothing was sent after all: the network's trouble, or the run's.
                    self.assertIn(decision(1, record % kind), {"INFRASTRUCTURE", "RETRY"})

        rows = re.findall(r"^T\{\n(.*?)\nT\}\|T\{\n.*?\nT\}\|(\w+)\|([^\n]+)$", message_table, re.M | re.S)
        self.assertTrue(rows)
        for cell, sent, statuses in rows:
            # A word in italics stands for a value.
            text = re.sub(r"\\fI(.*?)\\fP", "x", cell.replace("\n", " "))
            text = re.sub(r"\\fB(.*?)\\fP", r"\1", text)
            for troff, character in [("\\-", "-"), ("\\(dq", '"'), ("\\~", " "), ("\\&", "")]:
                text = text.replace(troff, character)
            for message in text.split("; "):
                with self.subTest(message=message):
                    for status in statuses.split(" or "):
                        if status == "3":
                            expected = "CHECK-BEFORE-RETRY"
                        else:  # The run's own trouble may pass; the rest is the station's set-up.
                            expected = "RETRY" if sent == "maybe" else "CONFIGURATION"
                        self.assertEqual(decision(int(status), message), expected, status)


if __name__ == "__main__":
    unittest.main(verbosity=2)
