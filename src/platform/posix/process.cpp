#include "platform/process.h"
#include "platform/child_deadlines.h"
#include "platform/cleanup_record.h"
#include "platform/posix/holders.h"
#include "platform/posix/own_children.h"
#include "platform/posix/process_testing.h"
#include "platform/confine.h"
#include "platform/posix/child_handles.h"
#include "platform/posix/linux/landlock.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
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
// A stream that has brought this much goes on on a reader thread of its
// own; the usual few lines are read on the run's thread, as ever.
constexpr std::size_t kApartFrom = 1024 * 1024;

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
    if (!posix::open_pipe(ends)) return false;
    read = ends[0];
    write = ends[1];
    return true;
  }
};

std::atomic<bool> pidfd_disabled{false};

// The children started and not yet reaped, and how many are being started,
// so what they leave behind is never mistaken for one of them.
struct Started {
  std::atomic<int> starting{0};
  std::atomic<bool> ever{false};
  std::mutex mutex;
  std::vector<pid_t> pids;
};

Started& started() {
  // Never destroyed: threads left running at exit may still use it.
  static Started* const instance = new Started;
  return *instance;
}

void forget_started(pid_t pid) {
  Started& s = started();
  std::lock_guard lock(s.mutex);
  std::erase(s.pids, pid);
}

// Reaps `pid`, a started child, and forgets it as started, with no sweep of
// what children left in between (reap_mutex), so a sweep never sees its
// id missing from the started while it may already name another process.
// Waits for its end first, outside the lock.
void reap_started(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(posix::reap_mutex());
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  forget_started(pid);
}

// From before the child exists until it is in the list (or failed).
class Starting {
 public:
  Starting() {
    started().starting.fetch_add(1);
    started().ever.store(true);
  }
  ~Starting() { started().starting.fetch_sub(1); }
  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;
  void started_as(pid_t pid) {
    Started& s = started();
    std::lock_guard lock(s.mutex);
    s.pids.push_back(pid);
  }
};

int open_pidfd(pid_t pid) {
  if (pidfd_disabled.load(std::memory_order_relaxed)) return -1;
  return posix::open_pidfd(pid);
}

std::string_view variable_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The inherited environment with the overrides applied: a name already
// present keeps its place with the new value, a new name goes at the end.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides, bool exact) {
  std::vector<std::string> entries;
  for (char** entry = environ; !exact && entry != nullptr && *entry != nullptr; ++entry) {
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

// The signals the child starts with at their default action: this program
// ignores SIGPIPE and handles others, and neither should leak into velm.
constexpr std::array kDefaultSignals = {SIGPIPE, SIGINT,  SIGTERM, SIGQUIT, SIGHUP,
                                        SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                                        SIGTTIN, SIGTTOU, SIGXFSZ};

// What the child needs between vfork and exec, all made beforehand: the
// child itself may only make system calls.
struct ChildStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_directory;  // or nullptr
  int in, out, err;               // become its 0, 1 and 2
  int ruleset;                    // a Landlock ruleset to enter, or -1
  pid_t parent;                   // this process
  int report;                     // close-on-exec: errno on failure, else nothing
};

// `from` as descriptor `to`, open across the exec (dup2 of a descriptor onto
// itself would leave it close-on-exec).
bool place(int from, int to) noexcept {
  if (from == to) return fcntl(to, F_SETFD, 0) == 0;
  return dup2(from, to) >= 0;
}

// In the vforked child: only async-signal-safe calls that change nothing of
// the parent's memory but errno, then exec or _exit.
[[noreturn]] void become_child(const ChildStart& s) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig : kDefaultSignals) (void)sigaction(sig, &action, nullptr);
  // Killed with this program, so a SIGKILL of it leaves no velm running;
  // the thread that starts the child also waits on it.
  if (!posix::die_with_parent(s.parent)) _exit(127);
  int failed = 0;
  // A session of its own, which it leads with its own process group: no
  // controlling terminal to push input into, and a terminal's Ctrl-C is
  // this program's to pass on.
  if (setsid() < 0 || !place(s.in, 0) || !place(s.out, 1) || !place(s.err, 2) ||
      (s.working_directory != nullptr && chdir(s.working_directory) != 0)) {
    failed = errno;
  }
  // Nothing this program inherited (`3>>file`) or holds reaches velm.
  posix::close_above_stderr_at_exec();
  if (failed == 0 && s.ruleset >= 0) failed = landlock::restrict_self(s.ruleset);
  if (failed == 0) {
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(s.program, s.argv, s.envp);
    failed = errno;
  }
  (void)!::write(s.report, &failed, sizeof failed);
  _exit(127);
}

