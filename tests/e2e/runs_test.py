#!/usr/bin/env python3
"""file_drop_runs against stores the built program recorded.

Two campaigns of one scenario are recorded, the second against a stand-in
that fails a known number of its runs; file_drop_runs must list them, show
a report again, tell the failure rates apart with the p-values computed
here independently (exact fractions, and the rank sums straight from the
store), write a trace that parses and nests, and an HTML page that a real
headless Chromium renders without a console error.

Usage: runs_test.py PROGRAM RUNS [unittest arguments]: PROGRAM is the test
program built against the stand-in velm, RUNS file_drop_runs.
"""

import hashlib
import json
import math
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import zlib
from fractions import Fraction

PROGRAM = None
RUNS = None

SCAN = "scan_emits_file_drop_event"
CAMPAIGN = 24  # runs a side: above 20, the normal approximation
FAILING = 8  # runs of side B the stand-in fails


def run(args, env=None, check=None):
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=120)
    if check is not None and done.returncode != check:
        raise AssertionError(f"{args}: status {done.returncode}\n{done.stdout}\n{done.stderr}")
    return done


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def masked(text):
    return re.sub(r"\d+\.\d+", "X", text)


def fisher(a_failed, a_runs, b_failed, b_runs):
    """Two-sided Fisher p by exact fractions over every table of the margins."""
    n, failed = a_runs + b_runs, a_failed + b_failed
    total = math.comb(n, a_runs)
    prob = lambda x: Fraction(math.comb(failed, x) * math.comb(n - failed, a_runs - x), total)
    observed = prob(a_failed)
    return float(sum(prob(x) for x in range(max(0, failed - b_runs), min(failed, a_runs) + 1)
                     if prob(x) <= observed))


def mann_whitney(a, b):
    """Two-sided normal approximation from the pooled ranks' own variance."""
    pooled = sorted((v, side) for side, values in ((0, a), (1, b)) for v in values)
    ranks, i = [], 0
    while i < len(pooled):
        j = i
        while j < len(pooled) and pooled[j][0] == pooled[i][0]:
            j += 1
        ranks += [((i + 1 + j) / 2, pooled[k][1]) for k in range(i, j)]
        i = j
    n, n1 = len(ranks), len(a)
    mean_rank = (n + 1) / 2
    # The permutation variance of one side's rank sum, ties and all.
    variance = len(a) * len(b) / (n * (n - 1)) * sum((r - mean_rank) ** 2 for r, _ in ranks)
    w = sum(r for r, side in ranks if side == 0)
    z = max(0.0, abs(w - n1 * mean_rank) - 0.5) / math.sqrt(variance)
    return math.erfc(z / math.sqrt(2))


