// Writing a store: an invocation as it begins, its results as they come and
// its end, whole invocations from another store, pruning; the streams cut as
// they are kept, and what names an invocation and its velm.

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <random>
#include <system_error>

#include "platform/fs.h"
#include "platform/system.h"
#include "store/parts.h"
#include "store/sha256.h"
#include "store/store.h"
#include "text/json.h"

namespace fdi::store {

using text::append_json_string;

// Joins the texts into one JSON array in their given order. The comma goes before every item but
// the first, so no trailing one is left, and an empty list gives "[]" rather than an empty text.
std::string detail::json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, items[i]);
  }
  return out + "]";
}

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;
using sql::Statement;
using detail::json_list;
using detail::Transaction;

// Settings as a JSON object, kept as json_list keeps its texts.
std::string json_object(const std::vector<std::pair<std::string, std::string>>& items) {
  // Pairs stay in the order given and are not merged, so a name listed twice is written twice. No
  // settings gives "{}".
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, items[i].first);
    out.push_back(':');
    append_json_string(out, items[i].second);
  }
  return out + "}";
}

// The INSERT names no columns, so the thirty values must match the table's columns in number and
// order: a column added to invocations needs its place here too. It opens no transaction of its
// own; begin and insert_whole call it inside theirs.
Status insert_invocation(sqlite3* db, const Invocation& i) {
  Statement insert(db, R"sql(
    INSERT INTO invocations VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13,
                                    ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24,
                                    ?25, ?26, ?27, ?28, ?29, ?30))sql");
  insert.bind(1, i.id).bind(2, i.started).bind(3, i.ended_at).bind(4, i.ended);
  // Widened to the integer type the statement takes while staying optional, so an absent signal or
  // exit status is not mistaken for 0.
  insert.bind(5, i.signal ? std::optional<std::int64_t>(*i.signal) : std::nullopt);
  insert.bind(6, i.exit_status ? std::optional<std::int64_t>(*i.exit_status) : std::nullopt);
  insert.bind(7, json_list(i.arguments)).bind(8, json_object(i.settings)).bind(9, i.workers);
  // The seed is unsigned and SQLite integers are signed 64-bit, so it is kept as decimal text:
  // 18446744073709551615 would not fit as a number.
  if (i.shuffle_seed) insert.bind(10, std::to_string(*i.shuffle_seed));
  else insert.bind_null(10);
  insert.bind(11, i.host).bind(12, i.program_version);
  insert.bind(13, i.velm.path).bind(14, i.velm.size).bind(15, i.velm.modified);
  insert.bind(16, i.velm.sha256).bind(17, i.rerun_of);
  insert.bind(18, i.passed).bind(19, i.failed).bind(20, i.flaky).bind(21, i.ignored);
  insert.bind(22, i.filtered_out);
  // A parameter that is never bound is NULL in SQLite, and this statement runs just once, so an
  // invocation outside a campaign gets NULL here and not an empty text.
  if (!i.campaign.empty()) insert.bind(23, i.campaign);
  insert.bind(24, i.task).bind(25, i.tasks).bind(26, i.first_task).bind(27, i.task_step);
  insert.bind(28, i.unrecorded_at);
  // The reason is written only together with the time. A reason set without a time is dropped.
  if (i.unrecorded_at) insert.bind(29, i.unrecorded_why);
  else insert.bind_null(29);
  insert.bind(30, i.process);
  return insert.run();
}

// The numbers follow the column list in kRunColumns, where arrival comes last; change the two
// together. The run's tries are not bound here, as they are rows of their own.
void bind_run(Statement& s, std::string_view invocation, const Run& r) {
  s.bind(1, invocation).bind(2, r.seq).bind(3, r.name).bind(4, r.scenario);
  s.bind(5, r.repeat_index).bind(6, r.outcome).bind(7, r.message).bind(8, r.captured);
  s.bind(9, std::int64_t{r.flaky}).bind(10, std::int64_t{r.max_tries}).bind(11, r.slot);
  s.bind(12, r.start).bind(13, r.end).bind(14, r.duration).bind(15, r.arrival);
}

