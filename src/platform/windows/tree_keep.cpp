/*
 * Copies a tree, or moves one by renaming it and copying only when the rename fails. TreeKeeper is
 * the visitor that walk_tree drives: it makes each directory before the entries inside it, then
 * handles files, links and other reparse points one by one. Failures do not end the run but are
 * gathered in left_out_, which is handed to the caller at the end. A refused creation hold does
 * end it, through stopped_.
 */
#include <windows.h>

#include "platform/cleanup_record.h"
#include "platform/fs.h"
#include "platform/windows/fs_calls.h"
#include "platform/windows/tree_walk.h"
#include "platform/windows/wide.h"

namespace fdi::platform {

namespace {

using windows::TreePlace;

// Copies a tree, or makes a renamed one fit to keep. Links of both kinds are
// made again as links, never entered or followed; other reparse points are
// left out.
class TreeKeeper final : public windows::TreeVisitor {
 public:
  explicit TreeKeeper(bool copying) : copying_(copying) {}

  std::vector<LeftOut> copy(const fs::path& from, const fs::path& to) {
    to_ = windows::system_path(to);
    run(windows::system_path(from));
    return std::move(left_out_);
  }

  std::vector<LeftOut> fix(const fs::path& root) {
    run(windows::system_path(root));
    return std::move(left_out_);
  }

  void entry(const TreePlace& at, const WIN32_FIND_DATAW& found) override;

  // The directory must exist in the copy before its entries arrive. A false answer leaves out
  // everything below it under a single LeftOut; for the root, that happens when the destination
  // already exists.
  bool enter(const TreePlace& dir) override {
    return !copying_ || made(text_of(dir), [&] {
      return CreateDirectoryW(destination(dir).c_str(), nullptr) != 0;
    });
  }

  void failed(const TreePlace& dir, Error error) override {
    leave_out(text_of(dir), std::move(error));
  }

  bool stopped() const override { return stopped_; }

 private:
  static std::string text_of(const TreePlace& at) { return windows::to_utf8(at.relative); }

  // Where the entry goes in the copy; nothing when keeping in place.
  std::wstring destination(const TreePlace& at) const {
    if (!copying_) return {};
    // With to_ "D:\kept", the entry "a\b.txt" goes to "D:\kept\a\b.txt"; the root's empty relative
    // path gives to_ itself.
    return at.relative.empty() ? to_ : to_ + L"\\" + at.relative;
  }

  void run(const std::wstring& from) {
    WIN32_FIND_DATAW found;
    // A search is used on the root because it also yields the reparse tag, which entry() needs
    // when the root is itself a link.
    HANDLE search = FindFirstFileExW(from.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      leave_out({}, windows::last_error());
      return;
    }
    FindClose(search);
    if (!windows::is_descendable(found.dwFileAttributes)) {
      entry({from, {}}, found);
      return;
    }
    windows::walk_tree(from, found.dwFileAttributes, *this);
  }

  void leave_out(const std::string& path, Error error) {
    left_out_.push_back(LeftOut{path, {}, std::move(error)});
  }

  // Runs `make` (true on success) under a creation hold; false when it fails
  // or the run is being cleaned up.
  template <class Make>
  bool made(const std::string& path, Make make) {
    cleanup_record::MakingHold hold;
    if (hold.refused()) {
      // walk_tree asks stopped() after each entry, so the refused one is listed and those after it
      // are not tried.
      stopped_ = true;
      leave_out(path, cleanup_record::refusal());
      return false;
    }
    if (make()) return true;
    leave_out(path, windows::last_error());
    return false;
  }

  bool copying_;
  bool stopped_ = false;
  std::wstring to_;
  std::vector<LeftOut> left_out_;
};

void TreeKeeper::entry(const TreePlace& at, const WIN32_FIND_DATAW& found) {
  const std::wstring& src = at.path;
  const std::wstring dst = destination(at);
  const std::string path = text_of(at);
  const DWORD attributes = found.dwFileAttributes;
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    if (copying_) {
      if (!made(path, [&] {
            return CopyFileExW(src.c_str(), dst.c_str(), nullptr, nullptr, nullptr,
                               COPY_FILE_FAIL_IF_EXISTS) != 0;
          })) {
        return;
      }
    }
    // Kept files stay writable, so the folder can be removed.
    const std::wstring& kept = copying_ ? dst : src;
    // CopyFileExW carries the read-only attribute over, so the kept file is asked for its own
    // attributes. When copying, the source stays as it was.
    const DWORD now = GetFileAttributesW(kept.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_READONLY) != 0) {
      SetFileAttributesW(kept.c_str(), now & ~FILE_ATTRIBUTE_READONLY);
    }
    return;
  }
  // dwReserved0 holds the reparse tag only for an entry with the reparse attribute, hence the
  // check above comes first.
  const DWORD tag = found.dwReserved0;
  if (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT) {
    if (!copying_) return;
    // Both calls make a link again from a link, pointing where it points.
    if (!made(path, [&] {
          return directory ? CreateDirectoryExW(src.c_str(), dst.c_str(), nullptr) != 0
                           : CopyFileExW(src.c_str(), dst.c_str(), nullptr, nullptr, nullptr,
                                         COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK) != 0;
        })) {
      return;
    }
    // Success alone does not prove a link was made: the new entry must be a reparse point itself,
    // or it is deleted again and reported. If its attributes cannot be read, the source's decide
    // between removing a directory and a file.
    const DWORD copied = GetFileAttributesW(dst.c_str());
    if (copied == INVALID_FILE_ATTRIBUTES || (copied & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      windows::delete_entry(dst, copied == INVALID_FILE_ATTRIBUTES ? attributes : copied);
      leave_out(path, Error::custom(ErrorKind::Unsupported, "the link could not be made again"));
    }
    return;
  }
  // A rename brought this entry along, so it is deleted to leave the same result as a copy.
  if (!copying_) windows::delete_entry(src, attributes);
  left_out_.push_back(LeftOut{
      path, tag == IO_REPARSE_TAG_AF_UNIX ? "a socket" : "a reparse point of another kind", {}});
}

}  // namespace

std::vector<LeftOut> copy_tree(const fs::path& from, const fs::path& to) {
  return TreeKeeper(true).copy(from, to);
}

std::vector<LeftOut> move_tree(const fs::path& from, const fs::path& to) {
  bool renamed = false;
  {
    // The hold covers just the rename; a copy takes its own for each entry. A refusal returns at
    // once with `from` untouched.
    cleanup_record::MakingHold hold;
    if (hold.refused()) return {LeftOut{{}, {}, cleanup_record::refusal()}};
    // Without MOVEFILE_COPY_ALLOWED: another volume fails, and is copied below.
    renamed = MoveFileExW(windows::system_path(from).c_str(), windows::system_path(to).c_str(),
                          0) != 0;
  }
  std::vector<LeftOut> left_out =
      renamed ? TreeKeeper(false).fix(to) : TreeKeeper(true).copy(from, to);
  // After a copy, `from` is removed even if entries were left out, so the returned list is what
  // tells of them.
  remove_tree(from);
  return left_out;
}

}  // namespace fdi::platform
