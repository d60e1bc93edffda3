#!/usr/bin/env python3
"""What the built program writes, read the way its users' tools read it.

Documents on standard output parse with Python's own json and XML readers,
with --logfile and after an interruption; a terminal gets velm's control
characters escaped, while a pipe gets its bytes as they are.

Usage: output_test.py PROGRAM [unittest arguments], PROGRAM being the program
built against the stand-in velm.
"""

import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty
import unittest
import xml.etree.ElementTree as ET

PROGRAM = None  # set from the command line

SCAN = "scan_emits_file_drop_event"
SIGNOFF = "signoff_listener_exits_zero"
LIVE_START = "stale_signoff_md_does_not_kill_fresh_live_start"
IGNORED = "wrapper_consume_happy_path"
RUNNING = [SCAN, SIGNOFF, "psyche_download_appends_pending_commune",
           "psyche_download_appends_both_pending_when_both_exist"]

WARNING = "warning: `--logfile` is deprecated"
UNSTABLE = ["-Z", "unstable-options"]

# What the stand-in's terminal-escapes fault writes on velm's stderr, as it
# reaches a scenario's failure message (decoded), and as a terminal is shown it.
NOISE = "velm: \x1b[2J\x1b]0;owned\x07cleared\rover \u009b31m red\x7f\n"
NOISE_SHOWN = r"velm: \u{1b}[2J\u{1b}]0;owned\u{7}cleared\rover \u{9b}31m red\u{7f}" + "\n"


class Scratch:
    """A private TMPDIR for one run, so leftover homes are seen."""

    def __init__(self, case):
        self.path = tempfile.mkdtemp(prefix="fdi-output-")
        case.addCleanup(shutil.rmtree, self.path, True)
        self.log = os.path.join(self.path, "run.log")
        self.tmp = os.path.join(self.path, "tmp")
        os.mkdir(self.tmp)

    def env(self, fault=None, **extra):
        env = dict(os.environ, TMPDIR=self.tmp, E2E_UNSTABLE="1", TERM="xterm")
        env.pop("VELM_STANDIN_FAULT", None)
        env.pop("E2E_NOCAPTURE", None)
        if fault:
            env["VELM_STANDIN_FAULT"] = fault
        env.update(extra)
        return env

    def log_lines(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:  # not made yet
            return []


def run(args, env, timeout=60):
    return subprocess.run([PROGRAM] + args, env=env, capture_output=True, timeout=timeout)


class Documents(unittest.TestCase):
    """Each format with --logfile: the document stays readable, the log whole."""

    def run_format(self, fmt, extra=()):
        scratch = Scratch(self)
        done = run(UNSTABLE + ["--format", fmt, "--logfile", scratch.log, "--exact", SCAN, SIGNOFF,
                               IGNORED, *extra], scratch.env("terminal-escapes"))
        self.assertEqual(done.returncode, 101, done.stderr)
        self.assertEqual(sorted(line.split(" ")[0] for line in scratch.log_lines()),
                         ["failed", "failed", "ignored:"])
        self.assertEqual(os.listdir(scratch.tmp), [])
        return done.stdout.decode("utf-8"), done.stderr.decode("utf-8")

    def test_json_lines_parse_and_the_warning_goes_to_stderr(self):
        out, err = self.run_format("json")
        self.assertTrue(err.startswith(WARNING + "\n"), err)
        records = [json.loads(line) for line in out.splitlines()]
        self.assertTrue(out.endswith("\n"))
        self.assertEqual(records[0], {"type": "suite", "event": "started", "test_count": 3})
        self.assertEqual(records[-1]["event"], "failed")
        failed = [r for r in records if r.get("event") == "failed" and r["type"] == "test"]
        self.assertEqual(len(failed), 2)
        self.assertIn(NOISE, failed[0]["stdout"])  # a pipe keeps every character

    def test_junit_parses_and_the_warning_goes_to_stderr(self):
        out, err = self.run_format("junit")
        self.assertTrue(err.startswith(WARNING + "\n"), err)
        suite = ET.fromstring(out.removeprefix('<?xml version="1.0" encoding="UTF-8"?>'))
        suite = suite.find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("skipped")),
                         ("3", "2", "1"))
        cases = suite.findall("testcase")
        self.assertEqual(sorted(c.get("name") for c in cases), [SCAN, SIGNOFF])
        # XML cannot carry ESC or BEL: they are escaped, the rest kept.
        self.assertIn(r"velm: \u{1b}[2J\u{1b}]0;owned\u{7}cleared" + "\rover \u009b31m red\x7f\n",
                      cases[0].find("system-out").text)

    def test_console_formats_keep_the_warning_on_stdout_without_a_line_break(self):
        for fmt, start in (("pretty", "\nrunning 3 tests\n"), ("terse", "\nrunning 3 tests\n")):
            with self.subTest(format=fmt):
                out, err = self.run_format(fmt)
                self.assertTrue(out.startswith(WARNING + start), out[:80])
                self.assertNotIn(WARNING, err)


