#include "runner/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <stdexcept>

#include "platform/cancel.h"
#include "platform/system.h"
#include "harness.h"
#include "runner/interrupt.h"
#include "suite/failure.h"
#include "suite/output.h"
#include "suite/run_context.h"

namespace fdi::runner {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::RecordingReporter;

EventLog events;  // shared by the reporter and the bodies

// The context of the try the calling thread's body carries out, as its
// entry was handed it.
thread_local const suite::RunContext* entered_run = nullptr;
// The entry that test_case puts into its scenarios. It makes the context reachable from the body
// for the length of the call. Bound clears the pointer in its destructor, so a body that leaves by
// an exception does not leave a stale context behind on a thread that goes on to other work.
void enter(suite::RunContext& run) {
  struct Bound {
    explicit Bound(const suite::RunContext& run) { entered_run = &run; }
    ~Bound() { entered_run = nullptr; }
  } bound(run);
  run.test->body();
}

class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    // The condition covers spurious wake-ups and a gate that was opened before the wait began.
    changed_.wait(lock, [this] { return open_; });
  }
  // Notifies under the lock, so a body that opens the gate and returns never
  // races the gate's owner.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Makes the gate usable for the next test. It wakes nobody and does not call back a thread that
  // has already passed.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

Gate gate;       // holds blocked_body until opened
Gate body_done;  // opened when blocked_body has returned

// On a worker the display name is the scenario's name, so a line such as "body a" shows both that
// the body ran and that its thread was named.
void pass_body() { events.add("body " + suite::thread_display_name()); }
void fail_body() {
  events.add("body " + suite::thread_display_name());
  suite::fail("boom", {"tests/synthetic.cpp", 20, 5});
}
void throw_body() { throw std::runtime_error("disk on fire"); }
void throw_int_body() { throw 7; }
// The last byte is not valid UTF-8. The capture is expected to hold the replacement character
// U+FFFD, bytes EF BF BD, in its place.
void print_body() { suite::write_stdout("hello \xff"); }
// The 5 ms are a lower bound that the tests on times and on long runs count on.
void sleepy_body() { std::this_thread::sleep_for(5ms); }
void blocked_body() {
  events.add("body " + suite::thread_display_name());
  gate.wait();
  body_done.open();
}
// Waits as a velm run does, until its worker is cancelled, then ends as a
// cancelled run_captured ends it.
std::atomic<bool> cancelled_body_returned{false};
void cancellable_body() {
  events.add("body " + suite::thread_display_name());
  // The 60 s limit turns a cancellation that never comes into a failed check instead of a hang. A
  // missing token counts as not cancelled.
  platform::CancelToken* const token = entered_run->cancel;
  const bool cancelled = token != nullptr && token->wait_for(60s);
  // Stored before the failure is raised, because the end of this scenario is not reported and the
  // flag is what the test can look at.
  cancelled_body_returned = cancelled;
  suite::fail("cancelled", {"tests/synthetic.cpp", 30, 5});
}

// Giving a reason is what makes the scenario ignored. Failures without a place of their own are
// reported at 10:4, the line and column set here. The last number is 4 plus the length of the
// name, so 8 for "slow".
suite::TestCase test_case(std::string_view name, void (*body)(),
                          std::optional<std::string_view> reason = {}) {
  return {name, reason.has_value(), reason, "tests/synthetic.cpp", 10, 4, 10,
          static_cast<unsigned>(4 + name.size()), body, &enter};
}

// The selection points into `cases`, so the vector must outlive it and must not grow meanwhile.
Selection selection_of(const std::vector<suite::TestCase>& cases) {
  Selection s;
  for (const auto& c : cases) s.tests.push_back({&c, c.ignore});
  return s;
}

// The runner's own events, without the bodies' lines ("body ...", "try
// ..."): a run's thread starts the next run, whose body may begin before the
// run loop has reported it as started.
std::vector<std::string> runner_lines() {
  std::vector<std::string> lines = events.lines();
  std::erase_if(lines, [](const std::string& line) {
    return line.starts_with("body ") || line.starts_with("try ");
  });
  return lines;
}

