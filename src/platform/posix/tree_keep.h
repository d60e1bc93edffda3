#pragma once

// copy_tree and move_tree with the destination named relative to an open
// directory, so that no swap of a component of its path redirects a write.

#include <filesystem>
#include <vector>

#include "platform/fs.h"

namespace fdi::platform::posix {

// As copy_tree, into `to_name` in the directory open at `to_dir` (AT_FDCWD
// for a path); `to_dir` stays open.
std::vector<LeftOut> copy_tree_at(const std::filesystem::path& from, int to_dir,
                                  const char* to_name);

// As move_tree, into `to_name` in the directory open at `to_dir`. A tree
// holding an entry on another mount is copied around it, never renamed, and
// the entry is listed as "a mount point".
std::vector<LeftOut> move_tree_at(const std::filesystem::path& from, int to_dir,
                                  const char* to_name);

}  // namespace fdi::platform::posix