// posix_spawn runs no code of ours in the child, and the child must set
// its parent-death signal and may enter a Landlock ruleset, so it is
// started with vfork, as posix_spawn starts its own: it shares this
// process's memory and holds this thread until it has run the program, so
// no page tables are copied (a fork of a busy campaign costs twice the
// run). Returns once the child has run the program (or failed to, with the
// child's errno); records it.
Result<pid_t> vfork_child(ChildStart start) {
  Pipe report;
  if (!report.open()) return Error::last_os_error();
  start.report = report.write;
  start.parent = getpid();
  // Held until the child has run the program, so that no clean-up ends
  // a child this thread has not finished recording.
  cleanup_record::MakingHold hold;
  if (hold.refused()) return cleanup_record::refusal();
  Starting starting;
  // No handler of this program may run in the child before it has reset
  // them; the child unblocks signals itself once it has.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = vfork();
  if (pid == 0) become_child(start);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Error::from_os(fork_error);
  cleanup_record::record_child(pid);
  starting.started_as(pid);
  close_fd(report.write);
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report.read, &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return pid;  // the exec closed the report pipe
  cleanup_record::forget_child(pid);
  reap_started(pid);
  return Error::from_os(child_error);
}

// Starts the child with its standard input at its end and its outputs on
// the pipes whose read ends land in `out` and `err`, in its own session,
// under the write confinement when asked and available; records it.
Result<pid_t> start(const RunRequest& request, int& out_fd, int& err_fd) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return Error::last_os_error();
  // Before the first child: what it leaves must come back here.
  (void)posix::become_subreaper();

  std::string program = request.program;
  // The child changes directory before it runs the program; a relative
  // program still means one relative to this process's directory.
  if (request.working_directory && !program.empty() && program.front() != '/') {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(program, ec);
    if (!ec) program = absolute.string();
  }

  std::vector<std::string> argument_texts;
  argument_texts.reserve(request.arguments.size() + 1);
  argument_texts.push_back(program);
  argument_texts.insert(argument_texts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv = pointers_to(argument_texts);
  std::vector<std::string> environment_texts =
      child_environment(request.environment, request.environment_exact);
  std::vector<char*> envp = pointers_to(environment_texts);

  int ruleset_fd = -1;
  if (request.writable_only && write_confinement().available) {
    auto ruleset = landlock::write_ruleset(*request.writable_only);
    if (!ruleset) return ruleset.error();
    ruleset_fd = ruleset.value();
  }
  Result<pid_t> started = vfork_child(ChildStart{
      program.c_str(), argv.data(), envp.data(),
      request.working_directory ? request.working_directory->c_str() : nullptr, in.read,
      out.write, err.write, ruleset_fd, 0, -1});
  close_fd(ruleset_fd);
  if (!started) return started.error();
  out_fd = std::exchange(out.read, -1);
  err_fd = std::exchange(err.read, -1);
  return started.value();
}

