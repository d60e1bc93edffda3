/*
 * Turns run events into lines of JSON: a handler fills a JsonRecord by chained calls, finish()
 * closes it, and emit() writes it out. Nothing is remembered between events, so the closing totals
 * come from the summary and not from counting here.
 */
#include "report/formats.h"
#include "report/json_record.h"

namespace fdi::report::detail {
namespace {

// One record per event, written as it arrives; whole, so an interrupted run
// leaves whole lines.
class JsonReporter final : public EmptyReporter {
 public:
  JsonReporter(const ReportOptions& options, Output& out) : options_(options), out_(out) {}

  void run_started(const RunStart& start) override {
    JsonRecord record;
    record.text("type", "suite").text("event", "started").number("test_count", start.test_count);
    // The key is left out when there is no seed; a seed of 0 is still written, because the check
    // is for presence.
    if (start.shuffle_seed) {
      record.number("shuffle_seed", *start.shuffle_seed);
    }
    emit(record.finish());
  }

  void test_started(std::string_view name) override {
    emit(JsonRecord().text("type", "test").text("event", "started").text("name", name).finish());
  }

  void test_finished(const TestResult& result) override {
    // Captured output and messages can hold control characters, so this record is encoded for the
    // terminal when the report goes to one.
    JsonRecord record(options_.terminal ? text::Target::terminal : text::Target::any);
    record.text("type", "test").text("name", result.name).text("event", event_of(result.outcome));
    if (options_.report_time && result.exec_time) {
      record.seconds("exec_time", *result.exec_time);
    }
    // A failed or ignored test shows its output whenever there is some; a passed one needs
    // show_output as well.
    if (!result.captured.empty() && (result.outcome != Outcome::passed || options_.show_output)) {
      record.text("stdout", result.captured);
    }
    if (result.message && result.outcome != Outcome::passed) {
      record.text("message", *result.message);
    }
    // Both kinds of failure give the event "failed", so this key is what tells a time limit from
    // an ordinary failure.
    if (result.outcome == Outcome::failed_time_limit) {
      record.text("reason", "time limit exceeded");
    }
    if (result.flaky()) {
      record.boolean("flaky", true).number("tries", result.tries);
      record.tries("failed_tries", result.failed_tries);
    }
    emit(record.finish());
  }

  void test_running_long(std::string_view name) override {
    // This does not mark the test as failed; a time limit failure is reported by test_finished.
    emit(JsonRecord().text("type", "test").text("event", "timeout").text("name", name).finish());
  }

  void run_finished(const RunSummary& summary) override {
    emit(JsonRecord()
             .text("type", "suite")
             .text("event", summary.failed == 0 ? "ok" : "failed")
             .number("passed", summary.passed)
             .number("failed", summary.failed)
             .number("ignored", summary.ignored)
             .number("measured", summary.measured)
             .number("filtered_out", summary.filtered_out)
             .seconds("exec_time", summary.duration)
             .finish());
  }

 private:
  static std::string_view event_of(Outcome outcome) {
    switch (outcome) {
      case Outcome::passed: return "ok";
      case Outcome::ignored: return "ignored";
      case Outcome::failed:
      case Outcome::failed_time_limit: break;
    }
    return "failed";
  }

  // Flushing after each record lets a reader follow the run while it is going on.
  void emit(const std::string& record) {
    out_.write(record);
    out_.flush();
  }

  // The options are copied, but the output is held by reference and must outlive the reporter.
  const ReportOptions options_;
  Output& out_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(const ReportOptions& options, Output& out) {
  return std::make_unique<JsonReporter>(options, out);
}

}  // namespace fdi::report::detail
