/*
 * Reads, writes and lists files through POSIX calls, and handles the small jobs around them:
 * naming, permissions, removal. The functions that make folders or write named files first take a
 * MakingHold and return its refusal if there is one; os::create_new_file takes none itself.
 * write_file works on the destination directly, while the checked write fills a ".partial" sibling
 * and renames it into place once complete. Both whole-file and limited reads go through
 * read_file_up_to.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/cleanup_record.h"
#include "platform/fs.h"
#include "platform/fs_os.h"
#include "platform/posix/at.h"
#include "platform/system.h"

namespace fdi::platform {

Status create_directories(const fs::path& dir) {
  // The hold lasts until return, so it covers the making and not just the check.
  cleanup_record::MakingHold hold;
  if (hold.refused()) return cleanup_record::refusal();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::from_os(ec.value());
  return ok_status();
}

Status write_file(const fs::path& file, std::string_view bytes) {
  cleanup_record::MakingHold hold;
  if (hold.refused()) return cleanup_record::refusal();
  // An existing file is emptied by the open itself, so a failure further on leaves it short.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::last_os_error();
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      Error error = Error::last_os_error();
      close(fd);
      return error;
    }
    // A write may take fewer bytes than offered; the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only here.
  if (close(fd) != 0 && errno != EINTR) return Error::last_os_error();
  return ok_status();
}

fs::path partial_name(const fs::path& file) {
  fs::path partial = file;
  partial += ".partial";
  return partial;
}

// Success is an outcome without an error: the whole content then stands under `name`. On failure,
// `written` tells how many bytes reached the partial file, which stays behind under the name that
// partial_name gives for the same path.
CheckedWrite posix::write_file_checked_at(int dir, const char* name, std::string_view bytes,
                                          bool executable) {
  CheckedWrite outcome;
  cleanup_record::MakingHold hold;
  if (hold.refused()) {
    outcome.error = cleanup_record::refusal();
    return outcome;
  }
  const std::string partial = std::string(name) + ".partial";
  // O_EXCL refuses a partial name that is already taken, even by a dangling link, so the bytes go
  // only into a file made by this call.
  const int fd = openat(dir, partial.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    outcome.error = Error::last_os_error();
    return outcome;
  }
  while (outcome.written < bytes.size()) {
    const ssize_t put =
        write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
    if (put < 0) {
      if (errno == EINTR) continue;
      outcome.error = Error::last_os_error();
      close(fd);
      return outcome;
    }
    outcome.written += static_cast<std::size_t>(put);
  }
  struct stat st;
  // Each class that may read may also execute: 0644 gives 0444 >> 2 = 0111, so 0755, and a umask
  // that left 0600 gives 0700. Done before the rename, so the final name never shows without these
  // bits.
  if (executable && (fstat(fd, &st) != 0 ||
                     fchmod(fd, (st.st_mode & 07777) |
                                    ((st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2)) != 0)) {
    outcome.error = Error::last_os_error();
    close(fd);
    return outcome;
  }
  // The order matters: the rename is tried only after the close has reported no lost write, so an
  // older file under `name` stays until its replacement is complete.
  if ((close(fd) != 0 && errno != EINTR) || renameat(dir, partial.c_str(), dir, name) != 0) {
    outcome.error = Error::last_os_error();
  }
  return outcome;
}

CheckedWrite write_file_checked(const fs::path& file, std::string_view bytes, bool executable) {
  return posix::write_file_checked_at(AT_FDCWD, file.c_str(), bytes, executable);
}

Result<std::string> read_file(const fs::path& file) {
  auto read = read_file_up_to(file, SIZE_MAX);
  if (!read) return read.error();
  return std::move(read.value().bytes);
}

// Returns at most `limit` bytes; `cut` says that the file holds more, and `size` is then the best
// known length, not an exact one.
Result<FilePrefix> read_file_up_to(const fs::path& file, std::size_t limit) {
  // O_NONBLOCK: a FIFO planted in a file's place must not stall the open
  // waiting for a writer. It, a device and the like are refused: one could
  // block every read, another never end.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::last_os_error();
  FilePrefix read;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    // A directory goes on to the read, which reports it as the system does.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      close(fd);
      return Error::custom(ErrorKind::InvalidInput, "not a regular file");
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      read.size = static_cast<std::uint64_t>(st.st_size);
      // Only a reservation, capped by the limit so that a huge file read for its first bytes does
      // not claim its full size in memory.
      read.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(read.size, limit)));
    }
  }
  char chunk[64 * 1024];
  for (;;) {
    // One byte past the limit tells a file that is exactly that long from a
    // longer one whose size its metadata does not show.
    const std::size_t room = limit - read.bytes.size();
    const ssize_t got = ::read(fd, chunk, room == 0 ? 1 : std::min(room, sizeof chunk));
    if (got > 0) {
      // The extra byte only proves that there is more; it is dropped, so the result never exceeds
      // the limit.
      if (room == 0) {
        read.cut = true;
        break;
      }
      read.bytes.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      Error error = Error::last_os_error();
      close(fd);
      return error;
    }
  }
  close(fd);
  // What was read decides; the metadata only tells how much more there is.
  read.size = read.cut ? std::max<std::uint64_t>(read.size, read.bytes.size() + 1)
                       : read.bytes.size();
  // With a limit of 10, a longer file whose metadata says 0 gets size 11, and one whose metadata
  // says 4000 keeps 4000.
  return read;
}

// Follows links, so a dangling one counts as absent, as does anything stat cannot reach.
bool exists(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Entries come in the system's order, unsorted. A directory that cannot be opened gives the same
// empty list as an empty one.
std::vector<fs::path> list_directory(const fs::path& dir, std::size_t most) {
  std::vector<fs::path> entries;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return entries;
  while (entries.size() < most) {
    const dirent* entry = readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(dir / name);
  }
  closedir(stream);
  return entries;
}

std::string path_text(const fs::path& p) { return p.string(); }

fs::path path_from_text(std::string_view text) { return fs::path(std::string(text)); }

Status make_executable(const fs::path& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return Error::last_os_error();
  // Execute follows read, class by class: 0640 becomes 0750.
  const mode_t readers = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
  if (chmod(file.c_str(), (st.st_mode & 07777) | (readers >> 2)) != 0) return Error::last_os_error();
  return ok_status();
}

// True when this call made the file, false when the name was already taken, even by a link; an
// error otherwise.
Result<bool> os::create_new_file(const fs::path& file, std::string_view bytes) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return Error::from_os(errno, path_text(file));
  }
  const bool whole = write_fd(fd, bytes);
  // Kept now, as the close below may overwrite errno.
  const int write_error = errno;
  if (close(fd) == 0 && whole) return true;
  const int error = whole ? errno : write_error;
  // O_EXCL made this file here, so removing the incomplete one takes away nobody's earlier
  // content.
  unlink(file.c_str());
  return Error::from_os(error, path_text(file));
}

// Links are not followed, so a link to a directory is `other`. So is a path that cannot be
// examined: only ENOENT reports the name as free.
os::EntryKind os::entry_kind(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? EntryKind::none : EntryKind::other;
  return S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::other;
}

void os::remove_file(const fs::path& file) { (void)unlink(file.c_str()); }

// rmdir takes only an empty directory; one with entries comes back as an error.
Status remove_directory(const fs::path& dir) {
  if (rmdir(dir.c_str()) != 0) return Error::last_os_error();
  return ok_status();
}

}  // namespace fdi::platform
