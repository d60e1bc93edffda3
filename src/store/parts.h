#pragma once

// What the store's schema, writer and reader (schema.cpp, writer.cpp,
// reader.cpp) share; no part of the store's interface.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"
#include "store/sqlite.h"

namespace fdi::store::detail {

// One transaction, ended by commit() or rolled back when left.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock at once, so two writers never both
    // read first and then find the other holding it (which no wait mends).
    const auto begun = sql::exec(db, "BEGIN IMMEDIATE");
    if (!begun) error_ = begun.error();
  }
  ~Transaction() {
    if (error_ || !committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  const std::optional<platform::Error>& begun() const { return error_; }
  platform::Status commit() {
    auto done = sql::exec(db_, "COMMIT");
    committed_ = done.ok();
    return done;
  }

 private:
  sqlite3* db_;
  std::optional<platform::Error> error_;
  bool committed_ = false;
};

// Texts as a JSON list, which SQLite's json_each reads back; bytes that are
// not UTF-8 are kept as U+FFFD.
std::string json_list(const std::vector<std::string>& items);

inline platform::Error refused(std::string text) {
  return platform::Error::custom(platform::ErrorKind::InvalidInput, std::move(text));
}

}  // namespace fdi::store::detail
