/*
 * Deletes single entries and walks a tree for a visitor, keeping the directories still to do on a
 * stack. A directory is pushed once enter() accepts it, and finished() follows when everything
 * pushed above it is gone. If the visitor stops the walk, directories still on the stack get no
 * finished() call.
 */
#include "platform/windows/tree_walk.h"

#include <utility>
#include <vector>

namespace fdi::platform::windows {

bool delete_entry(const std::wstring& path, DWORD attributes) {
  const bool directory_like = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const auto remove = [&] {
    return directory_like ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  };
  if (remove()) return true;
  // An entry already gone counts as deleted.
  if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) return true;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return remove() != 0;
  }
  return false;
}

void walk_tree(const std::wstring& root, DWORD attributes, TreeVisitor& visitor) {
  struct Pending {
    TreePlace place;
    DWORD attributes;
    bool listed;
  };
  std::vector<Pending> stack{{{root, {}}, attributes, false}};
  if (!visitor.enter(stack.back().place)) return;
  while (!stack.empty() && !visitor.stopped()) {
    // Second time on top: the directories below it have been popped.
    if (stack.back().listed) {
      visitor.finished(stack.back().place, stack.back().attributes);
      stack.pop_back();
      continue;
    }
    // Each level is listed whole before any directory below it is entered.
    stack.back().listed = true;
    // A copy, since push_back below may move the stack's elements and leave a reference dangling.
    const TreePlace dir = stack.back().place;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((dir.path + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      // Already marked as listed, so finished() still follows for this directory.
      visitor.failed(dir, Error::last_os_error());
      continue;
    }
    do {
      const std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      TreePlace child{dir.path + L"\\" + found.cFileName,
                      dir.relative.empty() ? std::wstring(name)
                                           : dir.relative + L"\\" + found.cFileName};
      if (!is_descendable(found.dwFileAttributes)) {
        visitor.entry(child, found);
      } else if (visitor.enter(child)) {
        stack.push_back({std::move(child), found.dwFileAttributes, false});
      }
    } while (!visitor.stopped() && FindNextFileW(search, &found));
    FindClose(search);
  }
}

}  // namespace fdi::platform::windows
