/*
 * Turns the arguments after the program name into a Request or a failure whose message explains
 * the problem, and holds the help texts. parse_command_line settles requests for help first, then
 * passes the arguments after the command word to parse_listen or parse_live through a Cursor that
 * moves forward as words are consumed. Agent identifiers go through check_agent before they enter
 * a Request. The agent is copied into the Request, while a help topic stays a view of the
 * arguments, so the argument storage must outlive a help Request. Nothing is printed or run here.
 */
#include "cli.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace fdi::standin {
namespace {

constexpr std::string_view overview = R"TXT(velm (stand-in): turns an agent's drop files into spool events and hands
them to the agent's live session.

Usage:
  velm poll <agent> listen [--setup] [--timeout N] [--pulse-interval N]
  velm live psyche-download <agent>
  velm live start <agent> [--period N]
  velm faults
  velm help [<command>]        or   velm <command> --help

Commands:
  poll listen           record the agent's drop files as undelivered file_drop
                        events in its spool, until a signoff, a pulse or the timeout
  live psyche-download  print the agent's context with its pending drops, store it
                        as the live context file and consume the drops
  live start            surface a stale signoff drop, then run as the live session
  faults                list the faults VELM_STANDIN_FAULT can select

Drop files are <working directory>/.claude/<agent>-commune.md and
<agent>-signoff.md; only regular files there are read, never links. A drop
file is deleted only once what it held is safely stored. Numbers are whole
seconds.

Environment:
  QAV_HOME            velm's state directory (required, absolute): the spool is
                      velmery/<agent>-psyche/spool.db, the live context file
                      psyches/tracked/agents/<agent>/live_context.md
  VELM_STANDIN_FAULT  comma-separated faults that break one promise on purpose,
                      for testing the tests; see 'velm faults'
  VELM_STANDIN_FAULT_IF
                      NAME=VALUE: the faults apply only where the environment
                      variable NAME is VALUE (one task of a campaign, say)

Exit status: 0 done; 1 a step failed (the reason is on stderr); 2 bad command
line or environment.
)TXT";

constexpr std::string_view poll_help = R"TXT(Usage: velm poll <agent> listen [--setup] [--timeout N] [--pulse-interval N]

Watches <working directory>/.claude for <agent>-commune.md and
<agent>-signoff.md, every 100 ms. Each drop becomes an undelivered message in
$QAV_HOME/velmery/<agent>-psyche/spool.db whose body is an event element with
type="file_drop" and kind="commune" or kind="signoff", carrying the agent, the
drop's path and its text; the drop file is deleted once the event is committed.

A signoff drop ends the listener: "signoff dropped" on stderr, exit 0.

Options:
  --setup             create the spool and its directories when missing
  --timeout N         stop after N seconds (exit 0); without it, listen until
                      a signoff or a pulse
  --pulse-interval N  every N seconds, starting right after the first scan,
                      print "PULSE_TRIGGER agent=<agent> pending=<n>" and exit 0
                      when undelivered messages are waiting
)TXT";

// Shown for a bare `live`; its two subcommands have topics of their own.
constexpr std::string_view live_help = R"TXT(Usage: velm live psyche-download <agent>
       velm live start <agent> [--period N]

'velm live psyche-download --help' and 'velm live start --help' tell more.
)TXT";

// The text holds a closing parenthesis directly followed by a double quote, after `<time>`, which
// would end a raw string without a delimiter; the TXT delimiter keeps it whole.
constexpr std::string_view download_help = R"TXT(Usage: velm live psyche-download <agent>

Prints the agent's context: a heading, then a "## Pending Commune (written
<time>)" section with the text of a pending commune drop, then a "## Pending
Signoff (written <time>)" section for a pending signoff drop, <time> being the
drop file's modification time in UTC. The same text replaces
$QAV_HOME/psyches/tracked/agents/<agent>/live_context.md atomically; only then
are the consumed drop files deleted.
)TXT";

