// The command line of file_drop_runs: one table of options drives parsing and
// the help's options; one table of commands drives dispatch and the help's
// commands.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <variant>

#include "platform/fs.h"
#include "platform/output_file.h"
#include "runs/runs.h"

namespace fdi::runs {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;

// Exit status for each failure that runs_main reports. A finished command or printed help returns
// 0, so a script can tell only success from failure, and the reason is in the text on the error
// output.
constexpr int kFailure = 1;

// The parsed command line: the command, its positional arguments, and the
// options every command may take.
struct Args {
  // Stays empty until parse meets the first word that is not an option; runs_main reports an empty
  // one as a missing command.
  std::string command;
  std::vector<std::string> positional;
  std::optional<std::string> store;
  std::optional<std::string> output;  // -o FILE
  std::optional<std::int64_t> last;   // --last N
  std::optional<std::string> velm;    // --velm HASH
  std::optional<std::string> format;  // --format pretty|json
  // Unset is distinct from 0 here: run_prune refuses to go on without a value, while an explicit 0
  // is accepted by the parser.
  std::optional<std::int64_t> keep;   // --keep N
  bool help = false;
};

// What a command gets to work with. The references are borrowed from runs_main, whose parsed
// arguments outlive the one call made with them, so a command must not keep a Context or a pointer
// into it after returning.
struct Context {
  const Args& args;
  report::Output& out;
  const EnvLookup& env;
  bool terminal;
};

using Command = Result<bool> (*)(Context& context);

// One subcommand. runs_main matches `name` exactly and calls `run`; `usage` and `help` only feed
// the help text, so a new argument has to be described there and handled in the function itself.
struct CommandRow {
  const char* name;
  const char* usage;
  const char* help;
  Command run;
};

// Wraps a message about bad usage or an unusable request as an error value. Commands return it
// rather than print it, so the `error: ` prefix and the exit status are added in one place,
// runs_main.
Error fail(std::string text) {
  return Error::custom(platform::ErrorKind::InvalidInput, std::move(text));
}

// Picks the store: --store wins over E2E_RECORD, and a variable that is set but empty counts as
// unset. With neither there is no default file, so the command fails with a message naming both
// ways to give one.
Result<fs::path> store_path(const Context& c) {
  if (c.args.store) return platform::path_from_text(*c.args.store);
  if (auto value = c.env("E2E_RECORD"); value && !value->empty())
    return platform::path_from_text(*value);
  return fail("no store: give --store FILE, or set E2E_RECORD");
}

// Entry point for the commands that only read. run_import and run_prune change the store, so they
// call store_path themselves and open it for writing.
Result<store::Store> open_read(const Context& c) {
  auto path = store_path(c);
  if (!path) return path.error();
  return store::Store::open_read_only(path.value());
}

// Shortest unique prefixes, at least 8 digits, of every id at once.
std::vector<std::string> unique_prefixes(const std::vector<store::Invocation>& invocations) {
  // Pairs each id with its position in the input, so that after sorting each prefix can be put
  // back at the index its invocation had. run_list relies on the two vectors running in parallel.
  std::vector<std::pair<std::string, std::size_t>> sorted;
  for (std::size_t i = 0; i < invocations.size(); ++i) sorted.emplace_back(invocations[i].id, i);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> prefixes(invocations.size());
  // Length of the common beginning of two ids.
  auto shared = [](const std::string& x, const std::string& y) {
    std::size_t n = 0;
    while (n < x.size() && n < y.size() && x[n] == y[n]) ++n;
    return n;
  };
  // In sorted order the id sharing the longest beginning with a given one is right beside it, so
  // comparing the two neighbours is enough and no pairwise scan is needed.
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    std::size_t longest = 0;
    if (k > 0) longest = std::max(longest, shared(sorted[k].first, sorted[k - 1].first));
    if (k + 1 < sorted.size()) longest = std::max(longest, shared(sorted[k].first, sorted[k + 1].first));
    // One digit past the longest shared beginning tells the id apart. Ids `abcdef0123` and
    // `abcdef0145` share 8 digits, so both get 9: `abcdef012` and `abcdef014`. With 3 shared
    // digits, 4 would do, but the minimum of 8 applies. substr stops at the end of the id if the
    // length asked for is greater.
    prefixes[sorted[k].second] = sorted[k].first.substr(0, std::max<std::size_t>(8, longest + 1));
  }
  return prefixes;
}