class Interruption(unittest.TestCase):
    """A signal mid-run: the document holds the results that arrived, whole."""

    # Listen and download hang until their limits (10 and 15 s); the live
    # start fails at its 3-second limit; the four ignored report at once.
    FAULT = "hang,no-open-marker"

    def interrupt(self, sig, fmt, started_ignoring=None):
        scratch = Scratch(self)
        program = subprocess.Popen(
            # Every scenario at once, whatever the machine's processor count.
            [PROGRAM] + UNSTABLE + ["--format", fmt, "--logfile", scratch.log,
                                    "--test-threads", "9"],
            env=scratch.env(self.FAULT), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=(lambda: signal.signal(started_ignoring, signal.SIG_IGN))
            if started_ignoring else None)
        def stop():
            if program.returncode is None:
                program.kill()
                program.communicate()
        self.addCleanup(stop)
        deadline = time.monotonic() + 30
        while len(scratch.log_lines()) < 5 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(scratch.log_lines()), 5, "the five quick results never arrived")
        if started_ignoring:
            program.send_signal(started_ignoring)
        program.send_signal(sig)
        out, err = program.communicate(timeout=30)
        name = signal.Signals(sig).name
        self.assertEqual(program.returncode, 128 + sig)
        # The closing line names the four runs that were still running.
        self.assertEqual(err.decode(), WARNING + "\nerror: interrupted by " + name +
                         "; killed the running child processes and removed their temporary "
                         "directories; still running: " + ", ".join(sorted(RUNNING)) + "\n")
        # Every result that arrived, and only those, in the flushed log file.
        self.assertEqual(sorted(line.split(" ")[0] for line in scratch.log_lines()),
                         ["failed"] + ["ignored:"] * 4)
        self.assertEqual(os.listdir(scratch.tmp), [], "a sandbox home was left behind")
        return out.decode("utf-8")

    def check_junit(self, out):
        suite = ET.fromstring(out.removeprefix('<?xml version="1.0" encoding="UTF-8"?>'))
        suite = suite.find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("skipped")),
                         ("5", "1", "4"))
        cases = suite.findall("testcase")
        self.assertEqual([c.get("name") for c in cases], [LIVE_START])
        self.assertEqual(cases[0].find("failure").get("type"), "assert")

    def test_sigint_finishes_the_junit_document(self):
        self.check_junit(self.interrupt(signal.SIGINT, "junit"))

    def test_sigterm_finishes_the_junit_document(self):
        self.check_junit(self.interrupt(signal.SIGTERM, "junit"))

    def test_sighup_finishes_the_junit_document(self):
        self.check_junit(self.interrupt(signal.SIGHUP, "junit"))

    def test_a_sighup_ignored_from_the_start_stays_ignored(self):
        # As under nohup: the SIGHUP sent first has no effect, the SIGINT ends it.
        self.check_junit(self.interrupt(signal.SIGINT, "junit", started_ignoring=signal.SIGHUP))

    def test_json_ends_on_a_whole_line_without_the_suite_record(self):
        out = self.interrupt(signal.SIGHUP, "json")
        self.assertTrue(out.endswith("\n"))
        records = [json.loads(line) for line in out.splitlines()]
        results = [r for r in records if r["type"] == "test" and "started" != r["event"]]
        self.assertEqual(sorted(r["event"] for r in results), ["failed"] + ["ignored"] * 4)
        self.assertEqual([r for r in records if r["type"] == "suite"][-1]["event"], "started")


