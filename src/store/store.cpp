#include "store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/output_file.h"
#include "platform/process_mark.h"
#include "platform/system.h"
#include "store/sha256.h"
#include "store/sqlite.h"
#include "text/json.h"

namespace fdi::store {
namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;
using sql::Statement;

// Long enough for another invocation's batch to be written, however many
// write at once.
constexpr int kBusyTimeoutMs = 30'000;

// The layout of a new store, as version 4 had it; the steps below bring it
// up to date.
constexpr int kBaseVersion = 4;
constexpr const char* kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS invocations (
  id TEXT PRIMARY KEY,
  started INTEGER NOT NULL,
  ended_at INTEGER,
  ended TEXT NOT NULL,
  signal INTEGER,
  exit_status INTEGER,
  arguments TEXT NOT NULL,
  settings TEXT NOT NULL,
  workers INTEGER NOT NULL,
  shuffle_seed TEXT,
  host TEXT NOT NULL,
  program_version TEXT NOT NULL,
  velm_path TEXT NOT NULL,
  velm_size INTEGER NOT NULL,
  velm_modified INTEGER NOT NULL,
  velm_sha256 TEXT NOT NULL,
  rerun_of TEXT NOT NULL,
  passed INTEGER NOT NULL,
  failed INTEGER NOT NULL,
  flaky INTEGER NOT NULL,
  ignored INTEGER NOT NULL,
  filtered_out INTEGER NOT NULL,
  campaign TEXT,
  task INTEGER,
  tasks INTEGER,
  first_task INTEGER,
  task_step INTEGER
);
CREATE INDEX IF NOT EXISTS invocations_by_start ON invocations (started);
CREATE INDEX IF NOT EXISTS invocations_by_velm ON invocations (velm_sha256, started);
CREATE TABLE IF NOT EXISTS runs (
  invocation TEXT NOT NULL,
  seq INTEGER NOT NULL,
  name TEXT NOT NULL,
  scenario TEXT NOT NULL,
  repeat_index INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  message TEXT NOT NULL,
  captured TEXT NOT NULL,
  flaky INTEGER NOT NULL,
  max_tries INTEGER NOT NULL,
  slot INTEGER NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  duration INTEGER NOT NULL,
  arrival INTEGER NOT NULL,
  PRIMARY KEY (invocation, seq)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS tries (
  invocation TEXT NOT NULL,
  seq INTEGER NOT NULL,
  number INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  message TEXT NOT NULL,
  failure_text TEXT NOT NULL,
  captured TEXT NOT NULL,
  velm_arguments TEXT,
  velm_ended TEXT,
  velm_exit_code INTEGER,
  velm_limit_ms INTEGER,
  velm_signal INTEGER,
  velm_duration INTEGER,
  stdout_head BLOB,
  stdout_tail BLOB,
  stdout_total INTEGER,
  stderr_head BLOB,
  stderr_tail BLOB,
  stderr_total INTEGER,
  spool TEXT NOT NULL,
  evidence_dir TEXT NOT NULL,
  velm_program TEXT,
  velm_working_directory TEXT,
  PRIMARY KEY (invocation, seq, number)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS spans (
  invocation TEXT NOT NULL,
  seq INTEGER NOT NULL,
  number INTEGER NOT NULL,
  kind TEXT NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS spans_by_try ON spans (invocation, seq, number);
)sql";

// The steps from one layout to the next, each reaching the version it names;
// a new layout is one more step, and a new store takes every step past the
// base.
struct Step {
  int to;
  const char* sql;
};
constexpr Step kSteps[] = {
    // The path of each try's velm.
    {2, "ALTER TABLE tries ADD COLUMN velm_program TEXT"},
    // The folder it ran in.
    {3, "ALTER TABLE tries ADD COLUMN velm_working_directory TEXT"},
    // The campaign an invocation is a task of.
    {4, "ALTER TABLE invocations ADD COLUMN campaign TEXT;"
        "ALTER TABLE invocations ADD COLUMN task INTEGER;"
        "ALTER TABLE invocations ADD COLUMN tasks INTEGER;"
        "ALTER TABLE invocations ADD COLUMN first_task INTEGER;"
        "ALTER TABLE invocations ADD COLUMN task_step INTEGER"},
    // Unrecorded and unclosed invocations told apart; a try's output and
    // failure text cut as its streams are.
    {5, "ALTER TABLE invocations ADD COLUMN unrecorded_at INTEGER;"
        "ALTER TABLE invocations ADD COLUMN unrecorded_why TEXT;"
        "ALTER TABLE invocations ADD COLUMN process TEXT;"
        "ALTER TABLE tries ADD COLUMN captured_tail BLOB;"
        "ALTER TABLE tries ADD COLUMN captured_total INTEGER;"
        "ALTER TABLE tries ADD COLUMN failure_tail BLOB;"
        "ALTER TABLE tries ADD COLUMN failure_total INTEGER;"
        "ALTER TABLE tries ADD COLUMN failure_at INTEGER"},
};
static_assert(std::size(kSteps) > 0 && kSteps[std::size(kSteps) - 1].to == kSchemaVersion);

// A list of texts, and settings, as JSON (SQLite's json_each reads them
// back); bytes that are not UTF-8 are kept as U+FFFD.
using text::append_json_string;

// The items a and b give ["a","b"], and an empty list gives [], which json_each reads back as no
// rows.
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, items[i]);
  }
  return out + "]";
}