// Nanoseconds as seconds with two decimals: 1500000000 gives `1.50s`.
std::string seconds(std::int64_t ns) { return fmt::format("{:.2f}s", static_cast<double>(ns) / 1e9); }

// Words for the last column of `list`. When status_of gives something other than the stored
// ending, that status is shown as it is; the signal is added only to an interruption that recorded
// one.
std::string how_ended(const store::Invocation& i) {
  const std::string_view status = store::status_of(i);
  if (status != i.ended) return std::string(status);
  if (i.ended == store::kInterrupted && i.signal) {
    switch (*i.signal) {
      case 1: return "interrupted (SIGHUP)";
      case 2: return "interrupted (SIGINT)";
      case 15: return "interrupted (SIGTERM)";
      default: return fmt::format("interrupted (signal {})", *i.signal);
    }
  }
  return i.ended;
}

// How a campaign ended, from its tasks: the first of running, interrupted,
// refused, failed that any task shows, else passed.
std::string campaign_ended(const Campaign& campaign) {
  // The states are the outer loop, so their order here is their precedence whatever the order of
  // the tasks. With task 0 failed and task 1 interrupted, the campaign reads as interrupted.
  // Reordering this list changes what is reported.
  for (std::string_view state : {store::kRunning, store::kInterrupted, store::kRefused,
                                 store::kFailed}) {
    for (const store::Invocation& i : campaign.tasks)
      if (i.ended == state) return std::string(state);
  }
  return std::string(store::kPassed);
}

// A campaign's tasks as one invocation: the first start, the last end, the
// tallies and workers summed, its hosts named once each.
store::Invocation campaign_sum(const Campaign& campaign) {
  // Starts as a copy of the first task, so fields not set below, velm's hash among them, are that
  // task's. front() needs at least one task, which campaigns_of ensures by creating a campaign
  // only to put an invocation in it.
  store::Invocation sum = campaign.tasks.front();
  sum.id = campaign.id;
  // The copy already holds the first task's counts, and the loop visits that task too; without
  // this reset they would be added twice.
  sum.workers = sum.passed = sum.failed = sum.flaky = sum.ignored = sum.filtered_out = 0;
  sum.host.clear();
  std::vector<std::string> hosts;
  for (const store::Invocation& i : campaign.tasks) {
    sum.started = std::min(sum.started, i.started);
    // A task without an end is skipped here, so the result is the latest end known so far, and
    // stays unset only if no task has ended.
    if (i.ended_at) sum.ended_at = std::max(sum.ended_at.value_or(0), *i.ended_at);
    sum.workers += i.workers;
    sum.passed += i.passed;
    sum.failed += i.failed;
    sum.flaky += i.flaky;
    sum.ignored += i.ignored;
    // A linear search keeps the hosts in the order of the tasks; a set would sort them by name
    // instead.
    if (std::find(hosts.begin(), hosts.end(), i.host) == hosts.end()) hosts.push_back(i.host);
  }
  sum.host = fmt::format("{}", fmt::join(hosts, ", "));
  sum.ended = campaign_ended(campaign);
  return sum;
}

// The part of a `list` line that single invocations and campaigns share. The caller supplies the
// name and the line break, because a campaign has its task count appended after this. A dash
// stands for the duration of an invocation with no recorded end and for a missing velm hash.
std::string list_line(std::string_view name, const store::Invocation& i) {
  const std::string duration = i.ended_at ? seconds(*i.ended_at - i.started) : "-";
  const std::string velm = i.velm.sha256.empty() ? std::string("-") : i.velm.sha256.substr(0, 12);
  return fmt::format("{}  {}  {:>8}  velm {:<12}  {} passed, {} failed, {} flaky, {} ignored  {}",
                     name, utc_time(i.started), duration, velm, i.passed, i.failed, i.flaky,
                     i.ignored, how_ended(i));
}