// The started child. It stays a zombie until reaped, so its pid, which is
// also its process group's id, names nothing else while this lives: the
// group can be ended safely even after the child itself has exited.
// Destroying it unreaped, unless handed over, ends the group and reaps the
// child.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      end_group();
      cleanup_record::forget_child(pid_);
      reap_started(pid_);
    }
    if (watcher_.joinable()) watcher_.join();
    close_fd(pidfd_);
    close_fd(watch_read_);
  }

  // Makes exit_fd() readable once the child has ended: its pidfd, or where
  // the kernel has none, a pipe written by a thread waiting for it.
  Status watch() {
    pidfd_ = open_pidfd(pid_);
    if (pidfd_ >= 0) return ok_status();
    Pipe ended;
    if (!ended.open()) return Error::last_os_error();
    try {
      watcher_ = std::thread([pid = pid_, write = std::exchange(ended.write, -1)]() mutable {
        siginfo_t info{};
        // WNOWAIT leaves the reaping, and the pid, to whoever ends it.
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        close_fd(write);
      });
    } catch (const std::system_error& e) {
      return Error::from_errno(e.code().value());
    }
    watch_read_ = std::exchange(ended.read, -1);
    return ok_status();
  }

  int exit_fd() const { return pidfd_ >= 0 ? pidfd_ : watch_read_; }

  // SIGKILL to the child alone.
  void end() { posix::send_kill(pidfd_, pid_); }

  // SIGKILL to the child's whole process group, and to the child by its pid
  // in case it moved to another group.
  void end_group() {
    (void)::kill(-pid_, SIGKILL);
    end();
  }

  // Waits for the child to end and says how, leaving it unreaped.
  Result<siginfo_t> wait_ended() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return Error::last_os_error();
    }
    return info;
  }

  // The ended child, still unreaped, as its group: reaped once released.
  ChildGroup hand_over() {
    reaped_ = true;
    return ChildGroup(pid_);
  }

 private:
  pid_t pid_;
  int pidfd_ = -1;
  int watch_read_ = -1;
  std::thread watcher_;
  bool reaped_ = false;
};

// One output stream of the child. Owns its read end. Past kApartFrom it is
// read on a thread of its own, so that both streams of a flood are read, and
// their pages made present, at once, as two cats would, rather than one
// after the other on the run's thread, which then waits for that reader's
// end.
struct Stream {
  int fd = -1;
  ByteBuffer bytes;
  bool reader_tried = false;
  bool widened = false;
  std::size_t keep = SIZE_MAX;  // the most bytes kept; the rest is read and counted
  std::uint64_t dropped = 0;
  std::unique_ptr<char[]> sink;  // what is read past `keep` lands here, made on first use
  // The reader apart: while it runs, only it touches the fields above but
  // `fd`, which stays open until it is joined. `finished` hangs up when it
  // is done; closing the write end of `stop` makes it stop.
  std::thread reader;
  Pipe finished;
  Pipe stop;

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    end_reader();
    close_fd(fd);
  }

  bool open() const { return fd >= 0; }
  bool apart() const { return reader.joinable(); }
  // What the run's thread polls for this stream.
  int poll_fd() const { return apart() ? finished.read : fd; }

  enum class Got { more, end };

  // One read of what is ready. The end of the stream, or a read error,
  // gives `end`; an error empties the stream too, since what came before it
  // is not trustworthy as "everything".
  Got read_once() {
    long got;
    if (bytes.size() < keep) {
      const std::size_t room = keep - bytes.size();
      got = bytes.read_from(fd, std::min(kMinRead, room), std::min(kMaxRead, room));
    } else {
      // Still read to the end, so a flooding child is never left blocked.
      if (!sink) sink = std::make_unique_for_overwrite<char[]>(kMaxRead);
      got = ::read(fd, sink.get(), kMaxRead);
      if (got > 0) dropped += static_cast<std::uint64_t>(got);
    }
    if (got > 0) {
      if (!widened && static_cast<std::size_t>(got) >= kMinRead) {
        widened = true;
        posix::widen_pipe(fd, kFloodPipeSize);
      }
      return Got::more;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Got::more;
    if (got < 0) bytes.clear();
    return Got::end;
  }

  // A read on the run's thread; the stream's end closes it. A stream that
  // has grown past kApartFrom moves to its own reader.
  void read_ready() {
    if (apart()) {
      end_reader();
      close_fd(fd);
      return;
    }
    if (read_once() == Got::end) {
      close_fd(fd);
      return;
    }
    if (!reader_tried && bytes.size() >= kApartFrom && bytes.size() < keep) {
      reader_tried = true;
      start_reader();
    }
  }

  // Without a thread the run's thread goes on reading itself.
  void start_reader() {
    if (!finished.open() || !stop.open()) return;
    try {
      reader = std::thread([this] { read_apart(); });
    } catch (const std::system_error&) {
    }
  }

  void read_apart() {
    for (;;) {
      std::array<pollfd, 2> ready{pollfd{fd, POLLIN, 0}, pollfd{stop.read, POLLIN, 0}};
      if (poll(ready.data(), ready.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready[1].revents != 0) break;
      if (ready[0].revents != 0 && read_once() == Got::end) break;
    }
    close_fd(finished.write);
  }

  // Stops the reader, if there is one, and waits for it.
  void end_reader() {
    if (!reader.joinable()) return;
    close_fd(stop.write);
    reader.join();
  }

  // Reads what the pipe holds without waiting; true when it is then empty
  // but still open, that is, some process still holds its write end. A
  // writer that keeps it filling counts as holding it too, and so does one
  // whose reader apart has not seen the end yet.
  bool held_open() {
    if (apart()) {
      // The pipe is looked at, not read: its reader is at work on it.
      for (int looks = 0; looks <= 64; ++looks) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 0) < 0) {
          if (errno == EINTR) continue;
          return true;
        }
        if ((ready.revents & (POLLHUP | POLLERR)) != 0) {
          // Every writer has gone: the reader takes the rest and ends.
          pollfd done{finished.read, POLLIN, 0};
          while (poll(&done, 1, -1) < 0 && errno == EINTR) {
          }
          read_ready();
          return false;
        }
        if ((ready.revents & POLLIN) == 0) return true;
        pollfd done{finished.read, POLLIN, 0};
        (void)poll(&done, 1, 1);
      }
      return true;
    }
    // A full pipe (1 MiB at most, read 64 KiB or more at a time) empties in
    // at most 16 reads; past four times that, a writer is surely at work.
    for (int reads = 0; open(); ++reads) {
      pollfd ready{fd, POLLIN, 0};
      const int polled = poll(&ready, 1, 0);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0 || reads > 64) return true;
      read_ready();
    }
    return false;
  }

  // What was kept, as one buffer; the reader, if any, is stopped first.
  ByteBuffer take() {
    end_reader();
    return std::move(bytes);
  }
};