// Keeps the pairs in the order given and does not merge equal keys; the pair k, v gives {"k":"v"},
// and no pairs give {}.
std::string json_object(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, items[i].first);
    out.push_back(':');
    append_json_string(out, items[i].second);
  }
  return out + "}";
}

// One transaction, ended by commit() or rolled back when left.
class Transaction {
 public:
  // A failed BEGIN cannot be returned from a constructor, so it is kept in error_ for the caller
  // to ask for before writing.
  explicit Transaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock at once, so two writers never both
    // read first and then find the other holding it (which no wait mends).
    const auto begun = sql::exec(db, "BEGIN IMMEDIATE");
    if (!begun) error_ = begun.error();
  }
  ~Transaction() {
    // Makes an early return on an error enough to undo a half-written batch: whatever path leaves
    // the scope without a successful commit() ends here.
    if (error_ || !committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // Holds a value when the transaction did not begin, so callers test it for failure: `if
  // (tx.begun()) return *tx.begun();`.
  const std::optional<Error>& begun() const { return error_; }
  Status commit() {
    auto done = sql::exec(db_, "COMMIT");
    // Set from the result and not before it: a COMMIT that fails, for instance because the store
    // is busy, can leave the transaction open, and the destructor then still rolls it back.
    committed_ = done.ok();
    return done;
  }

 private:
  sqlite3* db_;
  std::optional<Error> error_;
  bool committed_ = false;
};

Status insert_invocation(sqlite3* db, const Invocation& i) {
  Statement insert(db, R"sql(
    INSERT INTO invocations VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13,
                                    ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24,
                                    ?25, ?26, ?27, ?28, ?29, ?30))sql");
  insert.bind(1, i.id).bind(2, i.started).bind(3, i.ended_at).bind(4, i.ended);
  insert.bind(5, i.signal ? std::optional<std::int64_t>(*i.signal) : std::nullopt);
  insert.bind(6, i.exit_status ? std::optional<std::int64_t>(*i.exit_status) : std::nullopt);
  insert.bind(7, json_list(i.arguments)).bind(8, json_object(i.settings)).bind(9, i.workers);
  if (i.shuffle_seed) insert.bind(10, std::to_string(*i.shuffle_seed));
  else insert.bind_null(10);
  insert.bind(11, i.host).bind(12, i.program_version);
  insert.bind(13, i.velm.path).bind(14, i.velm.size).bind(15, i.velm.modified);
  insert.bind(16, i.velm.sha256).bind(17, i.rerun_of);
  insert.bind(18, i.passed).bind(19, i.failed).bind(20, i.flaky).bind(21, i.ignored);
  insert.bind(22, i.filtered_out);
  if (!i.campaign.empty()) insert.bind(23, i.campaign);
  insert.bind(24, i.task).bind(25, i.tasks).bind(26, i.first_task).bind(27, i.task_step);
  insert.bind(28, i.unrecorded_at);
  if (i.unrecorded_at) insert.bind(29, i.unrecorded_why);
  else insert.bind_null(29);
  insert.bind(30, i.process);
  return insert.run();
}

// Binds the 15 parameters in the order of kRunColumns, so the two have to change together. The
// caller resets the statement first, as SQLite refuses binds on one that was stepped and not
// reset.
void bind_run(Statement& s, std::string_view invocation, const Run& r) {
  s.bind(1, invocation).bind(2, r.seq).bind(3, r.name).bind(4, r.scenario);
  s.bind(5, r.repeat_index).bind(6, r.outcome).bind(7, r.message).bind(8, r.captured);
  s.bind(9, std::int64_t{r.flaky}).bind(10, std::int64_t{r.max_tries}).bind(11, r.slot);
  s.bind(12, r.start).bind(13, r.end).bind(14, r.duration).bind(15, r.arrival);
}

// The part shared by the plain and the replacing INSERT of insert_runs, which puts the verb and
// the table name in front.
constexpr const char* kRunColumns =
    "(invocation, seq, name, scenario, repeat_index, outcome, message, captured, flaky, "
    "max_tries, slot, start, end, duration, arrival) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15)";

Status insert_tries(Statement& insert, Statement& span, std::string_view invocation,
                    const Run& run) {
  for (const Try& t : run.tries) {
    insert.reset();
    insert.bind(1, invocation).bind(2, run.seq).bind(3, std::int64_t{t.number});
    insert.bind(4, t.outcome).bind(5, t.start).bind(6, t.end).bind(7, t.message);
    // A failure text inside the captured output is its place there alone.
    const bool inside = t.failure_at.has_value();
    insert.bind(8, inside ? std::string_view() : t.failure_text.head).bind(9, t.captured.head);
    insert.bind_blob(26, t.captured.tail).bind(27, t.captured.total);
    insert.bind_blob(28, inside ? std::string_view() : t.failure_text.tail);
    insert.bind(29, t.failure_text.total).bind(30, t.failure_at);
    if (t.velm) {
      const VelmRun& v = *t.velm;
      insert.bind(10, json_list(v.arguments)).bind(11, v.ended);
      insert.bind(12, v.exit_code ? std::optional<std::int64_t>(*v.exit_code) : std::nullopt);
      insert.bind(13, v.limit_ms).bind(14, std::int64_t{v.signal}).bind(15, v.duration_ns);
      insert.bind_blob(16, v.out.head).bind_blob(17, v.out.tail).bind(18, v.out.total);
      insert.bind_blob(19, v.err.head).bind_blob(20, v.err.tail).bind(21, v.err.total);
    }
    if (t.velm) insert.bind(24, t.velm->program).bind(25, t.velm->working_directory);
    insert.bind(22, t.spool).bind(23, t.evidence_dir);
    if (auto done = insert.run(); !done) return done;
    for (const Span& s : t.spans) {
      span.reset();
      span.bind(1, invocation).bind(2, run.seq).bind(3, std::int64_t{t.number});
      span.bind(4, s.kind).bind(5, s.start).bind(6, s.end);
      if (auto done = span.run(); !done) return done;
    }
  }
  return platform::ok_status();
}