class Recorded(unittest.TestCase):
    """Two recorded campaigns, shared by the tests of the commands."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="fdi-runs-")
        cls.store = os.path.join(cls.dir, "runs.sqlite")
        tmp = os.path.join(cls.dir, "tmp")
        counters = os.path.join(cls.dir, "counters")
        os.mkdir(tmp)
        os.mkdir(counters)
        base = dict(os.environ, TMPDIR=tmp, E2E_RECORD=cls.store, E2E_REPEAT=str(CAMPAIGN))
        base.pop("VELM_STANDIN_FAULT", None)
        args = [PROGRAM, "--exact", SCAN, "--test-threads", "4"]
        cls.a = run(args, base, check=0)
        faulty = dict(base, VELM_STANDIN_FAULT=",".join(["flaky"] * FAILING),
                      VELM_STANDIN_FLAKY_DIR=counters,
                      E2E_KEEP_FAILED=os.path.join(cls.dir, "kept"))
        cls.b = run(args, faulty, check=101)
        cls.env = dict(os.environ, E2E_RECORD=cls.store)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def runs(self, *args, check=0):
        return run([RUNS, *args], self.env, check=check)

    def ids(self):
        with sqlite3.connect(f"file:{self.store}?mode=ro", uri=True) as db:
            return [row[0] for row in db.execute("SELECT id FROM invocations ORDER BY started")]

    def durations(self, invocation):
        with sqlite3.connect(f"file:{self.store}?mode=ro", uri=True) as db:
            return [row[0] / 1e9 for row in db.execute(
                "SELECT duration FROM runs WHERE invocation = ? AND outcome != 'ignored'",
                (invocation,))]


class Commands(Recorded):
    def test_list_is_newest_first_with_unique_prefixes_and_counts(self):
        lines = self.runs("list").stdout.splitlines()
        a, b = self.ids()
        self.assertEqual(len(lines), 2)
        self.assertTrue(b.startswith(lines[0].split()[0]) and len(lines[0].split()[0]) >= 8)
        self.assertTrue(a.startswith(lines[1].split()[0]))
        self.assertIn(f"{CAMPAIGN - FAILING} passed, {FAILING} failed, 0 flaky, 0 ignored  failed",
                      lines[0])
        self.assertIn(f"{CAMPAIGN} passed, 0 failed, 0 flaky, 0 ignored  passed", lines[1])

    def test_show_writes_the_report_again(self):
        a, b = self.ids()
        self.assertEqual(masked(self.runs("show", "latest").stdout), masked(self.b.stdout))
        self.assertEqual(masked(self.runs("show", a[:10]).stdout), masked(self.a.stdout))

    def test_compare_tells_the_rates_apart_with_the_exact_p(self):
        a, b = self.ids()
        out = self.runs("compare", a[:8], b[:8]).stdout
        row = next(line for line in out.splitlines() if line.startswith(SCAN))
        cells = row.split()
        self.assertEqual(cells[1:5], [str(CAMPAIGN), "0", str(CAMPAIGN), str(FAILING)])
        p = fisher(0, CAMPAIGN, FAILING, CAMPAIGN)
        self.assert_p(cells[7], p)
        self.assertIn(f"B fails more often (p = {p:.3f})", row)
        mw = mann_whitney(self.durations(a), self.durations(b))
        self.assert_p(cells[10], mw)
        # A side named by velm: every run of that velm, both campaigns here.
        both = self.runs("compare", a[:8], "velm:" + self.velm()[:12]).stdout
        self.assertIn(f"{SCAN}  {CAMPAIGN:>6}  {0:>8}  {2 * CAMPAIGN:>6}  {FAILING:>8}", both)

    def assert_p(self, shown, p):
        """A p column: three decimals, or <0.001."""
        if shown == "<0.001":
            self.assertLess(p, 0.001)
        else:
            self.assertAlmostEqual(float(shown), p, delta=5e-4)

    def velm(self):
        with sqlite3.connect(f"file:{self.store}?mode=ro", uri=True) as db:
            return db.execute("SELECT velm_sha256 FROM invocations LIMIT 1").fetchone()[0]

    def test_flaky_gives_rates_with_their_interval(self):
        out = self.runs("flaky").stdout
        row = next(line for line in out.splitlines() if line.startswith(SCAN))
        share = FAILING / (2 * CAMPAIGN)
        self.assertIn(f"{2 * CAMPAIGN}  {FAILING:>6}", row)
        self.assertIn(f"{100 * share:.1f}% (", row)
        self.assertIn(f"{CAMPAIGN}  ", self.runs("flaky", "--last", "1").stdout)

    def test_trace_is_chrome_trace_json_with_nested_timed_events(self):
        trace = json.loads(self.runs("trace", "latest").stdout)
        self.assertEqual(trace["displayTimeUnit"], "ms")
        events = trace["traceEvents"]
        threads = {e["tid"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
        spans = [e for e in events if e["ph"] == "X"]
        runs = [e for e in spans if e["cat"] == "run"]
        failures = [e for e in events if e["ph"] == "i"]
        self.assertEqual(len(runs), CAMPAIGN)
        self.assertEqual(len(failures), FAILING)
        self.assertEqual(len([e for e in spans if e["cat"] == "evidence"]), FAILING)
        for e in spans + failures:
            self.assertIn(e["tid"], threads)
            self.assertGreaterEqual(e["ts"], 0)
        # On each track the runs follow one another; what lies inside a run
        # (velm's life, the wait for its output, a failure) stays inside it.
        for tid in threads:
            track = sorted((e for e in runs if e["tid"] == tid), key=lambda e: e["ts"])
            for before, after in zip(track, track[1:]):
                self.assertLessEqual(before["ts"] + before["dur"], after["ts"] + 1e-3)
            for inner in (e for e in spans + failures if e["tid"] == tid and e["cat"] != "run"):
                outer = [r for r in track if r["ts"] <= inner["ts"] + 1e-3 and
                         inner["ts"] + inner.get("dur", 0) <= r["ts"] + r["dur"] + 1e-3]
                self.assertEqual(len(outer), 1, inner)
        for f in failures:
            self.assertEqual(f["s"], "t")
            self.assertIn("assertion `left == right` failed", f["args"]["message"])

    def test_import_copies_once_and_prune_keeps_the_newest(self):
        other = os.path.join(self.dir, "other.sqlite")
        env = dict(self.env, E2E_RECORD=other)
        first = run([RUNS, "import", self.store], env, check=0)
        self.assertEqual(first.stdout, "imported 2 invocations; 0 already there\n")
        again = run([RUNS, "import", self.store], env, check=0)
        self.assertEqual(again.stdout, "imported 0 invocations; 2 already there\n")
        self.assertEqual(run([RUNS, "show", "latest"], env, check=0).stdout,
                         self.runs("show", "latest").stdout)
        self.assertEqual(run([RUNS, "prune", "--keep", "1"], env, check=0).stdout,
                         "removed 1 invocation\n")
        self.assertEqual(len(run([RUNS, "list"], env, check=0).stdout.splitlines()), 1)

    def test_reading_commands_leave_the_store_as_it_was(self):
        def state():
            return {name: digest(os.path.join(self.dir, name))
                    for name in sorted(os.listdir(self.dir)) if name.startswith("runs.sqlite")}
        before = state()
        for args in (["list"], ["show", "latest"], ["flaky"], ["compare", "latest", "latest"],
                     ["trace", "latest"], ["html", "latest"]):
            self.runs(*args)
        self.assertEqual(state(), before)

    def test_a_store_this_user_cannot_write_is_read_as_it_stands(self):
        """As another user, in a folder that user cannot write (a CI artefact, a
        read-only mount): a store with no pending changes reads as it is, one
        whose -wal holds changes reads them, and where that -wal cannot be
        read the answer is one error line, never the stale runs."""
        setpriv = shutil.which("setpriv")
        if os.geteuid() != 0 or setpriv is None:
            self.skipTest("reading as another user needs root and setpriv")
        folder = tempfile.mkdtemp(prefix="fdi-read-only-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        store = os.path.join(folder, "runs.sqlite")
        with sqlite3.connect(f"file:{self.store}?mode=ro", uri=True) as source:
            copy = sqlite3.connect(store)
            source.backup(copy)
            copy.execute("PRAGMA journal_mode = WAL")
            copy.close()
        os.chmod(store, 0o644)

        def as_nobody():
            return run([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                        RUNS, "--store", store, "list"], dict(os.environ))

        expected = self.runs("list").stdout
        clean = as_nobody()
        self.assertEqual((clean.returncode, clean.stderr), (0, ""))
        self.assertEqual(clean.stdout, expected)

        writer = sqlite3.connect(store)
        self.addCleanup(writer.close)
        writer.execute("PRAGMA wal_autocheckpoint = 0")
        writer.execute("UPDATE invocations SET passed = passed + 100")
        writer.commit()
        pending = as_nobody()
        self.assertEqual(pending.returncode, 0, pending.stderr)
        self.assertEqual(pending.stdout, re.sub(r"(\d+) passed", lambda m: f"{int(m[1]) + 100} passed",
                                                expected))
        os.chmod(store + "-wal", 0o600)
        unreadable = as_nobody()
        self.assertEqual(unreadable.returncode, 1)
        self.assertEqual(unreadable.stdout, "")
        self.assertTrue(unreadable.stderr.startswith(
            f"error: cannot read the store {store}: the changes in its -wal file cannot be read "
            "here ("), unreadable.stderr)
        self.assertEqual(unreadable.stderr.count("\n"), 1, unreadable.stderr)

    def test_errors_are_one_line_and_status_1(self):
        damaged = os.path.join(self.dir, "damaged.sqlite")
        with open(damaged, "wb") as f:
            f.write(b"SQLite format 3\0" + b"\xff" * 4000)
        cases = [
            ([RUNS, "list"], {"E2E_RECORD": ""}, "error: no store: give --store FILE, or set E2E_RECORD\n"),
            ([RUNS, "--store", os.path.join(self.dir, "none"), "list"], {},
             f"error: no store at {os.path.join(self.dir, 'none')}\n"),
            ([RUNS, "show", "0123456789abcdef0"], {}, None),
            ([RUNS, "show", "nothex"], {}, None),
            ([RUNS, "--store", damaged, "list"], {}, None),
            ([RUNS, "compare", "latest"], {}, None),
            ([RUNS, "frobnicate"], {}, "error: unknown command `frobnicate`; see --help\n"),
            ([RUNS, "prune", "--keep", "x"], {}, None),
        ]
        for args, extra, line in cases:
            with self.subTest(args=args[1:]):
                done = run(args, dict(self.env, **extra))
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertTrue(done.stderr.startswith("error: "), done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                if line:
                    self.assertEqual(done.stderr, line)


def wilson(k, n, z=1.959963984540054):
    """The 95% Wilson score interval, as percentages to one decimal."""
    p = k / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return f"{100 * p:.1f}% ({100 * max(0, centre - half):.1f}% to {100 * min(1, centre + half):.1f}%)"


PSDL = "psyche_download_appends_pending_commune"
STDERR = b"\nfirst\r\nsecond\n\nfourth\n"  # a stream's own line breaks, CRLF among them


class TriesRecorded(unittest.TestCase):
    """Failures across tries: two invocations of one scenario whose first tries
    fail alike, the first failing every try and the second passing its next;
    runs that failed alike but for their agents; and a stream of many lines."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="fdi-tries-")
        cls.store = os.path.join(cls.dir, "runs.sqlite")
        tmp = os.path.join(cls.dir, "tmp")
        os.mkdir(tmp)
        base = dict(os.environ, TMPDIR=tmp, E2E_RECORD=cls.store, E2E_RETRIES="2")
        base.pop("VELM_STANDIN_FAULT", None)
        base.pop("E2E_REPEAT", None)
        for name, taken in (("every", ()), ("later", (2, 3))):
            # The stand-in fails the first three velm runs counted in its
            # folder: each run here starts with "failing run 1 of the first 3",
            # and counts already taken let the second pass its next try.
            counters = os.path.join(cls.dir, name)
            os.mkdir(counters)
            for k in taken:
                open(os.path.join(counters, f"velm-flaky-run-{k}"), "w").close()
            run([PROGRAM, "--exact", PSDL], dict(base, VELM_STANDIN_FAULT="flaky,flaky,flaky",
                                                 VELM_STANDIN_FLAKY_DIR=counters),
                check=101 if name == "every" else 0)
        run([PROGRAM, "--exact", SCAN], dict(base, E2E_RETRIES="0", E2E_REPEAT="5",
                                             VELM_STANDIN_FAULT="no-event"), check=101)
        run([PROGRAM, "--exact", SCAN], dict(base, E2E_RETRIES="0", VELM_STANDIN_FAULT="stderr-hex",
                                             VELM_STANDIN_STDERR_HEX=STDERR.hex()), check=101)
        cls.env = dict(os.environ, E2E_RECORD=cls.store)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def runs(self, *args, check=0):
        return run([RUNS, *args], self.env, check=check)

    def ids(self):
        with sqlite3.connect(f"file:{self.store}?mode=ro", uri=True) as db:
            return [row[0] for row in db.execute("SELECT id FROM invocations ORDER BY started")]



