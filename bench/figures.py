"""Measures every performance figure beside its floor in one run and prints
them as a table: figure, ours, floor, ratio, target, verdict; then the same
as Markdown for the README. Exits 1 when a target is missed.

Run by scripts/bench after it has built build/bench; by hand:
    python3 bench/figures.py BUILD_DIR [--quick] [--baseline BASELINE_BUILD_DIR]

With a baseline, another revision's build, its program is measured beside
this one's in the same rounds, with the same floors and the same measuring
wrapper, and a second table gives each figure beside the baseline's. A
program the baseline lacks is said and its figures skipped.

Whole-program figures run the built program as a user does, timed from its
start until it is reaped by fdi_bench_measure (which also reports its peak
resident memory); each floor is timed the same way. The rounds go through
every order of the sides, so that no side always runs on the memory and
caches one other side left; every figure is a median over the rounds.
"""

import glob
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

GiB = 1024**3
FLOOD_BYTES = GiB  # what the stand-in's `flood` fault writes on each stream
# Sleeping processes started beside the harness for the crowded figure: a
# per-run cost that grows with what else runs on the machine shows there.
CROWD = 500
# A hermetic run, measured beside the same run without it.
HERMETIC = {"E2E_HERMETIC": "1"}


def log(text):
    print(text, file=sys.stderr, flush=True)


