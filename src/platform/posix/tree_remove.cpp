#include <unistd.h>

#include "platform/cleanup_record.h"
#include "platform/fs.h"
#include "platform/posix/tree_walk.h"

namespace fdi::platform {

namespace {

// Empties each directory on the way down and removes it on the way back up.
// What cannot be removed stays, and the walk goes on past it.
class Remover final : public posix::TreeVisitor {
 public:
  mode_t needed() const override { return S_IRWXU; }

  // Links, FIFOs, sockets and devices alike are unlinked, never opened.
  void entry(int dir, const char* name, const std::string&, const struct stat&) override {
    unlinkat(dir, name, 0);
  }

  // A directory that cannot be entered may still be empty.
  void failed(int dir, const char* name, const std::string&, Error) override {
    if (dir >= 0 && name != nullptr) unlinkat(dir, name, AT_REMOVEDIR);
    if (dir < 0) lost_ = true;
  }

  // A mount inside the tree is left as it is, and the tree with it.
  void other_mount(int, const char*, const std::string&, const struct stat&) override {}

  bool enter(int, int, const char*, const std::string&, const struct stat&) override {
    ++depth_;
    return true;
  }

  bool returned(int dir, const char* name) override {
    --depth_;
    if (unlinkat(dir, name, AT_REMOVEDIR) == 0 && depth_ == 0) ++top_directories_;
    return true;
  }

  bool lost() const { return lost_; }
  std::size_t top_directories() const { return top_directories_; }

 private:
  bool lost_ = false;  // a directory on the way was replaced: the root stays
  int depth_ = 0;
  std::size_t top_directories_ = 0;
};

}  // namespace

std::size_t posix::empty_directory(int fd, const struct stat& st, bool& lost) {
  Remover remover;
  walk_tree(fd, st, remover);
  lost = remover.lost();
  return remover.top_directories();
}

void cleanup_record::remove_tree_unrecorded(const fs::path& root) {
  const char* path = root.c_str();
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path);
    return;
  }
  Error error;
  const int fd = posix::open_directory(AT_FDCWD, path, st, S_IRWXU, error);
  if (fd < 0) {
    if (error.os_code != 0) rmdir(path);  // not when it was replaced
    return;
  }
  bool lost = false;
  posix::empty_directory(fd, st, lost);
  if (!lost) rmdir(path);
}

void remove_tree(const fs::path& root) { cleanup_record::remove_and_forget(root); }

}  // namespace fdi::platform