// The bodies' lines alone, in their order.
std::vector<std::string> body_lines() {
  std::vector<std::string> lines = events.lines();
  std::erase_if(lines, [](const std::string& line) {
    return !line.starts_with("body ") && !line.starts_with("try ");
  });
  return lines;
}

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    gate.close();
    body_done.close();
  }
  // Returns when the run is over. A vector written directly in the call lives until then, which is
  // as long as the selection needs it.
  RunOutcome run(const std::vector<suite::TestCase>& cases, const RunConfig& config) {
    const Selection selection = selection_of(cases);
    return run_selection(selection, config, reporter, nullptr);
  }
  // GoogleTest builds a new fixture for each test, so results start empty there, but a second run
  // within one test appends to those of the first.
  RecordingReporter reporter{events};
};

TEST_F(RunLoop, OneWorkerAnnouncesEachScenarioBeforeItRunsAndGoesInOrder) {
  const std::vector<suite::TestCase> cases = {
      test_case("a", pass_body), test_case("b", pass_body, "why"),
      test_case("c", fail_body), test_case("d", pass_body)};
  RunConfig config;
  config.workers = 1;
  // Uncaptured, a body's output goes straight out, so it must follow its
  // announcement however soon the run before it starts it.
  config.capture = false;
  const RunOutcome outcome = run(cases, config);
  EXPECT_EQ(events.lines(), (std::vector<std::string>{
                                "run 4", "start a", "body a", "end a ok", "start b",
                                "end b ignored: why", "start c", "body c", "end c failed",
                                "start d", "body d", "end d ok", "summary 2/1/1/0"}));
  EXPECT_FALSE(outcome.main_thread_failure);
}

// A run's thread starts the next run: a reporter still busy with the first
// result (a slow terminal, a full pipe) holds up no run.
TEST_F(RunLoop, TheNextRunStartsWhileTheMainThreadIsStillReporting) {
  bool next_ran = false;
  reporter.on_finished = [&] {
    if (reporter.results.size() != 1) return;
    for (int i = 0; i < 10000 && !next_ran; ++i) {
      const auto lines = events.lines();
      next_ran = std::find(lines.begin(), lines.end(), "body b") != lines.end();
      std::this_thread::sleep_for(1ms);
    }
  };
  RunConfig config;
  config.workers = 1;
  run({test_case("a", pass_body), test_case("b", pass_body)}, config);
  EXPECT_TRUE(next_ran) << "b waited for the report of a";
  EXPECT_EQ(runner_lines(), (std::vector<std::string>{"run 2", "start a", "end a ok", "start b",
                                                      "end b ok", "summary 2/0/0/0"}));
}

