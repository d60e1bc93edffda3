// The store's layout and its versions, and opening a file as a store: what
// marks one, which files may be written or read, and bringing one up to date.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/output_file.h"
#include "store/parts.h"
#include "store/store.h"

namespace fdi::store {
namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;
using sql::Statement;
using detail::refused;
using detail::Transaction;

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

Store::Store(sqlite3* db, std::string shown) : db_(db), shown_(std::move(shown)) {}

Store::Store(Store&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      version_(other.version_),
      shown_(std::move(other.shown_)) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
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

}  // namespace fdi::store
