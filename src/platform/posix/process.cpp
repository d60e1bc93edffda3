#include "platform/process.h"
#include "platform/cleanup_record.h"
#include "platform/posix/process_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace fdi::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A pipe found full at its default 64 KiB is widened to this, so a child
// that floods a stream is woken and read a megabyte at a time; pipes of
// quiet children keep the default, which costs the user's pipe quota less.
constexpr int kFloodPipeSize = 1024 * 1024;
constexpr std::size_t kMinRead = 64 * 1024;
constexpr std::size_t kMaxRead = kFloodPipeSize;

void close_fd(int& fd) {
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  bool open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read = ends[0];
    write = ends[1];
    return true;
  }
};

// Closes a spawn attribute or file-action object on every way out.
template <class T, int (*Destroy)(T*)>
struct SpawnObject {
  T value;
  bool live = false;
  SpawnObject() = default;
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (live) Destroy(&value);
  }
};

std::atomic<bool> pidfd_disabled{false};

int open_pidfd(pid_t pid) {
  if (pidfd_disabled.load(std::memory_order_relaxed)) return -1;
#ifdef SYS_pidfd_open
  // The descriptor comes close-on-exec.
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)pid;
#endif
  return -1;
}

bool send_kill(int pidfd, pid_t pid) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) {
    if (syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return true;
    if (errno != ENOSYS) return false;
  }
#else
  (void)pidfd;
#endif
  return ::kill(pid, SIGKILL) == 0;
}

std::string_view variable_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The inherited environment with the overrides applied: a name already
// present keeps its place with the new value, a new name goes at the end.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : overrides) {
    std::string entry = name + "=" + value;
    auto found = std::find_if(entries.begin(), entries.end(), [&](const std::string& e) {
      return variable_name(e) == name;
    });
    if (found != entries.end()) {
      *found = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

namespace testing {
void set_pidfd_disabled(bool disabled) { pidfd_disabled.store(disabled); }
}  // namespace testing

struct Child::State {
  pid_t pid = -1;
  int pidfd = -1;
  PipeReader out;
  PipeReader err;
  bool reaped = false;
  bool terminated = false;
  ExitStatus status;

  // Without a pidfd, a watcher thread blocked in waitid(WNOWAIT) says when
  // the child has ended; the child stays a zombie until it is reaped here,
  // so its pid cannot be reused while a signal may still be sent to it.
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::thread watcher;

  ~State() {
    if (watcher.joinable()) watcher.join();
    close_fd(pidfd);
  }

  void watch() {
    watcher = std::thread([this] {
      siginfo_t info{};
      while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      std::lock_guard lock(mutex);
      ended = true;
      ended_cv.notify_all();
    });
  }

  // True once the child has ended, false when the deadline came first.
  Result<bool> wait_ended(std::optional<Clock::time_point> deadline) {
    if (pidfd < 0) {
      std::unique_lock lock(mutex);
      if (!deadline) {
        ended_cv.wait(lock, [this] { return ended; });
        return true;
      }
      return ended_cv.wait_until(lock, *deadline, [this] { return ended; });
    }
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      pollfd ready{pidfd, POLLIN, 0};
      const int polled = poll(&ready, 1, timeout);
      if (polled > 0) return true;
      if (polled == 0) {
        if (deadline && Clock::now() >= *deadline) return false;
        continue;
      }
      if (errno != EINTR) return Error::last_os_error();
    }
  }

  Status reap() {
    if (watcher.joinable()) watcher.join();
    cleanup_record::forget_child(pid);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
      if (errno != EINTR) return Error::last_os_error();
    }
    reaped = true;
    close_fd(pidfd);
    status = ExitStatus{};
    if (info.si_code == CLD_EXITED) {
      status.exit_code = info.si_status;
    } else {
      status.signal = info.si_status;
      // Our own forced end counts as the exit code 1 the callers expect; a
      // signal from anywhere else leaves no code.
      if (terminated && info.si_status == SIGKILL) status.exit_code = 1;
    }
    return ok_status();
  }
};

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PipeReader::~PipeReader() { close_fd(fd_); }