def built(build, *candidates):
    """The first of `candidates` (paths in `build`) that is an executable
    file, or None."""
    for candidate in candidates:
        path = os.path.join(build, candidate)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def settle(processes, limit=10.0):
    """Waits, at most `limit` seconds, until each of `processes` (children of
    this script) sleeps, so that their start-up stays out of the figure."""
    deadline = time.monotonic() + limit
    for p in processes:
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{p.pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "S":
                        break
            except OSError:
                break
            time.sleep(0.01)


class Build:
    """The programs of one build that the figures run; None for one it lacks.
    file_drop_runs lay in src/runs/ before it was built beside the program."""

    def __init__(self, build):
        self.dir = build
        self.program = built(build, "file_drop_integration")
        self.runs = built(build, "file_drop_runs", os.path.join("src", "runs", "file_drop_runs"))
        self.harness = built(build, os.path.join("bench", "fdi_bench"))


class Bench:
    def __init__(self, build, quick, baseline=None):
        self.build = build
        self.quick = quick
        self.program = os.path.join(build, "file_drop_integration")
        self.tool = lambda name: os.path.join(build, "bench", name)
        self.ours = Build(build)
        self.base = Build(baseline) if baseline else None
        if self.base:
            log(f"baseline: {baseline}")
            for what, path in (("file_drop_integration", self.base.program),
                               ("file_drop_runs", self.base.runs), ("bench/fdi_bench", self.base.harness)):
                if path is None:
                    log(f"baseline: no {what} in {baseline}; its figures are skipped")
        # TMPDIR when the caller chose one, else memory, so that a shared
        # disk's load (the stand-in's spool is synced at every event) stays
        # out of the figures.
        base = os.environ.get("TMPDIR") or None
        if base is None and os.access("/dev/shm", os.W_OK):
            base = "/dev/shm"
        self.work = tempfile.mkdtemp(prefix="fdi-bench-", dir=base)
        self.homes = os.path.join(self.work, "homes")
        os.mkdir(self.homes)
        log(f"sandbox homes under {self.homes}")
        # Settings a caller may have set change what the program does; the
        # sandbox homes of both sides go to one private folder, so a home
        # left behind is seen.
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("E2E_", "TEST_", "TESTBRIDGE_"))
                    and k not in ("VELM_STANDIN_FAULT", "XML_OUTPUT_FILE")}
        self.env["TMPDIR"] = self.homes
        self.workers = len(os.sched_getaffinity(0))
        self.shm = f"/dev/shm/fdi-bench-{os.getpid()}"

    def close(self):
        for path in glob.glob(self.shm + "-*"):
            os.remove(path)
        shutil.rmtree(self.work, ignore_errors=True)

    def measure(self, argv, extra_env=None, label="", tail=None):
        """(seconds, peak bytes, exit status, output) of one run of argv;
        with `tail`, only that many bytes at the end of the output."""
        env = dict(self.env, **(extra_env or {}))
        output = os.path.join(self.work, "output.txt")
        result = subprocess.run([self.tool("fdi_bench_measure"), output, *argv], env=env,
                                capture_output=True, text=True, check=True)
        seconds, peak_kib, status = result.stdout.split()
        with open(output, errors="replace") as f:
            if tail is not None:
                f.seek(max(0, os.path.getsize(output) - tail))
            text = f.read()
        left = os.listdir(self.homes)
        if left:
            sys.exit(f"{label or argv[0]} left sandbox homes behind: {left}")
        return float(seconds), int(peak_kib) * 1024, int(status), text

    def require(self, ok, label, status, text):
        if not ok:
            sys.exit(f"{label} failed (status {status}):\n{text[-4000:]}")

    # -- in-process figures and the suites, as before ---------------------

    def google_benchmark(self, harness, pattern, name):
        """The counters of the Google Benchmarks of `harness` that `pattern`
        selects, by benchmark; exits on a benchmark's error."""
        out = os.path.join(self.work, f"{name}.json")
        subprocess.run([harness, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                        f"--benchmark_out={out}", "--benchmark_out_format=json"], env=self.env,
                       check=True, stdout=subprocess.DEVNULL)
        benches = {b["name"].split("/")[0]: b for b in json.load(open(out))["benchmarks"]}
        for bench, b in benches.items():
            if "error_message" in b:
                sys.exit(f"{harness} {bench}: {b['error_message']}")
        return benches

    def termination(self):
        log("termination at a 1 s limit (Google Benchmark) ...")
        got = {"ours": self.google_benchmark(self.tool("fdi_bench"), "BM_termination",
                                             "termination")["BM_termination"]}
        if self.base and self.base.harness:
            got["base"] = self.google_benchmark(self.base.harness, "BM_termination",
                                                "base-termination")["BM_termination"]
        return got

    def harness(self, rounds):
        """The per-scenario cost (BM_scenario_harness) as it is and with
        CROWD more processes sleeping on the machine, in rotating rounds;
        each sample is (harness seconds, floor seconds)."""
        log(f"per-scenario harness cost, alone and beside {CROWD} sleeping processes "
            f"({rounds} rounds, rotating) ...")

        def side(harness, crowded):
            def run():
                crowd = []
                try:
                    if crowded:
                        # Children of this script, not of the harness, so
                        # that they are the machine's, not the run's.
                        crowd = [subprocess.Popen([self.tool("fdi_bench_sleep_long")])
                                 for _ in range(CROWD)]
                        settle(crowd)
                    b = self.google_benchmark(harness, "^BM_scenario_harness", "harness")
                    b = b["BM_scenario_harness"]
                    return b["harness_us"] / 1e6, b["floor_us"] / 1e6
                finally:
                    for p in crowd:
                        p.kill()
                    for p in crowd:
                        p.wait()
            return run

        sides = {"alone": side(self.ours.harness, False), "crowded": side(self.ours.harness, True)}
        if self.base and self.base.harness:
            sides.update({"base:alone": side(self.base.harness, False),
                          "base:crowded": side(self.base.harness, True)})
        return self.rotate(rounds, sides)

    def hyperfine(self, name, commands, warmup, runs):
        out = os.path.join(self.work, f"{name}.json")
        result = subprocess.run(["hyperfine", "-N", "--style", "none", "--output", "null",
                                 "--warmup", str(warmup), "--runs", str(runs),
                                 "--export-json", out, *commands], env=self.env,
                                capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"hyperfine {name} failed:\n{result.stderr}")
        return json.load(open(out))["results"]

    def twins(self, sides, make):
        """Adds to `sides` each side make(program) gives for this build's
        program and, when the baseline has a program, its twin for that one,
        named "base:<side>"."""
        sides.update(make(self.program))
        if self.base and self.base.program:
            sides.update({"base:" + name: run for name, run in make(self.base.program).items()})
        return sides

    def suites(self, rounds):
        log(f"whole suite, default workers, hermetic and one worker, and velm alone in its five runs "
            f"({rounds} rounds, rotating) ...")
        velm_runs = {}

        def suite(program, *arguments, env=None):
            def run():
                seconds, _, status, text = self.measure([program, *arguments], env,
                                                        label="the suite")
                self.require(status == 0 and " 5 passed;" in text, "the suite", status, text)
                return seconds, None
            return run

        def velm_alone():
            out = subprocess.run([self.tool("fdi_velm_floor"), "1"], env=self.env, check=True,
                                 capture_output=True, text=True).stdout
            for name, seconds in (line.split() for line in out.splitlines()):
                velm_runs.setdefault(name, []).append(float(seconds))
            return velm_runs["sum"][-1], None

        sides = self.twins({"velm": velm_alone}, lambda program: {
            "default": suite(program), "one": suite(program, "--test-threads", "1"),
            "hermetic": suite(program, env=HERMETIC)})
        got = self.rotate(rounds, sides)
        return got, {name: statistics.median(times) for name, times in velm_runs.items()}

    def start_up(self, batches):
        log(f"--list start-up (hyperfine, {batches} batches of 100 runs) ...")
        # Alternating batches, so a burst of load lands on every program
        # rather than on one.
        names = {f"{self.program} --list": "ours", self.tool("fdi_bench_nine_lines_c"): "c",
                 self.tool("fdi_bench_nine_lines"): "cxx"}
        if self.base and self.base.program:
            names[f"{self.base.program} --list"] = "base:ours"
        times = {name: [] for name in names.values()}
        # Each batch's median, for the spread.
        batch_medians = {name: [] for name in names.values()}
        for batch in range(batches):
            for r in self.hyperfine(f"start-{batch}", list(names), 20, 100):
                times[names[r["command"]]].extend(r["times"])
                batch_medians[names[r["command"]]].append((statistics.median(r["times"]),))
        return {name: statistics.median(t) for name, t in times.items()}, batch_medians

    # -- drain and memory, whole program --------------------------------

    def drain(self, rounds):
        log(f"drain, whole program: 1 GiB on each stream ({rounds} rounds, rotating) ...")
        flood = {"VELM_STANDIN_FAULT": "flood"}
        out, err = self.shm + "-out", self.shm + "-err"

        def ours(program):
            def run():
                seconds, peak, status, text = self.measure(
                    [program, "--exact", "scan_emits_file_drop_event"], flood, "the drain")
                self.require(status == 0 and " 1 passed;" in text, "the drain scenario", status,
                             text)
                return seconds, peak
            return run

        # The same flood with velm then exiting 2: the failure's message
        # carries all of stderr, and the report all of the message.
        def failing(program):
            def run():
                seconds, peak, status, text = self.measure(
                    [program, "--exact", "scan_emits_file_drop_event"],
                    {"VELM_STANDIN_FAULT": "flood,exit-2"}, "the failing drain", tail=4096)
                self.require(status == 101 and " 1 failed;" in text, "the failing drain scenario",
                             status, text)
                return seconds, peak
            return run

        def cat_files():
            seconds, _, status, text = self.measure(
                [self.tool("fdi_bench_drain_floor"), out, err], flood, "the drain floor")
            sizes = [os.path.getsize(p) for p in (out, err)]
            for p in (out, err):
                os.remove(p)
            self.require(status == 0 and min(sizes) >= FLOOD_BYTES, "the cat floor", status,
                         f"{text}\nsizes {sizes}")
            return seconds, None

        def cat_null():
            seconds, _, status, text = self.measure(
                [self.tool("fdi_bench_drain_floor"), "/dev/null", "/dev/null"], flood,
                "the drain floor")
            self.require(status == 0, "the cat floor", status, text)
            return seconds, None

        sides = self.twins({"shm": cat_files, "null": cat_null}, lambda program: {
            "ours": ours(program), "failing": failing(program)})
        return self.rotate(rounds, sides)

    def rotate(self, rounds, sides):
        """Runs each side once a round. With three sides the first three
        rounds put each side once in each place, and six rounds go through
        every order, so each side follows each other one as often."""
        names = list(sides)
        rotations = lambda seq: [seq[i:] + seq[:i] for i in range(len(seq))]
        orders = rotations(names) + rotations(names[::-1])
        got = {name: [] for name in sides}
        for r in range(rounds):
            for name in orders[r % len(orders)]:
                got[name].append(sides[name]())
        return got

    # -- campaign -------------------------------------------------------

    def repeat_supported(self, program):
        """Whether this build knows E2E_REPEAT: a bad value is refused."""
        result = subprocess.run([program, "--exact", "no-such-scenario"],
                                env=dict(self.env, E2E_REPEAT="bogus"), capture_output=True,
                                text=True)
        return result.returncode == 101 and "E2E_REPEAT" in result.stderr

    def campaign(self, rounds, supported, base_supported):
        log(f"campaign: 1,000 runs, ours, hermetic and a bare C loop at {self.workers} threads "
            f"({rounds} rounds, rotating){'' if supported else ', the floor alone'} ...")
        skip = ["--skip", "stale_signoff"]

        def ours(program, repeat, env=None):
            def run():
                seconds, peak, status, text = self.measure(
                    [program, *skip], dict(env or {}, E2E_REPEAT=str(repeat)),
                    "the campaign")
                self.require(status == 0 and f" {4 * repeat} passed;" in text,
                             f"the campaign of {4 * repeat} runs", status, text)
                return seconds, peak
            return run

        def floor():
            seconds, peak, status, text = self.measure(
                [self.tool("fdi_bench_campaign_floor"), "250", str(self.workers)],
                label="the campaign floor")
            self.require(status == 0, "the campaign floor", status, text)
            return seconds, peak

        def all_of(program, prefix=""):
            record = os.path.join(self.work, f"{prefix.rstrip(':') or 'ours'}-campaign.sqlite")
            return {prefix + "ours": ours(program, 250), prefix + "ours100": ours(program, 25),
                    prefix + "hermetic": ours(program, 250, HERMETIC),
                    prefix + "recorded": ours(program, 250, {"E2E_RECORD": record})}

        sides = {"floor": floor}
        if supported:
            sides.update(all_of(self.program))
        if base_supported:
            sides.update(all_of(self.base.program, "base:"))
        return self.rotate(rounds, sides)

    # -- the run store --------------------------------------------------

    def store_queries(self, repetitions):
        """list, flaky and compare on a store of 1,000 invocations: one real
        invocation of the whole suite, copied with new ids and times. Each
        build's file_drop_runs reads a store its own program recorded."""
        log(f"run store: 1,000 invocations, list, flaky and compare ({repetitions} each) ...")
        builds = {"": (self.program, self.ours.runs)}
        if self.base and self.base.program and self.base.runs:
            builds["base:"] = (self.base.program, self.base.runs)
        got = {}
        for prefix, (program, tool) in builds.items():
            store = os.path.join(self.work, f"{prefix.rstrip(':') or 'ours'}-queries.sqlite")
            status, text = self.run_quiet([program], {"E2E_RECORD": store})
            if status != 0 and prefix:
                log(f"baseline: its recorded suite failed (status {status}); its file_drop_runs "
                    f"figures are skipped")
                continue
            self.require(status == 0, "the recorded suite", status, text)
            first = self.copied_invocations(store)
            for name, args in (("list", ["list"]), ("flaky", ["flaky"]),
                               ("compare", ["compare", first[:12], f"{1:032x}"])):
                samples = []
                for _ in range(repetitions):
                    start = time.perf_counter()
                    status, text = self.run_quiet([tool, "--store", store, *args], {})
                    samples.append((time.perf_counter() - start,))
                    if status != 0 and prefix:
                        log(f"baseline: file_drop_runs {name} failed (status {status}), skipped: "
                            f"{text.strip()[:200]}")
                        samples = None
                        break
                    self.require(status == 0, f"file_drop_runs {name}", status, text)
                if samples:
                    got[prefix + name] = samples
        return got

    def copied_invocations(self, store):
        """Makes the one invocation in `store` 1,000, with new ids and times;
        the first one's id."""
        with sqlite3.connect(store) as db:
            (first,) = db.execute("SELECT id FROM invocations").fetchone()
            for table in ("invocations", "runs", "tries", "spans"):
                columns = [row[1] for row in db.execute(f"PRAGMA table_info({table})")]
                key = "id" if table == "invocations" else "invocation"
                rows = db.execute(f"SELECT * FROM {table} WHERE {key} = ?", (first,)).fetchall()
                at = columns.index(key)
                copies = []
                for k in range(1, 1000):
                    for row in rows:
                        row = list(row)
                        row[at] = f"{k:032x}"
                        if table == "invocations":
                            row[columns.index("started")] += k * 10**9
                        copies.append(row)
                marks = ", ".join("?" * len(columns))
                db.executemany(f"INSERT INTO {table} VALUES ({marks})", copies)
        return first

    def run_quiet(self, args, env):
        done = subprocess.run(args, env=dict(self.env, **env), capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def med(samples, index=0):
    return statistics.median(s[index] for s in samples)


def spread(samples, index=0, scale=1.0, digits=2):
    values = [s[index] * scale for s in samples]
    return f"{min(values):.{digits}f}–{max(values):.{digits}f}"


def main():
    build = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    baseline = None
    if "--baseline" in sys.argv[2:]:
        baseline = sys.argv[sys.argv.index("--baseline") + 1]
    bench = Bench(build, quick, baseline)
    m = {"workers": bench.workers}
    try:
        # Six rounds go once through every order of three sides.
        rounds = 3 if quick else 6
        m["termination"] = bench.termination()
        m["harness"] = bench.harness(rounds)
        m["suite"], m["velm"] = bench.suites(rounds)
        m["start"], m["start_batches"] = bench.start_up(2 if quick else 10)
        m["drain"] = bench.drain(rounds)
        m["supported"] = bench.repeat_supported(bench.program)
        m["base_supported"] = bool(bench.base and bench.base.program and
                                   bench.repeat_supported(bench.base.program))
        if bench.base and bench.base.program and not m["base_supported"]:
            log("baseline: its program refuses no bad E2E_REPEAT; its campaign figures are skipped")
        m["campaign"] = bench.campaign(rounds, m["supported"], m["base_supported"])
        m["queries"] = bench.store_queries(3 if quick else 10)
    finally:
        bench.close()
    report(m, baseline)


def ms(s):
    return f"{s * 1e3:.1f} ms"


def mib(b):
    return f"{b / 2**20:.0f} MiB"


def report(m, baseline):
    counter_of = lambda b, name: b[name]
    term = m["termination"]["ours"]
    harness, suite, drain, campaign = m["harness"], m["suite"], m["drain"], m["campaign"]
    start, velm, workers, supported = m["start"], m["velm"], m["workers"], m["supported"]
    live_start_limit = 3.0
    suite_default, suite_one = med(suite["default"]), med(suite["one"])
    drain_ours, drain_shm, drain_null = (med(drain[k]) for k in ("ours", "shm", "null"))
    drain_peak = med(drain["ours"], 1)
    captured = 2 * FLOOD_BYTES
    rate = lambda s: f"{captured / s / GiB:.2f} GiB/s"
    us = lambda s: f"{s * 1e6:.0f} us"
    alone, crowded = med(harness["alone"]), med(harness["crowded"])
    alone_floor = med(harness["alone"], 1)

    # (figure, ours, floor, ratio, target); target None: for information.
    rows = [
        ("full suite, default workers", ms(suite_default),
         f"{ms(live_start_limit)} live-start limit", suite_default / live_start_limit, 1.03),
        ("full suite, hermetic", ms(med(suite["hermetic"])), f"{ms(suite_default)} not hermetic",
         med(suite["hermetic"]) / suite_default, 1.05),
        ("full suite, one worker", ms(suite_one), f"{ms(med(suite['velm']))} of velm runs",
         suite_one / med(suite["velm"]), 1.02),
        ("termination at a 1 s limit", f"{counter_of(term, 'return_ms'):.1f} ms",
         "1000.0 ms", counter_of(term, "termination_ratio"), 1.005),
        ("per-scenario harness cost", us(alone), f"{us(alone_floor)} bare C",
         alone / alone_floor, 1.2),
        (f"per-scenario harness cost, {CROWD} more processes", us(crowded),
         f"{us(alone)} without them", crowded / alone, 1.05),
        ("drain, whole program", f"{drain_ours:.2f} s ({rate(drain_ours)})",
         f"{drain_shm:.2f} s cat to /dev/shm", drain_ours / drain_shm, 1.11),
        ("drain, against cat to /dev/null", f"{drain_ours:.2f} s",
         f"{drain_null:.2f} s cat to /dev/null", drain_ours / drain_null, None),
        ("peak memory, the same run", mib(drain_peak), f"{mib(captured)} captured",
         drain_peak / captured, 1.05),
        ("failing flood (exit 2)", f"{med(drain['failing']):.2f} s",
         f"{drain_ours:.2f} s passing flood", med(drain["failing"]) / drain_ours, 1.5),
        ("peak memory, the failing flood", mib(med(drain["failing"], 1)),
         f"{mib(captured)} captured", med(drain["failing"], 1) / captured, 2.5),
        ("`--list` start-up", ms(start["ours"]), f"{ms(start['c'])} C nine lines",
         start["ours"] / start["c"], 1.2),
    ]
    floor = med(campaign["floor"])
    floor_text = f"{floor:.2f} s bare C, {workers} threads"
    if supported:
        ours, ours100 = med(campaign["ours"]), med(campaign["ours100"])
        peak, peak100 = med(campaign["ours"], 1), med(campaign["ours100"], 1)
        rows += [
            ("campaign, 1,000 runs", f"{ours:.2f} s", floor_text, ours / floor, 1.25),
            ("campaign, 1,000 runs, hermetic", f"{med(campaign['hermetic']):.2f} s",
             f"{ours:.2f} s not hermetic", med(campaign["hermetic"]) / ours, 1.05),
            ("campaign, 1,000 runs, recorded", f"{med(campaign['recorded']):.2f} s",
             f"{ours:.2f} s unrecorded", med(campaign["recorded"]) / ours, 1.05),
            ("campaign time per run, 1,000 over 100", f"{ours:.3f} ms", f"{ours100 * 10:.3f} ms at 100",
             (ours / 1000) / (ours100 / 100), 1.2),
            ("campaign peak memory, 1,000 over 100", mib(peak), f"{mib(peak100)} at 100",
             peak / peak100, 1.1),
        ]
    else:
        unmeasured = "not measured (E2E_REPEAT unsupported by this build)"
        rows += [
            ("campaign, 1,000 runs", unmeasured, floor_text, None, 1.25),
            ("campaign, 1,000 runs, hermetic", unmeasured, "", None, 1.05),
            ("campaign, 1,000 runs, recorded", unmeasured, "", None, 1.05),
            ("campaign time per run, 1,000 over 100", unmeasured, "", None, 1.2),
            ("campaign peak memory, 1,000 over 100", unmeasured, "", None, 1.1),
        ]

    queries = m["queries"]
    for name in ("list", "flaky", "compare"):
        seconds = med(queries[name])
        rows.append((f"`file_drop_runs {name}`, 1,000 invocations", ms(seconds), "200.0 ms",
                     seconds / 0.2, 1.0))

    def verdict(ratio, target):
        if target is None:
            return "info"
        if ratio is None:
            return "not measured"
        return "met" if ratio <= target else "MISSED"

    width = max(len(r[0]) for r in rows)
    ours_width = max(len(r[1]) for r in rows if r[3] is not None)
    floor_width = max(len(r[2]) for r in rows)
    print(f"\n{'figure':<{width}}  {'ours':>{ours_width}}  {'floor':<{floor_width}}  "
          f"{'ratio':>6}  target   verdict")
    missed = 0
    for name, ours_text, floor_text, ratio, target in rows:
        v = verdict(ratio, target)
        missed += v == "MISSED"
        if ratio is None:
            print(f"{name:<{width}}  {ours_text}" + (f"; floor {floor_text}" if floor_text else ""))
            continue
        target_text = f"<= {target:<5}" if target is not None else "-       "
        print(f"{name:<{width}}  {ours_text:>{ours_width}}  {floor_text:<{floor_width}}  "
              f"{ratio:6.3f}  {target_text}  {v}")

    print("\nspread over the rounds (min–max, seconds): drain ours "
          f"{spread(drain['ours'])}, cat to /dev/shm {spread(drain['shm'])}, "
          f"cat to /dev/null {spread(drain['null'])}; per-round ratio to /dev/shm "
          + ", ".join(f"{o[0] / s[0]:.2f}" for o, s in zip(drain["ours"], drain["shm"])))
    print(f"suite, default workers {spread(suite['default'])}, one worker {spread(suite['one'])}, "
          f"velm alone {spread(suite['velm'])}, hermetic {spread(suite['hermetic'])}")
    print(f"per-scenario (us): harness {spread(harness['alone'], scale=1e6, digits=0)}, "
          f"bare C {spread(harness['alone'], 1, 1e6, 0)}, with {CROWD} more processes "
          f"{spread(harness['crowded'], scale=1e6, digits=0)} (bare C "
          f"{spread(harness['crowded'], 1, 1e6, 0)}); per-round ratio to bare C "
          + ", ".join(f"{h / f:.2f}" for h, f in harness["alone"]))
    print(f"`--list` per batch of 100 (ms): ours {spread(m['start_batches']['ours'], scale=1e3)}, "
          f"C nine lines {spread(m['start_batches']['c'], scale=1e3)}")
    line = f"campaign floor {spread(campaign['floor'])}"
    if supported:
        line += (f", ours {spread(campaign['ours'])}, ours at 100 runs "
                 f"{spread(campaign['ours100'])}, hermetic {spread(campaign['hermetic'])}, "
                 f"recorded {spread(campaign['recorded'])}")
    print(line)
    print(f"(for information: `--list` / nine lines through the C++ streams, {ms(start['cxx'])}: "
          f"{start['ours'] / start['cxx']:.2f})")
    print("velm's own durations: " + ", ".join(
        f"{k} {v * 1e3:.1f} ms" for k, v in velm.items() if k != "sum"))

    print(f"\nMarkdown ({workers} logical processors):\n")
    print("| figure | ours | floor | ratio | target |")
    print("|---|---|---|---|---|")
    for name, ours_text, floor_text, ratio, target in rows:
        ratio_text = f"{ratio:.3f}" if ratio is not None else "—"
        target_text = f"≤ {target}" if target is not None else "(for information)"
        print(f"| {name} | {ours_text} | {floor_text} | {ratio_text} | {target_text} |")
    if baseline:
        report_baseline(m, baseline)
    sys.exit(1 if missed else 0)


def report_baseline(m, baseline):
    """Each figure of this build beside the baseline's, both measured in the
    same rounds: medians with the spread of the rounds, and their ratio."""
    # (figure, samples of ours, samples of the baseline's, index, scale, unit)
    pairs = []

    def pair(figure, got, key, index=0, scale=1.0, unit="s"):
        pairs.append((figure, got.get(key), got.get("base:" + key), index, scale, unit))

    pair("full suite, default workers", m["suite"], "default", scale=1e3, unit="ms")
    pair("full suite, hermetic", m["suite"], "hermetic", scale=1e3, unit="ms")
    pair("full suite, one worker", m["suite"], "one", scale=1e3, unit="ms")
    pair("per-scenario harness cost", m["harness"], "alone", scale=1e6, unit="us")
    pair(f"per-scenario harness cost, {CROWD} more processes", m["harness"], "crowded",
         scale=1e6, unit="us")
    pair("drain, whole program", m["drain"], "ours")
    pair("peak memory, the same run", m["drain"], "ours", 1, 2**-20, "MiB")
    pair("failing flood (exit 2)", m["drain"], "failing")
    pair("peak memory, the failing flood", m["drain"], "failing", 1, 2**-20, "MiB")
    pair("`--list` start-up, per batch", m["start_batches"], "ours", scale=1e3, unit="ms")
    for key, figure in (("ours", "campaign, 1,000 runs"), ("ours100", "campaign, 100 runs"),
                        ("hermetic", "campaign, 1,000 runs, hermetic"),
                        ("recorded", "campaign, 1,000 runs, recorded")):
        pair(figure, m["campaign"], key)
    pair("campaign peak memory, 1,000 runs", m["campaign"], "ours", 1, 2**-20, "MiB")
    for name in ("list", "flaky", "compare"):
        pair(f"`file_drop_runs {name}`, 1,000 invocations", m["queries"], name, scale=1e3,
             unit="ms")
    term = m["termination"]

    def shown(samples, index, scale, unit):
        digits = 0 if unit in ("us", "MiB") else 3 if unit == "s" else 1
        return (f"{med(samples, index) * scale:.{digits}f} {unit} "
                f"({spread(samples, index, scale, digits)})")

    print(f"\nbeside the baseline ({baseline}), the same rounds: median (spread)\n")
    print("| figure | ours | baseline | ours / baseline |")
    print("|---|---|---|---|")
    for figure, ours, base, index, scale, unit in pairs:
        if not ours:
            continue
        if not base:
            print(f"| {figure} | {shown(ours, index, scale, unit)} | not measured (said on "
                  f"standard error) | — |")
            continue
        print(f"| {figure} | {shown(ours, index, scale, unit)} | {shown(base, index, scale, unit)} "
              f"| {med(ours, index) / med(base, index):.3f} |")
    if "base" in term:
        print(f"| termination at a 1 s limit | {term['ours']['return_ms']:.1f} ms | "
              f"{term['base']['return_ms']:.1f} ms | "
              f"{term['ours']['return_ms'] / term['base']['return_ms']:.3f} |")
    else:
        print("| termination at a 1 s limit | "
              f"{term['ours']['return_ms']:.1f} ms | not measured (the baseline lacks "
              "bench/fdi_bench) | — |")


if __name__ == "__main__":
    main()