class Tries(TriesRecorded):
    def document(self, invocation):
        return json.loads(self.runs("show", invocation, "--format", "json").stdout)

    def test_flaky_counts_tries_and_ties_failures_that_began_alike(self):
        out = self.runs("flaky").stdout
        table, groups = out.split("times in seconds\n")
        rows = {line.split()[0]: line for line in table.splitlines()[1:]}
        # Runs: one failed, one flaky; tries: 3 + 2, of which 4 failed.
        self.assertRegex(rows[PSDL], rf"^{PSDL}  +2  +1  +1  {re.escape(wilson(1, 2))} ")
        self.assertTrue(rows[PSDL].endswith(f"  5       4  {wilson(4, 5)}"), rows[PSDL])
        self.assertTrue(rows[SCAN].endswith(f"  6       6  {wilson(6, 6)}"), rows[SCAN])
        self.assertEqual(groups.splitlines(), [
            "",
            f"{PSDL}: 1 run failed every try, 1 passed on a later try; same failure: "
            '"assertion `left == right` failed: psyche-download MUST exit 0 (Pending append makes '
            'payload Some); got code=Some(2) stdout= stderr=velm: flaky fault: failing run 1 of the '
            'first 3"',
            f"{SCAN}: 5 runs failed every try, 0 passed on a later try; same failure: "
            '"expected a file_drop kind=commune EVENT in <agent>-psyche\'s spool; got 0 bodies: []"',
            f"{SCAN}: 1 run failed every try, 0 passed on a later try; same failure: "
            '"assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); '
            'got code=Some(2) stderr="',
        ])

    def test_show_json_holds_every_run_try_and_velm_run(self):
        every, later = self.ids()[:2]
        doc = self.document(later)
        self.assertEqual(doc["schema_version"], 1)
        inv = doc["invocation"]
        self.assertEqual((inv["id"], inv["ended"], inv["exit_status"]), (later, "passed", 0))
        self.assertEqual((inv["passed"], inv["failed"], inv["flaky"]), (1, 0, 1))
        self.assertEqual(inv["settings"]["E2E_RETRIES"], "2")
        (run_,) = doc["runs"]
        self.assertEqual((run_["name"], run_["outcome"], run_["flaky"]), (PSDL, "passed", True))
        self.assertEqual([t["outcome"] for t in run_["tries"]], ["failed", "passed"])
        failed, passed = run_["tries"]
        self.assertTrue(failed["failure_text"].startswith(failed["message"] + "\n"))
        self.assertEqual(failed["duration_ns"], failed["end_ns"] - failed["start_ns"])
        for t, code, err in ((failed, 2, b"velm: flaky fault: failing run 1 of the first 3\n"),
                             (passed, 0, b"")):
            velm = t["velm"]
            self.assertEqual(velm["command"][0], inv["velm"]["path"])
            self.assertEqual(velm["command"][1:3], ["live", "psyche-download"])
            self.assertTrue(os.path.isabs(velm["working_directory"]))
            self.assertEqual(os.path.basename(velm["working_directory"]), "work")
            self.assertEqual((velm["ended"], velm["exit_code"], velm["signal"], velm["limit_ms"]),
                             ("exited", code, None, 10000))
            self.assertEqual(velm["stderr"], {"bytes": len(err), "cut": False,
                                              "head": err.decode(), "tail": ""})
        self.assertIn("# Live context for", passed["velm"]["stdout"]["head"])
        # Every try of the run that failed every try, velm's end with each.
        tries = self.document(every)["runs"][0]["tries"]
        self.assertEqual([t["velm"]["stderr"]["head"] for t in tries],
                         [f"velm: flaky fault: failing run {k} of the first 3\n" for k in (1, 2, 3)])

    def test_show_json_reads_a_store_of_the_layout_before(self):
        # The layout of version 2 kept no working directory (nor campaign):
        # read as null, and the next recording brings the file up to date and
        # marks it.
        old = os.path.join(self.dir, "old.sqlite")
        with sqlite3.connect(self.store) as db:
            db.execute("VACUUM INTO ?", (old,))
        with sqlite3.connect(old) as db:
            for table, column in (("invocations", "unrecorded_at"),
                                  ("invocations", "unrecorded_why"), ("invocations", "process"),
                                  ("tries", "captured_tail"), ("tries", "captured_total"),
                                  ("tries", "failure_tail"), ("tries", "failure_total"),
                                  ("tries", "failure_at"), ("tries", "velm_working_directory"),
                                  ("invocations", "campaign"), ("invocations", "task"),
                                  ("invocations", "tasks"), ("invocations", "first_task"),
                                  ("invocations", "task_step")):
                db.execute(f"ALTER TABLE {table} DROP COLUMN {column}")
            db.execute("PRAGMA application_id = 0")
            db.execute("PRAGMA user_version = 2")
        every = self.ids()[0]
        doc = json.loads(run([RUNS, "--store", old, "show", every, "--format", "json"],
                             check=0).stdout)
        self.assertEqual({t["velm"]["working_directory"] for t in doc["runs"][0]["tries"]}, {None})
        run([PROGRAM, "--exact", PSDL], dict(os.environ, E2E_RECORD=old), check=0)
        latest = json.loads(run([RUNS, "--store", old, "show", "latest", "--format", "json"],
                                check=0).stdout)
        self.assertTrue(latest["runs"][0]["tries"][0]["velm"]["working_directory"])
        with sqlite3.connect(f"file:{old}?mode=ro", uri=True) as db:
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 5)
            self.assertEqual(db.execute("PRAGMA application_id").fetchone()[0], 0x66646972)

    def test_format_is_for_show_alone(self):
        for args, line in ((["show", "latest", "--format", "xml"],
                            "error: --format `xml` should be pretty or json\n"),
                           (["list", "--format", "json"], "error: `--format` is for `show`\n")):
            with self.subTest(args=args):
                done = self.runs(*args, check=1)
                self.assertEqual((done.stdout, done.stderr), ("", line))
        self.assertEqual(self.runs("show", "latest", "--format", "pretty").stdout,
                         self.runs("show", "latest").stdout)