// A descriptor that the run's cancellation makes readable.
class Wake {
 public:
  explicit Wake(CancelToken* token) : token_(token) {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    if (token_ != nullptr) token_->clear_waker();
    if (fds_.write != fds_.read) close_fd(fds_.write);
    close_fd(fds_.read);
  }

  // False when the token was cancelled already; an error when no wake-up.
  Result<bool> arm() {
    if (token_ == nullptr) return true;
    if (!posix::open_wake(fds_)) return Error::last_os_error();
    const int fd = fds_.write;
    return token_->set_waker([fd] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  int fd() const { return fds_.read; }

 private:
  CancelToken* token_;
  posix::WakeFds fds_;
};

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

namespace testing {
void set_pidfd_disabled(bool disabled) { pidfd_disabled.store(disabled); }
}  // namespace testing

Result<ChildRun> run_child(const RunRequest& request) {
  ChildRun run;
  Wake wake(request.cancel);
  auto armed = wake.arm();
  if (!armed) return armed.error();
  if (!armed.value()) {
    run.ended = ChildEnd::cancelled;
    return run;
  }

  const auto started = Clock::now();
  Stream out, err;
  out.keep = err.keep = request.max_output;
  auto spawned = start(request, out.fd, err.fd);
  if (!spawned) return spawned.error();
  Child child(spawned.value());
  if (auto watched = child.watch(); !watched) return watched.error();

  // The limit is the child's own time, from its start.
  ChildDeadlines deadlines(request, Clock::now());
  for (;;) {
    if (deadlines.ended() && !out.open() && !err.open()) break;
    // Streams, then the child's end, then the wake: their places in `fds`.
    std::array<pollfd, 4> fds{};
    std::array<int, 4> role{};
    nfds_t count = 0;
    auto add = [&](int fd, int what) {
      fds[count] = pollfd{fd, POLLIN, 0};
      role[count++] = what;
    };
    if (out.open()) add(out.poll_fd(), 0);
    if (err.open()) add(err.poll_fd(), 1);
    if (!deadlines.ended()) add(child.exit_fd(), 2);
    if (wake.fd() >= 0) add(wake.fd(), 3);

    const int polled = poll(fds.data(), count, poll_timeout(deadlines.next_wake()));
    if (polled < 0) {
      if (errno == EINTR) continue;
      run.wait_error = Error::last_os_error();
      child.end();
      break;
    }
    bool cancelled = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      switch (role[i]) {
        case 0: out.read_ready(); break;
        case 1: err.read_ready(); break;
        case 2: {
          const auto now = Clock::now();
          deadlines.child_ended(now);
          run.duration = now - started;
          break;
        }
        case 3: cancelled = true; break;
      }
    }
    if (cancelled) {
      child.end_group();
      run.ended = ChildEnd::cancelled;
      if (!deadlines.ended()) run.duration = Clock::now() - started;
      break;
    }
    const auto now = Clock::now();
    const ChildDeadlines::Due due = deadlines.due(now);
    if (due.end_child) child.end();
    if (due.held_notice && (out.held_open() || err.held_open())) {
      request.on_held(deadlines.since_end(now), posix::pipe_holders({out.fd, err.fd}));
    }
    if (due.leak) {
      const bool out_held = out.held_open();
      const bool err_held = err.held_open();
      if (out_held || err_held) {
        run.holders = posix::pipe_holders({out.fd, err.fd});
        child.end_group();
        // What left the group: back here by now, since velm has ended.
        posix::end_apart(spawned.value(), run.holders);
        run.leak = Leak::ended;
        deadlines.group_ended(now);
      }
    }
    if (due.give_up) {
      if (out.open() || err.open()) run.leak = Leak::out_of_reach;
      break;
    }
  }

  auto reaped = child.wait_ended();
  if (!reaped) {
    if (!run.wait_error) run.wait_error = reaped.error();
  } else {
    const siginfo_t& info = reaped.value();
    if (info.si_code == CLD_EXITED) {
      run.status.exit_code = info.si_status;
    } else {
      run.status.signal = info.si_status;
      // Our own forced end counts as the exit code 1 the callers expect; a
      // signal from anywhere else leaves no code.
      if (deadlines.at_limit() && info.si_status == SIGKILL) run.status.exit_code = 1;
    }
  }
  if (run.ended != ChildEnd::cancelled) {
    if (deadlines.at_limit()) run.ended = ChildEnd::limit;
    else if (!run.status.exit_code) run.ended = ChildEnd::signal;
  }
  run.stdout_bytes = out.take();
  run.stderr_bytes = err.take();
  run.stdout_dropped = out.dropped;
  run.stderr_dropped = err.dropped;
  if (reaped) run.group = child.hand_over();
  return run;
}

// The child is forgotten by the cleanup record before it is reaped, so an
// interruption never signals an id that may name another process, and stays
// among the started until then, so it is never taken for a leftover.
void ChildGroup::release() noexcept {
  if (id_ == 0) return;
  const auto pid = static_cast<pid_t>(std::exchange(id_, 0));
  cleanup_record::forget_child(pid);
  reap_started(pid);
}

namespace posix {

std::mutex& reap_mutex() {
  // Never destroyed: threads left running at exit may still use it.
  static std::mutex* const instance = new std::mutex;
  return *instance;
}

bool StartedChildren::has(pid_t pid) const {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

StartedChildren started_children() {
  Started& s = started();
  StartedChildren known;
  // Read before the list: a child listed earlier and not yet in it is then
  // surely still being started.
  known.starting = s.starting.load() > 0;
  known.ever = s.ever.load();
  std::lock_guard lock(s.mutex);
  known.pids = s.pids;
  return known;
}

}  // namespace posix

std::optional<std::string> death_text(const ExitStatus& status) {
  if (status.signal == 0) return std::nullopt;
  const int signal = status.signal;
  const std::string name = posix::signal_name(signal);
  if (name.empty()) return std::to_string(signal);
  return std::to_string(signal) + " (" + name + ")";
}

}  // namespace fdi::platform
