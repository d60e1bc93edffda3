// The stand-in's use of POSIX: drop files, directories, atomic writes and
// the process's surroundings.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "drops.h"
#include "os.h"

// Reads and deletes drop files, writes files so that readers see the old or the new contents, and
// wraps the process's surroundings in plain calls. Reading a drop records the file's identity,
// size and modification time along with its text, and removal compares these with what is on disk,
// so a drop that was replaced after reading is kept for a later read. Descriptors are mostly held
// by a small owner class that closes them on every return path. Failures carry the system's
// message, taken from errno before another call can change it.
extern char** environ;

namespace fdi::standin {
namespace {

// Closes a descriptor when the scope ends.
class Fd {
 public:
  // Takes ownership of the descriptor. A negative one is accepted, so the result of an open call
  // can be wrapped directly and tested with valid().
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by then the number may belong to another open
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads errno, so call it straight after the failed call.
std::string os_error(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Device and inode tell whether it is the same file; size and modification time, to the
// nanosecond, tell whether it was rewritten in place.
bool same_file(const struct stat& now, const Drop& drop) {
  return static_cast<std::uint64_t>(now.st_dev) == drop.device &&
         static_cast<std::uint64_t>(now.st_ino) == drop.inode &&
         static_cast<std::int64_t>(now.st_size) == drop.size &&
         now.st_mtim.tv_sec == drop.modified.tv_sec && now.st_mtim.tv_nsec == drop.modified.tv_nsec;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with the
    // other 6.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Status::failure(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace

// A missing folder or file is a success without a drop. So is an entry of the wrong type, after
// refuse has been told of it. Other errors are failures.
Result<std::optional<Drop>> DropFolder::read(DropKind kind) {
  const std::string name = file_name(kind);
  const std::string path = folder_ + "/" + name;

  // The folder itself must not be a link either, so it is opened without
  // following one and the file is looked up relative to it.
  Fd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) return std::optional<Drop>{};
    refuse(folder_, "the drop folder is not a plain directory");
    return std::optional<Drop>{};
  }

  struct stat seen {};
  // Looks at the entry itself, so a symbolic link shows up as a link and fails the regular-file
  // test below.
  if (::fstatat(folder.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<Drop>{};
    return Status::failure(os_error("cannot inspect", path));
  }
  if (!S_ISREG(seen.st_mode)) {
    refuse(path, "a drop must be a regular file");
    return std::optional<Drop>{};
  }

  // O_NONBLOCK: should the entry be swapped for a FIFO after the check, the
  // open must not wait for a writer.
  Fd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<Drop>{};
    // O_NOFOLLOW gives ELOOP when a link took the entry's place after the check above.
    if (errno == ELOOP) {
      refuse(path, "a drop must be a regular file");
      return std::optional<Drop>{};
    }
    return Status::failure(os_error("cannot open", path));
  }
  struct stat opened {};
  // Checked again through the descriptor, because the name may have come to mean another file
  // between the check and the open. From here on the facts and the text come from the same file.
  if (::fstat(file.get(), &opened) != 0) return Status::failure(os_error("cannot inspect", path));
  if (!S_ISREG(opened.st_mode)) {
    refuse(path, "a drop must be a regular file");
    return std::optional<Drop>{};
  }

  // The size and time are taken before the text is read. If a writer appends during the loop, they
  // no longer match at removal and the file stays.
  Drop drop{kind,
            name,
            path,
            {},
            opened.st_mtim,
            static_cast<std::uint64_t>(opened.st_dev),
            static_cast<std::uint64_t>(opened.st_ino),
            static_cast<std::int64_t>(opened.st_size)};
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::failure(os_error("cannot read", path));
    }
    if (got == 0) break;
    drop.text.append(buffer, static_cast<size_t>(got));
  }
  return std::optional<Drop>{std::move(drop)};
}

// Succeeds when the drop is already gone, so a repeated removal does no harm.
Status DropFolder::remove(const Drop& drop) {
  Fd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) return {};
    return Status::failure(os_error("cannot open", folder_));
  }
  struct stat now {};
  if (::fstatat(folder.get(), drop.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Status::failure(os_error("cannot inspect", drop.path));
  }
  // A different file under the same name is a newer drop that has not been read; it is left in
  // place.
  if (!same_file(now, drop)) return {};
  if (::unlinkat(folder.get(), drop.name.c_str(), 0) != 0 && errno != ENOENT) {
    return Status::failure(os_error("cannot delete", drop.path));
  }
  return {};
}

