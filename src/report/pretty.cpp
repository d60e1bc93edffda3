// The pretty format: one "test NAME ... ok" line per result, or, on a
// terminal with E2E_REPEAT above 1, a live progress line that stands for the
// passing runs.

#include <optional>
#include <string>

#include <fmt/format.h>

#include "report/console.h"
#include "report/formats.h"
#include "report/progress.h"

namespace fdi::report::detail {
namespace {

class PrettyReporter final : public ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void run_started(const RunStart& start) override {
    single_ignore_message_.reset();
    ConsoleReporter::run_started(start);
    if (options().live_progress) {
      progress_.start();
      draw_progress();
    }
  }

  // With one worker the line is begun here and finished with the result, so
  // the user sees which scenario is running.
  void test_started(std::string_view name) override {
    if (serial() && !options().live_progress) {
      emit(fmt::format("test {} ... ", name));
    }
  }

  void test_running_long(std::string_view name) override {
    clear_progress();
    ConsoleReporter::test_running_long(name);
    draw_progress();
  }

  void test_finished(const TestResult& result) override {
    if (total() == 1 && result.outcome == Outcome::ignored && result.message) {
      single_ignore_message_ = fmt::format("test: {}, ignore_message: {}\n\n", result.name,
                                           *result.message);
    }
    if (options().live_progress) {
      show_with_progress(result);
      return;
    }
    remember(result);
    std::string text = serial() ? std::string() : fmt::format("test {} ... ", result.name);
    text.append(result_words(result));
    text.push_back('\n');
    emit(text);
  }

  void run_finished(const RunSummary& summary) override {
    clear_progress();
    ConsoleReporter::run_finished(summary);
    if (single_ignore_message_) {
      emit(*single_ignore_message_);
    }
  }

 private:
  bool serial() const { return options().workers <= 1; }

  // Passing runs only move the progress line; any other result gets its
  // usual line, above the progress line.
  void show_with_progress(const TestResult& result) {
    remember(result);
    progress_.count(result.outcome == Outcome::failed ||
                    result.outcome == Outcome::failed_time_limit);
    if (result.outcome != Outcome::passed) {
      clear_progress();
      emit(fmt::format("test {} ... {}\n", result.name, result_words(result)));
    }
    draw_progress();
  }

  void draw_progress() {
    if (options().live_progress) emit(progress_.draw(total()));
  }

  void clear_progress() {
    if (!options().live_progress) return;
    const std::string text = progress_.clear();
    if (!text.empty()) emit(text);
  }

  std::optional<std::string> single_ignore_message_;
  ProgressLine progress_;
};

}  // namespace

std::unique_ptr<Reporter> make_pretty_reporter(const ReportOptions& options, Output& out) {
  return std::make_unique<PrettyReporter>(options, out);
}

}  // namespace fdi::report::detail