// Walks the invocations in the order the store returns them and prints one line for each, except
// that all tasks of a campaign fold into the line of whichever comes first.
Result<bool> run_list(Context& c) {
  auto s = open_read(c);
  if (!s) return s.error();
  auto invocations = s.value().invocations();
  if (!invocations) return invocations.error();
  // Computed over all the invocations, campaign tasks included, so a printed prefix is also
  // distinct from the ids of tasks that have no line of their own.
  const auto prefixes = unique_prefixes(invocations.value());
  // A campaign is one line, where its newest task would be.
  const std::vector<Campaign> campaigns = campaigns_of(invocations.value());
  // Points into `campaigns`, which is const and outlives the map, so the pointers stay valid. They
  // also serve as the identity of a campaign in `listed`.
  std::map<std::string, const Campaign*> campaign_of_id;
  for (const Campaign& campaign : campaigns)
    for (const store::Invocation& i : campaign.tasks) campaign_of_id[i.id] = &campaign;
  std::set<const Campaign*> listed;
  std::string text;
  for (std::size_t k = 0; k < invocations.value().size(); ++k) {
    const store::Invocation& i = invocations.value()[k];
    if (const auto at = campaign_of_id.find(i.id); at != campaign_of_id.end()) {
      // insert reports false for a campaign already printed. If rows 0 and 2 are tasks of one
      // campaign and row 1 is a plain invocation, the campaign is printed at row 0, the invocation
      // follows, and row 2 is dropped.
      if (!listed.insert(at->second).second) continue;
      text += list_line(fmt::format("{}{}", kCampaignPrefix, at->second->id),
                        campaign_sum(*at->second)) +
              fmt::format("  {}\n", tasks_text(*at->second));
      continue;
    }
    text += list_line(prefixes[k], i) + "\n";
  }
  c.out.write(text);
  return true;
}

// Gathers one invocation for a report: the text given is resolved to a full id first, and
// everything else is looked up by that id. The first lookup to fail ends it with that error. The
// lanes are left empty; load_campaign is what fills them.
Result<Recorded> load(const store::Store& s, std::string_view which) {
  auto id = s.resolve(which);
  if (!id) return id.error();
  auto invocation = s.invocation(id.value());
  if (!invocation) return invocation.error();
  auto prefix = s.unique_prefix(id.value());
  if (!prefix) return prefix.error();
  auto runs = s.runs(id.value(), true);
  if (!runs) return runs.error();
  return Recorded{std::move(invocation).value(), std::move(prefix).value(),
                  std::move(runs).value(), {}};
}

// Groups the whole store into campaigns before picking one, since a campaign's id depends on the
// earliest start among its tasks and is not known from a single invocation.
Result<Campaign> load_campaign_tasks(const store::Store& s, std::string_view which) {
  auto invocations = s.invocations();
  if (!invocations) return invocations.error();
  return find_campaign(invocations.value(), which);
}

// A campaign's tasks as one recording: their runs side by side, a lane per
// task, host and worker.
Result<Recorded> load_campaign(const store::Store& s, std::string_view which) {
  auto campaign = load_campaign_tasks(s, which);
  if (!campaign) return campaign.error();
  // The campaign's id takes the place of the shortest unique prefix that load would put here.
  Recorded merged{campaign_sum(campaign.value()), campaign.value().id, {}, {}};
  for (const store::Invocation& task : campaign.value().tasks) {
    auto runs = s.runs(task.id, true);
    if (!runs) return runs.error();
    // Worker slots are numbered within a task, so two tasks can both have a slot 0. The distinct
    // slots are collected first, sorted by the set, to give each task a contiguous block of lanes
    // in slot order.
    std::set<std::int64_t> slots;
    for (const store::Run& run : runs.value())
      if (run.slot >= 0) slots.insert(run.slot);
    std::map<std::int64_t, std::int64_t> lane_of;
    for (const std::int64_t slot : slots) {
      // The lane number is the index its label is about to get, so this must come before the
      // push_back. If task 0 used slots 0 and 1 and task 1 used slots 0 and 3, the lanes are 0 and
      // 1 for the first, then 2 and 3 for the second.
      lane_of[slot] = static_cast<std::int64_t>(merged.lanes.size());
      merged.lanes.push_back(fmt::format(
          "task {} on {}, worker {}", task.task ? std::to_string(*task.task) : std::string("-"),
          task.host, slot));
    }
    for (store::Run& run : runs.value()) {
      // From here on the slot is an index into merged.lanes. A negative slot got no lane above and
      // is kept unchanged.
      if (run.slot >= 0) run.slot = lane_of[run.slot];
      merged.runs.push_back(std::move(run));
    }
  }
  return merged;
}