def run_on_terminals(args, env):
    """Runs the program with its stdout and stderr each on a terminal of its
    own (raw, so bytes pass unchanged); returns the bytes each one got."""
    masters, slaves = [], []
    for _ in range(2):
        master, slave = pty.openpty()
        tty.setraw(slave)
        masters.append(master)
        slaves.append(slave)
    program = subprocess.Popen([PROGRAM] + args, env=env, stdin=subprocess.DEVNULL,
                               stdout=slaves[0], stderr=slaves[1])
    for slave in slaves:
        os.close(slave)
    got = {master: b"" for master in masters}
    open_masters = list(masters)
    deadline = time.monotonic() + 60
    while open_masters and time.monotonic() < deadline:
        ready, _, _ = select.select(open_masters, [], [], 1)
        for master in ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the program's end was closed
                chunk = b""
            if chunk:
                got[master] += chunk
            else:
                open_masters.remove(master)
    program.wait(timeout=30)
    for master in masters:
        os.close(master)
    return program.returncode, got[masters[0]], got[masters[1]]


class Terminal(unittest.TestCase):
    """velm's control characters never reach a terminal; a pipe gets them."""

    RAW = [b"\x1b[2J", b"\x1b]0;", b"\x07", b"\r", b"\xc2\x9b", b"\x7f"]

    def assert_safe(self, text):
        for raw in self.RAW:
            self.assertNotIn(raw, text)

    def test_captured_output_in_the_failures_section(self):
        scratch = Scratch(self)
        args = ["--exact", SCAN]
        code, out, err = run_on_terminals(args, scratch.env("terminal-escapes"))
        self.assertEqual(code, 101)
        self.assert_safe(out)
        self.assertIn(NOISE_SHOWN.encode(), out)
        # The program's own colours still reach the terminal.
        self.assertRegex(out, rb"\x1b\[[0-9;]*mFAILED")
        self.assertEqual(err, b"")

        piped = run(args, scratch.env("terminal-escapes"))
        self.assertIn(NOISE.encode(), piped.stdout)
        self.assertNotIn(b"\x1b[31m", piped.stdout)

    def test_the_failure_report_written_straight_to_stderr(self):
        scratch = Scratch(self)
        args = ["--exact", SCAN, "--no-capture"]
        code, out, err = run_on_terminals(args, scratch.env("terminal-escapes"))
        self.assertEqual(code, 101)
        self.assert_safe(err)
        self.assertIn(NOISE_SHOWN.encode(), err)
        self.assertIn(b"panicked at src/scenarios/file_drop_integration.cpp:", err)
        self.assertNotIn(b"velm:", out)

        piped = run(args, scratch.env("terminal-escapes"))
        self.assertIn(NOISE.encode(), piped.stderr)

    def test_a_flood_is_cut_on_a_terminal_and_whole_through_a_pipe(self):
        scratch = Scratch(self)
        args = ["--exact", SCAN]
        code, out, _ = run_on_terminals(args, scratch.env("loud-exit-2"))
        self.assertEqual(code, 101)
        cut = re.search(rb"\n\[\.\.\. (\d+) bytes not shown; the json and junit reports and the "
                        rb"kept evidence hold them whole \.\.\.\]\n", out)
        self.assertIsNotNone(cut, out[:2000])
        # The report's head and the check's end stay in sight, 64 KiB each side.
        self.assertIn(b"panicked at src/scenarios/file_drop_integration.cpp:", out[:cut.start()])
        self.assertIn(b"\n  left: Some(2)\n right: Some(0)\n", out[cut.end():])
        self.assertLess(len(out), 200 * 1024)

        piped = run(args, scratch.env("loud-exit-2"))
        self.assertNotIn(b"bytes not shown", piped.stdout)
        section = piped.stdout[piped.stdout.index(b"---- " + SCAN.encode() + b" stdout ----\n"):]
        lines = re.findall(rb"velm: line (\d+) of a flood on stderr\n", section)
        self.assertEqual([int(n) for n in lines], list(range(len(lines))))
        self.assertGreater(len(section), 2 * 1024 * 1024)
        # The cut leaves out all but 64 KiB at each end (the runs differ only
        # in the digits of their process and thread ids).
        captured = section.split(b"\n", 1)[1].rsplit(b"\n\nfailures:\n", 1)[0]
        self.assertAlmostEqual(int(cut.group(1)) + 2 * 64 * 1024, len(captured), delta=16)

    def test_json_on_a_terminal_still_reads_back_to_the_same_text(self):
        scratch = Scratch(self)
        args = UNSTABLE + ["--format", "json", "--exact", SCAN]
        _, out, _ = run_on_terminals(args, scratch.env("terminal-escapes"))
        self.assert_safe(out)
        failed = [json.loads(line) for line in out.decode().splitlines()][2]
        self.assertIn(NOISE, failed["stdout"])


