#pragma once

// What each system's file code provides to the shared file code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/output_file.h"
#include "platform/result.h"

namespace fdi::platform::os {

// Makes `dir` with one non-recursive create, readable by its owner alone.
// True when made, false when the name exists already; any other failure is
// an error naming the path.
Result<bool> make_private_directory(const std::filesystem::path& dir);

// The same with the access new directories normally get.
Result<bool> make_directory(const std::filesystem::path& dir);

// What `path` names, not following a final link (output_file.cpp): its
// identity, and whether it is a character device; nothing when nothing is
// there or it cannot be examined.
struct FoundFile {
  FileIdentity identity;
  bool character_device = false;
};
std::optional<FoundFile> identity_of(const std::filesystem::path& path);

// Marks the new folder `dir` as this process's, in `<dir>.owner` beside it,
// so a later run can tell it was left by a process that is gone (owner.cpp):
// true when written, false when anything has that name already.
Result<bool> mark_owner(const std::filesystem::path& dir);

// Removes the mark of `dir` once `dir` itself is gone, when it is a folder
// private_folder made (owner.cpp).
void forget_owner(const std::filesystem::path& dir);

// What a marker says of the process that wrote it, each fact as text; "?"
// where the system would not tell, which matches nothing.
struct OwnerFacts {
  std::string user;     // the effective uid; on Windows the user's SID
  std::uint64_t pid = 0;
  std::uint64_t started = 0;  // as process_start gives it; 0 when unknown
  std::string boot;     // what names this boot of the machine
  std::string pid_namespace;  // "none" where the system has none
  std::string host;
};

// This process's facts, in each system's own owner.cpp.
OwnerFacts own_facts();

// The contents of the marker `file` when it is a regular file owned by this
// process's user and at most `limit` bytes long; nothing otherwise (a link,
// a FIFO, another user's file, a larger one), without reading past the
// limit or waiting on anything.
std::optional<std::string> read_own_marker(const std::filesystem::path& file,
                                           std::size_t limit);

// What remove_own_folder did with a folder.
struct FolderRemoval {
  enum class State { none, not_ours, stayed, removed };
  State state = State::none;  // none: nothing has that name
  std::size_t folders = 0;    // its own subfolders removed (the homes)
};

// Removes `dir` with its tree when it is a real folder (no link, not a
// mount point) owned by this process's user, never crossing into another
// mount; anything else is left as it is (not_ours).
FolderRemoval remove_own_folder(const std::filesystem::path& dir);

// The process `pid` as the system shows it: gone (no process has the id, or
// the one that has it has ended), running since `started` (in the system's
// own units; 0 when it cannot be read), or unknown (it may be running: the
// system will not say).
struct ProcessStart {
  enum class State { gone, running, unknown };
  State state = State::unknown;
  std::uint64_t started = 0;
};
ProcessStart process_start(std::uint64_t pid);

// Creates `file` holding `bytes` only when nothing at all has that name (not
// even a link), without following a link, readable by its owner alone: true
// when made and written whole, false when the name exists; any other failure
// is an error, and what it made is removed.
Result<bool> create_new_file(const std::filesystem::path& file, std::string_view bytes);

// What `path` names, not following a final link.
enum class EntryKind { none, directory, other };
EntryKind entry_kind(const std::filesystem::path& path);

// Removes the file or link `file` itself; what fails is left as it is.
void remove_file(const std::filesystem::path& file);

}  // namespace fdi::platform::os
