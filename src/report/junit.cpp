#include <vector>

#include <fmt/format.h>

#include "report/encode.h"
#include "report/formats.h"

namespace fdi::report::detail {
namespace {

struct Finished {
  std::string name;
  Outcome outcome;
  std::string captured;
  std::chrono::nanoseconds time;
};

// Buffers the results and writes the document at the end, because the totals
// stand on <testsuite> before the test cases.
class JunitReporter final : public Reporter {
 public:
  JunitReporter(const ReportOptions& options, Output& out) : options_(options), out_(out) {}

  void run_started(const RunStart& start) override {
    total_ = start.test_count;
    out_.write(R"(<?xml version="1.0" encoding="UTF-8"?>)");
    out_.flush();
  }

  void test_started(std::string_view) override {}
  void test_running_long(std::string_view) override {}

  void test_finished(const TestResult& result) override {
    if (result.outcome == Outcome::ignored) {
      return;
    }
    finished_.push_back({std::string(result.name), result.outcome, result.captured,
                         result.exec_time.value_or(std::chrono::nanoseconds{0})});
  }

  void run_finished(const RunSummary& summary) override {
    std::string doc = "<testsuites>";
    fmt::format_to(std::back_inserter(doc),
                   R"(<testsuite name="test" package="test" id="0" errors="0" failures="{}" )"
                   R"(tests="{}" skipped="{}" >)",
                   summary.failed, total_, summary.ignored);
    for (const Finished& test : finished_) {
      append_test_case(doc, test);
    }
    doc.append("<system-out/><system-err/></testsuite></testsuites>\n");
    out_.write(doc);
    out_.flush();
  }

 private:
  void append_test_case(std::string& doc, const Finished& test) const {
    doc.append(R"(<testcase classname="integration" name=")");
    append_xml_attribute(doc, test.name);
    doc.append(R"(" time=")");
    append_seconds(doc, test.time);
    doc.push_back('"');
    switch (test.outcome) {
      case Outcome::passed:
        if (options_.show_output && !test.captured.empty()) {
          doc.append("><system-out>");
          append_cdata(doc, test.captured);
          doc.append("</system-out></testcase>");
        } else {
          doc.append("/>");
        }
        break;
      case Outcome::failed:
        doc.append(R"(><failure type="assert"/>)");
        if (!test.captured.empty()) {
          doc.append("<system-out>");
          append_cdata(doc, test.captured);
          doc.append("</system-out>");
        }
        doc.append("</testcase>");
        break;
      case Outcome::failed_time_limit:
        doc.append(R"(><failure type="timeout"/></testcase>)");
        break;
      case Outcome::ignored: break;
    }
  }

  const ReportOptions options_;
  Output& out_;
  std::size_t total_ = 0;
  std::vector<Finished> finished_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(const ReportOptions& options, Output& out) {
  return std::make_unique<JunitReporter>(options, out);
}

}  // namespace fdi::report::detail
