// The two console formats. They share the run start, the running-long line,
// the end sections and the summary, and differ in how each result is shown.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "report/encode.h"
#include "report/formats.h"

namespace fdi::report::detail {
namespace {

struct Captured {
  std::string name;
  std::string output;
};

class ConsoleReporter : public EmptyReporter {
 public:
  ConsoleReporter(const ReportOptions& options, Output& out) : options_(options), out_(out) {}

  void run_started(const RunStart& start) override {
    total_ = start.test_count;
    std::string text = fmt::format("\nrunning {} {}", total_, total_ == 1 ? "test" : "tests");
    if (start.shuffle_seed) {
      fmt::format_to(std::back_inserter(text), " (shuffle seed: {})", *start.shuffle_seed);
    }
    text.push_back('\n');
    emit(text);
  }

  void test_running_long(std::string_view name) override {
    emit(fmt::format("test {} has been running for over 60 seconds\n", name));
  }

  void run_finished(const RunSummary& summary) override {
    std::string text;
    if (options_.show_output) {
      append_section(text, "successes", passed_);
    }
    if (summary.failed > 0) {
      if (!failed_.empty()) {
        append_section(text, "failures", failed_);
      }
      if (!timed_out_.empty()) {
        append_section(text, "failures (time limit exceeded)", timed_out_);
      }
    }
    text.append("\ntest result: ");
    text.append(summary.failed == 0 ? paint(palette().green, "ok") : paint(palette().red, "FAILED"));
    fmt::format_to(std::back_inserter(text),
                   ". {} passed; {} failed; {} ignored; {} measured; {} filtered out; finished in ",
                   summary.passed, summary.failed, summary.ignored, summary.measured,
                   summary.filtered_out);
    append_fixed_seconds(text, summary.duration, 2);
    text.append("s\n\n");
    emit(text);
  }

 protected:
  const ReportOptions& options() const { return options_; }
  const Palette& palette() const { return options_.palette; }
  std::size_t total() const { return total_; }

  std::string paint(const std::string& colour, std::string_view word) const {
    if (!palette().enabled() || colour.empty()) {
      return std::string(word);
    }
    return fmt::format("{}{}{}", colour, word, palette().reset);
  }

  void emit(std::string_view text) {
    out_.write(text);
    out_.flush();
  }

  // Keeps what the end sections need.
  void remember(const TestResult& result) {
    switch (result.outcome) {
      case Outcome::passed: passed_.push_back({std::string(result.name), result.captured}); break;
      case Outcome::failed: failed_.push_back({std::string(result.name), result.captured}); break;
      case Outcome::failed_time_limit:
        timed_out_.push_back({std::string(result.name), result.captured});
        break;
      case Outcome::ignored: break;
    }
  }

  // Appends captured text as the report shows it: on a terminal, with the
  // control characters it would obey escaped.
  void append_captured(std::string& text, std::string_view captured) const {
    if (options_.terminal) {
      append_terminal_safe(text, captured);
    } else {
      text.append(captured);
    }
  }

  // The result words of the pretty line, coloured, with the time when shown.
  std::string result_words(const TestResult& result) const {
    std::string text;
    switch (result.outcome) {
      case Outcome::passed: text = paint(palette().green, "ok"); break;
      case Outcome::failed: text = paint(palette().red, "FAILED"); break;
      case Outcome::failed_time_limit:
        text = paint(palette().red, "FAILED (time limit exceeded)");
        break;
      case Outcome::ignored:
        text = paint(palette().yellow,
                     result.message ? fmt::format("ignored, {}", *result.message) : "ignored");
        break;
    }
    if (options_.report_time && result.exec_time) {
      std::string time = "<";
      append_fixed_seconds(time, *result.exec_time, 3);
      time.append("s>");
      text.push_back(' ');
      text.append(paint(time_colour(*result.exec_time), time));
    }
    return text;
  }