# Hostile inputs, each followed through every output the program writes.
# Python's own lossy decoder (one U+FFFD per maximal invalid subsequence) is
# the oracle of what a decoded text holds.
HOSTILE = [
    ("clear screen", b"\x1b[2J"),
    ("set title", b"\x1b]0;owned\x07"),
    ("carriage return", b"over\rwrite"),
    ("nul and backspace", b"a\x00b\x08c"),
    ("delete", b"x\x7fy"),
    ("c1 csi as utf-8", b"\xc2\x9b" b"31m"),
    ("lone c1 byte", b"\x9b" b"31m"),
    ("byte ff", b"\xff"),
    ("truncated sequence", b"\xe2\x82|"),
    ("surrogate", b"\xed\xa0\x80"),
    ("overlong slash", b"\xc0\xaf"),
    ("noncharacter", b"\xef\xbf\xbe"),
    ("markup", b"]]><?xml <![CDATA[ & \" \\"),
    ("tab and accents", b"\t\xc3\xa9\xf0\x9f\x99\x82"),
]
# Parts of the temporary folder's name, which reaches invocation.json as the
# home's path (a name holds neither NUL nor "/").
HOSTILE_DIR = b"tmp-\x1b[2J-\xff-\xe2\x82-\xc2\x9b-\x9b-\x7f-\"\\"


def row_bytes(name, raw):
    return b"{row " + name.encode() + b"}" + raw + b"{end}"


def rows_in(text):
    """The text of each row in `text`, by name (the first occurrence)."""
    found = {}
    for name, _ in HOSTILE:
        start = "{row " + name + "}"
        at = text.find(start)
        if at >= 0:
            end = text.find("{end}", at)
            found[name] = text[at + len(start):end]
    return found


def terminal_rule(text):
    """What a terminal is shown: every C0 but line feed and tab, DEL and C1
    escaped as the quoted rendering writes them."""
    out = []
    for c in text:
        cp = ord(c)
        if (cp < 0x20 and c not in "\n\t") or 0x7F <= cp <= 0x9F:
            out.append({0: "\\0", 0x0D: "\\r"}.get(cp, "\\u{%x}" % cp))
        else:
            out.append(c)
    return "".join(out)


