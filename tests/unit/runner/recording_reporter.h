#pragma once

// A Reporter that writes each event as one line into a shared log, so tests
// can compare whole event sequences, and the synthetic registry the runner
// tests select from.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "report/events.h"
#include "report/reporter.h"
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
    std::string line = "end " + std::string(result.name) + " " + outcome_word(result.outcome);
    if (result.message) line += ": " + *result.message;
    log_.add(std::move(line));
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

  std::vector<report::TestResult> results;
  report::RunSummary summary;
  std::function<void()> on_running_long;

 private:
  EventLog& log_;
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

}  // namespace fdi::runner::testing