// Shared by the commands that report on exactly one thing. `command` is only for the messages;
// `campaigns` says whether campaign:<id> is accepted, which `trace` refuses.
Result<Recorded> load_one(Context& c, const char* command, bool campaigns) {
  if (c.args.positional.size() != 1)
    return fail(fmt::format("`{}` takes one invocation: an id prefix, or latest{}", command,
                            campaigns ? ", or campaign:<id>" : ""));
  auto s = open_read(c);
  if (!s) return s.error();
  const std::string& which = c.args.positional.front();
  // Tested before the text goes to load, because a campaign id is not an invocation id and
  // resolving it as one would give a less helpful error.
  if (which.starts_with(kCampaignPrefix)) {
    if (!campaigns)
      return fail(fmt::format("`{}` takes one invocation, not a campaign: give a task's id "
                              "(`show {}` lists them)",
                              command, which));
    return load_campaign(s.value(), which);
  }
  return load(s.value(), which);
}

// A campaign: one line of its own, then each task's report.
Result<bool> show_campaign(Context& c, const store::Store& s, std::string_view which) {
  auto campaign = load_campaign_tasks(s, which);
  if (!campaign) return campaign.error();
  const store::Invocation sum = campaign_sum(campaign.value());
  c.out.write(fmt::format("campaign {}: {}; {} passed, {} failed, {} flaky, {} ignored; {}\n",
                          campaign.value().id, tasks_text(campaign.value()), sum.passed,
                          sum.failed, sum.flaky, sum.ignored, sum.ended));
  for (const store::Invocation& task : campaign.value().tasks) {
    // Each task goes through load by its full id, so its report is the same as `show` with that id
    // would print. The prefix in the heading is what the user can pass on to commands that take a
    // single invocation.
    auto recorded = load(s, task.id);
    if (!recorded) return recorded.error();
    c.out.write(fmt::format("\n== task {} on {}: invocation {}\n",
                            task.task ? std::to_string(*task.task) : std::string("-"), task.host,
                            recorded.value().prefix));
    write_show(recorded.value(), c.out, c.terminal);
  }
  return true;
}

// Checks the format and the combination of JSON with a campaign before opening the store, so a
// usage mistake is reported even when there is no store to read.
Result<bool> run_show(Context& c) {
  const std::string format = c.args.format.value_or("pretty");
  if (format != "pretty" && format != "json")
    return fail(fmt::format("--format `{}` should be pretty or json", format));
  if (c.args.positional.size() == 1 && c.args.positional.front().starts_with(kCampaignPrefix)) {
    if (format == "json")
      return fail("`show --format json` takes one invocation; give each task's id (`show "
                  "campaign:<id>` lists them)");
    auto s = open_read(c);
    if (!s) return s.error();
    return show_campaign(c, s.value(), c.args.positional.front());
  }
  // A lone campaign argument has been dealt with above, so what reaches this call is a single
  // invocation or a wrong number of arguments; passing true makes the usage message mention
  // campaigns.
  auto recorded = load_one(c, "show", true);
  if (!recorded) return recorded.error();
  if (format == "json") c.out.write(show_json(recorded.value(), c.terminal));
  else write_show(recorded.value(), c.out, c.terminal);
  return true;
}

// An operating system error is described from its code, any other by the message it carries.
std::string reason_of(const Error& e) {
  return e.is_os() ? platform::os_message(e.os_code) : e.message;
}

// Writes `text` to -o FILE, or to standard output. The file is checked as
// the program's outputs are (a regular file or nothing; no link, FIFO,
// folder or device), then written whole under a temporary name and renamed
// into place, so a reader never sees it cut short.
Result<bool> emit(Context& c, const std::string& text) {
  if (!c.args.output) {
    c.out.write(text);
    return true;
  }
  const fs::path file = platform::path_from_text(*c.args.output);
  // Has to be asked before the file is opened below: on failure it decides whether the file at
  // this path may be removed or was the user's already.
  const bool existed = platform::exists(file);
  auto checked = platform::OutputFile::open(file, platform::OutputUse::kept);
  if (!checked)
    return fail(fmt::format("cannot write {}: {}", *c.args.output, reason_of(checked.error())));
  // Taken while the file is open, so that the clean-up can later recognise this very file rather
  // than whatever then has its name.
  const platform::FileIdentity made = checked.value().identity();
  static_cast<void>(checked.value().close());
  const platform::CheckedWrite written = platform::write_file_checked(file, text);
  if (written.error) {
    std::error_code ec;
    // The error code is received only to keep remove from throwing; a leftover that cannot be
    // deleted must not hide the write error reported below.
    fs::remove(platform::partial_name(file), ec);
    // A file that was there before is left in place. One that was not is removed only if it still
    // has the identity noted above, so a file put there meanwhile by another program is spared.
    if (!existed) platform::remove_if_same(file, made);
    return fail(fmt::format("cannot write {}: {}", *c.args.output, reason_of(*written.error)));
  }
  return true;
}

