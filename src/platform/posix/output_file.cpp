/*
 * Opens, writes and closes the program's output files, and tells files apart by device and inode
 * number. Opening goes in a fixed order: open without emptying, examine the descriptor, refuse the
 * wrong kind, and only then truncate or touch the file, so a refused file keeps its content. The
 * OutputUse value decides whether an existing file, a device or a link is accepted. The identity
 * noted at opening has the same form as the one later used to compare files or to remove one.
 */
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/fs_os.h"

namespace fdi::platform {

namespace {

// O_NONBLOCK: a FIFO without a reader fails the open at once (ENXIO)
// instead of stalling it; it is cleared once the file is known.
constexpr int kOpenFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The link case is reached only from open_failure, which uses lstat; the other callers examine an
// open descriptor, which shows a link's target.
std::string kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a file of an unknown kind";
}

Error refused(std::string message) {
  return Error::custom(ErrorKind::InvalidInput, std::move(message));
}

// Why the open of `path` failed with `code`: what the path names when it is
// something that cannot be used, else the system's reason.
Error open_failure(const char* path, int code, OutputUse use) {
  struct stat st;
  // `code` was passed by value, so this call may overwrite errno. A regular file that is not
  // `fresh` falls through to the system's reason, such as a refused permission.
  if (lstat(path, &st) == 0) {
    if (use == OutputUse::fresh)
      return refused("it exists already (" + kind_of(st.st_mode) +
                     "), and the program creates this file itself");
    if (!S_ISREG(st.st_mode)) return refused("it is " + kind_of(st.st_mode));
  }
  return Error::from_os(code);
}

// Opens an existing file, or creates a missing one with O_EXCL. Two rounds cover a file that
// appears between the two opens; if it has vanished again by the second round and reappears, the
// result is -1 with EEXIST.
int open_written(const char* path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open(path, kOpenFlags | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) return fd;
    const int made = open(path, kOpenFlags | O_CREAT | O_EXCL, 0644);
    // Made by someone else in between: opened as theirs, the next time.
    if (made >= 0 || errno != EEXIST) return made;
  }
  return -1;
}

}  // namespace

Result<OutputFile> OutputFile::open(const std::filesystem::path& path, OutputUse use) {
  const char* name = path.c_str();
  int fd = -1;
  // O_EXCL makes `fresh` fail on anything already at the path, even a dangling link. `marker` and
  // `kept` accept an existing file but not a link as the last component.
  switch (use) {
    case OutputUse::fresh: fd = ::open(name, kOpenFlags | O_CREAT | O_EXCL, 0644); break;
    case OutputUse::marker:
    case OutputUse::kept: fd = ::open(name, kOpenFlags | O_CREAT | O_NOFOLLOW, 0644); break;
    case OutputUse::written: fd = open_written(name); break;
  }
  bool through_link = false;
  if (fd < 0 && use == OutputUse::written && errno == ELOOP) {
    // A link is written through only to a character device (/dev/stderr):
    // opened without creating or emptying anything, and let go otherwise.
    fd = ::open(name, kOpenFlags);
    through_link = true;
    if (fd < 0) return refused("it is a symbolic link");
  }
  if (fd < 0) return open_failure(name, errno, use);

  struct stat st;
  // Examines the opened descriptor, not the path, so the checks hold for the very file that will
  // be written, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    const Error error = Error::last_os_error();
    ::close(fd);
    return error;
  }
  const bool allowed = through_link ? S_ISCHR(st.st_mode)
                                    : S_ISREG(st.st_mode) ||
                                          (use == OutputUse::written && S_ISCHR(st.st_mode));
  if (!allowed) {
    ::close(fd);
    return refused(through_link ? "it is a symbolic link to " + kind_of(st.st_mode)
                                : "it is " + kind_of(st.st_mode) +
                                      (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)
                                           ? ", not a regular file"
                                           : ""));
  }
  const int flags = fcntl(fd, F_GETFL);
  Status prepared = ok_status();
  // The steps stop at the first failure, whose errno is reported. `written` empties a regular file
  // but not a device; `marker` sets both times to now, since opening an existing file does not;
  // `kept` changes neither content nor times.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (use == OutputUse::written && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) ||
      (use == OutputUse::marker && futimens(fd, nullptr) != 0)) {
    prepared = Error::last_os_error();
  }
  if (!prepared) {
    ::close(fd);
    return prepared.error();
  }
  OutputFile file;
  file.handle_ = fd;
  file.identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return file;
}

Status OutputFile::write(std::string_view bytes) {
  if (handle_ < 0) return Error::from_os(EBADF);
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    // A write may take only part: with 4 of 10 bytes accepted, the loop goes on with the other 6.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok_status();
}

Status OutputFile::close() {
  if (handle_ < 0) return ok_status();
  // The handle is given up before the close, so a second call returns ok and never closes a number
  // that may have been reused.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  // On Linux the descriptor is already released when close reports EINTR, so this counts as closed
  // and is not tried again.
  if (::close(fd) != 0 && errno != EINTR) return Error::last_os_error();
  return ok_status();
}

Result<FileIdentity> input_file_identity(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO opens at once, to be refused rather than read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  struct stat st;
  const bool examined = fstat(fd, &st) == 0;
  // Taken before the close can change errno; it means something only when fstat failed.
  const Error error = Error::last_os_error();
  ::close(fd);
  if (!examined) return error;
  if (!S_ISREG(st.st_mode))
    return refused("it is " + kind_of(st.st_mode) +
                   (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? ", not a regular file" : ""));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Removes the path only while it still names the given regular file; a link there is left alone,
// and a failed removal is not reported.
void remove_if_same(const std::filesystem::path& path, const FileIdentity& identity) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_dev) == identity.device &&
      static_cast<std::uint64_t>(st.st_ino) == identity.file) {
    unlink(path.c_str());
  }
}

std::optional<os::FoundFile> os::identity_of(const std::filesystem::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The identity is that of the entry itself, so a link to a character device gives the link's own
  // inode, yet is marked as a device below.
  FoundFile found{{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                  S_ISCHR(st.st_mode)};
  // A link only the written use goes through, and only to a device.
  struct stat target;
  if (S_ISLNK(st.st_mode) && stat(path.c_str(), &target) == 0 && S_ISCHR(target.st_mode))
    found.character_device = true;
  return found;
}

}  // namespace fdi::platform