Status insert_runs(sqlite3* db, std::string_view invocation, std::span<const Run> runs,
                   bool replace) {
  // Prepared once a batch: a campaign writes thousands of rows in one.
  Statement insert(db, fmt::format("INSERT {}INTO runs {}", replace ? "OR REPLACE " : "",
                                   kRunColumns));
  Statement try_insert(db, R"sql(
    INSERT OR REPLACE INTO tries VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13,
                                         ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23,
                                         ?24, ?25, ?26, ?27, ?28, ?29, ?30))sql");
  Statement span_insert(db, "INSERT INTO spans VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  for (const Run& r : runs) {
    insert.reset();
    bind_run(insert, invocation, r);
    if (auto done = insert.run(); !done) return done;
    if (auto done = insert_tries(try_insert, span_insert, invocation, r); !done) return done;
  }
  return platform::ok_status();
}

// Accepts lower-case digits alone, the form new_invocation_id writes; "3F" and an empty text are
// refused.
bool is_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Error refused(std::string text) { return Error::custom(ErrorKind::InvalidInput, std::move(text)); }

// The texts of a JSON list, or the pairs of a JSON object, in `json`.
Status read_json_list(sqlite3* db, const std::string& json, std::vector<std::string>& into) {
  Statement each(db, "SELECT value FROM json_each(?1)");
  each.bind(1, json);
  while (true) {
    auto row = each.step();
    if (!row) return row.error();
    if (!row.value()) return platform::ok_status();
    into.push_back(each.text(0));
  }
}

Status read_json_object(sqlite3* db, const std::string& json,
                        std::vector<std::pair<std::string, std::string>>& into) {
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
  return fmt::format(
      "id, started, ended_at, ended, signal, exit_status, arguments, settings, workers, "
      "shuffle_seed, host, program_version, velm_path, velm_size, velm_modified, velm_sha256, "
      "rerun_of, passed, failed, flaky, ignored, filtered_out, {}, {}",
      version >= 4 ? "campaign, task, tasks, first_task, task_step" : "NULL, NULL, NULL, NULL, NULL",
      version >= 5 ? "unrecorded_at, unrecorded_why, process" : "NULL, NULL, NULL");
}

// Reads the columns invocation_columns names, from column 0.
Result<Invocation> read_invocation(sqlite3* db, const Statement& s) {
  Invocation i;
  i.id = s.text(0);
  i.started = s.integer(1);
  i.ended_at = s.optional_integer(2);
  i.ended = s.text(3);
  if (auto v = s.optional_integer(4)) i.signal = static_cast<int>(*v);
  if (auto v = s.optional_integer(5)) i.exit_status = static_cast<int>(*v);
  if (auto read = read_json_list(db, s.text(6), i.arguments); !read) return read.error();
  if (auto read = read_json_object(db, s.text(7), i.settings); !read) return read.error();
  i.workers = s.integer(8);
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

// Ends without a WHERE so that callers can add their own; runs_of relies on the alias r. The
// column order is the one read_run reads by index.
constexpr const char* kRunSelect =
    "SELECT seq, name, scenario, repeat_index, outcome, message, captured, flaky, max_tries, "
    "slot, start, end, duration, arrival FROM runs r";

// Leaves tries empty; Store::runs has read_tries fill them in when they are asked for.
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

// An error midway drops the rows read so far, so a caller gets the complete list or the error, not
// a shortened list.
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
  // With runs of seq 1, 4 and 7, a row of seq 5 moves `at` to the run of 7 and finds nothing, and
  // a following row of seq 7 is still matched. Rows must therefore come in ascending seq, or a run
  // that was passed would be missed.
  if (at == runs.size() || runs[at].seq != seq) return nullptr;
  return &runs[at];
}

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
      Stream kept{tries.text(head), tries.text(tail), 0};
      kept.total = tries.optional_integer(total).value_or(
          static_cast<std::int64_t>(kept.head.size() + kept.tail.size()));
      return kept;
    };
    t.captured = stream(7, 24, 25);
    t.failure_at = tries.optional_integer(28);
    t.failure_text = t.failure_at ? t.captured.part(*t.failure_at, tries.integer(27))
                                  : stream(6, 26, 27);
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
    if (!run.captured.empty() || run.tries.empty()) continue;
    const Try& shown = run.outcome == kOutcomePassed ? run.tries.back() : run.tries.front();
    run.captured = shown.captured.joined();
  }
  Statement spans(db,
                  "SELECT seq, number, kind, start, end FROM spans WHERE invocation = ?1 "
                  "ORDER BY seq, number, start, rowid");
  spans.bind(1, id);
  at = 0;
  while (true) {
    auto row = spans.step();
    if (!row) return row.error();
    if (!row.value()) break;
    Run* run = run_with_seq(runs, at, spans.integer(0));
    if (run == nullptr) continue;
    const auto number = static_cast<unsigned>(spans.integer(1));
    for (Try& t : run->tries)
      if (t.number == number) t.spans.push_back({spans.text(2), spans.integer(3), spans.integer(4)});
  }
  return platform::ok_status();
}

