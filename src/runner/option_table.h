/*
 * Holds the options as constant data indexed by Opt, so one entry serves the parser, the duplicate
 * check and the help. The enum value is the entry's position in kOptions, which lets spec() and
 * the parser's value lists index directly instead of searching. A compile-time check keeps the two
 * orders equal. To add an option, put its enum value and its entry at the same place; that place
 * is also where the help shows it.
 */
#pragma once

// The one table of the command line's options, which drives the parser
// (options.cpp), the duplicate check and the help (help.cpp), in help order.
// The runner's own; the rest of the program reads Options.

#include <array>
#include <cstddef>
#include <string_view>

namespace fdi::runner::option_table {

// The values must stay consecutive from 0, because they are used as array indexes.
enum class Opt {
  include_ignored,
  ignored,
  in_process,
  exclude_expected_failure,
  test,
  bench,
  list,
  fail_fast,
  help,
  logfile,
  no_capture,
  // An id apart from no_capture, so giving both spellings is not a duplicate; check_options()
  // joins the two.
  nocapture,
  test_threads,
  skip,
  quiet,
  exact,
  color,
  format,
  show_output,
  // Despite its name it takes a value, as its entry has a hint, and it has a letter but no long
  // name.
  unstable_flag,
  report_time,
  ensure_time,
  shuffle,
  shuffle_seed,
  // Not an option: it is the number of options and sizes kOptions, so it must stay last.
  count_,
};

// One option as the parser and the help see it. At least one of the two names must be set, or the
// option can be neither found nor named in a message.
struct OptionSpec {
  Opt id;
  char short_name;             // '\0' when the option has none
  std::string_view long_name;  // empty when the option has none
  // Also decides the parsing: an option with a hint must receive a value, and one without refuses
  // "=value".
  std::string_view hint;       // the argument hint; empty for a flag
  std::string_view help;       // stored lines, refilled when shown
  // When false, a second occurrence is an error. An option that sets it needs code that reads the
  // whole list of values, as check_options() does for skip.
  bool repeatable = false;
  // Kept out of the help but parsed like the others.
  bool hidden = false;
};

// One table drives parsing, the duplicate check and the help, in help order.
inline constexpr std::array<OptionSpec, static_cast<std::size_t>(Opt::count_)> kOptions{{
    {Opt::include_ignored, 0, "include-ignored", "", "Run ignored and not ignored tests"},
    {Opt::ignored, 0, "ignored", "", "Run only ignored tests"},
    {Opt::in_process, 0, "in-process", "",
     "Run every test inside this process, even where a failure would end the process"},
    {Opt::exclude_expected_failure, 0, "exclude-expected-failure", "",
     "Leave out tests that are expected to fail"},
    {Opt::test, 0, "test", "", "Run tests and not benchmarks"},
    {Opt::bench, 0, "bench", "", "Run benchmarks instead of tests"},
    {Opt::list, 0, "list", "", "List all tests and benchmarks"},
    {Opt::fail_fast, 0, "fail-fast", "", "Don't start new tests after the first failure"},
    {Opt::help, 'h', "help", "", "Display this message"},
    {Opt::logfile, 0, "logfile", "PATH", "Write logs to the specified file (deprecated)"},
    {Opt::no_capture, 0, "no-capture", "",
     "don't capture stdout/stderr of each task, allow printing directly"},
    {Opt::nocapture, 0, "nocapture", "", "Deprecated, use `--no-capture`", false, true},
    {Opt::test_threads, 0, "test-threads", "n_threads",
     "Number of threads used for running tests in parallel"},
    {Opt::skip, 0, "skip", "FILTER",
     "Skip tests whose names contain FILTER (this flag can be used multiple times)", true},
    {Opt::quiet, 'q', "quiet", "",
     "Display one character per test instead of one line. Alias to --format=terse"},
    {Opt::exact, 0, "exact", "", "Exactly match filters rather than by substring"},
    {Opt::color, 0, "color", "auto|always|never",
     "Configure coloring of output:\n"
     "            auto   = colorize if stdout is a tty and tests are run on serially "
     "(default);\n"
     "            always = always colorize output;\n"
     "            never  = never colorize output;"},
    {Opt::format, 0, "format", "pretty|terse|json|junit",
     "Configure formatting of output:\n"
     "            pretty = Print verbose output;\n"
     "            terse  = Display one character per test;\n"
     "            json   = Output a json document;\n"
     "            junit  = Output a JUnit document"},
    {Opt::show_output, 0, "show-output", "", "Show captured stdout of successful tests"},
    {Opt::unstable_flag, 'Z', "", "unstable-options",
     "Enable the experimental options marked unstable (needs E2E_UNSTABLE to be set); "
     "unstable-options is the only value"},
    {Opt::report_time, 0, "report-time", "",
     "Show the execution time of each test. Times over the warn or critical time are "
     "coloured; the times come from E2E_TEST_TIME_UNIT, E2E_TEST_TIME_INTEGRATION and "
     "E2E_TEST_TIME_DOCTEST as WARN,CRITICAL in milliseconds (integration default "
     "500,1000)"},
    {Opt::ensure_time, 0, "ensure-time", "",
     "Treat a test that passes but runs past its critical time as failed; implies "
     "showing the times"},
    {Opt::shuffle, 0, "shuffle", "", "Run tests in random order"},
    {Opt::shuffle_seed, 0, "shuffle-seed", "SEED",
     "Run tests in random order; seed the random number generator with SEED"},
}};

// Compares each entry's id with its index. It also catches an entry left out: the array is sized
// by count_, so the unfilled last place has id 0, which differs from its index 23.
constexpr bool table_in_id_order() {
  for (std::size_t i = 0; i < kOptions.size(); ++i)
    if (static_cast<std::size_t>(kOptions[i].id) != i) return false;
  return true;
}
// Without this, a misplaced entry would make spec() return another option's names, and messages
// would blame the wrong option.
static_assert(table_in_id_order(), "kOptions must list the options in Opt order");

// Valid for the real options; count_ would index one past the end.
inline const OptionSpec& spec(Opt id) { return kOptions[static_cast<std::size_t>(id)]; }

}  // namespace fdi::runner::option_table
