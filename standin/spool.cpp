/*
 * Keeps messages in one SQLite database per mailbox and builds the event text for a drop. Opening
 * a Spool yields the connection it owns until destruction; append then adds one row per call, and
 * undelivered counts the rows whose delivered column is zero. The event builder does not touch the
 * database: it turns a Drop into a string that can serve as a message body. Error texts come from
 * the connection's latest error, so they must be fetched before another SQLite call or the close.
 */
#include "spool.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "os.h"

namespace fdi::standin {
namespace {

// IF NOT EXISTS lets setup run again without losing rows. SQLite assigns the id itself, as inserts
// leave it out.
constexpr std::string_view schema =
    "CREATE TABLE IF NOT EXISTS messages ("
    " id INTEGER PRIMARY KEY,"
    " body TEXT NOT NULL,"
    " delivered INTEGER NOT NULL DEFAULT 0,"
    " created TEXT NOT NULL)";

// Finalizes a statement when the scope ends.
class Statement {
 public:
  // If preparing fails, the pointer stays null, which callers test through get(). The length is
  // passed because a string_view need not end in a null character.
  Statement(sqlite3* db, std::string_view sql) {
    sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Finalizing null does nothing. A statement must be gone before its connection closes, or
  // sqlite3_close refuses with SQLITE_BUSY.
  ~Statement() { sqlite3_finalize(statement_); }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Works in one pass over the input, so the ampersands it writes are not escaped again. Double
// quotes are covered because attribute values use this too.
void escape_into(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// Packs three bytes into 24 bits and cuts them into four 6-bit digits: "Man" becomes "TWFu". Empty
// input gives an empty string.
std::string base64(std::string_view bytes) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i, rather than subtracting from the unsigned size, keeps inputs shorter than two
  // bytes from wrapping around.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {digits[n >> 18], digits[n >> 12 & 63], digits[n >> 6 & 63], digits[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    // One byte is left: "M" is 77, whose bits give digits 19 and 16, so the output is "TQ==".
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {digits[n >> 18], digits[n >> 12 & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes are left and fill three digits, the last padded with zero bits: "Ma" becomes
    // "TWE=".
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {digits[n >> 18], digits[n >> 12 & 63], digits[n >> 6 & 63], '='};
  }
  return out;
}

// Only the value is escaped; the name goes in as it is.
void attribute(std::string& out, std::string_view name, std::string_view value) {
  out += fmt::format(" {}=\"", name);
  escape_into(out, value);
  out += '"';
}

}  // namespace

Result<Spool> Spool::open(const std::string& qav_home, const std::string& mailbox, bool create) {
  const std::string directory = fmt::format("{}/velmery/{}", qav_home, mailbox);
  const std::string path = directory + "/spool.db";
  if (create) {
    if (Status made = make_directories(directory); !made.ok()) return made;
  } else if (!os::file_exists(path)) {
    // Checked before opening so that the message can point to --setup instead of giving SQLite's
    // general error.
    return Status::failure(fmt::format("no spool at {}; run with --setup to create it", path));
  }

  sqlite3* db = nullptr;
  // Without the create flag, SQLite cannot make an empty database should the file vanish after the
  // check. NOMUTEX leaves the connection unlocked, so threads must not use one Spool at the same
  // time.
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message, so the text is copied
    // before the close. The handle is null only when memory ran out.
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Status::failure(fmt::format("cannot open spool {}: {}", path, why));
  }
  // From here the Spool owns the connection and closes it on each return below.
  Spool spool(db, path);
  // Waits up to five seconds for another connection's lock. It is set before the table is made so
  // that this step waits too.
  sqlite3_busy_timeout(db, 5000);
  if (create && sqlite3_exec(db, std::string(schema).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return spool.failure("cannot create the messages table in");
  }
  return spool;
}

// Uses the same path as Spool::open, so a later open without create succeeds and the lack of the
// table shows at the first append or count.
Status create_spool_without_messages(const std::string& qav_home, const std::string& mailbox) {
  const std::string directory = fmt::format("{}/velmery/{}", qav_home, mailbox);
  if (Status made = make_directories(directory); !made.ok()) return made;
  const std::string path = directory + "/spool.db";
  sqlite3* db = nullptr;
  Status status;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS outbox (id INTEGER PRIMARY KEY, body TEXT)",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    status = Status::failure(
        fmt::format("cannot create spool {}: {}", path, db ? sqlite3_errmsg(db) : "out of memory"));
  }
  sqlite3_close(db);
  return status;
}

// The source gives up the connection; otherwise both destructors would close it.
Spool::Spool(Spool&& other) noexcept : db_(other.db_), path_(std::move(other.path_)) {
  other.db_ = nullptr;
}

Spool::~Spool() { sqlite3_close(db_); }

Status Spool::failure(std::string_view what) const {
  return Status::failure(fmt::format("{} spool {}: {}", what, path_, sqlite3_errmsg(db_)));
}

Status Spool::append(std::string_view body, int delivered) {
  // The values are bound to placeholders, so quotes in a body cannot change the SQL.
  Statement insert(db_, "INSERT INTO messages (body, delivered, created) VALUES (?1, ?2, ?3)");
  if (!insert.get()) return failure("cannot write to");
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  // The time is cut to whole seconds.
  const timespec now{
      static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since_1970).count()),
      0};
  const std::string created = rfc3339_utc(now);
  sqlite3_bind_text(insert.get(), 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(insert.get(), 2, delivered);
  sqlite3_bind_text(insert.get(), 3, created.data(), static_cast<int>(created.size()), SQLITE_TRANSIENT);
  // With no transaction open, the insert is committed by the time the step reports SQLITE_DONE.
  if (sqlite3_step(insert.get()) != SQLITE_DONE) return failure("cannot write to");
  return {};
}

Result<long long> Spool::undelivered() {
  Statement count(db_, "SELECT count(*) FROM messages WHERE delivered = 0");
  // An aggregate count returns one row even for an empty table, so no row means an error, not
  // zero.
  if (!count.get() || sqlite3_step(count.get()) != SQLITE_ROW) return failure("cannot read");
  return static_cast<long long>(sqlite3_column_int64(count.get(), 0));
}

std::string file_drop_event(std::string_view agent, const Drop& drop, EventStyle style) {
  // Swapping turns commune into signoff and any other kind into commune.
  const DropKind named = style.swap_kinds
                             ? (drop.kind == DropKind::commune ? DropKind::signoff : DropKind::commune)
                             : drop.kind;
  std::string body = "<event";
  if (style.kind_before_type) attribute(body, "kind", kind_name(named));
  attribute(body, style.type_in_neighbour ? "subtype" : "type", "file_drop");
  if (style.kind_in_neighbour) {
    attribute(body, "kind", "unknown");
    attribute(body, "guessed_kind", kind_name(named));
  } else if (!style.kind_before_type) {
    attribute(body, "kind", kind_name(named));
  }
  attribute(body, "agent", agent);
  attribute(body, "path", drop.path);
  // This is when the drop was last modified, not when the message is stored.
  attribute(body, "written", rfc3339_utc(drop.modified));
  if (style.stale) attribute(body, "stale", "true");
  // The start tag stays open until here because base64 text needs one more attribute.
  if (is_valid_utf8(drop.text)) {
    body += '>';
    escape_into(body, drop.text);
  } else {
    attribute(body, "encoding", "base64");
    body += '>';
    body += base64(drop.text);
  }
  body += "</event>";
  return body;
}

// Decodes each sequence by its lead byte and checks the resulting code point. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned long point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07;
    } else {
      // Rejects stray continuation bytes, C0 and C1, which could only begin overlong forms, and
      // leads from F5 up.
      return false;
    }
    // The text ends in the middle of a sequence.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      point = point << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    // For example, E0 80 80 decodes to 0, ED A0 80 to 0xD800 and F4 90 80 80 to 0x110000, and each
    // is refused.
    if (overlong || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace fdi::standin