// Passes false to load_one, so a campaign is refused with a hint to name one of its tasks.
Result<bool> run_trace(Context& c) {
  auto recorded = load_one(c, "trace", false);
  if (!recorded) return recorded.error();
  return emit(c, trace_json(recorded.value()));
}

// Unlike `trace`, takes a campaign too; its merged runs and lane labels then reach html_page in
// the same Recorded form as a single invocation.
Result<bool> run_html(Context& c) {
  auto recorded = load_one(c, "html", true);
  if (!recorded) return recorded.error();
  return emit(c, html_page(recorded.value()));
}

// Accepts lower-case digits only, and not an empty text: `3fa9` passes, `3FA9` does not.
bool is_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The ids of a campaign's tasks, for a selection of runs.
Result<std::vector<std::string>> campaign_ids(const store::Store& s, std::string_view which) {
  auto campaign = load_campaign_tasks(s, which);
  if (!campaign) return campaign.error();
  std::vector<std::string> ids;
  for (const store::Invocation& task : campaign.value().tasks) ids.push_back(task.id);
  return ids;
}

// Takes no invocation, because its rates are about many runs; the selection is narrowed by --last,
// --velm or one campaign, and these may be combined.
Result<bool> run_flaky(Context& c) {
  const bool one_campaign =
      c.args.positional.size() == 1 && c.args.positional.front().starts_with(kCampaignPrefix);
  if (!c.args.positional.empty() && !one_campaign)
    return fail("`flaky` takes no invocation, only campaign:<id>; see --last and --velm");
  if (c.args.velm && !is_hex(*c.args.velm))
    return fail(fmt::format("--velm `{}` should be a hex prefix of velm's SHA-256", *c.args.velm));
  auto s = open_read(c);
  if (!s) return s.error();
  store::Store::Selection selection;
  // Zero stands for no --last given. It cannot come from the user, as the option table sets 1 as
  // the least value.
  selection.last = c.args.last.value_or(0);
  selection.velm_prefix = c.args.velm.value_or("");
  selection.tries = true;
  if (one_campaign) {
    // The campaign is turned into the ids of its tasks here, so the store's selection needs no
    // notion of campaigns.
    auto ids = campaign_ids(s.value(), c.args.positional.front());
    if (!ids) return ids.error();
    selection.ids = std::move(ids).value();
  }
  auto runs = s.value().runs_of(selection);
  if (!runs) return runs.error();
  c.out.write(flaky_table(runs.value()));
  return true;
}

// A side of a comparison: an invocation, or `velm:<hash prefix>`.
Result<std::vector<store::Run>> side(const store::Store& s, std::string_view which) {
  store::Store::Selection selection;
  // The form of the text decides the kind of side: velm:, then campaign:, and anything else is
  // resolved as an invocation. The 5 below is the length of `velm:`.
  if (which.starts_with("velm:")) {
    selection.velm_prefix = std::string(which.substr(5));
    if (!is_hex(selection.velm_prefix))
      return fail(fmt::format("`{}` should be velm:<hex prefix of velm's SHA-256>", which));
  } else if (which.starts_with(kCampaignPrefix)) {
    auto ids = campaign_ids(s, which);
    if (!ids) return ids.error();
    selection.ids = std::move(ids).value();
  } else {
    auto id = s.resolve(which);
    if (!id) return id.error();
    selection.id = id.value();
  }
  auto runs = s.runs_of(selection);
  // An empty side is an error, since a comparison against nothing would say nothing. A failed
  // query skips this test and is returned with its own error.
  if (runs && runs.value().empty())
    return fail(fmt::format("`{}` names no recorded run", which));
  return runs;
}