TEST_F(RunLoop, CapturesEachScenarioAndExplainsEveryKindOfFailure) {
  struct Case {
    suite::TestCase test;
    report::Outcome outcome;
    std::string captured_part;  // empty: nothing captured
  };
  // fail_body names its own place, 20:5, while a thrown exception has none and is reported at the
  // scenario's 10:4. The int has no what() to quote, so a fixed sentence stands in for it.
  const std::vector<Case> cases = {
      {test_case("printer", print_body), report::Outcome::passed, "hello \xEF\xBF\xBD"},
      {test_case("checker", fail_body), report::Outcome::failed,
       "panicked at tests/synthetic.cpp:20:5:\nboom\n"},
      {test_case("thrower", throw_body), report::Outcome::failed,
       "panicked at tests/synthetic.cpp:10:4:\nuncaught exception: disk on fire\n"},
      {test_case("odd_thrower", throw_int_body), report::Outcome::failed,
       "uncaught exception of a type not derived from std::exception\n"},
      {test_case("quiet", pass_body), report::Outcome::passed, ""},
  };
  std::vector<suite::TestCase> tests;
  for (const auto& c : cases) tests.push_back(c.test);
  RunConfig config;
  config.workers = 3;
  run(tests, config);

  ASSERT_EQ(reporter.results.size(), cases.size());
  for (const Case& c : cases) {
    // With three workers the results come in any order, so they are looked up by name.
    const auto it = std::find_if(reporter.results.begin(), reporter.results.end(),
                                 [&](const auto& r) { return r.name == c.test.name; });
    ASSERT_NE(it, reporter.results.end()) << c.test.name;
    EXPECT_EQ(it->outcome, c.outcome) << c.test.name;
    // take_times is off in this run, so no time may be reported.
    EXPECT_FALSE(it->exec_time) << c.test.name;
    if (c.captured_part.empty()) {
      EXPECT_EQ(it->captured, "") << c.test.name;
    } else {
      EXPECT_NE(it->captured.str().find(c.captured_part), std::string::npos)
          << c.test.name << " captured: " << it->captured.str();
    }
    // Failure reports name the worker thread after its scenario.
    if (c.outcome == report::Outcome::failed) {
      EXPECT_NE(it->captured.str().find("thread '" + std::string(c.test.name) + "' ("),
                std::string::npos)
          << it->captured.str();
    }
  }
  // The quiet body writes to the event log and not to its output. Its line here shows that it ran
  // although nothing was captured.
  const auto lines = events.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "body quiet"), lines.end());
}

TEST_F(RunLoop, RunningLongIsReportedOnceAndOnlyWithSeveralWorkers) {
  std::thread opener;
  reporter.on_running_long = [&] {
    // Keep the scenario running a while past its report, so a second one
    // would show.
    if (opener.joinable()) return;
    // The gate is opened from another thread, because sleeping in the callback would hold up the
    // caller that is to be watched for a second report. The check above also prevents assigning to
    // a thread that is still joinable, which would end the process.
    opener = std::thread([] {
      std::this_thread::sleep_for(30ms);
      gate.open();
    });
  };
  RunConfig config;
  config.workers = 2;
  config.running_long_after = 1ms;
  run({test_case("slow", blocked_body)}, config);
  // Nothing else opens the gate during this run, so once run has returned the report was made and
  // the thread exists.
  opener.join();
  // The body's first line and the report race (the report is due after 1 ms),
  // so only the report's place among the runner's events is checked.
  std::vector<std::string> lines = events.lines();
  std::erase(lines, std::string("body slow"));
  EXPECT_EQ(lines, (std::vector<std::string>{"run 1", "start slow", "long slow", "end slow ok",
                                             "summary 1/0/0/0"}));

  events.clear();
  // The threshold is still 1 ms and the body sleeps for 5 ms, yet one worker must give no report.
  config.workers = 1;
  run({test_case("sleepy", sleepy_body)}, config);
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{"run 1", "start sleepy", "end sleepy ok",
                                      "summary 1/0/0/0"}));
}

TEST_F(RunLoop, FailFastStartsNothingAfterTheFirstFailureAndCancelsTheRest) {
  RunConfig config;
  config.fail_fast = true;
  config.workers = 1;
  run({test_case("a", pass_body), test_case("c", fail_body), test_case("d", pass_body)},
      config);
  EXPECT_EQ(runner_lines(), (std::vector<std::string>{"run 3", "start a", "end a ok", "start c",
                                                      "end c failed", "summary 1/1/0/0"}));
  EXPECT_EQ(body_lines(), (std::vector<std::string>{"body a", "body c"}));

  // With two workers the waiting scenario is still running at the failure:
  // it is cancelled and joined before the run ends, and its end is not
  // reported.
  events.clear();
  reporter.results.clear();
  cancelled_body_returned = false;
  config.workers = 2;
  const std::vector<suite::TestCase> cases = {test_case("waiting", cancellable_body),
                                              test_case("c", fail_body),
                                              test_case("d", pass_body)};
  run(cases, config);
  EXPECT_TRUE(cancelled_body_returned) << "the run ended before its cancelled worker";
  const auto lines = events.lines();
  EXPECT_EQ(lines.back(), "summary 0/1/0/0");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "start d"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "end waiting failed"), 0);
  ASSERT_EQ(reporter.results.size(), 1u);
  EXPECT_EQ(reporter.results.front().name, "c");
}