 private:
  const std::string& time_colour(std::chrono::nanoseconds time) const {
    static const std::string none;
    if (!options_.thresholds) {
      return none;
    }
    if (time > options_.thresholds->critical) {
      return palette().red;
    }
    if (time > options_.thresholds->warn) {
      return palette().yellow;
    }
    return none;
  }

  void append_section(std::string& text, std::string_view title,
                      const std::vector<Captured>& entries) const {
    fmt::format_to(std::back_inserter(text), "\n{}:\n", title);
    const bool any_output = std::any_of(entries.begin(), entries.end(),
                                        [](const Captured& entry) { return !entry.output.empty(); });
    if (any_output) {
      text.push_back('\n');
      for (const Captured& entry : entries) {
        if (!entry.output.empty()) {
          fmt::format_to(std::back_inserter(text), "---- {} stdout ----\n", entry.name);
          append_captured(text, entry.output);
          text.push_back('\n');
        }
      }
    }
    fmt::format_to(std::back_inserter(text), "\n{}:\n", title);
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    for (const Captured& entry : entries) {
      names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string_view name : names) {
      fmt::format_to(std::back_inserter(text), "    {}\n", name);
    }
  }

  const ReportOptions options_;
  Output& out_;
  std::size_t total_ = 0;
  std::vector<Captured> passed_;
  std::vector<Captured> failed_;
  std::vector<Captured> timed_out_;
};

class PrettyReporter final : public ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void run_started(const RunStart& start) override {
    single_ignore_message_.reset();
    ConsoleReporter::run_started(start);
  }

  // With one worker the line is begun here and finished with the result, so
  // the user sees which scenario is running.
  void test_started(std::string_view name) override {
    if (serial()) {
      emit(fmt::format("test {} ... ", name));
    }
  }

  void test_finished(const TestResult& result) override {
    remember(result);
    if (total() == 1 && result.outcome == Outcome::ignored && result.message) {
      single_ignore_message_ = fmt::format("test: {}, ignore_message: {}\n\n", result.name,
                                           *result.message);
    }
    std::string text = serial() ? std::string() : fmt::format("test {} ... ", result.name);
    text.append(result_words(result));
    text.push_back('\n');
    emit(text);
  }

  void run_finished(const RunSummary& summary) override {
    ConsoleReporter::run_finished(summary);
    if (single_ignore_message_) {
      emit(*single_ignore_message_);
    }
  }

 private:
  bool serial() const { return options().workers <= 1; }

  std::optional<std::string> single_ignore_message_;
};

class TerseReporter final : public ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void test_started(std::string_view) override {}

  void test_finished(const TestResult& result) override {
    remember(result);
    std::string text;
    switch (result.outcome) {
      case Outcome::passed: text = paint(palette().green, "."); break;
      case Outcome::ignored: text = paint(palette().yellow, "i"); break;
      case Outcome::failed:
      case Outcome::failed_time_limit:
        if (column_ > 0) {
          fmt::format_to(std::back_inserter(text), " {}/{}\n", reported_, total());
          column_ = 0;
        }
        fmt::format_to(std::back_inserter(text), "{} --- {}\n", result.name,
                       paint(palette().red, "FAILED"));
        break;
    }
    ++reported_;
    if (result.outcome == Outcome::passed || result.outcome == Outcome::ignored) {
      if (++column_ == line_characters) {
        fmt::format_to(std::back_inserter(text), " {}/{}\n", reported_, total());
        column_ = 0;
      }
    }
    emit(text);
  }

 private:
  // 88 columns, less one for the space before the progress text.
  static constexpr std::size_t line_characters = 87;

  std::size_t column_ = 0;
  std::size_t reported_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_pretty_reporter(const ReportOptions& options, Output& out) {
  return std::make_unique<PrettyReporter>(options, out);
}

std::unique_ptr<Reporter> make_terse_reporter(const ReportOptions& options, Output& out) {
  return std::make_unique<TerseReporter>(options, out);
}

}  // namespace fdi::report::detail
