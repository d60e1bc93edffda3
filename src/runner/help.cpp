// The help text, drawn from the option table.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "runner/option_table.h"
#include "runner/options.h"

namespace fdi::runner {
namespace {

using namespace option_table;

// Help words start after 24 columns and fill at most 54, so a row of words ends by column 78.
constexpr std::size_t kHelpColumn = 24;
constexpr std::size_t kHelpWidth = 54;

// The help words, split at white space line by line of the stored text and
// refilled into rows of at most kHelpWidth columns.
std::vector<std::string> refill(std::string_view text) {
  // A stored line break ends the row, while runs of spaces shrink to one, so the indentation in
  // the table's texts is not shown. Widths are counted in bytes. The "auto" line of --color breaks
  // after "are run": that row has 52 bytes, and " on" would make 55.
  std::vector<std::string> rows;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::string row;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      // Only white space was left on the line, so there is no word to add.
      if (start == i) break;
      const std::string_view word = line.substr(start, i - start);
      if (!row.empty() && row.size() + 1 + word.size() <= kHelpWidth) {
        row += ' ';
        row += word;
      } else {
        // A word longer than kHelpWidth also lands here and gets a row to itself, unbroken.
        if (!row.empty()) rows.push_back(std::move(row));
        row.assign(word);
      }
    }
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

// Lays out one option: four spaces, the letter or a blank of the same width, the long name, the
// hint, then the help words from kHelpColumn on. For --help the left part is "    -h, --help ", 15
// bytes, padded to 24.
std::string option_row(const OptionSpec& option) {
  std::string row(4, ' ');
  if (option.short_name != '\0') {
    row += '-';
    row += option.short_name;
    row += option.long_name.empty() ? " " : ", ";
  } else {
    // As wide as "-h, ", so long names line up whether or not the option has a letter.
    row += "    ";
  }
  if (!option.long_name.empty()) {
    row += "--";
    row += option.long_name;
    row += ' ';
  }
  row += option.hint;
  const std::string continuation = "\n" + std::string(kHelpColumn, ' ');
  // A left part of 24 bytes or more pushes the help to the next line. "-Z unstable-options" takes
  // 23 with its indent and keeps one space before the help; "--include-ignored " takes 26 and
  // moves it down.
  if (row.size() < kHelpColumn) row.append(kHelpColumn - row.size(), ' ');
  else row += continuation;
  const auto rows = refill(option.help);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) row += continuation;
    row += rows[i];
  }
  return row;
}

// Appended as it stands, without refill(), so the line breaks here are the ones shown.
constexpr std::string_view kExplanation = R"(The FILTER string is tested against the name of all tests, and only those
tests whose names contain the filter are run. Multiple filter strings may
be passed, which will run all tests matching any of the filters.

By default, all tests are run in parallel. This can be altered with the
--test-threads flag when running tests (set it to 1).

By default, the tests are run in alphabetical order. Use --shuffle to run
the tests in random order. Pass the generated "shuffle seed" to
--shuffle-seed to run the tests in the same order again. Note that
--shuffle and --shuffle-seed do not affect whether the tests are run in
parallel.

What each test writes to standard output and standard error through this
program is captured by default and shown only when the test fails (or with
--show-output). Pass --no-capture, or set E2E_NOCAPTURE to a value other
than "0", to let tests print directly. Logging and the output of child
processes are not captured.

Test Attributes:

    test           - Every record of the test registry names a test to run:
                     a body that takes no arguments and returns nothing. It
                     passes by returning and fails by throwing.
    benchmark      - This program declares no benchmarks; --bench without
                     --test reports every test as ignored.
    expected failure
                   - A test that passes only when its body fails; such tests
                     are left out with --exclude-expected-failure. This
                     program declares none.
    ignored        - A record marked ignore, with its reason, is reported as
                     ignored and not run, unless --ignored (only those) or
                     --include-ignored (those too) is given.
)";

}  // namespace

std::string help_text(std::string_view program) {
  std::string text = fmt::format("Usage: {} [OPTIONS] [FILTERS...]\n\nOptions:\n", program);
  for (const auto& option : kOptions) {
    // A hidden option is left out of the help only; the parser still accepts it.
    if (option.hidden) continue;
    text += option_row(option);
    text += '\n';
  }
  text += "\n\n";
  text += kExplanation;
  return text;
}

}  // namespace fdi::runner
