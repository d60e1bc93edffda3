/*
 * Keeps a directory open and reaches its entries through that descriptor, so renaming or replacing
 * the directory's path does not redirect later work. Each Folder owns its descriptor: a move hands
 * it over and leaves -1 behind, and the destructor closes what is left. The stored path serves to
 * build the paths of new folders and the names given to cleanup_record, not to reach entries.
 */
#include "platform/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/cleanup_record.h"
#include "platform/posix/at.h"
#include "platform/posix/tree_walk.h"

namespace fdi::platform {

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten unclosed.
    if (handle_ >= 0) close(fd_of(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ >= 0) close(fd_of(handle_));
}

Result<Folder> Folder::open(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), posix::kDirectoryFlags);
  if (fd < 0) {
    // Taken before lstat, which may change errno.
    Error error = Error::last_os_error();
    struct stat st;
    // Refused, not followed: where it leads may be anyone's.
    if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Error::custom(ErrorKind::FilesystemLoop, "a symbolic link, which is not followed");
    return error;
  }
  return Folder(dir, fd);
}

// Returns the reason as a phrase to follow the folder's name, or nothing when the owner is this
// user or root and the mode passes: 1777 does, 0777 does not.
std::optional<std::string> Folder::changeable_by_others() const {
  struct stat st;
  if (fstat(fd_of(handle_), &st) != 0) return "cannot be examined";
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return "is owned by uid " + std::to_string(st.st_uid);
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "is writable by every user and not sticky";
  }
  return std::nullopt;
}

// An empty optional means that the name was already taken, which is not an error; what stands
// there is left alone.
Result<std::optional<Folder>> Folder::make_folder(const std::string& name) const {
  const fs::path path = path_ / name;
  {
    // One hold spans both the making and the recording, and ends before the new directory is
    // opened.
    cleanup_record::MakingHold hold;
    if (hold.refused()) return cleanup_record::refusal();
    if (mkdirat(fd_of(handle_), name.c_str(), 0777) != 0) {
      if (errno == EEXIST) return std::optional<Folder>{};
      return Error::last_os_error();
    }
    cleanup_record::record_directory(path_text(path));
  }
  // Between the making and this open, someone who may write here could have
  // put anything in its place: only a directory of this user's is taken.
  const int fd = openat(fd_of(handle_), name.c_str(), posix::kDirectoryFlags);
  Error error;
  struct stat st;
  if (fd < 0) {
    error = Error::last_os_error();
  } else if (fstat(fd, &st) != 0) {
    error = Error::last_os_error();
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    error = Error::custom(ErrorKind::Other, "it was replaced once it was made");
  } else {
    return std::optional<Folder>(Folder(path, fd));
  }
  if (fd >= 0) close(fd);
  // What holds the name now may not be the directory made above, so its record is dropped and
  // nothing is deleted.
  cleanup_record::forget_directory(path_text(path));
  return error;
}

CheckedWrite Folder::write_file_checked(const std::string& name, std::string_view bytes,
                                        bool executable) const {
  return posix::write_file_checked_at(fd_of(handle_), name.c_str(), bytes, executable);
}

// The record goes first, whatever the removal then achieves. Unlinking a directory fails with
// EISDIR or EPERM depending on the system, hence the second try, which removes it only when empty.
void Folder::remove_entry(const std::string& name) const {
  cleanup_record::forget_directory(path_text(path_ / name));
  if (unlinkat(fd_of(handle_), name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
    (void)unlinkat(fd_of(handle_), name.c_str(), AT_REMOVEDIR);
}

std::vector<LeftOut> Folder::copy_in(const fs::path& from, const std::string& name) const {
  return posix::copy_tree_at(from, fd_of(handle_), name.c_str());
}

std::vector<LeftOut> Folder::move_in(const fs::path& from, const std::string& name) const {
  return posix::move_tree_at(from, fd_of(handle_), name.c_str());
}

}  // namespace fdi::platform
