#pragma once

// What each system's fs.cpp provides to the shared file code.

#include <filesystem>
#include <optional>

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
// so a later run can tell it was left by a process that is gone.
void mark_owner(const std::filesystem::path& dir);

// Removes the mark of `dir` once `dir` itself is gone.
void forget_owner(const std::filesystem::path& dir);

}  // namespace fdi::platform::os