Result<sqlite3*> open_connection(const std::string& shown, const std::string& name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sql::error_of(db, fmt::format("cannot open the store {}", shown));
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 0);
  return db;
}

std::string reason_of(const Error& e) { return e.is_os() ? platform::os_message(e.os_code) : e.message; }

// What marks a file, as read from it.
struct Mark {
  std::int64_t application = 0;
  int version = 0;
};

// The mark, or an error when the file is no database.
Result<Mark> mark_of(sqlite3* db, const std::string& shown) {
  Mark mark;
  for (const char* pragma : {"PRAGMA user_version", "PRAGMA application_id"}) {
    Statement read(db, pragma);
    auto row = read.step();
    if (!row) return sql::error_of(db, fmt::format("cannot read the store {}", shown));
    if (!row.value()) continue;
    if (pragma[7] == 'u') mark.version = static_cast<int>(read.integer(0));
    else mark.application = read.integer(0);
  }
  return mark;
}

// Every table of the file with its columns, one line each: the shape a
// store's layout is told by, whatever text made it.
Result<std::string> layout_of(sqlite3* db) {
  Statement s(db, R"sql(
    SELECT m.name, p.name, p.type, p."notnull", p.pk
    FROM sqlite_schema m, pragma_table_info(m.name) p
    WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\_%' ESCAPE '\'
    ORDER BY m.name, p.cid)sql");
  std::string layout;
  while (true) {
    auto row = s.step();
    if (!row) return row.error();
    if (!row.value()) return layout;
    layout += fmt::format("{} {} {} {} {}\n", s.text(0), s.text(1), s.text(2), s.integer(3),
                          s.integer(4));
  }
}

// The layout a store of `version` (1 to 4) has, from a new one in memory.
Result<std::string> layout_of_version(int version) {
  sqlite3* memory = nullptr;
  if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(memory);
    return Error::custom(ErrorKind::Other, "cannot open a database in memory");
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closed(memory, sqlite3_close);
  if (auto made = sql::exec(memory, kBaseSchema); !made) return made.error();
  auto layout = layout_of(memory);
  if (!layout) return layout;
  // The columns the base has that older versions did not, with the version
  // that added each.
  constexpr std::pair<int, std::string_view> kAdded[] = {
      {4, "invocations campaign TEXT 0 0\n"},
      {4, "invocations task INTEGER 0 0\n"},
      {4, "invocations tasks INTEGER 0 0\n"},
      {4, "invocations first_task INTEGER 0 0\n"},
      {4, "invocations task_step INTEGER 0 0\n"},
      {3, "tries velm_working_directory TEXT 0 0\n"},
      {2, "tries velm_program TEXT 0 0\n"},
  };
  std::string older = std::move(layout).value();
  for (const auto& [added_in, column] : kAdded) {
    if (version >= added_in) continue;
    if (const auto at = older.find(column); at != std::string::npos) older.erase(at, column.size());
  }
  return older;
}

bool empty_database(const Mark& mark, std::string_view layout) {
  return mark.application == 0 && mark.version == 0 && layout.empty();
}

// Whether the file is a store this build may write: one of its own (any
// version up to this one), an empty database, or an earlier build's store
// (its layout at its version, no mark); else the refusal, and the file is
// left as it is.
Status check_writable(sqlite3* db, const std::string& shown, const Mark& mark) {
  const auto not_a_store = [&] {
    return refused(fmt::format("not a store of recorded runs"));
  };
  if (mark.application == kApplicationId) {
    if (mark.version >= kOldestSchemaVersion && mark.version <= kSchemaVersion)
      return platform::ok_status();
    if (mark.version > kSchemaVersion)
      return refused(fmt::format("the store {} has schema version {}; this program writes {}",
                                 shown, mark.version, kSchemaVersion));
    return not_a_store();
  }
  if (mark.application != 0) return not_a_store();
  auto layout = layout_of(db);
  if (!layout) return sql::error_of(db, fmt::format("cannot read the store {}", shown));
  if (empty_database(mark, layout.value())) return platform::ok_status();
  if (mark.version < kOldestSchemaVersion || mark.version > kBaseVersion) return not_a_store();
  auto expected = layout_of_version(mark.version);
  if (!expected) return expected.error();
  if (layout.value() != expected.value()) return not_a_store();
  return platform::ok_status();
}

// Makes an empty database a store, or brings a store up to date and marks
// it, under the write lock; what another invocation did meanwhile is read
// again first.
Status bring_up_to_date(sqlite3* db, const std::string& shown) {
  Transaction tx(db);
  if (tx.begun()) return sql::error_of(db, fmt::format("cannot write the store {}", shown));
  auto mark = mark_of(db, shown);
  if (!mark) return mark.error();
  if (mark.value().application == kApplicationId && mark.value().version == kSchemaVersion)
    return platform::ok_status();
  if (auto allowed = check_writable(db, shown, mark.value()); !allowed) return allowed;
  int version = mark.value().version;
  if (version == 0) {
    if (auto made = sql::exec(db, kBaseSchema); !made)
      return sql::error_of(db, fmt::format("cannot write the store {}", shown));
    version = kBaseVersion;
  }
  for (const Step& step : kSteps) {
    if (step.to <= version) continue;
    if (auto done = sql::exec(db, step.sql); !done)
      return sql::error_of(db, fmt::format("cannot write the store {}", shown));
  }
  const std::string marking = fmt::format("PRAGMA application_id = {}; PRAGMA user_version = {}",
                                          kApplicationId, kSchemaVersion);
  if (auto done = sql::exec(db, marking.c_str()); !done) return done.error();
  if (auto done = tx.commit(); !done)
    return sql::error_of(db, fmt::format("cannot write the store {}", shown));
  return platform::ok_status();
}