TEST_F(RunLoop, NoThreadResourcesRunTheScenarioOnTheMainThread) {
  // Names the calling thread, so that the failure report of a scenario run on it can be recognised
  // below.
  const suite::ThreadDisplayName named("main");
  const std::uint64_t main_id = platform::thread_id();
  std::uint64_t body_id = 0;
  // A lambda must capture nothing to become a function pointer. It can still use a static, which
  // here leads it to the local body_id.
  static std::uint64_t* seen = nullptr;
  seen = &body_id;
  RunConfig config;
  config.workers = 2;
  config.start_thread = [](const std::function<void()>&) -> platform::Result<std::thread> {
    // EAGAIN is the error for lacking thread resources. The run loop answers it by running the
    // body on the calling thread. As no thread ever starts, the two scenarios run one after the
    // other despite two workers, and the results can be checked by position.
    return platform::Error::from_os(EAGAIN);
  };
  run({test_case("here", [] { *seen = platform::thread_id(); }), test_case("c", fail_body)},
      config);
  EXPECT_EQ(body_id, main_id);
  ASSERT_EQ(reporter.results.size(), 2u);
  EXPECT_EQ(reporter.results[0].outcome, report::Outcome::passed);
  EXPECT_EQ(reporter.results[1].outcome, report::Outcome::failed);
  EXPECT_NE(reporter.results[1].captured.str().find("thread 'main' ("), std::string::npos)
      << reporter.results[1].captured.str();
}

TEST_F(RunLoop, AnyOtherThreadStartFailureEndsTheRunAsAMainThreadFailure) {
  RunConfig config;
  config.workers = 1;
  config.start_thread = [](const std::function<void()>&) -> platform::Result<std::thread> {
    // EPERM is not a shortage that running on the calling thread is meant to cover, so the run
    // stops with a message instead.
    return platform::Error::from_os(EPERM);
  };
  const RunOutcome outcome =
      run({test_case("a", pass_body), test_case("b", pass_body)}, config);
  ASSERT_TRUE(outcome.main_thread_failure);
  EXPECT_EQ(*outcome.main_thread_failure,
            "failed to start a worker thread for a: Os { code: 1, kind: PermissionDenied, "
            "message: \"Operation not permitted\" }");
  // "a" was announced before its thread was tried, so it has a start but no end; "b" is not
  // reached, and the summary counts nothing.
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"run 2", "start a", "summary 0/0/0/0"}));
}

TEST_F(RunLoop, EnsureTimeFailsOnlySlowPasses) {
  RunConfig config;
  config.workers = 1;
  config.take_times = true;
  // With both thresholds at zero the 5 ms pass is too slow and becomes failed_time_limit. The body
  // that fails anyway keeps the plain `failed`. Both count as failed in the summary, hence 2.
  config.time_limit = report::TimeThresholds{0ms, 0ms};
  run({test_case("slow", sleepy_body), test_case("c", fail_body)}, config);
  ASSERT_EQ(reporter.results.size(), 2u);
  EXPECT_EQ(reporter.results[0].outcome, report::Outcome::failed_time_limit);
  ASSERT_TRUE(reporter.results[0].exec_time);
  EXPECT_GE(*reporter.results[0].exec_time, 5ms);
  EXPECT_EQ(reporter.results[1].outcome, report::Outcome::failed);
  EXPECT_EQ(reporter.summary.failed, 2u);
}

