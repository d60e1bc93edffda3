#pragma once

// What each system's fs.cpp provides to the shared file code.

#include <cstdint>
#include <filesystem>
#include <optional>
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
// so a later run can tell it was left by a process that is gone (owner.cpp).
void mark_owner(const std::filesystem::path& dir);

// Removes the mark of `dir` once `dir` itself is gone (owner.cpp).
void forget_owner(const std::filesystem::path& dir);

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
// even a link), without following a link; false when it was not created or
// not written whole.
bool create_new_file(const std::filesystem::path& file, std::string_view bytes);

// What `path` names, not following a final link.
enum class EntryKind { none, directory, other };
EntryKind entry_kind(const std::filesystem::path& path);

// Removes the file or link `file` itself; what fails is left as it is.
void remove_file(const std::filesystem::path& file);

}  // namespace fdi::platform::os