// Loads both sides before writing, so a mistake in B does not leave half an answer behind. The
// heading repeats the arguments as typed, which shows what A and B in the table stand for.
Result<bool> run_compare(Context& c) {
  if (c.args.positional.size() != 2)
    return fail(
        "`compare` takes two sides: A and B, each an id prefix, latest, campaign:<id> or "
        "velm:<hash>");
  auto s = open_read(c);
  if (!s) return s.error();
  auto a = side(s.value(), c.args.positional[0]);
  if (!a) return a.error();
  auto b = side(s.value(), c.args.positional[1]);
  if (!b) return b.error();
  c.out.write(fmt::format("A: {}\nB: {}\n\n", c.args.positional[0], c.args.positional[1]));
  c.out.write(compare_table(a.value(), b.value()));
  return true;
}

// The positional arguments are the sources, opened read-only in the order given; the destination
// is the store that --store or E2E_RECORD names.
Result<bool> run_import(Context& c) {
  if (c.args.positional.empty()) return fail("`import` takes the stores to copy from");
  auto path = store_path(c);
  if (!path) return path.error();
  auto into = store::Store::open_for_writing(path.value());
  if (!into) return into.error();
  std::int64_t copied = 0, present = 0;
  for (const std::string& file : c.args.positional) {
    auto from = store::Store::open_read_only(platform::path_from_text(file));
    if (!from) return from.error();
    auto invocations = from.value().invocations();
    if (!invocations) return invocations.error();
    for (const store::Invocation& i : invocations.value()) {
      auto runs = from.value().runs(i.id, true);
      if (!runs) return runs.error();
      auto done = into.value().insert_whole(i, runs.value());
      if (!done) return done.error();
      // insert_whole's answer picks the counter to raise. A source of 5 invocations of which 2
      // were in the destination gives `imported 3 invocations; 2 already there`, so repeating an
      // import is reported as nothing new.
      ++(done.value() ? copied : present);
    }
  }
  c.out.write(fmt::format("imported {} invocation{}; {} already there\n", copied,
                          copied == 1 ? "" : "s", present));
  return true;
}

// Deletes recorded invocations, so the number to keep has to be spelled out and stray arguments
// are refused before the store is touched.
Result<bool> run_prune(Context& c) {
  if (!c.args.keep) return fail("`prune` needs --keep N");
  if (!c.args.positional.empty()) return fail("`prune` takes no invocation");
  auto path = store_path(c);
  if (!path) return path.error();
  // Checked before opening for writing, so that a mistyped path is reported as a missing store.
  if (!platform::exists(path.value()))
    return fail(fmt::format("no store at {}", platform::path_text(path.value())));
  auto s = store::Store::open_for_writing(path.value());
  if (!s) return s.error();
  auto gone = s.value().prune(*c.args.keep);
  if (!gone) return gone.error();
  c.out.write(fmt::format("removed {} invocation{}\n", gone.value(), gone.value() == 1 ? "" : "s"));
  return true;
}

// The order here is the order of the help. to_array counts the rows itself, so adding a command
// means adding a row. `help` is not among them: runs_main handles that word before it searches
// this table.
constexpr auto kCommands = std::to_array<CommandRow>({
    {"list", "list", "one line per recorded invocation, newest first", run_list},
    {"show", "show <id>|latest [--format F]",
     "the invocation's report again, as it was written; --format json: the invocation, its runs, "
     "their tries and velm's runs as one JSON document",
     run_show},
    {"flaky", "flaky [campaign:<id>] [--last N] [--velm HASH]",
     "per scenario: runs, failures, flaky runs, the failure rate with its 95% interval, median "
     "and p95 duration, tries and a try's failure rate; then the runs that failed every try or "
     "passed on a later one, grouped by how their failure began",
     run_flaky},
    {"compare", "compare <A> <B>",
     "per scenario, A against B (each an invocation, or velm:<hash> for every run of one velm): "
     "failure rates with Fisher's exact test, durations with the Mann-Whitney test",
     run_compare},
    {"trace", "trace <id>|latest [-o FILE]",
     "the invocation in Chrome's trace event format (Perfetto, Chromium's trace viewer)",
     run_trace},
    {"html", "html <id>|latest [-o FILE]",
     "one self-contained HTML page: tallies, timeline, histograms, failures grouped by how they "
     "began", run_html},
    {"import", "import FILE...", "copy the invocations of other stores into this one",
     run_import},
    {"prune", "prune --keep N", "remove all but the newest N invocations", run_prune},
});

