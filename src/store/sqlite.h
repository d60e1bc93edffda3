#pragma once

// A thin layer over SQLite's C interface for the store: prepared statements
// with bound parameters, columns read by index, errors as values.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace fdi::store::sql {

// The connection's last error as a program-made error: "<what>: <SQLite's
// message>", of kind StorageFull for a full disk, InvalidData for a file
// that is no database, PermissionDenied for a read-only one, else Other.
platform::Error error_of(sqlite3* db, std::string_view what);

class Statement {
 public:
  Statement(sqlite3* db, std::string_view text);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Nothing, or the error of preparing the statement. A statement that did
  // not prepare is never handed to SQLite: binds do nothing, step() gives
  // the error, columns read empty.
  const std::optional<platform::Error>& prepared() const { return error_; }

  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // The next row: true when there is one, false at the end, an error else
  // (a bind that failed since the last reset is one).
  platform::Result<bool> step();
  // Steps to the end, for a statement that returns no rows.
  platform::Status run();
  // step() for a loop that stops at the end and at an error alike.
  bool step_row() {
    auto row = step();
    return row && row.value();
  }
  void reset();

  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;
  std::string text(int column) const;

 private:
  sqlite3* db_;
  void bound(int rc);

  sqlite3_stmt* stmt_ = nullptr;  // null when the text did not prepare
  std::optional<platform::Error> error_;       // of the prepare
  std::optional<platform::Error> bind_error_;  // of a bind since the last reset
};

// Runs statements that return nothing and take no parameters.
platform::Status exec(sqlite3* db, const char* text);

}  // namespace fdi::store::sql