// Naming the columns frees this insert from the order the runs table has them in, unlike the
// inserts into invocations, tries and spans, which go by position.
constexpr const char* kRunColumns =
    "(invocation, seq, name, scenario, repeat_index, outcome, message, captured, flaky, "
    "max_tries, slot, start, end, duration, arrival) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15)";

// Writes each try and then its spans, tied together by invocation, seq and try number. Both
// statements belong to insert_runs and are reused from run to run. The first failure returns at
// once, and the callers then leave without committing.
Status insert_tries(Statement& insert, Statement& span, std::string_view invocation,
                    const Run& run) {
  for (const Try& t : run.tries) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
    // comes before the first bind of each round.
    insert.reset();
    insert.bind(1, invocation).bind(2, run.seq).bind(3, std::int64_t{t.number});
    insert.bind(4, t.outcome).bind(5, t.start).bind(6, t.end).bind(7, t.message);
    // A failure text inside the captured output is its place there alone.
    const bool inside = t.failure_at.has_value();
    // For a text inside the output, only the offset and the length are stored. With failure_at
    // 1200 and a total of 300, it is bytes [1200, 1500) of the captured stream, which is why the
    // total is bound in both cases.
    insert.bind(8, inside ? std::string_view() : t.failure_text.head).bind(9, t.captured.head);
    insert.bind_blob(26, t.captured.tail).bind(27, t.captured.total);
    insert.bind_blob(28, inside ? std::string_view() : t.failure_text.tail);
    insert.bind(29, t.failure_text.total).bind(30, t.failure_at);
    if (t.velm) {
      const VelmRun& v = *t.velm;
      insert.bind(10, json_list(v.arguments)).bind(11, v.ended);
      // Stays absent when there is no code, so that a velm without one can be told from one that
      // exited with 0.
      insert.bind(12, v.exit_code ? std::optional<std::int64_t>(*v.exit_code) : std::nullopt);
      insert.bind(13, v.limit_ms).bind(14, std::int64_t{v.signal}).bind(15, v.duration_ns);
      // Streams are cut by byte count, so a piece may begin or end inside a multi-byte character;
      // as blobs the bytes are kept exactly.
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

// With `replace`, a run's row takes the place of the one with the same key. SQLite does this by
// deleting the old row and inserting a new one, so the Run must carry all its fields, not just
// those that changed since it was registered. Without it, a clash of keys is an error.
Status insert_runs(sqlite3* db, std::string_view invocation, std::span<const Run> runs,
                   bool replace) {
  // Prepared once a batch: a campaign writes thousands of rows in one.
  Statement insert(db, fmt::format("INSERT {}INTO runs {}", replace ? "OR REPLACE " : "",
                                   kRunColumns));
  // Thirty values by position again, matched by the numbers in insert_tries. Tries are replaced on
  // a clash whatever `replace` says.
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

}  // namespace

// 1048576 bytes are kept whole with an empty tail. One byte more gives a head and a tail of 524288
// bytes each, and left_out() is 1. As a cut stream is longer than both parts together, they never
// overlap.
Stream Stream::of(std::string_view bytes) {
  Stream s;
  s.total = static_cast<std::int64_t>(bytes.size());
  if (bytes.size() <= kStreamWhole) {
    s.head = std::string(bytes);
  } else {
    s.head = std::string(bytes.substr(0, kStreamPart));
    s.tail = std::string(bytes.substr(bytes.size() - kStreamPart));
  }
  return s;
}

// Must cut at the same places as the overload above, so that a stream is kept alike whichever form
// it comes in.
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

Status Store::begin(const Invocation& invocation, std::span<const Run> registered) {
  Transaction tx(db_);
  // begun() holds something only when the transaction could not be started, and that is the error
  // to return. The other writers here test it the same way.
  if (tx.begun()) return *tx.begun();
  if (auto done = insert_invocation(db_, invocation); !done) return done;
  if (auto done = insert_runs(db_, invocation.id, registered, false); !done) return done;
  return tx.commit();
}

// A batch is stored whole or not at all. Each run replaces the row begin made for it, and its
// tries go in with it.
Status Store::write_results(std::string_view invocation, std::span<const Run> runs) {
  Transaction tx(db_);
  if (tx.begun()) return *tx.begun();
  if (auto done = insert_runs(db_, invocation, runs, true); !done) return done;
  return tx.commit();
}

// One UPDATE is atomic by itself, so no Transaction is needed. The tallies are written as the
// caller filled them in, not counted here, and what begin stored about the start is left alone.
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

Result<bool> Store::insert_whole(const Invocation& invocation, std::span<const Run> runs) {
  Transaction tx(db_);
  if (tx.begun()) return *tx.begun();
  // The look-up and the inserts share one transaction, so another writer cannot add the same
  // invocation unnoticed in between. Only the id is compared: when it is there, its runs are
  // neither compared nor merged.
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

// The ids to remove are gathered once in a temporary table, so that the count and the four deletes
// all work from the same list. Equal start times are ordered by id, which makes the choice
// definite. With five invocations and `keep` 2, three go; 0 removes all, and a negative number
// removes none, as SQLite takes it for no limit.
Result<std::int64_t> Store::prune(std::int64_t keep) {
  Transaction tx(db_);
  if (tx.begun()) return *tx.begun();
  // A temporary table lasts as long as its connection, and one left over would make the CREATE
  // below fail. The result can be ignored because that CREATE reports a table still in the way.
  static_cast<void>(sql::exec(db_, "DROP TABLE IF EXISTS temp.gone"));
  {
    Statement gone(db_, R"sql(
      CREATE TEMP TABLE gone AS SELECT id FROM invocations
        WHERE id NOT IN (SELECT id FROM invocations ORDER BY started DESC, id DESC LIMIT ?1))sql");
    gone.bind(1, keep);
    if (auto done = gone.run(); !done) return done.error();
  }
  std::int64_t count = 0;
  {
    // The block ends this statement before the table is dropped: it has stopped on its one row,
    // and SQLite will not drop a table that is still being read.
    Statement counted(db_, "SELECT count(*) FROM temp.gone");
    auto row = counted.step();
    if (!row) return row.error();
    count = counted.integer(0);
  }
  // Rows that refer to an invocation go before the invocation itself. Table names cannot be bound
  // as parameters, so they are formatted in from this fixed list.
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

// Size, time and hash are each taken on their own: one that fails keeps its default (-1, 0 or
// empty) and does not stop the others.
FileIdentity identify_file(const fs::path& path) {
  FileIdentity identity;
  identity.path = platform::path_text(path);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec) identity.size = static_cast<std::int64_t>(size);
  const auto modified = fs::last_write_time(path, ec);
  if (!ec) {
    // The file clock's epoch differs between standard libraries, so the time is moved to the
    // system clock, which counts from 1970, before it is turned into a number.
    const auto system = std::chrono::file_clock::to_sys(modified);
    identity.modified =
        std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return identity;
  Sha256 hash;
  std::string buffer(1 << 16, '\0');
  // The last read usually comes up short and ends the loop, but its bytes still count, hence
  // gcount(). A file of 70000 bytes is hashed as 65536 and then 4464; an empty one gives the
  // digest of no bytes, not an empty hash.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end is no error, but a failed read is: the digest of part of a file would pass
  // for that of another file.
  if (in.bad()) return identity;
  identity.sha256 = hash.hex_digest();
  return identity;
}

std::string new_invocation_id() {
  // The random device, mixed with the clock and the process, so that even a
  // device that repeats itself gives two invocations two ids.
  std::random_device device;
  const platform::Uint128 now = platform::nanoseconds_since_epoch();
  // Each word joins two 32-bit draws. The first is mixed with the low 64 bits of the time, the
  // second with the high bits, which are 0 for present dates, plus the process id in its upper
  // half: id 0x1234 adds 0x0000123400000000.
  std::uint64_t words[2] = {
      (std::uint64_t{device()} << 32 | device()) ^ static_cast<std::uint64_t>(now),
      (std::uint64_t{device()} << 32 | device()) ^
          (static_cast<std::uint64_t>(now >> 64) + (std::uint64_t{platform::process_id()} << 32))};
  // Padding with zeros keeps the id at 32 digits even when a word is small: 0x1f is written as
  // 000000000000001f.
  return fmt::format("{:016x}{:016x}", words[0], words[1]);
}

}  // namespace fdi::store
