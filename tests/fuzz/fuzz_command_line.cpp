// The command-line parser takes any argument list without crashing, and
// every refusal is one of its documented messages.

#include <array>
#include <span>
#include <vector>

#include "runner/options.h"
#include "support.h"

namespace {

using fdi::fuzz::require;

// The length test keeps prefix and suffix from sharing characters: "Unrecognized option: '" alone
// has 22 characters and both starts and ends as asked, but 22 + 1 are needed, so it is refused. An
// empty middle passes.
bool has_form(std::string_view text, std::string_view prefix, std::string_view suffix) {
  return text.size() >= prefix.size() + suffix.size() && text.starts_with(prefix) &&
         text.ends_with(suffix);
}

bool one_of(std::string_view text, std::span<const std::string_view> choices) {
  for (const std::string_view choice : choices)
    if (text == choice) return true;
  return false;
}

constexpr std::array<std::string_view, 3> kNumberReasons = {
    "cannot parse integer from empty string", "invalid digit found in string",
    "number too large to fit in target type"};

constexpr std::string_view kUnstableSuffix =
    " is only accepted in the unstable mode (set E2E_UNSTABLE and pass -Z unstable-options)";

// The order matters. Messages with these three openings can quote text from the arguments, so they
// are settled first and return at once; otherwise a quoted argument could bring a message into one
// of the later tests by its ending.
bool documented(std::string_view e) {
  for (const std::string_view form :
       {"Unrecognized option: '", "Argument to option '", "Option '"}) {
    if (e.starts_with(form)) {
      return has_form(e, "Unrecognized option: '", "'") ||
             has_form(e, "Argument to option '", "' missing") ||
             has_form(e, "Option '", "' given more than once") ||
             has_form(e, "Option '", "' does not take an argument");
    }
  }
  for (const std::string_view prefix : {"argument for --shuffle-seed must be a number (error: ",
                                        "argument for --test-threads must be a number > 0 (error: "}) {
    if (e.starts_with(prefix) && e.ends_with(")")) {
      // The prefix ends in a space and `e` in ")", so `e` is longer than the prefix and the
      // subtraction cannot wrap. The last 1 drops the closing parenthesis: "... (error: invalid
      // digit found in string)" leaves "invalid digit found in string", which must match a listed
      // reason whole.
      const std::string_view reason = e.substr(prefix.size(), e.size() - prefix.size() - 1);
      return one_of(reason, kNumberReasons);
    }
  }
  if (e.ends_with(kUnstableSuffix)) {
    const std::string_view what = e.substr(0, e.size() - kUnstableSuffix.size());
    constexpr std::array<std::string_view, 9> kRefused = {
        "the option `--in-process`", "the option `--exclude-expected-failure`",
        "the option `--fail-fast`",  "the option `--report-time`",
        "the option `--ensure-time`", "the option `--shuffle`",
        "the option `--shuffle-seed`", "the format `json`",
        "the format `junit`"};
    return one_of(what, kRefused);
  }
  constexpr std::array<std::string_view, 4> kFixed = {
      "the option `Z` is only accepted on an experimental toolchain (set E2E_UNSTABLE to "
      "unlock it)",
      "Unrecognized option to `Z`",
      "the options --include-ignored and --ignored are mutually exclusive",
      "argument for --test-threads must not be 0"};
  // Fixed messages must match to the last character. The --color and --format messages repeat the
  // refused value, so only the text around it is compared.
  return one_of(e, kFixed) ||
         has_form(e, "argument for --color must be auto, always, or never (was ", ")") ||
         has_form(e, "argument for --format must be pretty, terse, json or junit (was ", ")");
}

}  // namespace

// The first byte says whether the unlock setting is present; the rest are the
// arguments, separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Only the lowest bit counts, so the letter '1' (0x31) unlocks and '0' (0x30) does not.
  const bool unlocked = (data[0] & 1) != 0;
  const std::string_view rest = fdi::fuzz::as_text(data + 1, size - 1);
  std::vector<std::string> args;
  // With `<=`, an empty piece at the end still becomes an argument: no bytes give one empty
  // argument, and "a" followed by NUL gives "a" and "". After the last piece `start` is one past
  // the size, which ends the loop.
  for (std::size_t start = 0; start <= rest.size();) {
    // When no NUL is left, find returns npos, the largest size_t, and min turns it into the end of
    // the text.
    const std::size_t end = std::min(rest.find('\0', start), rest.size());
    args.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }

  const fdi::runner::CommandLine parsed = fdi::runner::parse_command_line(args, unlocked);
  if (!parsed.error.empty()) {
    // Help may accompany only the three kinds of refusal that quote an option or argument;
    // `find(...) == 0` means the message starts with that text.
    require(!parsed.help || parsed.error.find("Option '") == 0 ||
                parsed.error.find("Unrecognized option: '") == 0 ||
                parsed.error.find("Argument to option '") == 0,
            "help given together with a refusal that is not a parse error");
    if (!documented(parsed.error)) fdi::fuzz::fail(parsed.error);
    return 0;
  }
  const fdi::runner::Options& o = parsed.options;
  require(!o.test_threads || *o.test_threads > 0, "zero test threads accepted");
  require(o.unstable || (o.format != fdi::report::Format::json &&
                         o.format != fdi::report::Format::junit),
          "a document format accepted outside the unstable mode");
  require(o.unstable || !(o.fail_fast || o.shuffle || o.shuffle_seed || o.report_time ||
                          o.ensure_time || o.in_process || o.exclude_expected_failure),
          "an unstable option accepted outside the unstable mode");
  // One way only: an unlocked run need not be unstable. Together with the two checks above, it
  // means that no unstable option or document format gets through while locked.
  require(!o.unstable || unlocked, "the unstable mode without the unlock setting");
  return 0;
}
