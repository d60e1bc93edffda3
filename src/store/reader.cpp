// Reading a store back: invocations, their runs, tries and spans, whatever
// version of the layout the store has, and the names an invocation goes by.

#include <fmt/format.h>

#include <algorithm>

#include "platform/process_mark.h"
#include "platform/system.h"
#include "store/parts.h"
#include "store/store.h"

namespace fdi::store {
namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;
using sql::Statement;
using detail::json_list;
using detail::refused;

// Lower case only: `3fa9` passes, while `3FA9` and the empty text do not.
bool is_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The texts of a JSON list, or the pairs of a JSON object, in `json`.
Status read_json_list(sqlite3* db, const std::string& json, std::vector<std::string>& into) {
  // SQLite does the JSON parsing. The text is bound as a parameter, so quotes inside it need no
  // escaping.
  Statement each(db, "SELECT value FROM json_each(?1)");
  each.bind(1, json);
  while (true) {
    auto row = each.step();
    // A step has three results that the loops in this file tell apart: an error, false once the
    // rows are used up, and true with a row ready to read.
    if (!row) return row.error();
    if (!row.value()) return platform::ok_status();
    // Appends without clearing, so the caller passes an empty vector if it wants this list alone.
    into.push_back(each.text(0));
  }
}

Status read_json_object(sqlite3* db, const std::string& json,
                        std::vector<std::pair<std::string, std::string>>& into) {
  // Pairs are kept in a vector in the order json_each returns them, not sorted by key.
  Statement each(db, "SELECT key, value FROM json_each(?1)");
  each.bind(1, json);
  while (true) {
    auto row = each.step();
    if (!row) return row.error();
    if (!row.value()) return platform::ok_status();
    into.emplace_back(each.text(0), each.text(1));
  }
}

// The columns of `invocations` a store of `version` has, in table order.
std::string invocation_columns(int version) {
  // Columns that an older layout lacks are replaced by NULL, so the list has 30 entries for any
  // version and `read_invocation` can use fixed positions. A new column must be added to both
  // branches with the same count, or the later ones shift.
  return fmt::format(
      "id, started, ended_at, ended, signal, exit_status, arguments, settings, workers, "
      "shuffle_seed, host, program_version, velm_path, velm_size, velm_modified, velm_sha256, "
      "rerun_of, passed, failed, flaky, ignored, filtered_out, {}, {}",
      version >= 4 ? "campaign, task, tasks, first_task, task_step" : "NULL, NULL, NULL, NULL, NULL",
      version >= 5 ? "unrecorded_at, unrecorded_why, process" : "NULL, NULL, NULL");
}

// Reads the columns invocation_columns names, from column 0.
Result<Invocation> read_invocation(sqlite3* db, const Statement& s) {
  // The indexes here follow the order of `invocation_columns`: 0 to 21 exist in each layout, 22 to
  // 26 came with version 4 and 27 to 29 with version 5. Change the two functions together.
  Invocation i;
  i.id = s.text(0);
  i.started = s.integer(1);
  i.ended_at = s.optional_integer(2);
  i.ended = s.text(3);
  if (auto v = s.optional_integer(4)) i.signal = static_cast<int>(*v);
  if (auto v = s.optional_integer(5)) i.exit_status = static_cast<int>(*v);
  // The JSON columns are unpacked by separate statements on the same connection, which is why `db`
  // is needed while `s` still stands on its row.
  if (auto read = read_json_list(db, s.text(6), i.arguments); !read) return read.error();
  if (auto read = read_json_object(db, s.text(7), i.settings); !read) return read.error();
  i.workers = s.integer(8);
  // The seed is stored as text because SQLite integers are signed and could not hold the upper
  // half of the unsigned 64-bit range.
  if (auto seed = s.text(9); !seed.empty()) i.shuffle_seed = std::stoull(seed);
  i.host = s.text(10);
  i.program_version = s.text(11);
  i.velm = {s.text(12), s.integer(13), s.integer(14), s.text(15)};
  i.rerun_of = s.text(16);
  i.passed = s.integer(17);
  i.failed = s.integer(18);
  i.flaky = s.integer(19);
  i.ignored = s.integer(20);
  i.filtered_out = s.integer(21);
  i.campaign = s.text(22);
  i.task = s.optional_integer(23);
  i.tasks = s.optional_integer(24);
  i.first_task = s.optional_integer(25);
  i.task_step = s.optional_integer(26);
  i.unrecorded_at = s.optional_integer(27);
  i.unrecorded_why = s.text(28);
  i.process = s.text(29);
  return i;
}

// `read_run` reads these 14 columns by position, 0 to 13. `runs_of` also searches this text for `
// FROM runs r` and uses the alias `r`, so changing the ending or the column count affects it too.
constexpr const char* kRunSelect =
    "SELECT seq, name, scenario, repeat_index, outcome, message, captured, flaky, max_tries, "
    "slot, start, end, duration, arrival FROM runs r";

Run read_run(const Statement& s) {
  Run r;
  r.seq = s.integer(0);
  r.name = s.text(1);
  r.scenario = s.text(2);
  r.repeat_index = s.integer(3);
  r.outcome = s.text(4);
  r.message = s.text(5);
  r.captured = s.text(6);
  r.flaky = s.integer(7) != 0;
  r.max_tries = static_cast<unsigned>(s.integer(8));
  r.slot = s.integer(9);
  r.start = s.integer(10);
  r.end = s.integer(11);
  r.duration = s.integer(12);
  r.arrival = s.integer(13);
  return r;
}

// An error midway returns the error alone; rows read up to then are dropped.
Result<std::vector<Run>> collect_runs(Statement& s) {
  std::vector<Run> runs;
  while (true) {
    auto row = s.step();
    if (!row) return row.error();
    if (!row.value()) return runs;
    runs.push_back(read_run(s));
  }
}

// The run recorded as `seq` among `runs` (sorted by seq), walking `at`
// forward as rows arrive in seq order; nullptr for a row of no listed run.
Run* run_with_seq(std::vector<Run>& runs, std::size_t& at, std::int64_t seq) {
  while (at < runs.size() && runs[at].seq < seq) ++at;
  // `at` stays where it is after a match, so several tries of one run find the same run again.
  // With runs 1, 4 and 7, a row for 3 moves `at` to run 4 and returns nullptr, and a later row for
  // 4 still matches.
  if (at == runs.size() || runs[at].seq != seq) return nullptr;
  return &runs[at];
}

// Fills `runs` in place by merging two ordered queries with the list, which therefore has to be
// sorted by seq. That takes one pass for the tries and one for the spans instead of a query for
// each run.
Status read_tries(sqlite3* db, int version, std::string_view id, std::vector<Run>& runs) {
  // Both queries walk their primary key in order: runs by seq, tries by
  // (seq, number), spans by the same.
  Statement tries(db, fmt::format(R"sql(
    SELECT seq, number, outcome, start, end, message, failure_text, captured, velm_arguments,
           velm_ended, velm_exit_code, velm_limit_ms, velm_signal, velm_duration, stdout_head,
           stdout_tail, stdout_total, stderr_head, stderr_tail, stderr_total, spool, evidence_dir,
           {}, {}, {}
    FROM tries WHERE invocation = ?1 ORDER BY seq, number)sql",
                                  version >= 2 ? "velm_program" : "NULL",
                                  version >= 3 ? "velm_working_directory" : "NULL",
                                  version >= 5 ? "captured_tail, captured_total, failure_tail, "
                                                 "failure_total, failure_at"
                                               : "NULL, NULL, NULL, NULL, NULL"));
  tries.bind(1, id);
  std::size_t at = 0;
  while (true) {
    auto row = tries.step();
    if (!row) return row.error();
    if (!row.value()) break;
    Run* run = run_with_seq(runs, at, tries.integer(0));
    if (run == nullptr) continue;
    Try t;
    t.number = static_cast<unsigned>(tries.integer(1));
    t.outcome = tries.text(2);
    t.start = tries.integer(3);
    t.end = tries.integer(4);
    t.message = tries.text(5);
    // Before version 5 both were whole: their totals are their sizes.
    const auto stream = [&](int head, int tail, int total) {
      // Builds a stream from three column positions. When the total column is NULL, the sizes of
      // the pieces added together stand in for it, which marks the text as complete.
      Stream kept{tries.text(head), tries.text(tail), 0};
      kept.total = tries.optional_integer(total).value_or(
          static_cast<std::int64_t>(kept.head.size() + kept.tail.size()));
      return kept;
    };
    t.captured = stream(7, 24, 25);
    // When this offset is set, the failure text is a stretch of the captured output and is cut out
    // of it, with column 27 giving its length. Otherwise it has columns of its own. `captured`
    // must be filled first for that reason.
    t.failure_at = tries.optional_integer(28);
    t.failure_text = t.failure_at ? t.captured.part(*t.failure_at, tries.integer(27))
                                  : stream(6, 26, 27);
    // An empty `velm_ended` means the try has no velm run recorded, and `t.velm` stays unset.
    if (auto ended = tries.text(9); !ended.empty()) {
      VelmRun v;
      if (auto read = read_json_list(db, tries.text(8), v.arguments); !read) return read;
      v.ended = ended;
      if (auto code = tries.optional_integer(10)) v.exit_code = static_cast<int>(*code);
      v.limit_ms = tries.integer(11);
      v.signal = static_cast<int>(tries.integer(12));
      v.duration_ns = tries.integer(13);
      v.out = {tries.text(14), tries.text(15), tries.integer(16)};
      v.err = {tries.text(17), tries.text(18), tries.integer(19)};
      // Columns 22 and 23 are NULL placeholders in layouts older than versions 2 and 3.
      v.program = tries.text(22);
      v.working_directory = tries.text(23);
      t.velm = std::move(v);
    }
    t.spool = tries.text(20);
    t.evidence_dir = tries.text(21);
    run->tries.push_back(std::move(t));
  }
  // The run's captured output is its shown try's: the passing one, else the
  // first that failed.
  for (Run& run : runs) {
    // Output stored with the run itself takes precedence, and a run without tries has nothing to
    // borrow from.
    if (!run.captured.empty() || run.tries.empty()) continue;
    // Tries were added in number order, so the passing one is the last. For a run that failed on
    // tries 1 to 3, the output of try 1 is shown.
    const Try& shown = run.outcome == kOutcomePassed ? run.tries.back() : run.tries.front();
    run.captured = shown.captured.joined();
  }
  // Spans with the same start are ordered by rowid, which keeps their order the same from one read
  // to the next.
  Statement spans(db,
                  "SELECT seq, number, kind, start, end FROM spans WHERE invocation = ?1 "
                  "ORDER BY seq, number, start, rowid");
  spans.bind(1, id);
  // The second query starts again at the lowest seq, so the walk has to restart as well.
  at = 0;
  while (true) {
    auto row = spans.step();
    if (!row) return row.error();
    if (!row.value()) break;
    Run* run = run_with_seq(runs, at, spans.integer(0));
    if (run == nullptr) continue;
    const auto number = static_cast<unsigned>(spans.integer(1));
    // A span whose try number matches none of the run's tries is dropped.
    for (Try& t : run->tries)
      if (t.number == number) t.spans.push_back({spans.text(2), spans.integer(3), spans.integer(4)});
  }
  return platform::ok_status();
}

}  // namespace

