/*
 * Turns SQLite's C calls into values the store can pass on: statements that carry their own
 * failure, and errors sorted into the platform's kinds. A failed prepare or bind is kept inside
 * the statement and comes out at the next step, so callers can chain binds and check once. Rows
 * are read by column index after a step that returned true. A statement used again is reset before
 * its new binds.
 */
#include "store/sqlite.h"

#include <fmt/format.h>

namespace fdi::store::sql {

platform::Error error_of(sqlite3* db, std::string_view what) {
  // The low byte is the primary code, so an extended one sorts with its family: 517 & 0xff is 5,
  // SQLITE_BUSY. A null connection means SQLite could not allocate one.
  const int code = db == nullptr ? SQLITE_NOMEM : sqlite3_errcode(db) & 0xff;
  platform::ErrorKind kind = platform::ErrorKind::Other;
  switch (code) {
    case SQLITE_FULL: kind = platform::ErrorKind::StorageFull; break;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: kind = platform::ErrorKind::InvalidData; break;
    case SQLITE_READONLY:
    case SQLITE_PERM: kind = platform::ErrorKind::PermissionDenied; break;
    // Store::open_read_only tests for this kind to try an immutable open.
    case SQLITE_CANTOPEN: kind = platform::ErrorKind::NotFound; break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: kind = platform::ErrorKind::ResourceBusy; break;
    default: break;
  }
  const char* message = db == nullptr ? "out of memory" : sqlite3_errmsg(db);
  return platform::Error::custom(kind, fmt::format("{}: {}", what, message));
}

Statement::Statement(sqlite3* db, std::string_view text) : db_(db) {
  if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    error_ = error_of(db, "cannot read the store");
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  } else if (stmt_ == nullptr) {
    // Text with no statement in it: nothing SQLite could run.
    error_ = platform::Error::custom(platform::ErrorKind::Other, "cannot read the store: no statement");
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  // An empty view may hold no pointer, which SQLite would bind as NULL.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as json_list's result may
  // die before the step.
  if (stmt_ != nullptr)
    bound(sqlite3_bind_text(stmt_, index, bytes, static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

// Unlike the text bind, a view with no pointer is stored as NULL here; text() reads it back as
// empty.
Statement& Statement::bind_blob(int index, std::string_view bytes) {
  if (stmt_ != nullptr)
    bound(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_ != nullptr) bound(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (stmt_ != nullptr) bound(sqlite3_bind_null(stmt_, index));
  return *this;
}

void Statement::bound(int rc) {
  // The first failure is kept; later ones in the chain do not replace it.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_, "cannot use the store");
}

platform::Result<bool> Statement::step() {
  if (error_) return *error_;
  if (bind_error_) return *bind_error_;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(db_, "cannot use the store");
}

platform::Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return row.error();
    if (!row.value()) return platform::ok_status();
  }
}

void Statement::reset() {
  // A statement that failed to prepare is never handed to SQLite.
  bind_error_.reset();
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  // A plain reset keeps old values. Clearing them leaves parameters not bound again NULL, as
  // insert_tries needs for a try without a velm.
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::integer(int column) const {
  return stmt_ == nullptr ? 0 : sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  if (stmt_ == nullptr || sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
  if (stmt_ == nullptr) return {};
  // A blob and a text read alike: bytes, with their length.
  const void* bytes = sqlite3_column_blob(stmt_, column);
  // Asked after the blob call, whose conversion of a number to text can change the size.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr) return {};
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

platform::Status exec(sqlite3* db, const char* text) {
  // Runs each statement in the text until one fails; those before it stay done unless a
  // transaction rolls them back.
  if (sqlite3_exec(db, text, nullptr, nullptr, nullptr) != SQLITE_OK)
    return error_of(db, "cannot write the store");
  return platform::ok_status();
}

}  // namespace fdi::store::sql