TEST_F(RunLoop, AnOutputErrorStopsStartingScenarios) {
  // The output fails as "a" is reported. The runs started as a run finished
  // before then are held (the gate) until the run loop has seen the error
  // twice, so it has stopped before they finish: they are waited for, so
  // they can clean up, and nothing starts after them.
  int seen = 0;
  RunConfig config;
  config.output_failed = [&seen] {
    const auto lines = events.lines();
    if (std::find(lines.begin(), lines.end(), "end a ok") == lines.end()) return false;
    if (++seen == 2) gate.open();
    return true;
  };
  config.workers = 1;
  run({test_case("a", pass_body), test_case("b", blocked_body), test_case("c", pass_body)},
      config);
  EXPECT_EQ(runner_lines(), (std::vector<std::string>{"run 3", "start a", "end a ok", "start b",
                                                      "end b ok", "summary 2/0/0/0"}));

  // With two workers "blocked" was running all along, and "d" started as
  // "a" finished.
  events.clear();
  gate.close();
  seen = 0;
  config.workers = 2;
  run({test_case("blocked", blocked_body), test_case("a", pass_body),
       test_case("d", blocked_body), test_case("e", pass_body)},
      config);
  const auto lines = events.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "end blocked ok"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "end d ok"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "start e"), 0);
  EXPECT_EQ(lines.back(), "summary 3/0/0/0");
}

// Fails while failures are left, saying which try of how many it is.
std::atomic<int> failures_left{0};
void flaky_body() {
  const suite::RunContext& run = *entered_run;
  const std::string which = std::to_string(run.try_number) + "/" + std::to_string(run.tries);
  events.add("try " + run.name + " " + which + " on " + suite::thread_display_name());
  suite::write_stdout("out " + which + "\n");
  // fetch_sub gives the value before the subtraction. Starting from 2, the first two tries see 2
  // and 1 and fail, and the third sees 0 and passes. The second line, "more", shows that a try's
  // message keeps the first line while its captured text keeps both.
  if (failures_left.fetch_sub(1) > 0) suite::fail("try " + which + " failed\nmore", {"t.cpp", 1, 1});
}

TEST_F(RunLoop, AFailedTryIsTriedAgainOnTheSameWorkerAndAPassAfterItIsFlaky) {
  RunConfig config;
  config.workers = 2;
  config.max_tries = 3;
  failures_left = 2;
  run({test_case("wobbly", flaky_body)}, config);
  ASSERT_EQ(reporter.results.size(), 1u);
  const report::TestResult& r = reporter.results[0];
  EXPECT_EQ(r.outcome, report::Outcome::passed);
  EXPECT_TRUE(r.flaky());
  EXPECT_EQ(r.tries, 3u);
  EXPECT_EQ(r.max_tries, 3u);
  EXPECT_EQ(r.captured, "out 3/3\n");  // the passing try's
  ASSERT_EQ(r.failed_tries.size(), 2u);
  EXPECT_EQ(r.failed_tries[0].message, "try 1/3 failed");
  EXPECT_NE(r.failed_tries[0].captured.str().find("out 1/3\n"), std::string::npos);
  EXPECT_NE(r.failed_tries[0].captured.str().find("panicked at t.cpp:1:1:\ntry 1/3 failed\nmore\n"),
            std::string::npos)
      << r.failed_tries[0].captured.str();
  EXPECT_EQ(r.failed_tries[1].message, "try 2/3 failed");
  EXPECT_GT(r.real_time, 0ns);
  EXPECT_FALSE(r.exec_time);
  EXPECT_EQ(runner_lines(), (std::vector<std::string>{"run 1", "start wobbly", "end wobbly ok",
                                                      "summary 1/0/0/0"}));
  EXPECT_EQ(body_lines(),
            (std::vector<std::string>{"try wobbly 1/3 on wobbly", "try wobbly 2/3 on wobbly",
                                      "try wobbly 3/3 on wobbly"}));

  // Every try failed: the first one is shown, and every one is listed.
  events.clear();
  reporter.results.clear();
  config.max_tries = 2;
  failures_left = 5;
  run({test_case("broken", flaky_body)}, config);
  ASSERT_EQ(reporter.results.size(), 1u);
  const report::TestResult& f = reporter.results[0];
  EXPECT_EQ(f.outcome, report::Outcome::failed);
  EXPECT_FALSE(f.flaky());
  EXPECT_EQ(f.tries, 2u);
  EXPECT_NE(f.captured.str().find("out 1/2\n"), std::string::npos);
  EXPECT_EQ(f.captured.str().find("out 2/2"), std::string::npos);
  ASSERT_EQ(f.failed_tries.size(), 2u);
  EXPECT_EQ(f.failed_tries[1].message, "try 2/2 failed");
  EXPECT_NE(f.failed_tries[1].captured.str().find("out 2/2\n"), std::string::npos);
  EXPECT_EQ(reporter.summary.failed, 1u);
}

