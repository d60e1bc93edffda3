// The owner facts and the checks of a marker and its folder that every
// POSIX system shares; what only some can tell is in owner_facts.h.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/fs_os.h"
#include "platform/posix/mount.h"
#include "platform/posix/owner_facts.h"
#include "platform/posix/tree_walk.h"
#include "platform/system.h"

namespace fdi::platform {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

os::OwnerFacts os::own_facts() {
  OwnerFacts facts;
  facts.user = std::to_string(geteuid());
  facts.pid = process_id();
  const ProcessStart self = process_start(facts.pid);
  facts.started = self.state == ProcessStart::State::running ? self.started : 0;
  facts.boot = posix::boot_id();
  facts.pid_namespace = posix::pid_namespace();
  facts.host = host_name();
  return facts;
}

std::optional<std::string> os::read_own_marker(const fs::path& file, std::size_t limit) {
  // Non-blocking, so a FIFO of that name is refused, never waited on.
  Descriptor fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit)
    return std::nullopt;
  // One byte more than the limit tells a file that grew since.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::nullopt;
  text.resize(got);
  return text;
}

os::FolderRemoval os::remove_own_folder(const fs::path& dir) {
  using State = FolderRemoval::State;
  const fs::path parent_path = dir.parent_path();
  const std::string name = dir.filename().native();
  Descriptor parent(open(parent_path.empty() ? "." : parent_path.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat parent_st;
  if (parent.get() < 0 || fstat(parent.get(), &parent_st) != 0) return {State::not_ours, 0};
  Descriptor fd(openat(parent.get(), name.c_str(), posix::kDirectoryFlags));
  if (fd.get() < 0) return {errno == ENOENT ? State::none : State::not_ours, 0};
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) return {State::not_ours, 0};
  // A folder mounted there is not what this program made.
  if (!posix::same_mount(posix::mount_of(fd.get(), st), posix::mount_of(parent.get(), parent_st)))
    return {State::not_ours, 0};
  bool lost = false;
  const std::size_t folders = posix::empty_directory(fd.release(), st, lost);
  if (!lost) unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
  struct stat after;
  const bool gone = fstatat(parent.get(), name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 &&
                    errno == ENOENT;
  return {gone ? State::removed : State::stayed, folders};
}

}  // namespace fdi::platform