// Asks until the answer is "wal", at most until the deadline of kBusyTimeoutMs. A busy failure and
// an answer with the old mode both lead to another attempt, while a different error ends the loop
// at once.
Status use_wal(sqlite3* db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (true) {
    {
      // The pragma answers with the mode in force: the old one when it could
      // not change it; or, while another connection holds the file, it fails
      // busy at once, its wait for the lock no busy handler's.
      Statement wal(db, "PRAGMA journal_mode = WAL");
      auto row = wal.step();
      if (!row && row.error().kind != ErrorKind::ResourceBusy) return row.error();
      if (row && row.value() && wal.text(0) == "wal") return platform::ok_status();
    }
    // Looked at after an attempt, so the mode is asked for at least once; the statement is
    // finalized by then and holds nothing during the sleep.
    if (std::chrono::steady_clock::now() > deadline)
      return Error::custom(ErrorKind::ResourceBusy, "the store stayed busy");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// `file` as an SQLite URI, every byte but the plainest escaped; a drive
// letter's path starts with a slash.
std::string uri_of(const fs::path& file) {
  std::string text = platform::path_text(file);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string uri = "file:";
  if (text.size() > 1 && text[1] == ':') uri.push_back('/');
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':')
      uri.push_back(static_cast<char>(c));
    else
      uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

// The size of the -wal file beside `file`: 0 when there is none; an error
// when there is one that cannot be examined.
Result<std::int64_t> wal_size(const fs::path& file) {
  fs::path wal = file;
  wal += "-wal";
  std::error_code ec;
  const auto status = fs::symlink_status(wal, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return 0;
    return Error::from_os(ec.value());
  }
  const auto size = fs::file_size(wal, ec);
  if (ec) return Error::from_os(ec.value());
  return static_cast<std::int64_t>(size);
}

}  // namespace

// Up to kStreamWhole bytes are kept whole in head, with tail left empty. A longer stream keeps its
// first and last kStreamPart bytes, and total still gives the full size, so a reader can tell how
// much was left out.
Stream Stream::of(std::string_view bytes) {
  Stream s;
  s.total = static_cast<std::int64_t>(bytes.size());
  if (bytes.size() <= kStreamWhole) {
    s.head = std::string(bytes);
  } else {
    s.head = std::string(bytes.substr(0, kStreamPart));
    // kStreamPart must not exceed kStreamWhole: the size is above kStreamWhole here, which keeps
    // this unsigned subtraction from wrapping.
    s.tail = std::string(bytes.substr(bytes.size() - kStreamPart));
  }
  return s;
}

Stream Stream::of(const text::SharedText& bytes) {
  Stream s;
  s.total = static_cast<std::int64_t>(bytes.size());
  if (bytes.size() <= kStreamWhole) {
    s.head = bytes.str();
  } else {
    s.head = bytes.str(0, kStreamPart);
    s.tail = bytes.str(bytes.size() - kStreamPart);
  }
  return s;
}

Stream Stream::part(std::int64_t at, std::int64_t size) const {
  // The kept bytes are [0, head) and [total - tail, total).
  Stream s;
  s.total = size;
  const auto kept = [&](std::int64_t from, std::int64_t to, const std::string& bytes,
                        std::int64_t base) {
    from = std::max(from, base);
    to = std::min(to, base + static_cast<std::int64_t>(bytes.size()));
    if (from >= to) return std::string();
    return bytes.substr(static_cast<std::size_t>(from - base), static_cast<std::size_t>(to - from));
  };
  s.head = kept(at, at + size, head, 0);
  s.tail = kept(at, at + size, tail, total - static_cast<std::int64_t>(tail.size()));
  if (!s.cut()) {
    s.head += s.tail;
    s.tail.clear();
  }
  return s;
}

std::string Stream::joined() const {
  if (!cut()) return head + tail;
  return fmt::format("{}\n[... {} bytes left out ...]\n{}", head, left_out(), tail);
}

std::string_view status_of(const Invocation& i) {
  if (i.unrecorded_at) return kUnrecorded;
  if (i.ended != kRunning || i.ended_at || i.process.empty()) return i.ended;
  static const std::string host = platform::host_name();
  if (i.host != host || !platform::process_mark_gone(i.process)) return i.ended;
  return kIncomplete;
}

// Takes over the handle; the destructor closes it, so nobody else may.
Store::Store(sqlite3* db, std::string shown) : db_(db), shown_(std::move(shown)) {}

// The source gives up its handle and is left with null, so the connection has one owner and is
// closed once; sqlite3_close does nothing on null.
Store::Store(Store&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      version_(other.version_),
      shown_(std::move(other.shown_)) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed before the new one is taken; the test for
    // self-assignment keeps an object from closing the handle it is about to keep.
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    version_ = other.version_;
    shown_ = std::move(other.shown_);
  }
  return *this;
}

Store::~Store() { sqlite3_close(db_); }

