// The terse format: one character per passing or ignored result, lines of
// 87 with the count so far, and a line of its own for each failure.

#include <string>

#include <fmt/format.h>

#include "report/console.h"
#include "report/formats.h"

namespace fdi::report::detail {
namespace {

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

std::unique_ptr<Reporter> make_terse_reporter(const ReportOptions& options, Output& out) {
  return std::make_unique<TerseReporter>(options, out);
}

}  // namespace fdi::report::detail
