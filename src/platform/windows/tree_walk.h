#pragma once

// The one walk over a directory tree that removal and keeping share.

#include <windows.h>

#include <string>

#include "platform/error.h"

namespace fdi::platform::windows {

// A directory to go into: neither a link nor a junction, whose targets are
// outside the tree.
inline bool is_descendable(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Deletes one entry that is not a directory to descend into: a file, or a
// link of either kind (removed itself, never what it points to). A read-only
// entry is made writable and tried once more.
bool delete_entry(const std::wstring& path, DWORD attributes);

// Where an entry is: its path for the system's calls, and its path from the
// root (empty for the root itself).
struct TreePlace {
  std::wstring path;
  std::wstring relative;
};

// What a walk does at each entry.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // An entry that is not a directory to descend into (`found` as listed).
  virtual void entry(const TreePlace& at, const WIN32_FIND_DATAW& found) = 0;
  // A directory about to be walked, the root first; false leaves it out.
  virtual bool enter(const TreePlace&) { return true; }
  // A directory that could not be listed; the walk goes on past it.
  virtual void failed(const TreePlace&, Error) {}
  // Everything below the directory is done (`attributes` as it was found).
  virtual void finished(const TreePlace&, DWORD) {}
  // True once the walk is to end at once.
  virtual bool stopped() const { return false; }
};

// Walks the tree below the directory `root` (with `attributes`, which
// is_descendable accepts), depth first with an explicit list of directories
// still to go through, so depth costs no stack. Links and junctions are
// entries, never entered, so nothing outside the tree is reached.
void walk_tree(const std::wstring& root, DWORD attributes, TreeVisitor& visitor);

}  // namespace fdi::platform::windows
