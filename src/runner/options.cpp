#include "runner/options.h"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "runner/parse_number.h"

namespace fdi::runner {
namespace {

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
  nocapture,
  test_threads,
  skip,
  quiet,
  exact,
  color,
  format,
  show_output,
  unstable_flag,
  report_time,
  ensure_time,
  shuffle,
  shuffle_seed,
  count_,
};

struct OptionSpec {
  Opt id;
  char short_name;             // '\0' when the option has none
  std::string_view long_name;  // empty when the option has none
  std::string_view hint;       // the argument hint; empty for a flag
  std::string_view help;       // stored lines, refilled when shown
  bool repeatable = false;
  bool hidden = false;
};

// One table drives parsing, the duplicate check and the help, in help order.
constexpr std::array<OptionSpec, static_cast<std::size_t>(Opt::count_)> kOptions{{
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

constexpr bool table_in_id_order() {
  for (std::size_t i = 0; i < kOptions.size(); ++i)
    if (static_cast<std::size_t>(kOptions[i].id) != i) return false;
  return true;
}
static_assert(table_in_id_order(), "kOptions must list the options in Opt order");

const OptionSpec& spec(Opt id) { return kOptions[static_cast<std::size_t>(id)]; }

// The name messages give an option: its long name, else its letter.
std::string display_name(const OptionSpec& option) {
  if (!option.long_name.empty()) return std::string(option.long_name);
  return std::string(1, option.short_name);
}

// What each option received, one entry per occurrence (an empty text for a
// flag), and the positional arguments.
struct Matches {
  std::array<std::vector<std::string>, kOptions.size()> values;
  std::vector<std::string> free;

  bool present(Opt id) const { return !values[static_cast<std::size_t>(id)].empty(); }
  const std::string* value(Opt id) const {
    const auto& v = values[static_cast<std::size_t>(id)];
    return v.empty() ? nullptr : &v.front();
  }
};

const OptionSpec* find_long(std::string_view name) {
  for (const auto& option : kOptions)
    if (!option.long_name.empty() && option.long_name == name) return &option;
  return nullptr;
}

const OptionSpec* find_short(char letter) {
  for (const auto& option : kOptions)
    if (option.short_name != '\0' && option.short_name == letter) return &option;
  return nullptr;
}

// Parses the arguments against the table; returns the parse message on error.
std::variant<Matches, std::string> match_arguments(std::span<const std::string> args) {
  Matches m;
  auto record = [&](const OptionSpec& option, std::string value) {
    m.values[static_cast<std::size_t>(option.id)].push_back(std::move(value));
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      m.free.insert(m.free.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      m.free.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      const std::string_view tail = std::string_view(arg).substr(2);
      const auto eq = tail.find('=');
      const std::string_view name = tail.substr(0, eq);
      const OptionSpec* option = find_long(name);
      if (option == nullptr) return fmt::format("Unrecognized option: '{}'", name);
      if (option->hint.empty()) {
        if (eq != std::string_view::npos)
          return fmt::format("Option '{}' does not take an argument", name);
        record(*option, {});
      } else if (eq != std::string_view::npos) {
        record(*option, std::string(tail.substr(eq + 1)));
      } else if (i + 1 < args.size()) {
        record(*option, args[++i]);
      } else {
        return fmt::format("Argument to option '{}' missing", name);
      }
      continue;
    }
    // A cluster of short flags; the first one that takes a value takes the
    // rest of the argument, or the next argument.
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const OptionSpec* option = find_short(arg[j]);
      if (option == nullptr) return fmt::format("Unrecognized option: '{}'", arg[j]);
      if (option->hint.empty()) {
        record(*option, {});
        continue;
      }
      if (j + 1 < arg.size()) {
        record(*option, arg.substr(j + 1));
      } else if (i + 1 < args.size()) {
        record(*option, args[++i]);
      } else {
        return fmt::format("Argument to option '{}' missing", arg[j]);
      }
      break;
    }
  }
  for (const auto& option : kOptions) {
    if (!option.repeatable && m.values[static_cast<std::size_t>(option.id)].size() > 1)
      return fmt::format("Option '{}' given more than once", display_name(option));
  }
  return m;
}

std::string unstable_refusal(std::string_view what) {
  return fmt::format(
      "{} is only accepted in the unstable mode (set E2E_UNSTABLE and pass -Z "
      "unstable-options)",
      what);
}

// The checks after parsing, in the order users meet them; returns the first
// problem, or an empty text.
std::string check_options(const Matches& m, bool unstable_unlocked, Options& o) {
  if (const std::string* z = m.value(Opt::unstable_flag)) {
    if (!unstable_unlocked)
      return "the option `Z` is only accepted on an experimental toolchain (set "
             "E2E_UNSTABLE to unlock it)";
    if (*z != "unstable-options") return "Unrecognized option to `Z`";
    o.unstable = true;
  }

  constexpr Opt kUnstableFlags[] = {Opt::in_process, Opt::exclude_expected_failure,
                                    Opt::fail_fast,  Opt::report_time,
                                    Opt::ensure_time, Opt::shuffle,
                                    Opt::shuffle_seed};
  for (const Opt id : kUnstableFlags) {
    if (m.present(id) && !o.unstable)
      return unstable_refusal(fmt::format("the option `--{}`", spec(id).long_name));
  }
  o.in_process = m.present(Opt::in_process);
  o.exclude_expected_failure = m.present(Opt::exclude_expected_failure);
  o.fail_fast = m.present(Opt::fail_fast);
  o.report_time = m.present(Opt::report_time);
  o.ensure_time = m.present(Opt::ensure_time);
  o.shuffle = m.present(Opt::shuffle);

  if (const std::string* seed = m.value(Opt::shuffle_seed)) {
    const auto parsed = parse_unsigned(*seed);
    if (const auto* error = std::get_if<NumberError>(&parsed))
      return fmt::format("argument for --shuffle-seed must be a number (error: {})",
                         reason_text(*error));
    o.shuffle_seed = std::get<std::uint64_t>(parsed);
  }

  if (m.present(Opt::include_ignored) && m.present(Opt::ignored))
    return "the options --include-ignored and --ignored are mutually exclusive";
  if (m.present(Opt::include_ignored)) o.run_ignored = RunIgnored::yes;
  if (m.present(Opt::ignored)) o.run_ignored = RunIgnored::only;

  if (const std::string* threads = m.value(Opt::test_threads)) {
    const auto parsed = parse_unsigned(*threads, SIZE_MAX);
    if (const auto* error = std::get_if<NumberError>(&parsed))
      return fmt::format("argument for --test-threads must be a number > 0 (error: {})",
                         reason_text(*error));
    if (std::get<std::uint64_t>(parsed) == 0)
      return "argument for --test-threads must not be 0";
    o.test_threads = static_cast<std::size_t>(std::get<std::uint64_t>(parsed));
  }

  if (const std::string* color = m.value(Opt::color)) {
    if (*color == "auto") o.color = ColorChoice::automatic;
    else if (*color == "always") o.color = ColorChoice::always;
    else if (*color == "never") o.color = ColorChoice::never;
    else return fmt::format("argument for --color must be auto, always, or never (was {})",
                            *color);
  }

  if (m.present(Opt::quiet)) o.format = report::Format::terse;
  if (const std::string* format = m.value(Opt::format)) {
    if (*format == "pretty") o.format = report::Format::pretty;
    else if (*format == "terse") o.format = report::Format::terse;
    else if (*format == "json") o.format = report::Format::json;
    else if (*format == "junit") o.format = report::Format::junit;
    else
      return fmt::format(
          "argument for --format must be pretty, terse, json or junit (was {})", *format);
    const bool unstable_format =
        o.format == report::Format::json || o.format == report::Format::junit;
    if (unstable_format && !o.unstable)
      return unstable_refusal(fmt::format("the format `{}`", *format));
  }

  o.filters = m.free;
  o.exact = m.present(Opt::exact);
  o.skip = m.values[static_cast<std::size_t>(Opt::skip)];
  o.run_benchmarks = m.present(Opt::bench);
  o.run_tests = !o.run_benchmarks || m.present(Opt::test);
  o.list = m.present(Opt::list);
  if (const std::string* path = m.value(Opt::logfile)) o.logfile = *path;
  o.no_capture = m.present(Opt::no_capture) || m.present(Opt::nocapture);
  o.show_output = m.present(Opt::show_output);
  return {};
}

constexpr std::size_t kHelpColumn = 24;
constexpr std::size_t kHelpWidth = 54;

// The help words, split at white space line by line of the stored text and
// refilled into rows of at most kHelpWidth columns.
std::vector<std::string> refill(std::string_view text) {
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
      if (start == i) break;
      const std::string_view word = line.substr(start, i - start);
      if (!row.empty() && row.size() + 1 + word.size() <= kHelpWidth) {
        row += ' ';
        row += word;
      } else {
        if (!row.empty()) rows.push_back(std::move(row));
        row.assign(word);
      }
    }
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

std::string option_row(const OptionSpec& option) {
  std::string row(4, ' ');
  if (option.short_name != '\0') {
    row += '-';
    row += option.short_name;
    row += option.long_name.empty() ? " " : ", ";
  } else {
    row += "    ";
  }
  if (!option.long_name.empty()) {
    row += "--";
    row += option.long_name;
    row += ' ';
  }
  row += option.hint;
  const std::string continuation = "\n" + std::string(kHelpColumn, ' ');
  if (row.size() < kHelpColumn) row.append(kHelpColumn - row.size(), ' ');
  else row += continuation;
  const auto rows = refill(option.help);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) row += continuation;
    row += rows[i];
  }
  return row;
}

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

CommandLine parse_command_line(std::span<const std::string> args, bool unstable_unlocked) {
  CommandLine result;
  auto matched = match_arguments(args);
  if (auto* message = std::get_if<std::string>(&matched)) {
    result.error = std::move(*message);
    return result;
  }
  const Matches& m = std::get<Matches>(matched);
  if (m.present(Opt::help)) {
    result.help = true;
    return result;
  }
  result.error = check_options(m, unstable_unlocked, result.options);
  return result;
}

std::string help_text(std::string_view program) {
  std::string text = fmt::format("Usage: {} [OPTIONS] [FILTERS...]\n\nOptions:\n", program);
  for (const auto& option : kOptions) {
    if (option.hidden) continue;
    text += option_row(option);
    text += '\n';
  }
  text += "\n\n";
  text += kExplanation;
  return text;
}

}  // namespace fdi::runner
