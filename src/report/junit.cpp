#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "report/encode.h"
#include "report/formats.h"
#include "report/xml_writer.h"

namespace fdi::report::detail {
namespace {

struct Finished {
  std::string name;
  Outcome outcome;
  text::SharedText captured;  // shared with the result, as are the tries'
  std::chrono::nanoseconds time;
  std::vector<FailedTry> failed_tries;
  text::SharedText failure_text;          // CI document: a failure's whole text
  std::optional<std::string> ignore_reason;  // CI document: an ignored run's reason
};

// The counts on <testsuite>.
struct SuiteCounts {
  std::size_t tests = 0;
  std::size_t failures = 0;
  std::size_t skipped = 0;
};

// The first line of `text`.
std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// `when` as ISO 8601 in UTC, to the second: 2026-12-21T02:50:07Z.
std::string iso8601_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Buffers the results and writes the document at the end, because the totals
// stand on <testsuite> before the test cases. An interrupted run gets the
// same document, of the results that arrived.
class JunitReporter final : public EmptyReporter {
 public:
  JunitReporter(const ReportOptions& options, Output& out) : options_(options), out_(out) {}

  void run_started(const RunStart& start) override {
    total_ = start.test_count;
    started_at_ = std::chrono::system_clock::now();
    started_steady_ = std::chrono::steady_clock::now();
    write_declaration();
  }

  void test_finished(const TestResult& result) override {
    ++arrived_.tests;
    switch (result.outcome) {
      case Outcome::ignored:
        ++arrived_.skipped;
        // Readers see a skipped test, and merged files count it, only when
        // it has a test case of its own.
        if (options_.ci_junit) {
          finished_.push_back({std::string(result.name), result.outcome, {}, {}, {}, {},
                               result.message});
        }
        return;
      case Outcome::failed:
      case Outcome::failed_time_limit: ++arrived_.failures; break;
      case Outcome::passed: break;
    }
    Finished finished{std::string(result.name), result.outcome, result.captured,
                      options_.real_times
                          ? result.real_time
                          : result.exec_time.value_or(std::chrono::nanoseconds{0}),
                      result.failed_tries, result.failure_text, std::nullopt};
    // A run that failed every try: the list of its failed tries ends with the
    // try that decided it, whether or not the run loop listed that one.
    if (result.outcome != Outcome::passed && !finished.failed_tries.empty() &&
        finished.failed_tries.size() < result.tries) {
      finished.failed_tries.push_back(
          {first_line(result.message.value_or(std::string())), result.captured});
    }
    finished_.push_back(std::move(finished));
  }

  void run_finished(const RunSummary& summary) override {
    write_document({total_, summary.failed, summary.ignored}, summary.duration);
  }

  void run_interrupted() override {
    if (!started_) write_declaration();
    write_document(arrived_, started_ ? std::chrono::steady_clock::now() - started_steady_
                                      : std::chrono::nanoseconds{0});
  }

 private:
  void write_declaration() {
    started_ = true;
    out_.write(R"(<?xml version="1.0" encoding="UTF-8"?>)");
    out_.flush();
  }

  void write_document(const SuiteCounts& counts, std::chrono::nanoseconds duration) {
    std::string doc;
    {
      XmlWriter writer(doc, target());
      auto suites = writer.element("testsuites");
      auto suite = suites.child("testsuite");
      const auto& ci = options_.ci_junit;
      suite.attribute("name", ci ? std::string_view(ci->suite_name) : "test")
          .attribute("package", ci ? std::string_view(ci->suite_name) : "test")
          .attribute("id", "0")
          .attribute("errors", "0")
          .attribute("failures", counts.failures)
          .attribute("tests", counts.tests)
          .attribute("skipped", counts.skipped);
      if (ci) {
        suite.seconds("time", duration)
            .attribute("timestamp", iso8601_utc(started_ ? started_at_
                                                         : std::chrono::system_clock::now()))
            .attribute("hostname", ci->hostname);
      }
      suite.space_before_content();
      for (const Finished& test : finished_) {
        write_test_case(suite, test);
      }
      suite.child("system-out");
      suite.child("system-err");
    }
    doc.push_back('\n');
    out_.write(doc);
    out_.flush();
  }

  // A flaky pass carries one <flakyFailure> per failed try; a run that failed
  // every try carries <failure> for the first and one <rerunFailure> for each
  // try after it; each of these holds its try's output.
  void write_test_case(XmlWriter::Element& suite, const Finished& test) const {
    auto test_case = suite.child("testcase");
    // CI servers group test cases by classname: the CI document names the
    // program, the --format document keeps its fixed word.
    const auto& ci = options_.ci_junit;
    test_case.attribute("classname", ci ? std::string_view(ci->suite_name) : "integration")
        .attribute("name", test.name)
        .seconds("time", test.time);
    switch (test.outcome) {
      case Outcome::passed:
        for (const FailedTry& failed : test.failed_tries) {
          write_try(test_case, "flakyFailure", failed);
        }
        if (options_.show_output && !test.captured.empty()) {
          test_case.child("system-out").cdata(test.captured);
        }
        break;
      case Outcome::failed: {
        write_failure(test_case, "assert", test);
        const text::SharedText& first_output =
            test.failed_tries.empty() ? test.captured : test.failed_tries.front().captured;
        if (!first_output.empty()) {
          test_case.child("system-out").cdata(first_output);
        }
        for (std::size_t i = 1; i < test.failed_tries.size(); ++i) {
          write_try(test_case, "rerunFailure", test.failed_tries[i]);
        }
        break;
      }
      case Outcome::failed_time_limit:
        write_failure(test_case, "timeout", test);
        // What it wrote is all a reader has of a run that passed too slowly.
        if (options_.ci_junit && !test.captured.empty()) {
          test_case.child("system-out").cdata(test.captured);
        }
        break;
      case Outcome::ignored: {
        auto skipped = test_case.child("skipped");
        if (test.ignore_reason) skipped.attribute("message", *test.ignore_reason);
        break;
      }
    }
  }

  // <failure type="TYPE"/>; in the CI document with the message (the first
  // line of the failure text) and the whole text inside.
  void write_failure(XmlWriter::Element& test_case, std::string_view type,
                     const Finished& test) const {
    auto failure = test_case.child("failure");
    if (!options_.ci_junit) {
      failure.attribute("type", type);
      return;
    }
    const text::SharedText text =
        test.failure_text.empty() && test.outcome == Outcome::failed_time_limit
            ? text::SharedText("time limit exceeded")
            : test.failure_text;
    failure.attribute("message", text.first_line()).attribute("type", type);
    if (!text.empty()) failure.cdata(text);
  }

  static void write_try(XmlWriter::Element& test_case, std::string_view element,
                        const FailedTry& failed) {
    auto entry = test_case.child(element);
    entry.attribute("message", failed.message).attribute("type", "assert");
    if (!failed.captured.empty()) {
      entry.child("system-out").cdata(failed.captured);
    }
  }

  text::Target target() const {
    return options_.terminal ? text::Target::terminal : text::Target::any;
  }

  const ReportOptions options_;
  Output& out_;
  std::size_t total_ = 0;
  bool started_ = false;
  std::chrono::system_clock::time_point started_at_{};
  std::chrono::steady_clock::time_point started_steady_{};
  SuiteCounts arrived_;
  std::vector<Finished> finished_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(const ReportOptions& options, Output& out) {
  return std::make_unique<JunitReporter>(options, out);
}

}  // namespace fdi::report::detail