// How an option's value lands in Args.
using Flag = bool Args::*;
using Text = std::optional<std::string> Args::*;
// A numeric option: the field to set and the least value allowed, itself included. --last starts
// at 1, while --keep may be 0.
struct Count {
  std::optional<std::int64_t> Args::*field;
  std::int64_t min;
};

struct OptionRow {
  char short_name;             // '\0' when the option has none
  std::string_view long_name;  // empty when the option has none
  std::string_view hint;       // the value's name; empty for a flag
  std::string_view help;       // empty: the usage of the commands that take it shows it
  // The alternative held also tells parse whether to consume another argument: a Flag takes none,
  // Text and Count take the next one.
  std::variant<Flag, Text, Count> into;
};

// One table drives parsing and the help's options, in help order.
constexpr auto kOptions = std::to_array<OptionRow>({
    {'\0', "store", "FILE", "the store (default: E2E_RECORD)", &Args::store},
    {'h', "help", "", "print this help", &Args::help},
    {'o', "", "FILE", "", &Args::output},
    {'\0', "last", "N", "", Count{&Args::last, 1}},
    {'\0', "velm", "HASH", "", &Args::velm},
    {'\0', "format", "F", "", &Args::format},
    {'\0', "keep", "N", "", Count{&Args::keep, 0}},
});

// A row of the help: its label, then its text refilled beside it within 80
// columns; a label too long for its column pushes the text along.
void append_entry(std::string& text, std::string_view label, std::string_view words) {
  constexpr std::size_t kColumn = 36, kWidth = 80;
  // Four spaces and the label padded to 32 make 36 characters, so the text of a shorter label
  // begins right at the column.
  std::string line = fmt::format("    {:<{}}", label, kColumn - 4);
  while (!words.empty()) {
    const std::size_t space = words.find(' ');
    const std::string_view word = words.substr(0, space);
    // A line no longer than the column holds no words yet, so the first one is added without a
    // space or a break. Later, a line of 75 characters and a word of 5 would need 81 with the
    // space, so the word starts a new line. A word too long for any line is still placed whole.
    if (line.size() > kColumn && line.size() + 1 + word.size() > kWidth) {
      text += line + "\n";
      line = std::string(kColumn, ' ');
    } else if (line.size() > kColumn) {
      line += ' ';
    }
    line += word;
    words = space == std::string_view::npos ? std::string_view{} : words.substr(space + 1);
  }
  text += line + "\n";
}

// Builds the label from the parts the row has: `-h, --help`, `--store FILE` or `-o FILE`.
std::string option_label(const OptionRow& option) {
  std::string label;
  if (option.short_name != '\0') label += fmt::format("-{}", option.short_name);
  if (!option.long_name.empty())
    label += fmt::format("{}--{}", label.empty() ? "" : ", ", option.long_name);
  if (!option.hint.empty()) label += fmt::format(" {}", option.hint);
  return label;
}

std::string help_text(std::string_view program) {
  std::string text = fmt::format(
      "Usage: {} [--store FILE] <command> [arguments]\n\n"
      "Reads the run store that file_drop_integration records into with E2E_RECORD=FILE.\n\n"
      "Options:\n",
      program);
  // Options with no help text belong to particular commands and appear in those commands' usage
  // instead.
  for (const OptionRow& option : kOptions)
    if (!option.help.empty()) append_entry(text, option_label(option), option.help);
  text += "\nCommands:\n";
  for (const CommandRow& row : kCommands) append_entry(text, row.usage, row.help);
  text +=
      "\nAn invocation is named by a prefix of its id (list shows the shortest unique\n"
      "one) or by latest; a campaign (the tasks of one E2E_CAMPAIGN or Slurm array job,\n"
      "one line in list) by campaign:<prefix of its id>, which show, flaky, compare\n"
      "and html take too. Commands that only read open the store read-only.\n";
  return text;
}

