#pragma once

// What the runner tests share: a Reporter that writes each event as one line
// into a log, so tests compare whole event sequences; a synthetic registry;
// and run_program, which drives run_tests with everything in memory.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "report/events.h"
#include "report/reporter.h"
#include "runner/run_tests.h"
#include "suite/test_case.h"

namespace fdi::runner::testing {

// Lines from the reporter and from test bodies, in the order they happened.
class EventLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::string outcome_word(report::Outcome outcome) {
  switch (outcome) {
    case report::Outcome::passed: return "ok";
    case report::Outcome::failed: return "failed";
    case report::Outcome::failed_time_limit: return "time-limit";
    case report::Outcome::ignored: return "ignored";
  }
  return "?";
}

class RecordingReporter final : public report::Reporter {
 public:
  explicit RecordingReporter(EventLog& log) : log_(log) {}

  void run_started(const report::RunStart& start) override {
    std::string line = "run " + std::to_string(start.test_count);
    if (start.shuffle_seed) line += " seed " + std::to_string(*start.shuffle_seed);
    log_.add(std::move(line));
  }
  void test_started(std::string_view name) override { log_.add("start " + std::string(name)); }
  void test_finished(const report::TestResult& result) override {
    results.push_back(result);
    // The name lives only as long as the call for a run of a repeated scenario.
    results.back().name = names_.emplace_back(result.name);
    std::string line = "end " + std::string(result.name) + " " + outcome_word(result.outcome);
    if (result.message) line += ": " + *result.message;
    log_.add(std::move(line));
    if (on_finished) on_finished();
  }
  void test_running_long(std::string_view name) override {
    log_.add("long " + std::string(name));
    if (on_running_long) on_running_long();
  }
  void run_finished(const report::RunSummary& s) override {
    summary = s;
    log_.add("summary " + std::to_string(s.passed) + "/" + std::to_string(s.failed) + "/" +
             std::to_string(s.ignored) + "/" + std::to_string(s.filtered_out));
  }
  void run_interrupted() override { log_.add("interrupted"); }

  std::vector<report::TestResult> results;
  report::RunSummary summary;
  std::function<void()> on_running_long;
  std::function<void()> on_finished;  // after each result's line

 private:
  EventLog& log_;
  std::deque<std::string> names_;
};

inline void no_op() {}

// A registry with the shape of the real one: five runnable, four ignored with
// reasons, in byte order of name.
inline const std::vector<suite::TestCase>& nine_cases() {
  static const std::vector<suite::TestCase> cases = [] {
    std::vector<suite::TestCase> v;
    auto add = [&](std::string_view name, std::optional<std::string_view> reason) {
      v.push_back({name, reason.has_value(), reason, "tests/synthetic.cpp", 10, 4, 10,
                   static_cast<unsigned>(4 + name.size()), &no_op});
    };
    add("psyche_download_appends_both_pending_when_both_exist", {});
    add("psyche_download_appends_pending_commune", {});
    add("scan_emits_file_drop_event", {});
    add("signoff_listener_exits_zero", {});
    add("stale_signoff_md_does_not_kill_fresh_live_start", {});
    add("wrapper_consume_happy_path", "needs a double");
    add("wrapper_kind_validation_rejects_rogue_kind", "covered by unit tests");
    add("wrapper_path_validation_rejects_non_claude_dir", "covered by unit tests");
    add("wrapper_retains_on_exit_nonzero", "needs a double");
    return v;
  }();
  return cases;
}

using Env = std::vector<std::pair<std::string, std::string>>;

struct RunRecord {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> events;
  report::ReportOptions chosen;  // what the runner asked of the reporter
};

// run_tests over `registry` with "prog" and `args`, the environment `env` only,
// one logical processor unless `hooks` says otherwise, and the recording
// reporter.
inline RunRecord run_program(std::vector<std::string> args, const Env& env = {},
                             Hooks hooks = {},
                             std::span<const suite::TestCase> registry = nine_cases()) {
  args.insert(args.begin(), "prog");
  EventLog log;
  report::StringOutput out, err;
  RunRecord result;
  if (!hooks.stdout_output) hooks.stdout_output = &out;
  hooks.stderr_output = &err;
  if (!hooks.logical_processors) hooks.logical_processors = 1;
  hooks.get_env = [&](const char* name) -> std::optional<std::string> {
    for (const auto& [key, value] : env)
      if (key == name) return value;
    return std::nullopt;
  };
  hooks.make_reporter = [&](const report::ReportOptions& options, report::Output&) {
    result.chosen = options;
    return std::make_unique<RecordingReporter>(log);
  };
  result.status = run_tests(args, registry, hooks);
  result.out = out.text();
  result.err = err.text();
  result.events = log.lines();
  return result;
}

}  // namespace fdi::runner::testing