TEST_F(RunLoop, OnlyARunWhoseEveryTryFailedStopsAFailFastRun) {
  RunConfig config;
  config.workers = 1;
  config.fail_fast = true;
  config.max_tries = 2;
  // The first try fails and the second passes. A flaky pass counts as a pass, so "d" still runs
  // and the summary is 2/0/0/0.
  failures_left = 1;
  run({test_case("wobbly", flaky_body), test_case("d", pass_body)}, config);
  EXPECT_EQ(events.lines().back(), "summary 2/0/0/0");

  events.clear();
  // Now both tries fail, and the fail-fast run ends before "d".
  failures_left = 2;
  run({test_case("wobbly", flaky_body), test_case("d", pass_body)}, config);
  const auto lines = events.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "start d"), 0);
  EXPECT_EQ(lines.back(), "summary 0/1/0/0");
}

TEST_F(RunLoop, ATryPastTheTimeLimitIsTriedAgain) {
  RunConfig config;
  config.workers = 1;
  config.take_times = true;
  // Zero thresholds put both tries over the limit. The body itself raises no failure, so the
  // message of each try comes from the run loop.
  config.time_limit = report::TimeThresholds{0ms, 0ms};
  config.max_tries = 2;
  run({test_case("slow", sleepy_body)}, config);
  ASSERT_EQ(reporter.results.size(), 1u);
  const report::TestResult& r = reporter.results[0];
  EXPECT_EQ(r.outcome, report::Outcome::failed_time_limit);
  EXPECT_EQ(r.tries, 2u);
  ASSERT_EQ(r.failed_tries.size(), 2u);
  EXPECT_EQ(r.failed_tries[0].message, "time limit exceeded");
  EXPECT_EQ(r.failed_tries[1].message, "time limit exceeded");
  ASSERT_TRUE(r.exec_time);
  // With take_times on, the reported time and the real time are the same value.
  EXPECT_EQ(*r.exec_time, r.real_time);
}

// What an interruption does to end the process in these tests: says
// `line` and exits with `status`.
void end_in_test(std::string_view line, unsigned status) {
  std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  std::_Exit(static_cast<int>(status));
}

// The interruption wakes the run loop, which ends the report and returns
// with the runs still running; only then does the main thread end the
// process, naming them.
TEST(RunLoopInterrupted, TheLoopReturnsAndTheMainThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        events.clear();
        const std::vector<suite::TestCase> cases = {test_case("blocked", blocked_body)};
        const Selection selection = selection_of(cases);
        RunConfig config;
        config.workers = 2;
        config.interruptible = true;
        RecordingReporter reporter(events);
        std::thread interruption([] {
          while (events.lines().size() < 3) std::this_thread::sleep_for(1ms);  // run, start, body
          detail::end_interrupted_run("interrupted\n", 130, end_in_test);
        });
        interruption.detach();
        const RunOutcome outcome = run_selection(selection, config, reporter, nullptr);
        const auto lines = events.lines();
        std::fprintf(stderr, "returned %s with %s, ", outcome.interrupted ? "interrupted" : "",
                     lines.back().c_str());
        end_interrupted_process(outcome.still_running);
      },
      ::testing::ExitedWithCode(130),
      "^returned interrupted with interrupted, interrupted; still running: blocked\n$");
}

}  // namespace
}  // namespace fdi::runner