// Reads a plain decimal number. Signs, spaces and fractions are refused by the digit test, and a
// value below `min` gets the same message as one that is not a number.
Result<std::int64_t> count(std::string_view option, std::string_view value, std::int64_t min) {
  std::int64_t n = 0;
  // Twelve digits at most, so the largest value is 999999999999, which fits in 64 bits; stoll
  // below can therefore neither overflow nor throw.
  const bool digits = !value.empty() && value.size() <= 12 &&
                      value.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) n = std::stoll(std::string(value));
  if (!digits || n < min)
    return fail(fmt::format("{} `{}` should be a whole number of at least {}", option, value, min));
  return n;
}

// The row an argument spells exactly (`--name` or `-x`); a value never rides
// in the same argument.
const OptionRow* find_option(std::string_view arg) {
  for (const OptionRow& option : kOptions) {
    if (!option.long_name.empty() && arg.starts_with("--") && arg.substr(2) == option.long_name)
      return &option;
    if (option.short_name != '\0' && arg.size() == 2 && arg[0] == '-' &&
        arg[1] == option.short_name)
      return &option;
  }
  return nullptr;
}

// Options may come anywhere; the first other word is the command, the rest
// its arguments. A repeated option keeps its last value.
Result<Args> parse(std::span<const std::string> args) {
  Args parsed;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    const OptionRow* option = find_option(a);
    if (option == nullptr) {
      // A lone `-` counts as a word, not an option. `--last=5` ends up here as unknown, because
      // find_option wants the name to match exactly.
      if (a.starts_with("-") && a != "-") return fail(fmt::format("unknown option `{}`; see --help", a));
      if (parsed.command.empty()) parsed.command = a;
      else parsed.positional.push_back(a);
      continue;
    }
    if (const Flag* flag = std::get_if<Flag>(&option->into)) {
      parsed.*(*flag) = true;
      continue;
    }
    if (k + 1 >= args.size()) return fail(fmt::format("{} needs a value", a));
    // Moves past the value so the loop does not read it again as a word. It is taken whatever it
    // looks like, even with a leading dash.
    const std::string& value = args[++k];
    if (const Text* field = std::get_if<Text>(&option->into)) {
      parsed.*(*field) = value;
    } else {
      const Count& into = std::get<Count>(option->into);
      auto n = count(a, value, into.min);
      if (!n) return n.error();
      parsed.*into.field = n.value();
    }
  }
  return parsed;
}

}  // namespace

// Runs one command line and returns the exit status. The answer goes to `out` and errors to `err`;
// the environment and the terminal flag are passed in, so nothing here reads them from the
// process.
int runs_main(std::span<const std::string> args, report::Output& out, report::Output& err,
              const EnvLookup& env, bool out_is_terminal) {
  const std::string program = args.empty() ? std::string("file_drop_runs") : args.front();
  // The first argument is the program's name, used only in the help; parsing starts after it. An
  // empty list is passed on as it is, since subspan(1) needs at least one element.
  auto parsed = parse(args.empty() ? args : args.subspan(1));
  auto error = [&](const Error& e) {
    err.write(fmt::format("error: {}\n", e.is_os() ? platform::os_message(e.os_code) : e.message));
    err.flush();
    return kFailure;
  };
  if (!parsed) return error(parsed.error());
  // Comes before the check for a missing command, so `--help` alone works, and with a command it
  // prints the help instead of running it. A parse error still takes precedence.
  if (parsed.value().help || parsed.value().command == "help") {
    out.write(help_text(program));
    out.flush();
    return 0;
  }
  if (parsed.value().command.empty()) return error(fail("no command; see --help"));
  const auto row = std::find_if(kCommands.begin(), kCommands.end(), [&](const CommandRow& r) {
    return parsed.value().command == r.name;
  });
  if (row == kCommands.end())
    return error(fail(fmt::format("unknown command `{}`; see --help", parsed.value().command)));
  if (parsed.value().format && parsed.value().command != "show")
    return error(fail("`--format` is for `show`"));
  Context context{parsed.value(), out, env, out_is_terminal};
  auto done = row->run(context);
  // Flushed before any error is written, so what the command had produced comes first, and so that
  // a failure to write buffered text is known by the time out.failed() is asked.
  out.flush();
  if (!done) return error(done.error());
  // A command can succeed while its output could not be delivered, as on a full disk; this turns
  // that into a failing exit status.
  if (out.failed()) return error(fail(fmt::format("cannot write the answer: {}", out.error())));
  return 0;
}

}  // namespace fdi::runs
