#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "drops.h"
#include "status.h"

namespace fdi::standin {

// The SQLite spool of one mailbox: `messages(id, body, delivered, created)`,
// oldest first by id. Every write is committed before it returns.
class Spool {
 public:
  // Opens `<qav_home>/velmery/<mailbox>/spool.db`. With `create`, the file,
  // its directories and the table are made when missing; without it a
  // missing spool is a failure.
  static Result<Spool> open(const std::string& qav_home, const std::string& mailbox, bool create);

  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&&) = delete;
  ~Spool();

  const std::string& path() const { return path_; }

  // Appends one message; `delivered` is normally 0.
  Status append(std::string_view body, int delivered);

  // How many messages are still undelivered.
  Result<long long> undelivered();

 private:
  Spool(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  Status failure(std::string_view what) const;

  sqlite3* db_;
  std::string path_;
};

// Creates the spool of `mailbox` without its messages table (a fault): a
// database that holds an outbox table only.
Status create_spool_without_messages(const std::string& qav_home, const std::string& mailbox);

// What an event body says about a drop; the rest is the drop itself.
struct EventStyle {
  bool swap_kinds = false;        // name the other kind (a fault)
  bool kind_before_type = false;  // attribute order (a harmless fault)
  bool kind_in_neighbour = false;  // kind="unknown" guessed_kind="<kind>" (a fault)
  bool type_in_neighbour = false;  // subtype="file_drop" (a fault)
  bool stale = false;             // drained at start rather than picked up live
};

// The spool body for a drop: an `event` element carrying
// type="file_drop", the agent, the kind, the path and when the drop was
// written, with the drop's text as content. Markup characters are escaped; a
// text that is not valid UTF-8 is stored in base64 so nothing is lost.
std::string file_drop_event(std::string_view agent, const Drop& drop, EventStyle style);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace fdi::standin