Status PipeReader::read_to_end(ByteBuffer& out) {
  if (fd_ < 0) return Error::from_os(EBADF);
  [[maybe_unused]] bool widened = false;
  for (;;) {
    char* free_tail = out.prepare(kMinRead);
    const ssize_t got = ::read(fd_, free_tail, std::min(out.spare(), kMaxRead));
    if (got > 0) {
      out.grow_by(static_cast<std::size_t>(got));
#ifdef F_SETPIPE_SZ
      if (!widened && static_cast<std::size_t>(got) >= kMinRead) {
        widened = true;
        (void)fcntl(fd_, F_SETPIPE_SZ, kFloodPipeSize);  // a refusal only costs speed
      }
#endif
    } else if (got == 0) {
      return ok_status();
    } else if (errno != EINTR) {
      return Error::last_os_error();
    }
  }
}

#include "platform/child_members.inc"

void Child::terminate() {
  if (state_ == nullptr || state_->reaped) return;
  state_->terminated = true;
  (void)send_kill(state_->pidfd, state_->pid);
}

long Child::id() const { return state_ != nullptr ? static_cast<long>(state_->pid) : -1; }

Result<Child> spawn_piped(const SpawnRequest& request) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return Error::last_os_error();

  SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy> actions;
  if (int rc = posix_spawn_file_actions_init(&actions.value); rc != 0) return Error::from_os(rc);
  actions.live = true;
  for (auto [fd, target] : {std::pair{in.read, 0}, {out.write, 1}, {err.write, 2}}) {
    if (int rc = posix_spawn_file_actions_adddup2(&actions.value, fd, target); rc != 0) {
      return Error::from_os(rc);
    }
  }
  std::string program = request.program;
  if (request.working_directory) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions.value,
                                                      request.working_directory->c_str());
        rc != 0) {
      return Error::from_os(rc);
    }
    // The child changes directory before it runs the program; a relative
    // program still means one relative to this process's directory.
    if (!program.empty() && program.front() != '/') {
      std::error_code ec;
      const auto absolute = std::filesystem::absolute(program, ec);
      if (!ec) program = absolute.string();
    }
  }

  SpawnObject<posix_spawnattr_t, posix_spawnattr_destroy> attr;
  if (int rc = posix_spawnattr_init(&attr.value); rc != 0) return Error::from_os(rc);
  attr.live = true;
  // This program ignores SIGPIPE and its threads may block signals; neither
  // should leak into the child. Its own process group keeps a terminal's
  // Ctrl-C from reaching it: this program ends its children itself.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1,
                  SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr.value, &no_signals);
  posix_spawnattr_setsigdefault(&attr.value, &defaults);
  posix_spawnattr_setpgroup(&attr.value, 0);
  posix_spawnattr_setflags(&attr.value,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argument_texts;
  argument_texts.reserve(request.arguments.size() + 1);
  argument_texts.push_back(program);
  argument_texts.insert(argument_texts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv = pointers_to(argument_texts);
  std::vector<std::string> environment_texts = child_environment(request.environment);
  std::vector<char*> envp = pointers_to(environment_texts);

  pid_t pid = -1;
  int rc = 0;
  {
    cleanup_record::MakingHold hold;
    if (hold.refused()) return cleanup_record::refusal();
    // glibc reports a failed exec (or chdir) in the child as this return
    // value, so "could not start" never looks like a started child that failed.
    rc = posix_spawn(&pid, program.c_str(), &actions.value, &attr.value, argv.data(),
                     envp.data());
    if (rc == 0) cleanup_record::record_child(pid);
  }
  close_fd(in.read);
  close_fd(in.write);
  close_fd(out.write);
  close_fd(err.write);
  if (rc != 0) return Error::from_os(rc);

  auto* state = new Child::State;
  state->pid = pid;
  state->out = PipeReader(std::exchange(out.read, -1));
  state->err = PipeReader(std::exchange(err.read, -1));
  state->pidfd = open_pidfd(pid);
  if (state->pidfd < 0) {
    try {
      state->watch();
    } catch (const std::system_error& e) {
      ::kill(pid, SIGKILL);
      cleanup_record::forget_child(pid);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      delete state;
      return Error::from_os(e.code().value());
    }
  }
  return Child(state);
}

}  // namespace fdi::platform
