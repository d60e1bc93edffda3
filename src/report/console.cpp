// The two console formats. They share the run start, the running-long line,
// the end sections and the summary, and differ in how each result is shown.

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "report/encode.h"
#include "report/formats.h"
#include "text/terminal.h"

namespace fdi::report::detail {
namespace {

struct Captured {
  std::string name;
  std::string output;
};

// The runs of one scenario, for the table of a repeated run.
struct ScenarioRuns {
  std::vector<std::chrono::nanoseconds> times;  // every run's, in arrival order
  std::size_t failed = 0;
  std::size_t flaky = 0;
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
    append_campaign_sections(text);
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
    note_campaign(result);
    switch (result.outcome) {
      case Outcome::passed:
        // Only the successes section shows them; a long campaign need not keep them.
        if (options_.show_output) passed_.push_back({std::string(result.name), result.captured});
        break;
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
      text::append_terminal_safe(text, captured);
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
    text.append(flaky_note(result));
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
  // " (flaky: passed on try T of M)" after the "ok" of a run that passed only
  // when tried again.
  static std::string flaky_note(const TestResult& result) {
    if (!result.flaky()) {
      return {};
    }
    return fmt::format(" (flaky: passed on try {} of {})", result.tries, result.max_tries);
  }

  // What the end of a repeated or retried run shows: every run's time per
  // scenario and the flaky runs.
  void note_campaign(const TestResult& result) {
    if (result.flaky()) {
      flaky_.emplace_back(result.name);
    }
    if (options_.repeat <= 1 || options_.format != Format::pretty ||
        result.outcome == Outcome::ignored) {
      return;
    }
    ScenarioRuns& runs =
        scenarios_[std::string(result.scenario.empty() ? result.name : result.scenario)];
    runs.times.push_back(result.real_time);
    if (result.outcome != Outcome::passed) {
      ++runs.failed;
    }
    if (result.flaky()) {
      ++runs.flaky;
    }
  }

  // Before the summary: the table of runs per scenario (pretty, E2E_REPEAT
  // above 1), then "flaky: N (name, ...)" when any run was flaky.
  void append_campaign_sections(std::string& text) const {
    if (!scenarios_.empty()) {
      append_runs_table(text);
    }
    if (!flaky_.empty()) {
      fmt::format_to(std::back_inserter(text), "\nflaky: {} (", flaky_.size());
      for (std::size_t i = 0; i < flaky_.size(); ++i) {
        if (i > 0) {
          text.append(", ");
        }
        text.append(flaky_[i]);
      }
      text.append(")\n");
    }
  }

  // One row per scenario, sorted by name: runs, failed, flaky, then the
  // median, the 95th percentile (nearest rank) and the longest time in
  // seconds. The name column is as wide as the longest name; each other
  // column as its header or its widest value, right-aligned, two spaces apart.
  void append_runs_table(std::string& text) const {
    const auto seconds = [](std::chrono::nanoseconds time) {
      std::string cell;
      append_fixed_seconds(cell, time, 3);
      return cell;
    };
    const std::vector<std::string> headers = {"scenario", "runs",   "failed", "flaky",
                                              "median",   "p95",    "longest"};
    std::vector<std::vector<std::string>> rows;
    for (const auto& [name, runs] : scenarios_) {
      std::vector<std::chrono::nanoseconds> times = runs.times;
      std::sort(times.begin(), times.end());
      const std::size_t n = times.size();
      const auto median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
      const auto p95 = times[(95 * n + 99) / 100 - 1];
      rows.push_back({name, std::to_string(n), std::to_string(runs.failed),
                      std::to_string(runs.flaky), seconds(median), seconds(p95),
                      seconds(times.back())});
    }
    std::vector<std::size_t> widths;
    for (const std::string& header : headers) {
      widths.push_back(header.size());
    }
    for (const auto& row : rows) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        widths[c] = std::max(widths[c], row[c].size());
      }
    }
    const auto append_row = [&](const std::vector<std::string>& cells) {
      std::string line = fmt::format("{:<{}}", cells[0], widths[0]);
      for (std::size_t c = 1; c < cells.size(); ++c) {
        fmt::format_to(std::back_inserter(line), "  {:>{}}", cells[c], widths[c]);
      }
      text.append(line);
      text.push_back('\n');
    };
    text.append("\nruns of each scenario (times in seconds):\n");
    append_row(headers);
    for (const auto& row : rows) {
      append_row(row);
    }
  }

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
  std::vector<std::string> flaky_;
  std::map<std::string, ScenarioRuns> scenarios_;
};

class PrettyReporter final : public ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void run_started(const RunStart& start) override {
    single_ignore_message_.reset();
    ConsoleReporter::run_started(start);
    if (options().live_progress) {
      progress_started_ = std::chrono::steady_clock::now();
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

  // Live progress: passing runs only move the progress line; any other
  // result gets its usual line, above the progress line.
  void show_with_progress(const TestResult& result) {
    remember(result);
    ++done_;
    if (result.outcome == Outcome::failed || result.outcome == Outcome::failed_time_limit) {
      ++failed_;
    }
    if (result.outcome != Outcome::passed) {
      clear_progress();
      emit(fmt::format("test {} ... {}\n", result.name, result_words(result)));
    }
    draw_progress();
  }

  // "12/1000 runs, 1 failed, 34.5 runs/s, 28s left", once a run has ended.
  std::string progress_text() const {
    std::string text = fmt::format("{}/{} runs, {} failed", done_, total(), failed_);
    const std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::now() - progress_started_;
    if (done_ > 0 && elapsed.count() > 0) {
      const double rate = static_cast<double>(done_) / elapsed.count();
      const auto left = static_cast<long long>(static_cast<double>(total() - done_) / rate + 0.5);
      fmt::format_to(std::back_inserter(text), ", {:.1f} runs/s, {} left", rate,
                     duration_text(left));
    }
    return text;
  }

  static std::string duration_text(long long seconds) {
    if (seconds < 60) {
      return fmt::format("{}s", seconds);
    }
    if (seconds < 3600) {
      return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
    }
    return fmt::format("{}h{:02}m", seconds / 3600, seconds / 60 % 60);
  }

  // Redrawn in place with a carriage return, and padded so a shorter line
  // covers a longer one (no terminal capability needed).
  void draw_progress() {
    if (!options().live_progress) {
      return;
    }
    std::string line = progress_text();
    const std::size_t length = line.size();
    if (length < progress_width_) {
      line.append(progress_width_ - length, ' ');
    }
    progress_width_ = length;
    emit("\r" + line);
  }

  void clear_progress() {
    if (!options().live_progress || progress_width_ == 0) {
      return;
    }
    emit("\r" + std::string(progress_width_, ' ') + "\r");
    progress_width_ = 0;
  }

  std::optional<std::string> single_ignore_message_;
  std::chrono::steady_clock::time_point progress_started_;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  std::size_t progress_width_ = 0;  // of the progress line on screen; 0 when none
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