Stream Stream::part(std::int64_t at, std::int64_t size) const {
  // The kept bytes are [0, head) and [total - tail, total).
  Stream s;
  // The total is the length asked for, not the bytes found, so a piece that reaches into the gap
  // still counts as cut. Take a total of 10 with head `abcd` and tail `ghij`: part(2, 6) covers
  // bytes 2 to 7, giving head `cd`, tail `gh` and total 6, with two bytes left out.
  s.total = size;
  // Clips the wanted range to one kept piece, whose first byte is at offset `base` of the full
  // stream. A range that misses the piece gives an empty string.
  const auto kept = [&](std::int64_t from, std::int64_t to, const std::string& bytes,
                        std::int64_t base) {
    from = std::max(from, base);
    to = std::min(to, base + static_cast<std::int64_t>(bytes.size()));
    if (from >= to) return std::string();
    return bytes.substr(static_cast<std::size_t>(from - base), static_cast<std::size_t>(to - from));
  };
  s.head = kept(at, at + size, head, 0);
  // The tail's base is where it begins in the full stream: a total of 10 with 4 tail bytes starts
  // at 6.
  s.tail = kept(at, at + size, tail, total - static_cast<std::int64_t>(tail.size()));
  // With nothing missing the two pieces join up, and a complete stream is then held in `head`
  // alone.
  if (!s.cut()) {
    s.head += s.tail;
    s.tail.clear();
  }
  return s;
}

