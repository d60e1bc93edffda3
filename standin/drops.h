#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "status.h"

namespace fdi::standin {

enum class DropKind { commune, signoff };

// "commune" or "signoff".
std::string_view kind_name(DropKind kind);

// One drop file as read: its text and the identity it had when read, so it
// is removed only if nobody has rewritten it since.
struct Drop {
  DropKind kind;
  std::string name;  // file name inside the drop folder
  std::string path;  // absolute path, for messages and records
  std::string text;
  timespec modified{};
  std::uint64_t device = 0;  // the volume
  std::uint64_t inode = 0;   // the file on that volume
  std::int64_t size = 0;
};

// The agent's drop files in `<working directory>/.claude`. Only regular files
// directly inside that folder are read: links and anything else are refused
// with a warning on stderr, once per path.
class DropFolder {
 public:
  // `work_dir` is the absolute path of the working directory.
  DropFolder(std::string work_dir, std::string agent);

  // The agent's drop of `kind`, or nothing when there is none (or it is
  // refused). Fails only when a file that is there cannot be read.
  Result<std::optional<Drop>> read(DropKind kind);

  // Deletes the drop file, unless it was changed after `drop` was read (a new
  // drop then waits in its place). A file already gone is no failure.
  Status remove(const Drop& drop);

 private:
  std::string file_name(DropKind kind) const;
  void refuse(const std::string& path, std::string_view why);

  std::string folder_;
  std::string agent_;
  std::set<std::string> refused_;
};

// Creates `path` and its missing parents (mode 0700).
Status make_directories(const std::string& path);

// Replaces the file at `path` with `contents` so that a reader sees either
// the old or the new file, never a part: a temporary file in the same
// directory is written, synced and renamed over it.
Status write_file_atomically(const std::string& path, std::string_view contents);

// The time as RFC 3339 in UTC, to the second: "2024-05-01T12:00:00Z".
std::string rfc3339_utc(const timespec& time);

// `text` with the last path component removed ("/a/b" -> "/a").
std::string parent_path(const std::string& path);

}  // namespace fdi::standin