// The default of 60 is typed by hand and has to be kept equal to StartOptions::period.
constexpr std::string_view start_help = R"TXT(Usage: velm live start <agent> [--period N]

Starts the agent's live session. A signoff drop already waiting is stale: it
was left by an earlier session. It is stored in the agent's spool, deleted,
and shown on stdout as

  <velm_pending_signoff id="<agent>">
  <its text>
  </velm_pending_signoff>

without ending anything. The session then runs until it is stopped.

Options:
  --period N  the session's period in seconds (default 60)
)TXT";

constexpr std::string_view faults_help = R"TXT(Usage: velm faults

Lists the faults VELM_STANDIN_FAULT can select, with the commands each one
changes and the promise it breaks.
)TXT";

// Both views point at string literals, so what help_text returns stays valid for the whole run.
struct Topic {
  std::string_view name;
  std::string_view text;
};

// The names have to match what topic_of returns: live subcommands are listed by their own word,
// without `live`, and the empty name is the general help. A name that topic_of accepts but this
// table lacks would silently show the overview.
constexpr auto topics = std::to_array<Topic>({
    {"", overview},
    {"poll", poll_help},
    {"live", live_help},
    {"psyche-download", download_help},
    {"start", start_help},
    {"faults", faults_help},
});

// Fields other than the action keep their defaults, so an option the user leaves out means no
// setup, no timeout, no pulse interval and a period of 60 seconds.
Request request_for(Request::Action action) {
  Request request;
  request.action = action;
  return request;
}

// Keeps `topic` as a view without copying it, so the bytes behind it must outlive the Request.
Request help_request(std::string_view topic) {
  Request request = request_for(Request::Action::help);
  request.help_topic = topic;
  return request;
}