Result<Store> Store::open_for_writing(const fs::path& file) {
  const std::string shown = platform::path_text(file);
  if (file.has_parent_path()) {
    if (auto made = platform::create_directories(file.parent_path()); !made) {
      return Error::custom(made.error().kind,
                           fmt::format("cannot make the folder {}: {}",
                                       platform::path_text(file.parent_path()),
                                       reason_of(made.error())));
    }
  }
  // The path is opened as every named output is (no final link followed, no
  // wait on a FIFO, nothing but a regular file) before SQLite, which would
  // follow a link, block on a FIFO or leave a -journal beside a device.
  platform::FileIdentity identity;
  {
    auto checked = platform::OutputFile::open(file, platform::OutputUse::kept);
    if (!checked)
      return Error::custom(checked.error().kind, fmt::format("cannot open the store {}: {}", shown,
                                                             reason_of(checked.error())));
    identity = checked.value().identity();
    // Closed before SQLite opens the file: closing a descriptor drops every
    // lock this process holds on the file, SQLite's too.
  }
  auto opened = open_connection(shown, platform::path_text(file),
                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
  if (!opened) return opened.error();
  Store store(opened.value(), shown);
  sqlite3* db = store.db_;
  if (platform::output_target(file).identity != identity)
    return Error::custom(ErrorKind::Other,
                         fmt::format("cannot open the store {}: it was replaced meanwhile", shown));
  auto mark = mark_of(db, shown);
  if (!mark) return mark.error();
  // Judged again under the write lock: another invocation may be making the
  // store this moment, and its mark and its tables, read apart outside a
  // transaction, could be one before its commit and the other after.
  if (mark.value().application != kApplicationId || mark.value().version != kSchemaVersion) {
    if (auto done = bring_up_to_date(db, shown); !done) return done.error();
  }
  // WAL lets readers and one writer at a time go on side by side; the mode
  // stays with the file. Changing it waits for no busy handler, so a store
  // that others are opening too is asked again for a while.
  if (auto wal = use_wal(db); !wal)
    return sql::error_of(db, fmt::format("cannot open the store {}", shown));
  // NORMAL synchronisation is safe in WAL mode: a power cut loses at most
  // the last transactions, never the file.
  if (auto done = sql::exec(db, "PRAGMA synchronous = NORMAL"); !done) return done.error();
  return store;
}

Result<Store> Store::open_read_only(const fs::path& file) {
  const std::string shown = platform::path_text(file);
  if (!platform::exists(file))
    return Error::custom(ErrorKind::NotFound, fmt::format("no store at {}", shown));
  if (auto checked = platform::input_file_identity(file); !checked)
    return Error::custom(checked.error().kind, fmt::format("cannot open the store {}: {}", shown,
                                                           reason_of(checked.error())));
  auto opened = open_connection(shown, platform::path_text(file), SQLITE_OPEN_READONLY);
  if (!opened) return opened.error();
  Store store(opened.value(), shown);
  auto mark = mark_of(store.db_, shown);
  if (!mark && (mark.error().kind == ErrorKind::PermissionDenied ||
                mark.error().kind == ErrorKind::NotFound)) {
    // A store in WAL mode needs its -shm file, which a folder this user
    // cannot write (a read-only mount, another user's artefact) will not
    // take. Read as it stands, it is whole only while no -wal file holds
    // changes: an immutable open reads the file alone.
    auto pending = wal_size(file);
    if (!pending || pending.value() > 0) {
      const std::string lead = fmt::format("cannot read the store {}: ", shown);
      std::string why = pending ? mark.error().message : reason_of(pending.error());
      if (why.starts_with(lead)) why.erase(0, lead.size());
      return Error::custom(ErrorKind::PermissionDenied,
                           fmt::format("{}the changes in its -wal file cannot be read here ({})",
                                       lead, why));
    }
    auto immutable = open_connection(shown, uri_of(file) + "?mode=ro&immutable=1",
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!immutable) return immutable.error();
    store = Store(immutable.value(), shown);
    mark = mark_of(store.db_, shown);
  }
  if (!mark) return mark.error();
  const int version = mark.value().version;
  const bool ours = mark.value().application == kApplicationId ||
                    (mark.value().application == 0 && version >= kOldestSchemaVersion &&
                     version <= kBaseVersion && check_writable(store.db_, shown, mark.value()));
  if (!ours || version < kOldestSchemaVersion)
    return refused(fmt::format("{} is not a store of recorded runs", shown));
  if (version > kSchemaVersion)
    return refused(fmt::format("the store {} has schema version {}; this program reads {}", shown,
                               version, kSchemaVersion));
  store.version_ = version;
  return store;
}

// Stores the invocation and its registered runs together, so a reader does not see the one without
// the others. Plain inserts make a second begin() with the same id fail and leave the first
// untouched.
Status Store::begin(const Invocation& invocation, std::span<const Run> registered) {
  Transaction tx(db_);
  if (tx.begun()) return *tx.begun();
  if (auto done = insert_invocation(db_, invocation); !done) return done;
  if (auto done = insert_runs(db_, invocation.id, registered, false); !done) return done;
  return tx.commit();
}

// Replaces the rows that begin() put there, matched by invocation and seq, and adds the tries with
// their spans. A batch is one transaction, so it costs one commit, and a failure keeps the batches
// written before it.
Status Store::write_results(std::string_view invocation, std::span<const Run> runs) {
  Transaction tx(db_);
  if (tx.begun()) return *tx.begun();
  if (auto done = insert_runs(db_, invocation, runs, true); !done) return done;
  return tx.commit();
}

Status Store::finish(const Invocation& i) {
  Statement update(db_, R"sql(
    UPDATE invocations SET ended_at = ?2, ended = ?3, signal = ?4, exit_status = ?5,
                           passed = ?6, failed = ?7, flaky = ?8, ignored = ?9, filtered_out = ?10,
                           unrecorded_at = ?11, unrecorded_why = ?12
    WHERE id = ?1)sql");
  update.bind(1, i.id).bind(2, i.ended_at).bind(3, i.ended);
  update.bind(4, i.signal ? std::optional<std::int64_t>(*i.signal) : std::nullopt);
  update.bind(5, i.exit_status ? std::optional<std::int64_t>(*i.exit_status) : std::nullopt);
  update.bind(6, i.passed).bind(7, i.failed).bind(8, i.flaky).bind(9, i.ignored);
  update.bind(10, i.filtered_out).bind(11, i.unrecorded_at);
  if (i.unrecorded_at) update.bind(12, i.unrecorded_why);
  else update.bind_null(12);
  return update.run();
}

// Returns false when the id is already stored, and leaves that invocation as it is. The question
// is asked inside the transaction, under the write lock, so no other writer can add the same id
// between the answer and the insert.
Result<bool> Store::insert_whole(const Invocation& invocation, std::span<const Run> runs) {
  Transaction tx(db_);
  if (tx.begun()) return *tx.begun();
  Statement there(db_, "SELECT 1 FROM invocations WHERE id = ?1");
  there.bind(1, invocation.id);
  auto row = there.step();
  if (!row) return row.error();
  if (row.value()) return false;
  if (auto done = insert_invocation(db_, invocation); !done) return done.error();
  if (auto done = insert_runs(db_, invocation.id, runs, false); !done) return done.error();
  if (auto done = tx.commit(); !done) return done.error();
  return true;
}

// Keeps the `keep` newest invocations by start, with the id to break ties, and returns how many
// were removed. With five stored and keep 3, the two oldest go; 0 removes the lot, and a negative
// number removes none, as SQLite reads a negative LIMIT as no limit.
Result<std::int64_t> Store::prune(std::int64_t keep) {
  Transaction tx(db_);
  if (tx.begun()) return *tx.begun();
  static_cast<void>(sql::exec(db_, "DROP TABLE IF EXISTS temp.gone"));
  {
    // The ids are fixed in a temporary table first, so the deletes below work on one list and the
    // choice of the newest is not made again after rows have gone.
    Statement gone(db_, R"sql(
      CREATE TEMP TABLE gone AS SELECT id FROM invocations
        WHERE id NOT IN (SELECT id FROM invocations ORDER BY started DESC, id DESC LIMIT ?1))sql");
    gone.bind(1, keep);
    if (auto done = gone.run(); !done) return done.error();
  }
  std::int64_t count = 0;
  {
    // The inner block finalizes this statement before the table is dropped; SQLite refuses to drop
    // a table that an unfinished statement is still reading.
    Statement counted(db_, "SELECT count(*) FROM temp.gone");
    auto row = counted.step();
    if (!row) return row.error();
    count = counted.integer(0);
  }
  // The schema has no cascading deletes, so the dependent rows are removed by name; a new table
  // with an invocation column has to be added to this list.
  for (const char* table : {"spans", "tries", "runs"}) {
    if (auto done = sql::exec(
            db_, fmt::format("DELETE FROM {} WHERE invocation IN (SELECT id FROM temp.gone)", table)
                     .c_str());
        !done)
      return done.error();
  }
  if (auto done = sql::exec(db_, "DELETE FROM invocations WHERE id IN (SELECT id FROM temp.gone)");
      !done)
    return done.error();
  if (auto done = sql::exec(db_, "DROP TABLE temp.gone"); !done) return done.error();
  if (auto done = tx.commit(); !done) return done.error();
  return count;
}

Result<std::vector<Invocation>> Store::invocations(std::int64_t limit) const {
  Statement s(db_, fmt::format("SELECT {} FROM invocations ORDER BY started DESC, id DESC LIMIT ?1",
                               invocation_columns(version_)));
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
  Latest latest;
  while (true) {
    auto row = s.step();
    if (!row) return row.error();
    if (!row.value()) break;
    auto read = read_invocation(db_, s);
    if (!read) return read.error();
    const std::string_view status = status_of(read.value());
    if (status != kUnrecorded && status != kIncomplete) {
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

// Turns `latest` or a hex prefix into one full id, the form that invocation() and runs() expect.
// The word cannot hide a prefix, as it is not hex. Text that is not hex and a prefix of several
// ids are InvalidInput; a prefix of none, and `latest` in an empty store, are NotFound.
Result<std::string> Store::resolve(std::string_view which) const {
  if (which == "latest") {
    Statement s(db_, "SELECT id FROM invocations ORDER BY started DESC, id DESC LIMIT 1");
    auto row = s.step();
    if (!row) return row.error();
    if (!row.value())
      return Error::custom(ErrorKind::NotFound, fmt::format("the store {} holds no invocation", shown_));
    return s.text(0);
  }
  if (!is_hex(which))
    return refused(fmt::format("`{}` is no invocation: give `latest` or a hex prefix of an id", which));
  // Ids are hex, so every id with the prefix sorts from the prefix up to it
  // with its last digit raised.
  Statement s(db_, "SELECT id FROM invocations WHERE id >= ?1 AND id < ?2 ORDER BY id LIMIT 2");
  // The tilde sorts after the hex digits, so for "3f" the range runs from "3f" to below "3f~":
  // "3fa0" lies inside it and "40" outside.
  std::string above(which);
  above.push_back('~');
  s.bind(1, which).bind(2, above);
  std::vector<std::string> found;
  while (true) {
    auto row = s.step();
    if (!row) return row.error();
    if (!row.value()) break;
    found.push_back(s.text(0));
  }
  if (found.empty())
    return Error::custom(ErrorKind::NotFound, fmt::format("no invocation has an id starting with {}", which));
  // LIMIT 2 is enough for this: a second id already shows that the prefix is ambiguous, however
  // many more there are.
  if (found.size() > 1)
    return refused(fmt::format("more than one invocation has an id starting with {}", which));
  return found.front();
}

// Compares the id with the one before and the one after it, which takes two index lookups however
// large the store is. A missing neighbour at either end counts as nothing shared. The id itself
// need not be stored.
Result<std::string> Store::unique_prefix(std::string_view id) const {
  // The neighbours in id order share the longest prefixes.
  std::size_t shared = 0;
  for (const char* query : {"SELECT id FROM invocations WHERE id < ?1 ORDER BY id DESC LIMIT 1",
                            "SELECT id FROM invocations WHERE id > ?1 ORDER BY id LIMIT 1"}) {
    Statement s(db_, query);
    s.bind(1, id);
    auto row = s.step();
    if (!row) return row.error();
    if (!row.value()) continue;
    const std::string other = s.text(0);
    std::size_t n = 0;
    while (n < other.size() && n < id.size() && other[n] == id[n]) ++n;
    shared = std::max(shared, n);
  }
  // One digit past the longest shared prefix tells the ids apart, with 8 as the least length: 9
  // shared digits give 10, 3 give 8. A prefix may become ambiguous when later invocations are
  // added.
  return std::string(id.substr(0, std::max<std::size_t>(8, shared + 1)));
}

Result<Invocation> Store::invocation(std::string_view id) const {
  Statement s(db_, fmt::format("SELECT {} FROM invocations WHERE id = ?1",
                               invocation_columns(version_)));
  s.bind(1, id);
  auto row = s.step();
  if (!row) return row.error();
  if (!row.value())
    return Error::custom(ErrorKind::NotFound, fmt::format("no invocation {}", id));
  return read_invocation(db_, s);
}

// Returns the runs in seq order, which read_tries needs for its walk. An id that is not in the
// store gives an empty list and no error.
Result<std::vector<Run>> Store::runs(std::string_view id, bool with_tries) const {
  Statement s(db_, fmt::format("{} WHERE invocation = ?1 ORDER BY seq", kRunSelect));
  s.bind(1, id);
  auto runs = collect_runs(s);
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
  const std::string ids = json_list(selection.ids);
  std::string above = selection.velm_prefix;
  above.push_back('~');
  auto bind = [&](Statement& s) {
    s.bind(1, selection.id).bind(2, selection.velm_prefix).bind(3, above);
    s.bind(4, selection.last > 0 ? selection.last : std::int64_t{-1});
    s.bind(5, ids);
  };
  // With the tries, each run's invocation beside it (column 14), so the
  // tries, read in the same order, meet their runs walking forward.
  std::string select = kRunSelect;
  if (selection.tries) select.insert(select.find(" FROM runs r"), ", r.invocation");
  Statement s(db_, fmt::format(
                       "{} WHERE r.outcome IN ('passed', 'failed', 'failed_time_limit') AND "
                       "r.invocation IN {} ORDER BY r.invocation, r.seq",
                       select, kInvocations));
  bind(s);
  std::vector<Run> runs;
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
    while (at < runs.size() && (invocation_of[at] < invocation ||
                                (invocation_of[at] == invocation && runs[at].seq < seq)))
      ++at;
    if (at == runs.size()) break;
    if (invocation_of[at] != invocation || runs[at].seq != seq) continue;
    Try t;
    t.number = static_cast<unsigned>(tries.integer(2));
    t.outcome = tries.text(3);
    t.message = tries.text(4);
    runs[at].tries.push_back(std::move(t));
  }
  return runs;
}

// Describes a file as far as it can be read and reports no error: a size, time or digest that
// cannot be had stays at its initial value while the others are still filled in.
FileIdentity identify_file(const fs::path& path) {
  FileIdentity identity;
  identity.path = platform::path_text(path);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec) identity.size = static_cast<std::int64_t>(size);
  const auto modified = fs::last_write_time(path, ec);
  if (!ec) {
    const auto system = std::chrono::file_clock::to_sys(modified);
    // Nanoseconds since the system clock's epoch; file_clock may count from another one, hence the
    // conversion above.
    identity.modified =
        std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return identity;
  Sha256 hash;
  std::string buffer(1 << 16, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and fails the stream, yet its bytes count, so gcount()
    // is used before the loop tests the stream: a file of 70000 bytes is hashed as 65536 and then
    // 4464.
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // A read error ends the loop just as the end of the file does; returning here keeps the digest
  // of a part from passing as that of the whole file.
  if (in.bad()) return identity;
  identity.sha256 = hash.hex_digest();
  return identity;
}

// The 128 bits come from four draws of the device, combined by XOR with the time in the first word
// and the process id in the upper half of the second.
std::string new_invocation_id() {
  // The random device, mixed with the clock and the process, so that even a
  // device that repeats itself gives two invocations two ids.
  std::random_device device;
  const platform::Uint128 now = platform::nanoseconds_since_epoch();
  std::uint64_t words[2] = {
      (std::uint64_t{device()} << 32 | device()) ^ static_cast<std::uint64_t>(now),
      (std::uint64_t{device()} << 32 | device()) ^
          (static_cast<std::uint64_t>(now >> 64) + (std::uint64_t{platform::process_id()} << 32))};
  // Padding both words to 16 digits gives ids a fixed length of 32, so their byte order is their
  // numeric order, and lower case is what is_hex in resolve() accepts.
  return fmt::format("{:016x}{:016x}", words[0], words[1]);
}

}  // namespace fdi::store
