/*
 * Turns the command line into Options in two passes. match_arguments() knows only the table: it
 * sorts the arguments into one list of values per option plus the positional ones, and refuses
 * unknown, incomplete or repeated options. check_options() then gives the values their meaning,
 * refuses bad ones and combinations that are not allowed, and fills Options. Both stop at the
 * first problem and hand back its message, which parse_command_line() puts into the result; a
 * request for help is answered between the two.
 */
#include "runner/options.h"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "runner/option_table.h"
#include "runner/parse_number.h"

namespace fdi::runner {
namespace {

using namespace option_table;

// The name messages give an option: its long name, else its letter.
std::string display_name(const OptionSpec& option) {
  if (!option.long_name.empty()) return std::string(option.long_name);
  return std::string(1, option.short_name);
}

// What each option received, one entry per occurrence (an empty text for a
// flag), and the positional arguments.
struct Matches {
  // Indexed by Opt, in step with kOptions.
  std::array<std::vector<std::string>, kOptions.size()> values;
  std::vector<std::string> free;

  // Works for flags too, since each occurrence records an entry even though its text is empty.
  bool present(Opt id) const { return !values[static_cast<std::size_t>(id)].empty(); }
  // The first value given, or null when the option is absent. The pointer leads into this object
  // and must not outlive it.
  const std::string* value(Opt id) const {
    const auto& v = values[static_cast<std::size_t>(id)];
    return v.empty() ? nullptr : &v.front();
  }
};

// Names must match in full; an abbreviation such as "--shuf" is not found. The entry without a
// long name is passed over, so "--=x" does not match it.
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
    // Everything after "--" is positional, even when it starts with a dash; the "--" itself is
    // dropped.
    if (arg == "--") {
      m.free.insert(m.free.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    args.end());
      break;
    }
    // An empty argument and a lone "-" are positional as well.
    if (arg.size() < 2 || arg[0] != '-') {
      m.free.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      const std::string_view tail = std::string_view(arg).substr(2);
      // Splits at the first "=", so a value may contain more of them: "--skip=a=b" gives "skip"
      // and "a=b". Without one, eq is npos and the name is the whole tail.
      const auto eq = tail.find('=');
      const std::string_view name = tail.substr(0, eq);
      const OptionSpec* option = find_long(name);
      if (option == nullptr) return fmt::format("Unrecognized option: '{}'", name);
      if (option->hint.empty()) {
        // Refused even when nothing follows the sign, as in "--list=".
        if (eq != std::string_view::npos)
          return fmt::format("Option '{}' does not take an argument", name);
        record(*option, {});
      } else if (eq != std::string_view::npos) {
        // An empty value is accepted here: "--skip=" records an empty text.
        record(*option, std::string(tail.substr(eq + 1)));
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so "--skip --list" skips names
        // containing "--list" and does not list. Advancing i keeps it from being parsed again.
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
      // With -Z, "-Zunstable-options" and "-Z unstable-options" give the same value, and "-qZ
      // unstable-options" sets quiet as well.
      if (j + 1 < arg.size()) {
        record(*option, arg.substr(j + 1));
      } else if (i + 1 < args.size()) {
        record(*option, args[++i]);
      } else {
        return fmt::format("Argument to option '{}' missing", arg[j]);
      }
      // The value used up the rest of the cluster, so no more letters are read from it.
      break;
    }
  }
  // Done after all arguments are read, so an unknown option is reported before a repeated one.
  // With several repeated, the first in table order is named. Since -q and --quiet share an entry,
  // giving both is a repeat.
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
  // Comes first because the checks below read o.unstable. Two things are needed: the caller must
  // have unlocked the mode, and -Z must carry the one accepted value.
  if (const std::string* z = m.value(Opt::unstable_flag)) {
    if (!unstable_unlocked)
      return "the option `Z` is only accepted on an experimental toolchain (set "
             "E2E_UNSTABLE to unlock it)";
    if (*z != "unstable-options") return "Unrecognized option to `Z`";
    o.unstable = true;
  }

