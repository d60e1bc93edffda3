/*
 * Runs the test runner from argument and environment handling through to exit status, and checks
 * what reaches standard output, standard error, the log file and the chosen settings. Most tests
 * go through the local run helper, which returns a RunRecord with the status, the two texts, the
 * reporter's events and the chosen configuration. The backtrace test calls run_tests directly with
 * its own outputs, since it needs the printed reports themselves. Hooks replace the surroundings
 * of a run, such as the processor count, the terminal check, the outputs and the environment
 * lookup, so a test can set each one alone.
 */
#include "runner/run_tests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "runner/outputs.h"
#include "suite/failure.h"

namespace fdi::runner {
namespace {

using namespace std::chrono_literals;

// An Output whose writes all fail, as standard output does when closed.
class BrokenOutput final : public report::Output {
 public:
  // The error stays empty until the first write and is kept from then on, so a caller learns of
  // the failure by asking error() and not from write itself.
  void write(std::string_view) override { error_ = "Os { code: 9, kind: Uncategorized }"; }
  const std::string& error() const override { return error_; }

 private:
  std::string error_;
};

using testing::Env;
using testing::RunRecord;

RunRecord run(std::vector<std::string> args, const Env& env = {}, Hooks hooks = {}) {
  return testing::run_program(std::move(args), env, std::move(hooks));
}

// Each row must end with status 101, a panic-style message on standard error and no reporter
// event, which shows the run stopped before the reporter was told of it.
TEST(Settings, BadValuesAreFailuresOnTheMainThread) {
  const std::pair<std::string, std::string> unlock{"E2E_UNSTABLE", ""};
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string text;
  };
  // The rows cover a value out of range, a value that is no number, a pair with one part missing,
  // a pair with a bad second part, and a well-formed pair in the wrong order: in `9,3` the warn
  // time 9 is above the critical time 3.
  const std::vector<Case> cases = {
      {{}, {{"E2E_TEST_THREADS", "0"}}, "E2E_TEST_THREADS is `0`, should be a positive integer"},
      {{}, {{"E2E_TEST_THREADS", "four"}},
       "E2E_TEST_THREADS is `four`, should be a positive integer"},
      {{"-Zunstable-options"}, {unlock, {"E2E_TEST_SHUFFLE_SEED", "-3"}},
       "E2E_TEST_SHUFFLE_SEED is `-3`, should be a number"},
      {{"-Zunstable-options", "--report-time"}, {unlock, {"E2E_TEST_TIME_INTEGRATION", "500"}},
       "E2E_TEST_TIME_INTEGRATION is `500`, should be two numbers of milliseconds separated "
       "by a comma, the warn time first (for example 500,1000)"},
      {{"-Zunstable-options", "--ensure-time"}, {unlock, {"E2E_TEST_TIME_UNIT", "9,3"}},
       "E2E_TEST_TIME_UNIT is `9,3`: the warn time must not exceed the critical time"},
      {{"-Zunstable-options", "--report-time"}, {unlock, {"E2E_TEST_TIME_DOCTEST", "1,x"}},
       "E2E_TEST_TIME_DOCTEST is `1,x`, should be two numbers of milliseconds separated by a "
       "comma, the warn time first (for example 500,1000)"},
  };
  for (const Case& c : cases) {
    const RunRecord r = run(c.args, c.env);
    const std::string label = c.text;
    EXPECT_EQ(r.status, 101) << label;
    // rfind with position 0 can match only at the start, so this is a prefix test. The thread
    // number after the bracket varies and is left out.
    EXPECT_EQ(r.err.rfind("\nthread 'main' (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(") panicked at src/runner/"), std::string::npos) << r.err;
    // The line breaks on both sides require the message to fill whole lines of its own, with
    // nothing added before or after it.
    EXPECT_NE(r.err.find(":\n" + c.text + "\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.events.empty()) << label;
  }
  // An option given on the command line wins: the setting is not read.
  EXPECT_EQ(run({"--test-threads=2"}, {{"E2E_TEST_THREADS", "0"}}).status, 0);
}

TEST(Settings, WorkerCountCaptureTimesAndColourReachTheReport) {
  Hooks three_cpus;
  three_cpus.logical_processors = 3;
  // With neither option nor setting, the worker count is the processor count from the hook. The
  // setting replaces it, with a leading plus sign allowed, and the option beats the setting.
  EXPECT_EQ(run({}, {}, three_cpus).chosen.workers, 3u);
  EXPECT_EQ(run({}, {{"E2E_TEST_THREADS", "+5"}}, three_cpus).chosen.workers, 5u);
  EXPECT_EQ(run({"--test-threads", "2"}, {{"E2E_TEST_THREADS", "5"}}).chosen.workers, 2u);

  // --ensure-time turns on time reporting as well, and `2,7` is read as warn 2 ms, critical 7 ms.
  // Without a time option both stay unset.
  const RunRecord timed = run({"-Zunstable-options", "--ensure-time"},
                        {{"E2E_UNSTABLE", "1"}, {"E2E_TEST_TIME_INTEGRATION", "2,7"}});
  EXPECT_TRUE(timed.chosen.report_time);
  ASSERT_TRUE(timed.chosen.thresholds);
  EXPECT_EQ(timed.chosen.thresholds->warn, 2ms);
  EXPECT_EQ(timed.chosen.thresholds->critical, 7ms);
  const RunRecord untimed = run({});
  EXPECT_FALSE(untimed.chosen.report_time);
  EXPECT_FALSE(untimed.chosen.thresholds);

  // "auto" colours only a terminal, and only while capture is on.
  Hooks terminal;
  // Each run below takes away one condition for colour: the option says never, capture is off by
  // the setting, capture is off by the option, and last the terminal hook is absent.
  terminal.stdout_is_terminal = [] { return true; };
  EXPECT_FALSE(run({"--color=never"}, {}, terminal).chosen.palette.enabled());
  EXPECT_FALSE(run({}, {{"E2E_NOCAPTURE", "1"}}, terminal).chosen.palette.enabled());
  EXPECT_FALSE(run({"--no-capture"}, {}, terminal).chosen.palette.enabled());
  EXPECT_FALSE(run({}).chosen.palette.enabled());
}

// E2E_BACKTRACE is read through the runner's own lookup, like every other
// setting, and reaches the reports of scenarios and of the main thread alike.
TEST(Settings, BacktraceComesFromTheRunnersLookup) {
  static const suite::TestCase failing[] = {
      {"fails", false, {}, "tests/synthetic.cpp", 1, 4, 1, 9,
       [] { suite::fail("boom", {"tests/synthetic.cpp", 2, 3}); }},
  };
  // The process's own environment says otherwise; the lookup wins.
  ASSERT_EQ(setenv("E2E_BACKTRACE", "1", 1), 0);
  struct Case {
    std::optional<std::string> value;
    bool backtrace;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"", false}, Case{"0", false},
                        Case{"1", true}, Case{"full", true}}) {
    const std::string label = c.value ? "`" + *c.value + "`" : "unset";
    Env env;
    if (c.value) env.emplace_back("E2E_BACKTRACE", *c.value);
    // The order matters: env is shared by both passes, and the bad worker count added in the
    // second one would also stop the scenario pass if it came first.
    for (const bool on_main_thread : {false, true}) {
      // A bad worker count fails on the main thread before any scenario runs.
      if (on_main_thread) env.emplace_back("E2E_TEST_THREADS", "0");
      report::StringOutput out, err;
      Hooks hooks;
      hooks.stdout_output = &out;
      hooks.stderr_output = &err;
      // env is captured by reference and the first matching key wins. An absent name gives
      // nullopt, which is how the unset case differs from an empty value.
      hooks.get_env = [&](const char* name) -> std::optional<std::string> {
        for (const auto& [key, value] : env)
          if (key == name) return value;
        return std::nullopt;
      };
      EXPECT_EQ(run_tests({{"prog"}}, failing, hooks), 101) << label;
      // A scenario's failure is reported on standard output, while a failure on the main thread
      // goes to standard error.
      const std::string& report = on_main_thread ? err.text() : out.text();
      const std::string failure = on_main_thread ? "E2E_TEST_THREADS is `0`" : "boom\n";
      EXPECT_NE(report.find(failure), std::string::npos) << label << "\n" << report;
      // Comparing the two booleans checks both directions: the trace must be present when asked
      // for and absent otherwise.
      EXPECT_EQ(report.find("stack backtrace:\n") != std::string::npos, c.backtrace)
          << label << (on_main_thread ? " on the main thread\n" : "\n") << report;
    }
  }
  // The variable belongs to the whole process, so it is removed before later tests run.
  unsetenv("E2E_BACKTRACE");
}

TEST(Output, ErrorsWhileListingOrReportingEndWithStatus101) {
  BrokenOutput broken_list, broken_run;
  Hooks list_hooks, run_hooks;
  list_hooks.stdout_output = &broken_list;
  run_hooks.stdout_output = &broken_run;

  // Listing writes to the output itself, so it meets the error without help.
  RunRecord r = run({"--list"}, {}, list_hooks);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "error: io error when listing tests: Os { code: 9, kind: Uncategorized }\n");

