/*
 * Lists the selected tests without running them, as JSON records or plain text depending on the
 * format. JSON goes out record by record between a "discovery" and a "completed" record, while the
 * text is gathered in one string and written in a single call. Both paths share the flush at the
 * end.
 */
#include <fmt/format.h>

#include "report/json_record.h"
#include "report/reporter.h"

namespace fdi::report {
namespace {

// Only a count of one is singular: 0 gives "0 benchmarks", 1 gives "1 test", 3 gives "3 tests".
std::string counted(std::size_t count, std::string_view noun) {
  return count == 1 ? fmt::format("1 {}", noun) : fmt::format("{} {}s", count, noun);
}

void write_json_listing(std::span<const ListedTest> tests, Output& out) {
  out.write(detail::JsonRecord().text("type", "suite").text("event", "discovery").finish());
  std::size_t ignored = 0;
  for (const ListedTest& test : tests) {
    // Counted during the loop because the closing record needs it; ignored tests are also part of
    // "tests" and "total".
    ignored += test.ignore ? 1 : 0;
    out.write(detail::JsonRecord()
                  .text("type", "test")
                  .text("event", "discovered")
                  .text("name", test.name)
                  .boolean("ignore", test.ignore)
                  .text("ignore_message", test.ignore_message)
                  .text("source_path", test.source_path)
                  .number("start_line", test.start_line)
                  .number("start_col", test.start_col)
                  .number("end_line", test.end_line)
                  .number("end_col", test.end_col)
                  .finish());
  }
  out.write(detail::JsonRecord()
                .text("type", "suite")
                .text("event", "completed")
                .number("tests", tests.size())
                .number("benchmarks", 0)
                .number("total", tests.size())
                .number("ignored", ignored)
                .finish());
}

}  // namespace

void write_listing(Format format, std::span<const ListedTest> tests, Output& out) {
  if (format == Format::json) {
    write_json_listing(tests, out);
  } else {
    std::string text;
    for (const ListedTest& test : tests) {
      fmt::format_to(std::back_inserter(text), "{}: test\n", test.name);
    }
    // Terse output stops after the names, so every line of it is a test.
    if (format != Format::terse) {
      // The blank line separates names from counts; an empty list gives just "0 tests, 0
      // benchmarks".
      if (!tests.empty()) {
        text.push_back('\n');
      }
      fmt::format_to(std::back_inserter(text), "{}, {}\n", counted(tests.size(), "test"),
                     counted(0, "benchmark"));
    }
    out.write(text);
  }
  out.flush();
}

}  // namespace fdi::report