def png_pixels(path):
    """The RGB(A) pixels of a non-interlaced 8-bit PNG, as rows of tuples."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = (int.from_bytes(body[0:4], "big"),
                                            int.from_bytes(body[4:8], "big"), body[8], body[9])
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    assert depth == 8 and colour in (2, 6), (depth, colour)
    bpp = 3 if colour == 2 else 4
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, bpp)])
        prev = line
    return rows


def chromium_page(test, page, directory, size="1100,1400"):
    """Chromium's DOM of `page` and the path of its screenshot; the console's
    errors fail `test`."""
    chromium = shutil.which("chromium")
    if chromium is None:
        test.skipTest("no chromium (scripts/install-deps.sh installs it)")
    screenshot = os.path.join(directory, "page.png")
    profile = tempfile.mkdtemp(prefix="profile-", dir=directory)
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update",
            "--disable-sync", f"--user-data-dir={profile}",
            "--enable-logging=stderr", "--v=0", f"--window-size={size}",
            f"--screenshot={screenshot}", "--dump-dom", "file://" + page]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    done = run(args, check=0)
    test.assertEqual([l for l in done.stderr.splitlines() if ":CONSOLE" in l], [])
    return done.stdout, screenshot


class Page(TriesRecorded):
    """The page of a campaign, read the way a person reads it, in Chromium."""

    def test_the_page_explains_itself_and_groups_failures(self):
        page = os.path.join(self.dir, "scan.html")
        scan = self.ids()[2]
        self.runs("html", scan, "-o", page)
        dom, screenshot = chromium_page(self, page, self.dir)
        # The legends: every colour the pictures use, and what it means.
        legends = re.findall(r'<ul class="legend" id="([a-z-]+)">(.*?)</ul>', dom)
        self.assertEqual([name for name, _ in legends], ["timeline-legend", "histogram-legend"])
        for colour in ("#2ca02c", "#ff9f1c", "#d62728", "#1f3b73"):
            self.assertIn(f'fill="{colour}"', legends[0][1])
        self.assertIn("velm running", legends[0][1])
        # Ticks: the time axis from 0 in round seconds; the histogram's seconds
        # and its counts up to the tallest bar.
        start = dom.index('<svg id="timeline"')
        timeline = dom[start:dom.index("</svg>", start)]
        ticks = [float(t) for t in re.findall(r'class="tick"[^>]*>([0-9.]+)<', timeline)]
        self.assertGreaterEqual(len(ticks), 3)
        self.assertEqual(ticks[0], 0)
        steps = {round(b - a, 9) for a, b in zip(ticks, ticks[1:])}
        self.assertEqual(len(steps), 1, ticks)
        self.assertIn("seconds since the invocation started", timeline)
        start = dom.index('<figure class="histogram">')
        figure = dom[start:dom.index("</figure>", start)]
        self.assertIn(">duration (s)<", figure)
        counts = re.findall(r'text-anchor="end">(\d+)<', figure)
        self.assertEqual(counts[0], "0")
        self.assertLessEqual(int(counts[-1]), 5)
        # On hover: the run, its outcome, duration and how velm ended.
        titles = re.findall(r'<g class="try"><title>(.*?)</title>', dom)
        self.assertEqual(len(titles), 5)
        for t in titles:
            self.assertRegex(t, rf"^{SCAN}#[1-5] \(try 1 of 1\): failed, \d+\.\d{{3}} s; "
                                r"velm exited with code 0$")
        # Five failures alike: one group, three open and two folded.
        self.assertEqual(dom.count('<section class="failure-group">'), 1)
        self.assertIn('<span class="count">5</span> failures: <q>expected a file_drop kind=commune '
                      "EVENT in &lt;agent&gt;-psyche's spool; got 0 bodies: []</q>", dom)
        folded = dom[dom.index("<details>"):dom.index("</details>")]
        self.assertEqual(dom.count('<article class="failure">'), 5)
        self.assertEqual(folded.count('<article class="failure">'), 2)
        self.assertRegex(folded, rf"<summary>2 more: {SCAN}#\d, {SCAN}#\d</summary>")
        # The screenshot shows the pictures in their colours.
        pixels = [p for row in png_pixels(screenshot) for p in row]
        for colour in ((0xd6, 0x27, 0x28), (0x1f, 0x3b, 0x73), (0x2c, 0xa0, 0x2c)):
            self.assertGreater(pixels.count(colour), 50, colour)

    def test_a_stream_keeps_its_own_line_breaks(self):
        page = os.path.join(self.dir, "stream.html")
        self.runs("html", self.ids()[3], "-o", page)
        dom, _ = chromium_page(self, page, self.dir, "900,700")
        stderr = re.search(r"velm's stderr \(\d+ bytes\)</h4><pre class=\"stream\">(.*?)</pre>",
                           dom, re.S).group(1)
        # Each line feed or CRLF one break, the first line feed kept too.
        self.assertEqual(stderr, STDERR.decode().replace("\r\n", "\n"))


class Browser(Recorded):
    """The page in Debian's Chromium, started once, headless."""

    def test_the_page_renders_its_failures_and_timeline_without_console_errors(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            self.skipTest("no chromium (scripts/install-deps.sh installs it)")
        page = os.path.join(self.dir, "run.html")
        self.runs("html", "latest", "-o", page)
        screenshot = os.path.join(self.dir, "run.png")
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={os.path.join(self.dir, 'profile')}",
                "--enable-logging=stderr", "--v=0", "--window-size=1100,1400",
                f"--screenshot={screenshot}", "--dump-dom", "file://" + page]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        done = run(args, check=0)
        dom = done.stdout
        self.assertIn('<svg id="timeline"', dom)
        self.assertEqual(dom.count('<rect class="run '), CAMPAIGN)
        self.assertEqual(dom.count('<article class="failure">'), FAILING)
        self.assertEqual(dom.count('<rect class="span evidence"'), FAILING)
        self.assertIn("assertion `left == right` failed", dom)
        self.assertIn('<figure class="histogram">', dom)
        self.assertEqual([l for l in done.stderr.splitlines() if ":CONSOLE" in l], [])
        self.assertGreater(os.path.getsize(screenshot), 10_000)
        with open(screenshot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    RUNS = sys.argv.pop(1)
    unittest.main()