  // The recording reporter does not write, so break the stream before the run.
  broken_run.write("x");
  r = run({"--test-threads=1"}, {}, run_hooks);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err,
            "error: io error when writing the report: Os { code: 9, kind: Uncategorized }\n");
  // The run is announced with its nine scenarios, but none starts once the output has failed. The
  // summary still comes, with all counts at zero.
  EXPECT_EQ(r.events, (std::vector<std::string>{"run 9", "summary 0/0/0/0"}));
}

TEST(Output, AClosedPipeIsAnErrorNotDeath) {
  // By default a write to a pipe without a reader raises SIGPIPE, which would end the whole test
  // program before it could look at the error.
  keep_broken_pipes_from_killing();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closing the read end first makes both writes below fail with EPIPE.
  close(fds[0]);
  FdOutput out(fds[1]);
  out.write("lost");
  out.write("also lost");
  close(fds[1]);
  EXPECT_EQ(out.error(), "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
}

TEST(LogFile, WarnsThenRecordsEveryResult) {
  // The process number in the name keeps test programs running side by side from sharing one log.
  const auto path = std::filesystem::temp_directory_path() /
                    ("runner_log_" + std::to_string(getpid()) + ".txt");
  const RunRecord r = run({"--logfile", path.string(), "--test-threads=1", "exits_zero", "happy"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "warning: `--logfile` is deprecated");
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(),
            "ok signoff_listener_exits_zero\nignored: needs a double wrapper_consume_happy_path\n");
  std::filesystem::remove(path);

  // A document on standard output must parse: the warning goes to standard
  // error instead, as a line.
  for (const char* format : {"json", "junit"}) {
    const RunRecord doc = run({"-Zunstable-options", "--format", format, "--logfile",
                               path.string(), "exits_zero"},
                              {{"E2E_UNSTABLE", "1"}});
    EXPECT_EQ(doc.status, 0) << format;
    EXPECT_EQ(doc.out, "") << format;
    EXPECT_EQ(doc.err, "warning: `--logfile` is deprecated\n") << format;
  }
  std::filesystem::remove(path);

  const RunRecord bad = run({"--logfile", "/nonexistent-dir/x.log"});
  EXPECT_EQ(bad.status, 101);
  // Only the text up to the error code is compared, as the rest depends on the system.
  EXPECT_EQ(bad.err.rfind("error: cannot create --logfile `/nonexistent-dir/x.log`: Os { code: ", 0),
            0u)
      << bad.err;
}

}  // namespace
}  // namespace fdi::runner
