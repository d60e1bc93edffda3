"""Checks the junit documents of one `bazel test` of the example (the
test.xml of each shard and run) with a junit reader, junitparser, as a CI
server reads them: every scenario in exactly one shard of each run, the
outcome each run should have, failures with their messages, ignored
scenarios as skipped test cases with their reasons, real times, flaky runs,
and counts that survive merging the files. Prints what it found; exits 1 on
the first thing that does not hold."""

import argparse
import collections
import re
import sys
import xml.etree.ElementTree as ElementTree

from junitparser import Failure, JUnitXml, Skipped

RUNNABLE = [
    "scan_emits_file_drop_event",
    "signoff_listener_exits_zero",
    "psyche_download_appends_pending_commune",
    "psyche_download_appends_both_pending_when_both_exist",
    "stale_signoff_md_does_not_kill_fresh_live_start",
]
IGNORED = [
    "wrapper_consume_happy_path",
    "wrapper_kind_validation_rejects_rogue_kind",
    "wrapper_path_validation_rejects_non_claude_dir",
    "wrapper_retains_on_exit_nonzero",
]


def fail(text):
    print(f"junit_check: {text}", file=sys.stderr)
    sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=1, help="--runs_per_test")
    parser.add_argument("--repeat", type=int, default=1, help="E2E_REPEAT")
    parser.add_argument("--filter", default="", help="--test_filter")
    parser.add_argument("--failing", action="append", default=[],
                        help="a scenario whose every run fails")
    parser.add_argument("--flaky", action="store_true", help="some run passed on a later try")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    selected = [n for n in RUNNABLE + IGNORED if args.filter in n]
    expected = collections.Counter()
    for name in selected:
        if name in IGNORED or args.repeat == 1:
            expected[name] = args.runs
        else:
            for n in range(1, args.repeat + 1):
                expected[f"{name}#{n}"] = args.runs

    seen = collections.Counter()
    merged = JUnitXml()
    flaky = 0
    for path in args.files:
        document = JUnitXml.fromfile(path)
        for suite in document:
            if suite.name != "file_drop_integration":
                fail(f"{path}: the suite is named {suite.name!r}")
            if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", suite.timestamp or ""):
                fail(f"{path}: the suite's timestamp is {suite.timestamp!r}")
            if not suite.hostname or suite.time is None or suite.time < 0:
                fail(f"{path}: the suite has no host name or time")
            for case in suite:
                seen[case.name] += 1
                if case.classname != "file_drop_integration":
                    fail(f"{path}: {case.name} has the classname {case.classname!r}")
                base = case.name.split("#")[0]
                results = case.result
                if base in IGNORED:
                    if not (len(results) == 1 and isinstance(results[0], Skipped)
                            and results[0].message):
                        fail(f"{path}: {case.name} is not skipped with its reason")
                    continue
                if case.time <= 0:
                    fail(f"{path}: {case.name} has no real time ({case.time})")
                failures = [r for r in results if isinstance(r, Failure)]
                if base in args.failing:
                    if not failures or not failures[0].message or \
                            not (failures[0].text or "").startswith(failures[0].message):
                        fail(f"{path}: {case.name} has no failure with its message and text")
                elif failures:
                    fail(f"{path}: {case.name} failed: {failures[0].message}")
            flaky += sum(1 for _ in ElementTree.parse(path).iter("flakyFailure"))
            merged.add_testsuite(suite)
    if seen != expected:
        missing = expected - seen
        extra = seen - expected
        fail(f"runs not seen as often as expected: missing {dict(missing)}, extra {dict(extra)}")
    merged.update_statistics()
    runs = sum(expected.values())
    skipped = sum(v for k, v in expected.items() if k in IGNORED)
    failing = sum(v for k, v in expected.items() if k.split("#")[0] in args.failing)
    if (merged.tests, merged.skipped, merged.failures) != (runs, skipped, failing):
        fail(f"the merged counts are tests={merged.tests} skipped={merged.skipped} "
             f"failures={merged.failures}, not {runs}, {skipped}, {failing}")
    if args.flaky != (flaky > 0):
        fail(f"{flaky} flaky failures, where {'some' if args.flaky else 'none'} were expected")
    print(f"junit_check: {len(args.files)} files, {runs} runs ({skipped} skipped, "
          f"{failing} failed, {flaky} flaky tries) as expected")


main()
