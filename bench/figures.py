"""Measures every performance figure beside its floor in one run and prints
them as a table: figure, ours, floor, ratio, target, verdict; then the same
as Markdown for the README. Exits 1 when a target is missed.

Run by scripts/bench after it has built build/bench; by hand:
    python3 bench/figures.py BUILD_DIR [--quick]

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
# A hermetic run, measured beside the same run without it.
HERMETIC = {"E2E_HERMETIC": "1"}


def log(text):
    print(text, file=sys.stderr, flush=True)


class Bench:
    def __init__(self, build, quick):
        self.build = build
        self.quick = quick
        self.program = os.path.join(build, "file_drop_integration")
        self.tool = lambda name: os.path.join(build, "bench", name)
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

    def in_process(self):
        log("in-process figures (Google Benchmark): harness cost, termination ...")
        out = os.path.join(self.work, "inproc.json")
        subprocess.run([self.tool("fdi_bench"), "--benchmark_filter=BM_scenario_harness|BM_termination",
                        "--benchmark_format=json", f"--benchmark_out={out}",
                        "--benchmark_out_format=json"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)
        benches = {b["name"].split("/")[0]: b for b in json.load(open(out))["benchmarks"]}

        def counter(bench, name):
            b = benches[bench]
            if "error_message" in b:
                sys.exit(f"{bench}: {b['error_message']}")
            return b[name]
        return counter

    def hyperfine(self, name, commands, warmup, runs):
        out = os.path.join(self.work, f"{name}.json")
        result = subprocess.run(["hyperfine", "-N", "--style", "none", "--output", "null",
                                 "--warmup", str(warmup), "--runs", str(runs),
                                 "--export-json", out, *commands], env=self.env,
                                capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"hyperfine {name} failed:\n{result.stderr}")
        return json.load(open(out))["results"]

    def suites(self, rounds):
        log(f"whole suite, default workers, hermetic and one worker, and velm alone in its five runs "
            f"({rounds} rounds, rotating) ...")
        velm_runs = {}

        def suite(*arguments, env=None):
            def run():
                seconds, _, status, text = self.measure([self.program, *arguments], env,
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

        got = self.rotate(rounds, {"default": suite(), "one": suite("--test-threads", "1"),
                                   "velm": velm_alone, "hermetic": suite(env=HERMETIC)})
        return got, {name: statistics.median(times) for name, times in velm_runs.items()}

    def start_up(self, batches):
        log(f"--list start-up (hyperfine, {batches} batches of 100 runs) ...")
        # Alternating batches, so a burst of load lands on every program
        # rather than on one.
        commands = [f"{self.program} --list", self.tool("fdi_bench_nine_lines_c"),
                    self.tool("fdi_bench_nine_lines")]
        times = {c: [] for c in commands}
        for batch in range(batches):
            for r in self.hyperfine(f"start-{batch}", commands, 20, 100):
                times[r["command"]].extend(r["times"])
        return [statistics.median(times[c]) for c in commands]

    # -- drain and memory, whole program --------------------------------

    def drain(self, rounds):
        log(f"drain, whole program: 1 GiB on each stream ({rounds} rounds, rotating) ...")
        flood = {"VELM_STANDIN_FAULT": "flood"}
        out, err = self.shm + "-out", self.shm + "-err"

        def ours():
            seconds, peak, status, text = self.measure(
                [self.program, "--exact", "scan_emits_file_drop_event"], flood, "the drain")
            self.require(status == 0 and " 1 passed;" in text, "the drain scenario", status, text)
            return seconds, peak

        # The same flood with velm then exiting 2: the failure's message
        # carries all of stderr, and the report all of the message.
        def failing():
            seconds, peak, status, text = self.measure(
                [self.program, "--exact", "scan_emits_file_drop_event"],
                {"VELM_STANDIN_FAULT": "flood,exit-2"}, "the failing drain", tail=4096)
            self.require(status == 101 and " 1 failed;" in text, "the failing drain scenario",
                         status, text)
            return seconds, peak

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

        return self.rotate(rounds, {"ours": ours, "shm": cat_files, "null": cat_null,
                                    "failing": failing})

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

    def repeat_supported(self):
        """Whether this build knows E2E_REPEAT: a bad value is refused."""
        result = subprocess.run([self.program, "--exact", "no-such-scenario"],
                                env=dict(self.env, E2E_REPEAT="bogus"), capture_output=True,
                                text=True)
        return result.returncode == 101 and "E2E_REPEAT" in result.stderr

    def campaign(self, rounds, supported):
        log(f"campaign: 1,000 runs, ours, hermetic and a bare C loop at {self.workers} threads "
            f"({rounds} rounds, rotating){'' if supported else ', the floor alone'} ...")
        skip = ["--skip", "stale_signoff"]

        def ours(repeat, env=None):
            def run():
                seconds, peak, status, text = self.measure(
                    [self.program, *skip], dict(env or {}, E2E_REPEAT=str(repeat)),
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

        sides = {"floor": floor}
        if supported:
            sides.update({"ours": ours(250), "ours100": ours(25),
                          "hermetic": ours(250, HERMETIC),
                          "recorded": ours(250, {"E2E_RECORD": os.path.join(self.work,
                                                                            "campaign.sqlite")})})
        return self.rotate(rounds, sides)

    # -- the run store --------------------------------------------------

    def store_queries(self, repetitions):
        """list, flaky and compare on a store of 1,000 invocations: one real
        invocation of the whole suite, copied with new ids and times."""
        store = os.path.join(self.work, "queries.sqlite")
        log(f"run store: 1,000 invocations, list, flaky and compare ({repetitions} each) ...")
        status, text = self.run_quiet([self.program], {"E2E_RECORD": store})
        self.require(status == 0, "the recorded suite", status, text)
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
        runs = os.path.join(self.build, "file_drop_runs")
        got = {}
        for name, args in (("list", ["list"]), ("flaky", ["flaky"]),
                           ("compare", ["compare", first[:12], f"{1:032x}"])):
            samples = []
            for _ in range(repetitions):
                start = time.perf_counter()
                status, text = self.run_quiet([runs, "--store", store, *args], {})
                samples.append((time.perf_counter() - start,))
                self.require(status == 0, f"file_drop_runs {name}", status, text)
            got[name] = samples
        return got

    def run_quiet(self, args, env):
        done = subprocess.run(args, env=dict(self.env, **env), capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def med(samples, index=0):
    return statistics.median(s[index] for s in samples)


def spread(samples):
    values = [s[0] for s in samples]
    return f"{min(values):.2f}–{max(values):.2f}"


def main():
    build = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    bench = Bench(build, quick)
    try:
        # Six rounds go once through every order of three sides.
        rounds = 3 if quick else 6
        counter = bench.in_process()
        suite, velm = bench.suites(rounds)
        start = bench.start_up(2 if quick else 10)
        drain = bench.drain(rounds)
        supported = bench.repeat_supported()
        campaign = bench.campaign(rounds, supported)
        queries = bench.store_queries(3 if quick else 10)
    finally:
        bench.close()
    report(counter, velm, suite, start, drain, supported, campaign, queries, bench.workers)


def ms(s):
    return f"{s * 1e3:.1f} ms"


def mib(b):
    return f"{b / 2**20:.0f} MiB"


def report(counter, velm, suite, start, drain, supported, campaign, queries, workers):
    live_start_limit = 3.0
    suite_default, suite_one = med(suite["default"]), med(suite["one"])
    drain_ours, drain_shm, drain_null = (med(drain[k]) for k in ("ours", "shm", "null"))
    drain_peak = med(drain["ours"], 1)
    captured = 2 * FLOOD_BYTES
    rate = lambda s: f"{captured / s / GiB:.2f} GiB/s"

    # (figure, ours, floor, ratio, target); target None: for information.
    rows = [
        ("full suite, default workers", ms(suite_default),
         f"{ms(live_start_limit)} live-start limit", suite_default / live_start_limit, 1.03),
        ("full suite, hermetic", ms(med(suite["hermetic"])), f"{ms(suite_default)} not hermetic",
         med(suite["hermetic"]) / suite_default, 1.05),
        ("full suite, one worker", ms(suite_one), f"{ms(med(suite['velm']))} of velm runs",
         suite_one / med(suite["velm"]), 1.05),
        ("termination at a 1 s limit", f"{counter('BM_termination', 'return_ms'):.1f} ms",
         "1000.0 ms", counter("BM_termination", "termination_ratio"), 1.005),
        ("per-scenario harness cost", f"{counter('BM_scenario_harness', 'harness_us'):.0f} us",
         f"{counter('BM_scenario_harness', 'floor_us'):.0f} us bare C",
         counter("BM_scenario_harness", "scenario_ratio"), 1.2),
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
        ("`--list` start-up", ms(start[0]), f"{ms(start[1])} C nine lines",
         start[0] / start[1], 1.2),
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
    line = f"campaign floor {spread(campaign['floor'])}"
    if supported:
        line += (f", ours {spread(campaign['ours'])}, ours at 100 runs "
                 f"{spread(campaign['ours100'])}, hermetic {spread(campaign['hermetic'])}, "
                 f"recorded {spread(campaign['recorded'])}")
    print(line)
    print(f"(for information: `--list` / nine lines through the C++ streams, {ms(start[2])}: "
          f"{start[0] / start[2]:.2f})")
    print("velm's own durations: " + ", ".join(
        f"{k} {v * 1e3:.1f} ms" for k, v in velm.items() if k != "sum"))

    print(f"\nMarkdown ({workers} logical processors):\n")
    print("| figure | ours | floor | ratio | target |")
    print("|---|---|---|---|---|")
    for name, ours_text, floor_text, ratio, target in rows:
        ratio_text = f"{ratio:.3f}" if ratio is not None else "—"
        target_text = f"≤ {target}" if target is not None else "(for information)"
        print(f"| {name} | {ours_text} | {floor_text} | {ratio_text} | {target_text} |")
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