def xml_rule(text):
    """What an XML reader sees: characters XML 1.0 forbids as their \\u{h}."""
    def allowed(cp):
        return (cp in (0x9, 0xA, 0xD) or 0x20 <= cp <= 0xD7FF or 0xE000 <= cp <= 0xFFFD
                or cp >= 0x10000)
    return "".join(c if allowed(ord(c)) else "\\u{%x}" % ord(c) for c in text)


def decoded(raw):
    return raw.decode("utf-8", errors="replace")


class Hostile(unittest.TestCase):
    """The same hostile bytes from velm, through pretty (a terminal and a
    pipe), terse, json, junit, the log file, failure.txt and invocation.json
    (which gets them through the home's path), each checked against its own
    rule."""

    def setUp(self):
        self.scratch = Scratch(self)
        self.tmp = os.path.join(os.fsencode(self.scratch.path), HOSTILE_DIR)
        os.mkdir(self.tmp)
        self.keep = os.path.join(self.scratch.path, "keep")
        os.mkdir(self.keep)
        payload = b" ".join(row_bytes(name, raw) for name, raw in HOSTILE)
        self.env = self.scratch.env("stderr-hex", VELM_STANDIN_STDERR_HEX=payload.hex())
        self.env = {os.fsencode(k): os.fsencode(v) for k, v in self.env.items()}
        self.env[b"TMPDIR"] = self.tmp
        self.args = ["--exact", SCAN]

    def assert_rows(self, text, rule, where):
        found = rows_in(text)
        for name, raw in HOSTILE:
            with self.subTest(output=where, row=name):
                self.assertEqual(found.get(name), rule(decoded(raw)))

    def run_piped(self, extra=(), env_extra=None):
        env = dict(self.env)
        env.update(env_extra or {})
        done = subprocess.run([PROGRAM] + UNSTABLE + list(extra) + self.args, env=env,
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 101, done.stderr)
        return done.stdout

    def test_pretty_on_a_pipe_the_log_and_the_kept_evidence(self):
        log = os.path.join(self.scratch.path, "run.log")
        out = self.run_piped(["--logfile", log],
                             {b"E2E_KEEP_FAILED": os.fsencode(self.keep)})
        self.assert_rows(out.decode(), lambda t: t, "pretty on a pipe")
        # A failed check carries no message of its own, so none of it reaches
        # the log.
        with open(log, "rb") as f:
            self.assertEqual(f.read(), b"failed " + SCAN.encode() + b"\n")
        [folder] = os.listdir(self.keep)
        folder = os.path.join(self.keep, folder)
        with open(os.path.join(folder, "failure.txt"), "rb") as f:
            self.assert_rows(f.read().decode(), lambda t: t, "failure.txt")
        with open(os.path.join(folder, "invocation.json"), "rb") as f:
            invocation = json.loads(f.read().decode())
        self.assertTrue(invocation["environment"]["HOME"].startswith(
            decoded(self.tmp) + "/"), invocation["environment"]["HOME"])

    def test_pretty_and_terse_on_a_terminal(self):
        for fmt in ("pretty", "terse"):
            code, out, err = run_on_terminals(UNSTABLE + ["--format", fmt] + self.args, self.env)
            self.assertEqual(code, 101, err)
            self.assert_rows(out.decode(), terminal_rule, fmt + " on a terminal")

    def test_terse_json_and_junit_on_a_pipe(self):
        self.assert_rows(self.run_piped(["--format", "terse"]).decode(), lambda t: t, "terse")
        records = [json.loads(line) for line in self.run_piped(["--format", "json"]).splitlines()]
        [failed] = [r for r in records if r["type"] == "test" and r["event"] == "failed"]
        self.assert_rows(failed["stdout"], lambda t: t, "json")
        suite = ET.fromstring(self.run_piped(["--format", "junit"]))
        self.assert_rows(suite.find(".//system-out").text, xml_rule, "junit")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
