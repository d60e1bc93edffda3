#pragma once

// Files that a setting or an option names for the program's own output. The
// program never changes or removes what it did not make: each is opened in
// one call that follows no final link and never waits (a FIFO without a
// reader is refused at once), and a kind of file its use does not allow is
// refused before anything is written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace fdi::platform {

// How a named output file is used.
enum class OutputUse {
  // Created here, exclusively: anything already at the path (a file, a
  // link, a device) is refused. Removed at the end only while the path
  // still names it (remove_if_same).
  fresh,
  // A regular file, created when missing, else its modification time set
  // to now; never emptied.
  marker,
  // Written from its start: a regular file, created or emptied, or a
  // character device (/dev/null, a terminal, /dev/stderr through its link),
  // written as it is. Never removed.
  written,
  // A regular file, created (empty) when missing, else left as it is: one
  // that is read and changed in place by its path after this check (the run
  // store).
  kept,
};

// What makes a file itself: its device and its file number (on Windows the
// volume serial number and the file index).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A named output file, open for writing; closed when it ends.
class OutputFile {
 public:
  // The open file, or why the path is refused: an error whose message says
  // what the path names and why that cannot be used ("it is a FIFO", ...),
  // or the system's error.
  static Result<OutputFile> open(const std::filesystem::path& path, OutputUse use);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();

  // Writes all of `bytes`, after what was written before.
  Status write(std::string_view bytes);
  // Closes the file, reporting what a failed close says (some file systems
  // report a failed write only then). Later writes fail.
  Status close();

  const FileIdentity& identity() const { return identity_; }

 private:
  OutputFile() = default;
  std::intptr_t handle_ = -1;
  FileIdentity identity_;
};

// The identity of the regular file at `path` (following links), for a file
// that is read by its path after this check: opened for reading in one call
// that never waits, and closed again. Anything else (a FIFO, a socket, a
// folder, a device) is refused with what it is, as OutputFile::open refuses.
Result<FileIdentity> input_file_identity(const std::filesystem::path& path);

// Removes the file at `path` when it is still the regular file `identity`:
// a file put in its place meanwhile is left alone.
void remove_if_same(const std::filesystem::path& path, const FileIdentity& identity);

// What a named output path would write to, for telling two settings apart
// before either is opened: the identity of what is there now (not
// following a final link), when anything is, and the path with its folder
// resolved. A character device (one anything may share) has `shared` set.
struct OutputTarget {
  std::optional<FileIdentity> identity;
  std::filesystem::path resolved;
  bool shared = false;
};
OutputTarget output_target(const std::filesystem::path& path);

// True when two targets are the same file by identity or by resolved path.
bool same_target(const OutputTarget& a, const OutputTarget& b);

}  // namespace fdi::platform
