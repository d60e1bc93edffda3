/*
 * Feeds command lines to the runner and checks what it makes of them. Rejected lines and the help
 * text go through run_tests, so the exit status and the split between standard output and standard
 * error are checked along with the wording. Accepted lines go straight to parse_command_line, and
 * the tests look at the resulting options. The environment is a made-up lookup or a plain flag, so
 * the variables of the machine do not matter.
 */
#include "runner/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "runner/run_tests.h"

namespace fdi::runner {
namespace {

struct Rejected {
  std::vector<std::string> args;
  bool unlocked;  // E2E_UNSTABLE present
  std::string message;
};

// Each case is a whole command line: the parse errors, then the checks in the
// order users meet them, including which of two problems wins.
TEST(CommandLine, RejectedLinesGiveTheirExactMessageAndStatus101) {
  // The common end of the messages for unstable options and formats; the cases put the option or
  // format name in front of it.
  const std::string unstable_only =
      " is only accepted in the unstable mode (set E2E_UNSTABLE and pass -Z "
      "unstable-options)";
  // Lines with two faults fix which one is reported. `--color blue --test-threads 0` complains
  // about the threads, and `--shuffle --in-process` names the second option, so the checks follow
  // their own order and not the typed one. `--bogus --help` shows that a parse error comes before
  // help.
  const std::vector<Rejected> cases = {
      {{"--bogus"}, false, "Unrecognized option: 'bogus'"},
      {{"-x"}, false, "Unrecognized option: 'x'"},
      {{"-qx"}, false, "Unrecognized option: 'x'"},
      {{"--test-threads"}, false, "Argument to option 'test-threads' missing"},
      {{"-Z"}, true, "Argument to option 'Z' missing"},
      {{"--list", "--list"}, false, "Option 'list' given more than once"},
      {{"-q", "--quiet"}, false, "Option 'quiet' given more than once"},
      {{"--help", "-h"}, false, "Option 'help' given more than once"},
      {{"--exact=yes"}, false, "Option 'exact' does not take an argument"},
      {{"--bogus", "--help"}, false, "Unrecognized option: 'bogus'"},
      {{"-Z", "unstable-options"}, false,
       "the option `Z` is only accepted on an experimental toolchain (set E2E_UNSTABLE to "
       "unlock it)"},
      {{"-Zfoo"}, true, "Unrecognized option to `Z`"},
      {{"--fail-fast"}, true, "the option `--fail-fast`" + unstable_only},
      {{"--shuffle", "--in-process"}, false, "the option `--in-process`" + unstable_only},
      {{"--shuffle-seed", "1", "--ensure-time"}, false,
       "the option `--ensure-time`" + unstable_only},
      {{"--exclude-expected-failure", "--report-time"}, false,
       "the option `--exclude-expected-failure`" + unstable_only},
      {{"-Zunstable-options", "--shuffle-seed", "x"}, true,
       "argument for --shuffle-seed must be a number (error: invalid digit found in string)"},
      {{"--include-ignored", "--ignored"}, false,
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "0"}, false, "argument for --test-threads must not be 0"},
      {{"--test-threads", "x"}, false,
       "argument for --test-threads must be a number > 0 (error: invalid digit found in "
       "string)"},
      {{"--test-threads="}, false,
       "argument for --test-threads must be a number > 0 (error: cannot parse integer from "
       "empty string)"},
      {{"--test-threads", "-1"}, false,
       "argument for --test-threads must be a number > 0 (error: invalid digit found in "
       "string)"},
      {{"--test-threads", "99999999999999999999"}, false,
       "argument for --test-threads must be a number > 0 (error: number too large to fit in "
       "target type)"},
      {{"--color", "blue", "--test-threads", "0"}, false,
       "argument for --test-threads must not be 0"},
      {{"--color", "blue"}, false,
       "argument for --color must be auto, always, or never (was blue)"},
      {{"--format", "xml", "--color", "never"}, false,
       "argument for --format must be pretty, terse, json or junit (was xml)"},
      {{"--format", "json"}, false, "the format `json`" + unstable_only},
      {{"-q", "--format=junit"}, true, "the format `junit`" + unstable_only},
  };
  for (const Rejected& c : cases) {
    // run_tests expects the program name as the first argument, as main receives it.
    std::vector<std::string> args{"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    report::StringOutput out, err;
    Hooks hooks;
    hooks.stdout_output = &out;
    hooks.stderr_output = &err;
    // Answers for E2E_UNSTABLE alone, and just when the case is unlocked; other names look unset.
    // Cases with `true` and an unstable option still fail, because the variable unlocks -Z but
    // does not itself turn the unstable mode on.
    hooks.get_env = [&](const char* name) -> std::optional<std::string> {
      if (c.unlocked && std::string_view(name) == "E2E_UNSTABLE") return "1";
      return std::nullopt;
    };
    const std::string label = ::testing::PrintToString(c.args);
    // A rejected line must end before any scenario is reported, hence the empty standard output
    // below.
    EXPECT_EQ(run_tests(args, testing::nine_cases(), hooks), 101) << label;
    EXPECT_EQ(err.text(), "error: " + c.message + "\n") << label;
    EXPECT_EQ(out.text(), "") << label;
  }
}

// Takes the arguments without a program name, unlike run_tests. `unlocked` takes the place of
// looking up E2E_UNSTABLE.
CommandLine parse(std::vector<std::string> args, bool unlocked = false) {
  return parse_command_line(args, unlocked);
}

TEST(CommandLine, ValuesFiltersAndTheEndOfOptions) {
  struct Case {
    std::vector<std::string> args;
    // nullopt means the option was not given, which is different from any number.
    std::optional<std::size_t> threads;
    std::vector<std::string> filters;
  };
  // A leading plus is accepted in a number. Filters may stand on both sides of an option and keep
  // their order. After `--` even `--test-threads` is a filter, and a lone `-` is a filter
  // anywhere.
  const std::vector<Case> cases = {
      {{"--test-threads=4"}, 4, {}},
      {{"--test-threads", "4"}, 4, {}},
      {{"--test-threads", "+4"}, 4, {}},
      {{"a", "--test-threads", "2", "b"}, 2, {"a", "b"}},
      {{"--", "--test-threads", "-"}, std::nullopt, {"--test-threads", "-"}},
      {{"-"}, std::nullopt, {"-"}},
  };
  for (const Case& c : cases) {
    const CommandLine line = parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(line.error, "") << label;
    EXPECT_EQ(line.options.test_threads, c.threads) << label;
    EXPECT_EQ(line.options.filters, c.filters) << label;
  }

  // A long option takes the next argument whatever it looks like.
  EXPECT_EQ(parse({"--logfile", "--list"}).options.logfile, "--list");
  // The word was used up as the value of --logfile, so it must not switch on listing as well.
  EXPECT_FALSE(parse({"--logfile", "--list"}).options.list);
  // --skip may be repeated and collects its values in order, whereas a second --list is an error.
  EXPECT_EQ(parse({"--skip", "a", "--skip=b"}).options.skip,
            (std::vector<std::string>{"a", "b"}));
}

TEST(CommandLine, ModesAndFormats) {
  EXPECT_TRUE(parse({"-Zunstable-options"}, true).options.unstable);
  EXPECT_TRUE(parse({"-Z", "unstable-options", "--shuffle"}, true).options.shuffle);
  EXPECT_EQ(parse({"-q"}).options.format, report::Format::terse);
  // -q alone means terse, but here the explicit --format replaces it.
  EXPECT_EQ(parse({"-q", "--format", "pretty"}).options.format, report::Format::pretty);
  EXPECT_EQ(parse({"-Zunstable-options", "--format=json"}, true).options.format,
            report::Format::json);
  // --bench on its own turns the tests off, and adding --test turns them on again.
  EXPECT_FALSE(parse({"--bench"}).options.run_tests);
  EXPECT_TRUE(parse({"--bench", "--test"}).options.run_tests);
  EXPECT_TRUE(parse({"--nocapture"}).options.no_capture);
  EXPECT_EQ(parse({"--ignored"}).options.run_ignored, RunIgnored::only);
  EXPECT_EQ(parse({"--include-ignored"}).options.run_ignored, RunIgnored::yes);
  EXPECT_EQ(parse({"--color=never"}).options.color, ColorChoice::never);
}

TEST(Help, WinsOverEveryCheckAndMatchesTheGoldenText) {
  report::StringOutput out, err;
  Hooks hooks;
  hooks.stdout_output = &out;
  hooks.stderr_output = &err;
  hooks.get_env = [](const char*) { return std::optional<std::string>{}; };
  // Without -h this line would be refused for three reasons: the colour `blue`, the json format
  // and --fail-fast, the last two because the unstable mode is off. Help must still be printed
  // with status 0, and the filter `psyche` must not disturb it.
  const std::vector<std::string> args = {"/opt/suite/prog", "--color", "blue",
                                         "--format=json", "--fail-fast", "-h", "psyche"};
  EXPECT_EQ(run_tests(args, testing::nine_cases(), hooks), 0);
  EXPECT_EQ(err.text(), "");

  // Opened in binary so that the comparison is byte for byte, line ends included. The folder is a
  // string literal macro, joined to the file name by the compiler.
  std::ifstream golden(FDI_RUNNER_GOLDEN_DIR "/help.txt", std::ios::binary);
  ASSERT_TRUE(golden) << "missing golden file";
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(out.text(), expected.str());
}

}  // namespace
}  // namespace fdi::runner
