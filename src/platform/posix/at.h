#pragma once

// What the POSIX files do relative to an open directory, for Folder
// (folder.cpp): the destination named by a descriptor and a name, so that no
// swap of a component of its path redirects a write.

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace fdi::platform::posix {

// As copy_tree, into `to_name` in the directory open at `to_dir` (AT_FDCWD
// for a path); `to_dir` stays open (tree_keep.cpp).
std::vector<LeftOut> copy_tree_at(const std::filesystem::path& from, int to_dir,
                                  const char* to_name);

// As move_tree, into `to_name` in the directory open at `to_dir`. A tree
// holding an entry on another mount is copied around it, never renamed, and
// the entry is listed as "a mount point" (tree_keep.cpp).
std::vector<LeftOut> move_tree_at(const std::filesystem::path& from, int to_dir,
                                  const char* to_name);

// As write_file_checked, of `name` in the directory open at `dir`
// (file_io.cpp).
CheckedWrite write_file_checked_at(int dir, const char* name, std::string_view bytes,
                                   bool executable);

}  // namespace fdi::platform::posix