std::string Stream::joined() const {
  // A complete stream is returned byte for byte; the note about omitted bytes goes in just when
  // there is a gap.
  if (!cut()) return head + tail;
  return fmt::format("{}\n[... {} bytes left out ...]\n{}", head, left_out(), tail);
}

std::string_view status_of(const Invocation& i) {
  // Checked first, so an invocation that stopped being recorded shows as such however it ended.
  if (i.unrecorded_at) return kUnrecorded;
  // Incomplete is possible just for an invocation still marked running, with no end time and with
  // a process mark to check. Anything else shows its stored ending.
  if (i.ended != kRunning || i.ended_at || i.process.empty()) return i.ended;
  // Looked up once per process and reused, since this function is called for each invocation in a
  // listing.
  static const std::string host = platform::host_name();
  // A process mark can be checked only on the machine that made it. For another host the stored
  // `running` stands, because nothing here can tell whether that process still exists.
  if (i.host != host || !platform::process_mark_gone(i.process)) return i.ended;
  return kIncomplete;
}

Result<std::vector<Invocation>> Store::invocations(std::int64_t limit) const {
  Statement s(db_, fmt::format("SELECT {} FROM invocations ORDER BY started DESC, id DESC LIMIT ?1",
                               invocation_columns(version_)));
  // SQLite reads a negative LIMIT as no limit, so 0 or less returns all invocations.
  s.bind(1, limit > 0 ? limit : -1);
  std::vector<Invocation> out;
  while (true) {
    auto row = s.step();
    if (!row) return row.error();
    if (!row.value()) return out;
    auto read = read_invocation(db_, s);
    if (!read) return read.error();
    out.push_back(std::move(read).value());
  }
}