Status make_directories(const std::string& path) {
  std::string prefix;
  size_t start = 0;
  // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one is skipped, and start then
  // becomes 5, past the size of 4, which ends the loop.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    prefix = path.substr(0, end);
    start = end + 1;
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Status::failure(os_error("cannot create directory", prefix));
    }
  }
  struct stat made {};
  // EEXIST is also what mkdir gives for a plain file, so only this check shows that the path is a
  // directory. It follows links, so a link to a directory will do.
  if (::stat(path.c_str(), &made) != 0 || !S_ISDIR(made.st_mode)) {
    return Status::failure(fmt::format("cannot create directory {}: not a directory", path));
  }
  return {};
}

Status write_file_atomically(const std::string& path, std::string_view contents) {
  const std::string directory = parent_path(path);
  // The temporary file sits beside its target because rename cannot cross file systems. The
  // process id keeps two processes from sharing one.
  const std::string temporary = fmt::format("{}.tmp-{}", path, ::getpid());
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return Status::failure(os_error("cannot create", temporary));

  Status written = write_all(file.get(), contents);
  // The bytes are flushed before the rename; otherwise a system crash could leave the final name
  // on a file whose contents never reached the disk.
  if (written.ok() && ::fsync(file.get()) != 0) written = Status::failure(std::strerror(errno));
  if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = Status::failure(std::strerror(errno));
  }
  if (!written.ok()) {
    ::unlink(temporary.c_str());
    return Status::failure(fmt::format("cannot write {}: {}", path, written.message()));
  }
  // The rename is durable only once the directory entry is.
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

namespace os {

std::vector<std::string> arguments(int argc, char** argv) {
  // Skips the program name. argc must be at least 1, or the range would run backwards.
  return std::vector<std::string>(argv + 1, argv + argc);
}

// POSIX streams have no text mode, so there is nothing to switch off.
void prepare_standard_streams() {}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing gives an empty string, which callers can tell from an unset one.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> working_directory() {
  std::vector<char> buffer(4096);
  while (!::getcwd(buffer.data(), buffer.size())) {
    // ERANGE means the buffer is too small, so it is doubled, from 4096 to 8192 and so on.
    if (errno != ERANGE) {
      return Status::failure(fmt::format("cannot read the working directory: {}", std::strerror(errno)));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

bool file_exists(const std::string& path) {
  struct stat seen {};
  // Follows links, so a link to nothing counts as absent, as does a path that cannot be examined.
  return ::stat(path.c_str(), &seen) == 0;
}

Result<bool> create_new_file(const std::string& path) {
  // O_EXCL makes the check and the creation one step; with two processes racing, one gets true and
  // the other false.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  return Status::failure(os_error("cannot create", path));
}

Status connect_tcp(unsigned port) {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Status::failure(fmt::format("cannot make a socket: {}", std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port must fit 16 bits: the cast would turn 65616 into 80.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Status::failure(
        fmt::format("cannot connect to 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  return {};
}

Status connect_abstract_socket(const std::string& name) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Status::failure(fmt::format("cannot make a socket: {}", std::strerror(errno)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte is the leading NUL, which takes up room in sun_path.
  if (name.size() + 1 > sizeof address.sun_path) return Status::failure("socket name too long");
  // A leading NUL names the socket in the abstract namespace.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // In the abstract namespace every byte within the length is part of the name, so the length must
  // stop right after it and not cover the zeros behind.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return Status::failure(
        fmt::format("cannot connect to the abstract socket @{}: {}", name, std::strerror(errno)));
  }
  return {};
}

Status send_signal(long pid) {
  // pid should be positive: kill takes 0 and negative numbers as process groups. Success means the
  // signal was sent, not that the process has ended.
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    return Status::failure(fmt::format("cannot signal process {}: {}", pid, std::strerror(errno)));
  }
  return {};
}

Status change_mode(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return Status::failure(os_error("cannot change the mode of", path));
  return {};
}

std::tm utc_time(std::time_t seconds) {
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  return parts;
}

void crash() {
  // Death by signal skips the stdio buffers, so output is flushed first. The default action is
  // then restored in case a handler was set, and abort is there should the signal be blocked.
  std::fflush(nullptr);
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::abort();
}

Result<long> start_helper(unsigned seconds, bool holding_output) {
  std::fflush(nullptr);
  // The child runs no new program: it sleeps in this branch while the parent returns its id
  // without waiting.
  const pid_t pid = fork();
  if (pid < 0) return Status::failure(fmt::format("cannot start a helper: {}", std::strerror(errno)));
  if (pid == 0) {
    // Standard input goes, so only the two output streams are held, if any.
    ::close(0);
    // A reader of a pipe sees its end only when every holder has closed it, so a helper that kept
    // these would keep the reader waiting.
    if (!holding_output) {
      ::close(1);
      ::close(2);
    }
    ::sleep(seconds);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(0);
  }
  return static_cast<long>(pid);
}

}  // namespace os
}  // namespace fdi::standin
