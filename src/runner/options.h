#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/reporter.h"

namespace fdi::runner {

// Which ignored scenarios run: none, also them (--include-ignored), or only
// them (--ignored).
enum class RunIgnored { no, yes, only };
// --color: auto, always or never.
enum class ColorChoice { automatic, always, never };

// The accepted command line, one record per run. Settings from the
// environment are not folded in here; see settings.h.
struct Options {
  std::vector<std::string> filters;
  bool exact = false;
  std::vector<std::string> skip;
  RunIgnored run_ignored = RunIgnored::no;
  bool run_tests = true;        // false with --bench but not --test
  bool run_benchmarks = false;  // --bench
  bool list = false;
  std::optional<std::string> logfile;
  bool no_capture = false;      // --no-capture or --nocapture
  std::optional<std::size_t> test_threads;
  ColorChoice color = ColorChoice::automatic;
  report::Format format = report::Format::pretty;
  bool show_output = false;
  // Accepted only in the unstable mode.
  bool in_process = false;
  bool exclude_expected_failure = false;
  bool fail_fast = false;
  bool report_time = false;
  bool ensure_time = false;
  bool shuffle = false;
  std::optional<std::uint64_t> shuffle_seed;
  // The unlock setting is present and -Z unstable-options was given.
  bool unstable = false;
};

// What the command line asks for: help, a rejection, or a run with Options.
struct CommandLine {
  bool help = false;
  std::string error;  // the text after "error: "; empty when accepted
  Options options;
};

// Parses `args` (without the program's path) and checks the options in the
// documented order. `unstable_unlocked` tells whether the unlock setting is
// present. Help wins over every check but not over a parse error.
CommandLine parse_command_line(std::span<const std::string> args, bool unstable_unlocked);

// The whole help text, ending with a line break. `program` is shown in the
// usage line.
std::string help_text(std::string_view program);

}  // namespace fdi::runner