Result<Store::Latest> Store::latest_whole() const {
  // Newest first, until one was recorded whole: those passed over are few.
  Statement s(db_, fmt::format("SELECT {} FROM invocations ORDER BY started DESC, id DESC",
                               invocation_columns(version_)));
  // Collects the ids skipped on the way together with their status, so the caller can tell which
  // newer invocations were passed over.
  Latest latest;
  while (true) {
    auto row = s.step();
    if (!row) return row.error();
    if (!row.value()) break;
    auto read = read_invocation(db_, s);
    if (!read) return read.error();
    const std::string_view status = status_of(read.value());
    // An invocation that is still running, or was interrupted, is accepted here; being whole
    // concerns the recording, not how the tests ended.
    if (status != kUnrecorded && status != kIncomplete) {
      // Only the id is moved out. `status` may be a view into the invocation's `ended`, which has
      // to stay intact while it is in use.
      latest.id = std::move(read.value().id);
      return latest;
    }
    latest.passed_over.emplace_back(std::move(read.value().id), status);
  }
  return Error::custom(ErrorKind::NotFound,
                       latest.passed_over.empty()
                           ? fmt::format("the store {} holds no invocation", shown_)
                           : fmt::format("the store {} holds no invocation recorded whole", shown_));
}

Result<std::string> Store::resolve(std::string_view which) const {
  if (which == "latest") {
    // Takes the newest invocation whatever its status, unlike `latest_whole`. The id settles ties
    // between equal start times.
    Statement s(db_, "SELECT id FROM invocations ORDER BY started DESC, id DESC LIMIT 1");
    auto row = s.step();
    if (!row) return row.error();
    if (!row.value())
      return Error::custom(ErrorKind::NotFound, fmt::format("the store {} holds no invocation", shown_));
    return s.text(0);
  }
  // Rejected before any query, so a mistyped word gets a message naming the accepted forms instead
  // of a plain not found.
  if (!is_hex(which))
    return refused(fmt::format("`{}` is no invocation: give `latest` or a hex prefix of an id", which));
  // Ids are hex, so every id with the prefix sorts from the prefix up to it
  // with its last digit raised.
  Statement s(db_, "SELECT id FROM invocations WHERE id >= ?1 AND id < ?2 ORDER BY id LIMIT 2");
  // `~` sorts after the digits and the letters a to f. For `3f` the range runs from `3f` up to
  // `3f~`, which takes in `3f` and `3fa9` but leaves out `40`.
  std::string above(which);
  above.push_back('~');
  s.bind(1, which).bind(2, above);
  // The query stops at two rows, which is enough to tell a unique match from an ambiguous one.
  std::vector<std::string> found;
  while (true) {
    auto row = s.step();
    if (!row) return row.error();
    if (!row.value()) break;
    found.push_back(s.text(0));
  }
  if (found.empty())
    return Error::custom(ErrorKind::NotFound, fmt::format("no invocation has an id starting with {}", which));
  if (found.size() > 1)
    return refused(fmt::format("more than one invocation has an id starting with {}", which));
  return found.front();
}

