#include <windows.h>

#include "platform/cleanup_record.h"
#include "platform/fs.h"
#include "platform/windows/fs_calls.h"
#include "platform/windows/tree_walk.h"

namespace fdi::platform {

namespace {

// Empties each directory on the way down and removes it on the way back up.
// What cannot be removed stays, and the walk goes on past it.
class Remover final : public windows::TreeVisitor {
 public:
  void entry(const windows::TreePlace& at, const WIN32_FIND_DATAW& found) override {
    windows::delete_entry(at.path, found.dwFileAttributes);
  }
  // What could not be removed inside it keeps it too; that is no error.
  void finished(const windows::TreePlace& dir, DWORD attributes) override {
    windows::delete_entry(dir.path, attributes);
  }
};

}  // namespace

void cleanup_record::remove_tree_unrecorded(const fs::path& root) {
  const std::wstring top = windows::system_path(root);
  const DWORD attributes = GetFileAttributesW(top.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!windows::is_descendable(attributes)) {
    windows::delete_entry(top, attributes);
    return;
  }
  Remover remover;
  windows::walk_tree(top, attributes, remover);
}

void remove_tree(const fs::path& root) { cleanup_record::remove_and_forget(root); }

}  // namespace fdi::platform
