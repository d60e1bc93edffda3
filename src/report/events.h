#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/shared_text.h"

namespace fdi::report {

// What the run loop tells a reporter (Reporter below), and the output it
// writes to.

enum class Outcome {
  passed,
  failed,
  failed_time_limit,  // passed, but ran past the critical time with --ensure-time
  ignored,
};

// One failed try of a run that was tried again.
struct FailedTry {
  std::string message;   // the first line of its failure text
  text::SharedText captured;  // what it wrote while captured, decoded as UTF-8
};

struct TestResult {
  // The run's name: the scenario's, or `<scenario>#<n>` when repeated.
  std::string_view name;
  Outcome outcome = Outcome::passed;
  // The ignore reason of an ignored scenario, or the message of a failure
  // that carries one; empty otherwise.
  std::optional<std::string> message;
  // What the scenario wrote while captured, decoded as UTF-8. Its pieces are
  // shared with the failure text and the other reports, so a reporter keeps
  // a copy of it for nothing.
  text::SharedText captured;
  // Set when times are taken (--report-time or --ensure-time).
  std::optional<std::chrono::nanoseconds> exec_time;
  // The scenario the run belongs to (equal to `name` unless repeated; empty
  // means the same as `name`).
  std::string_view scenario{};
  // Retries: the try that decided the outcome (from 1) of at most `max_tries`,
  // and every earlier failed try in order. A pass with failed tries is flaky.
  //
  // Which try the other fields show: for a run that passed, `captured`,
  // `message` and the times are the passing try's, and `failed_tries` lists
  // the tries that failed before it (`tries` is the passing one). For a run
  // whose every try failed, they are the first try's, `failed_tries` lists
  // every try, the first included, and `tries` equals the number made; so a
  // report writes the first as the failure and failed_tries[1..] as reruns.
  unsigned tries = 1;
  unsigned max_tries = 1;
  std::vector<FailedTry> failed_tries{};
  bool flaky() const { return outcome == Outcome::passed && !failed_tries.empty(); }
  // How long the try shown took, measured whatever the options (exec_time
  // is set only when times are shown): for the per-scenario statistics of a
  // repeated run and the junit document written for Bazel.
  std::chrono::nanoseconds real_time{};
  // The whole failure text of the try shown (its first line is that try's
  // message), decoded as UTF-8; empty unless it failed.
  text::SharedText failure_text{};
};

struct RunStart {
  std::size_t test_count = 0;
  std::optional<std::uint64_t> shuffle_seed;  // set when shuffling
};

struct RunSummary {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
  std::chrono::nanoseconds duration{};
};

// A destination for report text that remembers whether any write failed, so
// the runner can end with status 101 after an output error.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view text) = 0;
  virtual void flush() {}
  // The first error, in its diagnostic form; empty while all went well.
  virtual const std::string& error() const = 0;
  bool failed() const { return !error().empty(); }
};

// Keeps everything written in memory: for tests, and for text that is
// assembled before it goes out in one piece.
class StringOutput final : public Output {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& error() const override { return error_; }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
  std::string error_;
};

// The events of one run, declared in the order they fire. Each run fires
// run_started first; then, for every selected scenario in the order they are
// started, test_started, and later its test_finished (results arrive in the
// order scenarios end, so the finishes of several running scenarios
// interleave with the starts of others); test_running_long may fire between
// a scenario's start and its finish; and last either run_finished, or, when
// the run is interrupted, run_interrupted. Nothing fires after either.
//
// Every call comes from one thread (the runner's main loop, an interruption
// included), so calls never overlap and a reporter needs no locks.
class Reporter {
 public:
  virtual ~Reporter() = default;

  // Fired once, before anything else, with the number of selected scenarios.
  virtual void run_started(const RunStart& start) = 0;

  // Fired when a scenario is started, and for an ignored scenario just
  // before its result.
  virtual void test_started(std::string_view name) = 0;

  // Fired once per selected scenario with its result, in arrival order. A
  // run that stops early (fail-fast, an output error) fires none for the
  // scenarios it left.
  virtual void test_finished(const TestResult& result) = 0;

  // Fired at most once per scenario, between its start and its finish, when
  // it has run past the running-long delay (60 seconds) while more than one
  // worker runs scenarios.
  virtual void test_running_long(std::string_view name) = 0;

  // Fired last at the normal end of a run, with its tallies.
  virtual void run_finished(const RunSummary& summary) = 0;

  // Fired last, instead of run_finished, when a signal or a console event
  // cuts the run short; possibly before run_started, when the run was
  // interrupted before it began. The process ends right after, so a format
  // that writes at the end writes here what it can: the results that
  // arrived so far, whole.
  virtual void run_interrupted() = 0;
};

// A reporter that does nothing on every event, to derive from when a format
// ignores some of them.
class EmptyReporter : public Reporter {
 public:
  void run_started(const RunStart&) override {}
  void test_started(std::string_view) override {}
  void test_finished(const TestResult&) override {}
  void test_running_long(std::string_view) override {}
  void run_finished(const RunSummary&) override {}
  void run_interrupted() override {}
};

}  // namespace fdi::report