Result<std::string> Store::unique_prefix(std::string_view id) const {
  // The neighbours in id order share the longest prefixes.
  std::size_t shared = 0;
  // In sorted order, no id further away can share a longer prefix than the nearest one on the same
  // side, so two lookups replace a scan of the table.
  for (const char* query : {"SELECT id FROM invocations WHERE id < ?1 ORDER BY id DESC LIMIT 1",
                            "SELECT id FROM invocations WHERE id > ?1 ORDER BY id LIMIT 1"}) {
    Statement s(db_, query);
    s.bind(1, id);
    auto row = s.step();
    if (!row) return row.error();
    // The first or last id has no neighbour on one side, which then adds nothing to the shared
    // length.
    if (!row.value()) continue;
    const std::string other = s.text(0);
    std::size_t n = 0;
    while (n < other.size() && n < id.size() && other[n] == id[n]) ++n;
    shared = std::max(shared, n);
  }
  // One character past the longest shared prefix tells the id apart, with 8 as the minimum.
  // Sharing 3 characters gives 8, sharing 9 gives 10, and substr stops at the end of a shorter id.
  return std::string(id.substr(0, std::max<std::size_t>(8, shared + 1)));
}

Result<Invocation> Store::invocation(std::string_view id) const {
  Statement s(db_, fmt::format("SELECT {} FROM invocations WHERE id = ?1",
                               invocation_columns(version_)));
  // The id is matched in full here; prefixes and `latest` have to go through `resolve` first.
  s.bind(1, id);
  auto row = s.step();
  if (!row) return row.error();
  if (!row.value())
    return Error::custom(ErrorKind::NotFound, fmt::format("no invocation {}", id));
  return read_invocation(db_, s);
}

Result<std::vector<Run>> Store::runs(std::string_view id, bool with_tries) const {
  // An id that matches nothing gives an empty list, not an error. The order by seq is what
  // `read_tries` relies on.
  Statement s(db_, fmt::format("{} WHERE invocation = ?1 ORDER BY seq", kRunSelect));
  s.bind(1, id);
  auto runs = collect_runs(s);
  // Returns early for a failed read as well, so the error reaches the caller and `runs.value()` is
  // not touched.
  if (!runs || !with_tries) return runs;
  if (auto done = read_tries(db_, version_, id, runs.value()); !done) return done.error();
  return runs;
}

