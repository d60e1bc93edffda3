#!/usr/bin/env python3
"""scripts/check and scripts/suite leave the job limits to CMake's and
CTest's own settings and pass their arguments on.

Each script runs from a copy of the project's scripts folder, with stand-ins
for the package installer, cmake, ctest and the built program that write down
how they were called.

Usage: scripts_test.py SOURCE_DIR
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE = None  # set from the command line

# Writes its name, arguments and the two settings as one json line.
RECORDER = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["FDI_CALLS"], "a") as f:
    f.write(json.dumps([os.path.basename(sys.argv[0]), sys.argv[1:],
                        os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"),
                        os.environ.get("CTEST_PARALLEL_LEVEL")]) + "\\n")
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class JobLimits(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fdi-scripts-")
        self.addCleanup(shutil.rmtree, self.root)
        scripts = os.path.join(self.root, "scripts")
        os.mkdir(scripts)
        for name in ("check", "suite"):
            shutil.copy(os.path.join(SOURCE, "scripts", name), scripts)
        executable(os.path.join(scripts, "install-deps.sh"), "#!/bin/sh\n")
        bin_dir = os.path.join(self.root, "bin")
        os.mkdir(bin_dir)
        for name in ("cmake", "ctest"):
            executable(os.path.join(bin_dir, name), RECORDER)
        build = os.path.join(self.root, "build", "default")
        os.makedirs(build)
        open(os.path.join(build, "CMakeCache.txt"), "w").close()
        with open(os.path.join(build, "velm_under_test.txt"), "w") as f:
            f.write("stand-in\n/velm")
        executable(os.path.join(build, "file_drop_integration"), RECORDER)
        self.calls = os.path.join(self.root, "calls")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("CMAKE_BUILD_PARALLEL_LEVEL", "CTEST_PARALLEL_LEVEL")}
        self.env.update(PATH=bin_dir + os.pathsep + self.env["PATH"], FDI_CALLS=self.calls)

    def run_script(self, name, args, settings):
        if os.path.exists(self.calls):
            os.remove(self.calls)
        done = subprocess.run([os.path.join(self.root, "scripts", name), *args],
                              env=dict(self.env, **settings), capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.calls) as f:
            return [json.loads(line) for line in f]

    def test_limits_and_arguments_reach_the_tools(self):
        nproc = str(len(os.sched_getaffinity(0)))
        build = ["--build", os.path.join(self.root, "build", "default")]
        # (script, arguments, settings, the call of the last tool, the build's limit)
        cases = [
            ("check", ["-R", "a b"], {}, ["ctest", ["--preset", "default", "-j", nproc, "-R", "a b"],
                                          None, None], None),
            ("check", ["-R", "x"], {"CTEST_PARALLEL_LEVEL": "3", "CMAKE_BUILD_PARALLEL_LEVEL": "2"},
             ["ctest", ["--preset", "default", "-R", "x"], "2", "3"], "2"),
            ("suite", ["--exact", "a b"], {"CMAKE_BUILD_PARALLEL_LEVEL": "2"},
             ["file_drop_integration", ["--exact", "a b"], "2", None], "2"),
        ]
        for script, args, settings, last, build_limit in cases:
            with self.subTest(script=script, settings=settings):
                calls = self.run_script(script, args, settings)
                builds = [c for c in calls if c[0] == "cmake" and c[1][:2] == build]
                self.assertEqual(len(builds), 1, calls)
                self.assertEqual(builds[0][2], build_limit, calls)
                self.assertNotIn("-j", builds[0][1], calls)
                self.assertEqual(calls[-1], last, calls)


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