bool is_help_flag(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// Walks the arguments; every failure is a usage error.
class Cursor {
 public:
  explicit Cursor(std::span<const std::string_view> args) : args_(args) {}

  bool done() const { return next_ == args_.size(); }
  // Neither this nor take() checks bounds, so callers must first make sure that done() is false.
  std::string_view peek() const { return args_[next_]; }
  std::string_view take() { return args_[next_++]; }

  // Takes the next word as the agent identifier; `usage` only completes the error messages. A word
  // starting with '-' is refused here because check_agent would accept it, so `velm poll --setup`
  // reports a misplaced option and does not use "--setup" as an agent.
  Result<std::string> agent(std::string_view usage) {
    if (done()) return Status::failure(fmt::format("missing <agent>; usage: {}", usage));
    const std::string_view word = take();
    if (word.starts_with("-")) {
      return Status::failure(fmt::format("expected <agent>, got option '{}'; usage: {}", word, usage));
    }
    if (Status checked = check_agent(word); !checked.ok()) return checked;
    return std::string(word);
  }

  // The value of `option`, given as "--option N" or "--option=N".
  Result<long long> seconds(std::string_view option, std::optional<std::string_view> inline_value,
                            long long minimum) {
    // An inline value counts even when empty: "--timeout=" does not take the next argument as its
    // value but fails below on the empty text.
    if (!inline_value && done()) {
      return Status::failure(fmt::format("{} needs a value in whole seconds", option));
    }
    const std::string_view text = inline_value ? *inline_value : take();
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    constexpr long long most = 1'000'000'000;
    // from_chars stops at the first character that is no digit, so comparing `end` with the end of
    // the text rejects "12s". A number too large for long long sets `error` and leaves `value` at
    // 0, which would otherwise pass as a real zero. The test for '-' also catches "-0", which
    // would parse as 0.
    if (text.empty() || text.front() == '-' || error != std::errc{} || end != text.data() + text.size() ||
        value > most) {
      return Status::failure(fmt::format("{} needs whole seconds (0 to {}), got '{}'", option, most, text));
    }
    // Checked apart from the range above so that a well-formed but too small number gets its own
    // message, as with 0 for an option whose minimum is 1.
    if (value < minimum) {
      return Status::failure(fmt::format("{} must be at least {} second", option, minimum));
    }
    return value;
  }

 private:
  std::span<const std::string_view> args_;
  size_t next_ = 0;
};

// Splits "--name=value" into its name and value.
std::pair<std::string_view, std::optional<std::string_view>> split_option(std::string_view arg) {
  // Only the first '=' splits: "--timeout=5" gives "--timeout" and "5", and "--a=b=c" gives "--a"
  // and "b=c". Without '=' the value is nullopt, which differs from the empty value of
  // "--timeout=".
  const auto equals = arg.find('=');
  if (equals == std::string_view::npos) return {arg, std::nullopt};
  return {arg.substr(0, equals), arg.substr(equals + 1)};
}

Result<Request> parse_listen(Cursor& cursor) {
  constexpr std::string_view usage = "velm poll <agent> listen [--setup] [--timeout N] [--pulse-interval N]";
  Request request = request_for(Request::Action::listen);
  auto agent = cursor.agent(usage);
  if (!agent.ok()) return agent.status();
  request.agent = std::move(agent.value());
  // The agent comes before the word `listen`, so `velm poll listen` takes "listen" as the agent
  // and then fails here with "got nothing". Testing done() first keeps peek() within the
  // arguments.
  if (cursor.done() || cursor.peek() != "listen") {
    const std::string got = cursor.done() ? std::string("nothing") : fmt::format("'{}'", cursor.peek());
    return Status::failure(fmt::format("expected 'listen' after the agent, got {}; usage: {}", got, usage));
  }
  cursor.take();
  while (!cursor.done()) {
    const auto [name, value] = split_option(cursor.take());
    // The flag takes no value, so "--setup=1" falls through to the unknown option failure.
    if (name == "--setup" && !value) {
      request.listen.setup = true;
    } else if (name == "--timeout") {
      // Zero is an accepted timeout. A repeated option overwrites the earlier value, so the last
      // one counts.
      auto seconds = cursor.seconds(name, value, 0);
      if (!seconds.ok()) return seconds.status();
      request.listen.timeout = seconds.value();
    } else if (name == "--pulse-interval") {
      // Unlike the timeout, an interval of zero is refused.
      auto seconds = cursor.seconds(name, value, 1);
      if (!seconds.ok()) return seconds.status();
      request.listen.pulse_interval = seconds.value();
    } else {
      return Status::failure(fmt::format("unknown option '{}' for poll listen; usage: {}",
                                         name, usage));
    }
  }
  return request;
}

Result<Request> parse_live(Cursor& cursor) {
  constexpr std::string_view download_usage = "velm live psyche-download <agent>";
  constexpr std::string_view start_usage = "velm live start <agent> [--period N]";
  if (cursor.done()) {
    return Status::failure("missing live command: 'psyche-download' or 'start'");
  }
  const std::string_view command = cursor.take();
  if (command == "psyche-download") {
    Request request = request_for(Request::Action::psyche_download);
    auto agent = cursor.agent(download_usage);
    if (!agent.ok()) return agent.status();
    request.agent = std::move(agent.value());
    // This command has no options, so whatever follows the agent is an error.
    if (!cursor.done()) {
      return Status::failure(fmt::format("unexpected argument '{}'; usage: {}", cursor.peek(), download_usage));
    }
    return request;
  }
  if (command == "start") {
    Request request = request_for(Request::Action::live_start);
    auto agent = cursor.agent(start_usage);
    if (!agent.ok()) return agent.status();
    request.agent = std::move(agent.value());
    while (!cursor.done()) {
      const auto [name, value] = split_option(cursor.take());
      if (name != "--period") {
        return Status::failure(fmt::format("unknown option '{}' for live start; usage: {}", name, start_usage));
      }
      auto seconds = cursor.seconds(name, value, 1);
      if (!seconds.ok()) return seconds.status();
      request.start.period = seconds.value();
    }
    return request;
  }
  return Status::failure(fmt::format("unknown live command '{}': expected 'psyche-download' or 'start'", command));
}

// The help topic for the command the words name, or a failure for words
// that name no command.
Result<std::string_view> topic_of(std::span<const std::string_view> words) {
  if (words.empty()) return std::string_view{};
  const std::string_view first = words.front();
  // A help flag can be the second word only when the line began with `help`, as in `velm help live
  // --help`, because the other caller cuts the words off before the flag. It then falls through to
  // the general `live` topic.
  if (first == "live" && words.size() > 1 && !is_help_flag(words[1])) {
    if (words[1] == "psyche-download" || words[1] == "start") return words[1];
    return Status::failure(fmt::format("unknown live command '{}'", words[1]));
  }
  // Later words are ignored, so `velm poll bob listen --help` still finds "poll". A subcommand
  // alone, as in `velm help start`, is refused below.
  if (first == "poll" || first == "live" || first == "faults") return first;
  return Status::failure(fmt::format("no help on '{}'; 'velm --help' lists the commands", first));
}

}  // namespace