Result<std::vector<Run>> Store::runs_of(const Selection& selection) const {
  // The runs that ran: carried, pending and ignored ones say nothing of velm.
  constexpr const char* kInvocations =
      "(SELECT id FROM invocations WHERE (?1 = '' OR id = ?1) AND (?2 = '' OR (velm_sha256 >= ?2 "
      "AND velm_sha256 < ?3)) AND (?5 = '[]' OR id IN (SELECT value FROM json_each(?5))) "
      "ORDER BY started DESC LIMIT ?4)";
  // The SQL switches the id filter off by comparing this text with `[]`, so an empty list has to
  // be written in exactly that form.
  const std::string ids = json_list(selection.ids);
  // The upper end of the sha256 prefix range, built as in `resolve`. An empty prefix turns the
  // filter off in the SQL, and this bound then has no effect.
  std::string above = selection.velm_prefix;
  above.push_back('~');
  // Both queries contain the same subselect, so they share one set of bindings and the tries are
  // drawn under the same conditions as the runs.
  auto bind = [&](Statement& s) {
    s.bind(1, selection.id).bind(2, selection.velm_prefix).bind(3, above);
    // The limit counts invocations, newest first and after the other filters, not runs. A `last`
    // of 3 can therefore return hundreds of runs; 0 or less means no limit.
    s.bind(4, selection.last > 0 ? selection.last : std::int64_t{-1});
    s.bind(5, ids);
  };
  // With the tries, each run's invocation beside it (column 14), so the
  // tries, read in the same order, meet their runs walking forward.
  std::string select = kRunSelect;
  // Inserted just before FROM, so the new column follows the existing 14 and `read_run` still
  // finds its own at 0 to 13.
  if (selection.tries) select.insert(select.find(" FROM runs r"), ", r.invocation");
  Statement s(db_, fmt::format(
                       "{} WHERE r.outcome IN ('passed', 'failed', 'failed_time_limit') AND "
                       "r.invocation IN {} ORDER BY r.invocation, r.seq",
                       select, kInvocations));
  bind(s);
  std::vector<Run> runs;
  // Runs parallel to `runs`: entry n names the invocation of run n. It is filled when tries are
  // wanted and stays empty otherwise.
  std::vector<std::string> invocation_of;
  while (true) {
    auto row = s.step();
    if (!row) return row.error();
    if (!row.value()) break;
    runs.push_back(read_run(s));
    if (selection.tries) invocation_of.push_back(s.text(14));
  }
  if (!selection.tries) return runs;
  // The tries of the same invocations, in their key's order; those of runs
  // left out above are passed over.
  Statement tries(db_, fmt::format("SELECT invocation, seq, number, outcome, message FROM tries "
                                   "WHERE invocation IN {} ORDER BY invocation, seq, number",
                                   kInvocations));
  bind(tries);
  std::size_t at = 0;
  while (true) {
    auto row = tries.step();
    if (!row) return row.error();
    if (!row.value()) break;
    const std::string invocation = tries.text(0);
    const std::int64_t seq = tries.integer(1);
    // Walks forward to the first run not before this row, comparing invocation and then seq. The
    // comparison has to agree with the ORDER BY of both queries, or tries would be passed over.
    while (at < runs.size() && (invocation_of[at] < invocation ||
                                (invocation_of[at] == invocation && runs[at].seq < seq)))
      ++at;
    // The remaining rows sort after the last run, so none of them can match.
    if (at == runs.size()) break;
    // This try belongs to a run the first query filtered out, such as an ignored one. `at` stays
    // put for the next row.
    if (invocation_of[at] != invocation || runs[at].seq != seq) continue;
    // Number, outcome and message are filled in here; times, output and spans keep their defaults,
    // unlike the tries `read_tries` builds.
    Try t;
    t.number = static_cast<unsigned>(tries.integer(2));
    t.outcome = tries.text(3);
    t.message = tries.text(4);
    runs[at].tries.push_back(std::move(t));
  }
  return runs;
}

}  // namespace fdi::store