  // Options refused outside the unstable mode. An option added here needs a long name, as the
  // message is built from it.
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
    // Parsed as a full 64-bit number; zero is a valid seed, unlike a thread count.
    const auto parsed = parse_unsigned(*seed);
    if (const auto* error = std::get_if<NumberError>(&parsed))
      return fmt::format("argument for --shuffle-seed must be a number (error: {})",
                         reason_text(*error));
    o.shuffle_seed = std::get<std::uint64_t>(parsed);
  }

  // Checked before either is applied, since the second assignment would otherwise silently win.
  // With neither given, run_ignored keeps its default.
  if (m.present(Opt::include_ignored) && m.present(Opt::ignored))
    return "the options --include-ignored and --ignored are mutually exclusive";
  if (m.present(Opt::include_ignored)) o.run_ignored = RunIgnored::yes;
  if (m.present(Opt::ignored)) o.run_ignored = RunIgnored::only;

  if (const std::string* threads = m.value(Opt::test_threads)) {
    // SIZE_MAX is the largest value the std::size_t assigned below can hold.
    const auto parsed = parse_unsigned(*threads, SIZE_MAX);
    if (const auto* error = std::get_if<NumberError>(&parsed))
      return fmt::format("argument for --test-threads must be a number > 0 (error: {})",
                         reason_text(*error));
    // Zero parses as a number, so it needs a check of its own.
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

  // Set before --format is read, so an explicit format wins: "-q --format=pretty" gives pretty.
  if (m.present(Opt::quiet)) o.format = report::Format::terse;
  if (const std::string* format = m.value(Opt::format)) {
    if (*format == "pretty") o.format = report::Format::pretty;
    else if (*format == "terse") o.format = report::Format::terse;
    else if (*format == "json") o.format = report::Format::json;
    else if (*format == "junit") o.format = report::Format::junit;
    else
      return fmt::format(
          "argument for --format must be pretty, terse, json or junit (was {})", *format);
    // Tested after the name is recognised, so a misspelt format gets the list of names rather than
    // the unstable message.
    const bool unstable_format =
        o.format == report::Format::json || o.format == report::Format::junit;
    if (unstable_format && !o.unstable)
      return unstable_refusal(fmt::format("the format `{}`", *format));
  }

  o.filters = m.free;
  o.exact = m.present(Opt::exact);
  // Takes the whole list rather than value(), which would keep just the first filter.
  o.skip = m.values[static_cast<std::size_t>(Opt::skip)];
  o.run_benchmarks = m.present(Opt::bench);
  // Tests run unless --bench is given alone: no flag or --test runs tests, --bench runs
  // benchmarks, and both together run both.
  o.run_tests = !o.run_benchmarks || m.present(Opt::test);
  o.list = m.present(Opt::list);
  if (const std::string* path = m.value(Opt::logfile)) o.logfile = *path;
  o.no_capture = m.present(Opt::no_capture) || m.present(Opt::nocapture);
  o.show_output = m.present(Opt::show_output);
  return {};
}

}  // namespace

// An empty error means the arguments were accepted. When check_options() fails, options may
// already be partly filled, so look at error before using them.
CommandLine parse_command_line(std::span<const std::string> args, bool unstable_unlocked) {
  CommandLine result;
  auto matched = match_arguments(args);
  if (auto* message = std::get_if<std::string>(&matched)) {
    result.error = std::move(*message);
    return result;
  }
  const Matches& m = std::get<Matches>(matched);
  // Answered before check_options(), so "--help --shuffle" shows the help without the unstable
  // mode. An argument that does not parse still gives an error, even beside --help.
  if (m.present(Opt::help)) {
    result.help = true;
    return result;
  }
  result.error = check_options(m, unstable_unlocked, result.options);
  return result;
}

}  // namespace fdi::runner