Status check_agent(std::string_view agent) {
  if (agent.empty()) return Status::failure("the agent identifier is empty");
  const auto refuse = [&](std::string_view what) {
    return Status::failure(fmt::format("agent identifier '{}' holds {}; it must name one agent's own files",
                                       agent, what));
  };
  if (agent.find('/') != std::string_view::npos) return refuse("'/'");
  if (agent.find('\\') != std::string_view::npos) return refuse("'\\'");
  // Matches anywhere, so "a..b" is refused as well as "..".
  if (agent.find("..") != std::string_view::npos) return refuse("'..'");
  // A string_view can carry a NUL, but C path functions stop at one and would use a shortened
  // name.
  if (agent.find('\0') != std::string_view::npos) return refuse("a NUL character");
  return {};
}

Result<Request> parse_command_line(std::span<const std::string_view> args) {
  // Also guards the front() and subspan(1) calls below, which need at least one argument.
  if (args.empty()) return Status::failure("missing command; 'velm --help' lists the commands");

  const std::string_view first = args.front();
  if (first == "help") {
    auto topic = topic_of(args.subspan(1));
    if (!topic.ok()) return topic.status();
    return help_request(topic.value());
  }
  // "--help" anywhere asks for the help of the command named before it.
  const auto help_flag = std::find_if(args.begin(), args.end(), is_help_flag);
  // Runs before the command's own parsing, so an incomplete or otherwise invalid line can still
  // get help: in `velm live start --help` the flag is at index 2, the words are "live" and
  // "start", and the missing agent is not reported. With the flag first, no words remain and the
  // topic is the overview.
  if (help_flag != args.end()) {
    const auto words = args.first(static_cast<size_t>(help_flag - args.begin()));
    auto topic = topic_of(words);
    if (!topic.ok()) return topic.status();
    return help_request(topic.value());
  }

  Cursor cursor(args.subspan(1));
  if (first == "poll") return parse_listen(cursor);
  if (first == "live") return parse_live(cursor);
  if (first == "faults") {
    if (!cursor.done()) return Status::failure(fmt::format("unexpected argument '{}' after 'faults'", cursor.peek()));
    return request_for(Request::Action::faults);
  }
  // Options belong after a command; a leading help flag has already been answered above.
  if (first.starts_with("-")) {
    return Status::failure(fmt::format("unknown option '{}'; 'velm --help' lists the commands", first));
  }
  return Status::failure(fmt::format("unknown command '{}'; 'velm --help' lists the commands", first));
}

std::string_view help_text(std::string_view topic) {
  for (const Topic& entry : topics) {
    if (entry.name == topic) return entry.text;
  }
  // A topic without an entry gets the overview, so the result is not empty.
  return overview;
}

}  // namespace fdi::standin
