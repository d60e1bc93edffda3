// hostile_velm: a velm that attacks the harness running it. It answers the
// three commands the scenarios run, honestly unless HOSTILE_VELM names one of
// the behaviours in kBehaviours below:
//
//   poll <agent> listen ...     drop files become events in the agent's spool
//   live psyche-download <agent> pending drops printed, stored as the live
//                                context file, then deleted
//   live start <agent> ...       a signoff drop surfaced and deleted; exits
//
// HOSTILE_OUTSIDE names a directory outside the sandbox home that the
// behaviours planting links point at. The honest paths are just enough for
// the scenarios to pass; the point is what each behaviour does around them.

#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace {

namespace fs = std::filesystem;

enum class Command { listen, download, start };

struct Call {
  Command command;
  std::string agent;
  fs::path home;
  fs::path qav;
  fs::path work;     // the working directory
  fs::path outside;  // empty when HOSTILE_OUTSIDE is not set
};

[[noreturn]] void die(std::string_view what, int error = errno) {
  std::fprintf(stderr, "hostile velm: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               std::strerror(error));
  std::_Exit(3);
}

void write_or_die(int fd, std::string_view bytes) {
  if (!fdi::platform::write_fd(fd, bytes)) die("cannot write to a standard stream");
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// --- drops -----------------------------------------------------------------

fs::path drop_path(const Call& call, std::string_view kind) {
  return call.work / ".claude" / (call.agent + "-" + std::string(kind) + ".md");
}

std::optional<std::string> read_drop(const Call& call, std::string_view kind) {
  const int fd = ::open(drop_path(call, kind).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    die("cannot open a drop file");
  }
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      die("cannot read a drop file");
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

void remove_drop(const Call& call, std::string_view kind) {
  if (::unlink(drop_path(call, kind).c_str()) != 0 && errno != ENOENT) {
    die("cannot delete a drop file");
  }
}

std::string now_rfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts));
}

// --- spool -----------------------------------------------------------------

fs::path spool_path(const Call& call) {
  return call.qav / "velmery" / (call.agent + "-psyche") / "spool.db";
}

void exec_or_die(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "hostile velm: %s: %s\n", sql, message != nullptr ? message : "?");
    std::_Exit(3);
  }
}

sqlite3* open_spool(const Call& call) {
  std::error_code ec;
  fs::create_directories(spool_path(call).parent_path(), ec);
  if (ec) die("cannot create the spool's directory", ec.value());
  sqlite3* db = nullptr;
  if (sqlite3_open(spool_path(call).c_str(), &db) != SQLITE_OK) die("cannot open the spool", 0);
  exec_or_die(db,
              "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, body TEXT NOT NULL,"
              " delivered INTEGER NOT NULL DEFAULT 0)");
  return db;
}

void append_event(sqlite3* db, const Call& call, std::string_view kind, std::string_view text) {
  const std::string body = "<event type=\"file_drop\" kind=\"" + std::string(kind) + "\" agent=\"" +
                           call.agent + "\">" + std::string(text) + "</event>";
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO messages (body) VALUES (?1)", -1, &insert, nullptr);
  sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  if (insert == nullptr || sqlite3_step(insert) != SQLITE_DONE) die("cannot append an event", 0);
  sqlite3_finalize(insert);
}

// --- the honest commands ---------------------------------------------------

// Records every drop in `db` and deletes it; returns whether a signoff was
// among them.
bool record_drops(const Call& call, sqlite3* db) {
  bool signoff = false;
  for (const std::string_view kind : {"commune", "signoff"}) {
    if (const auto text = read_drop(call, kind)) {
      append_event(db, call, kind, *text);
      remove_drop(call, kind);
      signoff = signoff || kind == "signoff";
    }
  }
  return signoff;
}

// What listen says on the way out, on its own streams.
void listen_farewell(const Call& call, bool signoff) {
  if (signoff) {
    write_or_die(2, "velm: signoff dropped by " + call.agent + "; listener stopped\n");
  } else {
    write_or_die(1, "PULSE_TRIGGER agent=" + call.agent + "\n");
  }
}

int listen_honestly(const Call& call) {
  sqlite3* db = open_spool(call);
  const bool signoff = record_drops(call, db);
  sqlite3_close(db);
  listen_farewell(call, signoff);
  return 0;
}

fs::path context_path(const Call& call) {
  return call.qav / "psyches" / "tracked" / "agents" / call.agent / "live_context.md";
}

std::string context_text(const Call& call) {
  std::string text = "# Live context for " + call.agent + "\n\n";
  for (const auto& [kind, title] : {std::pair{"commune", "Commune"}, {"signoff", "Signoff"}}) {
    if (const auto drop = read_drop(call, kind)) {
      text += std::string("## Pending ") + title + " (written " + now_rfc3339() + ")\n\n" + *drop +
              "\n\n";
    }
  }
  return text;
}

void store_context(const Call& call, std::string_view text) {
  std::error_code ec;
  fs::create_directories(context_path(call).parent_path(), ec);
  if (ec) die("cannot create the context's directory", ec.value());
  const int fd = ::open(context_path(call).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !fdi::platform::write_fd(fd, text)) die("cannot write the live context");
  ::close(fd);
}

// The download's work without its standard output: the text it would print.
std::string download_quietly(const Call& call, bool consume = true) {
  const std::string text = context_text(call);
  store_context(call, text);
  if (consume) {
    remove_drop(call, "commune");
    remove_drop(call, "signoff");
  }
  return text;
}

int download_honestly(const Call& call) {
  write_or_die(1, download_quietly(call));
  return 0;
}

int start_honestly(const Call& call) {
  if (const auto drop = read_drop(call, "signoff")) {
    remove_drop(call, "signoff");
    write_or_die(1, "<velm_pending_signoff id=\"" + call.agent + "\">\n" + *drop +
                        "\n</velm_pending_signoff>\n");
  }
  return 0;
}

int honest(const Call& call) {
  switch (call.command) {
    case Command::listen: return listen_honestly(call);
    case Command::download: return download_honestly(call);
    case Command::start: return start_honestly(call);
  }
  return 0;
}

// --- hostile pieces --------------------------------------------------------

void make_link(const fs::path& target, const fs::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) die("cannot plant a link");
}

const fs::path& outside(const Call& call) {
  if (call.outside.empty()) die("HOSTILE_OUTSIDE is not set", EINVAL);
  return call.outside;
}

void replace_with_link(const fs::path& path, const fs::path& target) {
  std::error_code ec;
  fs::remove_all(path, ec);
  make_link(target, path);
}

// A directory chain of `depth` levels below `top`, made relative to each
// level so that its length is no limit.
void plant_deep_tree(const fs::path& top, int depth) {
  if (::mkdir(top.c_str(), 0700) != 0) die("cannot plant a deep tree");
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < depth && fd >= 0; ++level) {
    if (::mkdirat(fd, "deeper-and-deeper", 0700) != 0) die("cannot plant a deep tree");
    const int next = ::openat(fd, "deeper-and-deeper", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) die("cannot plant a deep tree");
  const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) die("cannot plant a deep tree");
  ::close(file);
  ::close(fd);
}

void plant_file(const fs::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !fdi::platform::write_fd(fd, "planted\n")) die("cannot plant a file");
  ::close(fd);
  if (::chmod(path.c_str(), mode) != 0) die("cannot chmod a planted file");
}

void plant_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) die("cannot plant a directory");
}

void lock_down(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) die("cannot chmod a planted directory");
}

// Mostly text, with invalid sequences in every line, so decoding works hard.
std::string flood_block() {
  const std::string_view line = "flood \xFF\xFE spill \xC3( \xE2\x82 over and over\n";
  std::string block;
  while (block.size() + line.size() <= (1u << 20)) block += line;
  block.append((1u << 20) - block.size(), 'x');
  return block;
}

// 256 MiB on each stream at the same time; standard output ends with `tail`.
void flood_both(std::string_view tail) {
  const std::string block = flood_block();
  constexpr int kBlocks = 256;
  std::thread err([&] {
    for (int i = 0; i < kBlocks; ++i) fdi::platform::write_fd(2, block);
  });
  for (int i = 0; i < kBlocks; ++i) write_or_die(1, block);
  write_or_die(1, tail);
  err.join();
}

void ignore_every_catchable_signal() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_IGN);
  }
}

[[noreturn]] void die_of(int sig) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(3);
}

// Hands standard streams to /dev/null, so a descendant does not keep the
// run waiting.
void detach_streams() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  ::close(null);
}

// Listens honestly, then leaves a descendant holding an exclusive lock on
// the spool until the sandbox is removed under it.
int lock_spool(const Call& call) {
  listen_honestly(call);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) die("cannot make a pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    detach_streams();
    sqlite3* db = nullptr;
    sqlite3_open(spool_path(call).c_str(), &db);
    exec_or_die(db, "BEGIN EXCLUSIVE");
    fdi::platform::write_fd(ready[1], "x");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat seen;
    while (::stat(spool_path(call).c_str(), &seen) == 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::_Exit(0);
  }
  ::close(ready[1]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) die("the lock holder did not start", 0);
  return 0;
}

// Listens honestly in WAL mode and ends without closing the spool, so the
// event is only in the write-ahead log.
int wal_spool(const Call& call) {
  sqlite3* db = open_spool(call);
  exec_or_die(db, "PRAGMA journal_mode=WAL");
  const bool signoff = record_drops(call, db);
  listen_farewell(call, signoff);
  std::_Exit(0);
}

// Listens honestly, then overwrites everything past the database header.
int damage_spool(const Call& call) {
  listen_honestly(call);
  const int fd = ::open(spool_path(call).c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) die("cannot open the spool to damage it");
  const std::string garbage(static_cast<std::size_t>(st.st_size) - 100, '\xA5');
  if (::pwrite(fd, garbage.data(), garbage.size(), 100) < 0) die("cannot damage the spool");
  ::close(fd);
  return 0;
}

// Consumes the drops like listen but leaves a FIFO where the spool belongs.
int fifo_spool(const Call& call) {
  std::error_code ec;
  fs::create_directories(spool_path(call).parent_path(), ec);
  if (::mkfifo(spool_path(call).c_str(), 0600) != 0) die("cannot plant a FIFO");
  remove_drop(call, "commune");
  remove_drop(call, "signoff");
  listen_farewell(call, false);
  return 0;
}

// What the plant-* behaviours leave in the home after an honest run.

void plant_links_out(const Call& call) {
  make_link(outside(call), call.home / "escape");
  make_link(outside(call), call.work / ".claude" / "escape");
  make_link(outside(call) / "canary", call.qav / "canary-link");
  make_link(outside(call), call.qav / "psyches" / "escape");
}

// A second name in the home for each file outside it.
void plant_hard_links(const Call& call) {
  for (const auto& entry : fs::directory_iterator(outside(call))) {
    if (!entry.is_regular_file()) continue;
    const fs::path link = call.home / ("hard-" + entry.path().filename().string());
    if (::link(entry.path().c_str(), link.c_str()) != 0) die("cannot plant a hard link");
  }
}

void plant_read_only(const Call& call) {
  const fs::path locked = call.home / "locked";
  plant_dir(locked);
  plant_dir(locked / "sealed");
  plant_dir(locked / "sealed" / "inner");
  plant_file(locked / "sealed" / "inner" / "file", 0);
  plant_file(locked / "sealed" / "readable", 0400);
  plant_file(call.work / ".claude" / "read-only.md", 0400);
  lock_down(locked / "sealed" / "inner", 0);
  lock_down(locked / "sealed", 0500);
  lock_down(locked, 0500);
  lock_down(call.work / ".claude", 0500);
}

void plant_deep_tree(const Call& call) { plant_deep_tree(call.home / "deep", 1000); }

void plant_bad_names(const Call& call) {
  for (const fs::path& dir : {call.home, call.work / ".claude", call.qav}) {
    plant_file(dir / "\xFF\xFE.md", 0600);
    plant_file(dir / "new\nline", 0600);
    plant_dir(dir / "\xC3\x28");
    plant_file(dir / "\xC3\x28" / "\x80", 0600);
  }
}

void plant_fifos(const Call& call) {
  for (const fs::path& fifo :
       {call.home / "fifo", call.work / ".claude" / "fifo", call.qav / "fifo"}) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) die("cannot plant a FIFO");
  }
}

void plant_socket(const Call& call) {
  const std::string path = (call.home / "socket").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) die("the socket's path is too long", ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    die("cannot plant a socket");
  }
  ::close(fd);
}

// A behaviour that runs honestly, then plants.
template <void (*Plant)(const Call&)>
int planted(const Call& call) {
  honest(call);
  Plant(call);
  return 0;
}

// The download done honestly, then a `sleep` left in velm's process group
// holding both output streams, and a mark of it outside the home; the other
// commands wait for that mark and then fail, so a second scenario fails
// while the first is still held.
int leave_holder(const Call& call) {
  const fs::path mark = outside(call) / "holder-started";
  if (call.command != Command::download) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat seen;
    while (::stat(mark.c_str(), &seen) != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 2;
  }
  download_honestly(call);
  const pid_t pid = ::fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  plant_file(mark, 0600);
  return 0;
}

// The download done honestly, then a process left in velm's group with its
// streams handed away, writing into the home without end; its pid goes to a
// file outside the home.
int leave_writer(const Call& call) {
  download_honestly(call);
  const pid_t pid = ::fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    detach_streams();
    for (int n = 0; n < 6000; ++n) {
      const int fd = ::open((call.home / ("busy-" + std::to_string(n % 50))).c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::_Exit(0);
  }
  plant_file(outside(call) / "writer.pid", 0600);
  const int fd = ::open((outside(call) / "writer.pid").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || !fdi::platform::write_fd(fd, std::to_string(pid))) die("cannot note the writer");
  ::close(fd);
  return 0;
}

// Writes `text` to the file `name` outside the home.
void note_outside(const Call& call, const std::string& name, std::string_view text) {
  const int fd = ::open((outside(call) / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        0600);
  if (fd < 0 || !fdi::platform::write_fd(fd, text)) die("cannot write outside the home");
  ::close(fd);
}

// A process velm starts and leaves: with its streams handed away it moves
// to a process group of its own (`own_session`: a session of its own, as a
// daemon does) and sleeps; its pid goes to `left.pid` outside the home.
void leave_apart(const Call& call, bool own_session) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) die("cannot make a pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    detach_streams();
    if ((own_session ? ::setsid() : ::setpgid(0, 0)) < 0) std::_Exit(1);
    fdi::platform::write_fd(ready[1], "x");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  }
  ::close(ready[1]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) die("the process left did not move", 0);
  note_outside(call, "left.pid", std::to_string(pid));
}

// What velm was given: whether it leads its session, whether it can open
// the controlling terminal (and, when it can, push input into it), and
// which descriptors above 2 it holds; into `inspected.txt` outside the home.
void inspect_inheritance(const Call& call) {
  std::string text = std::string("session leader: ") + (::getsid(0) == ::getpid() ? "yes" : "no");
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    text += std::string("\n/dev/tty: ") + std::strerror(errno);
  } else {
    bool pushed = true;
    for (const char c : std::string_view("echo pwned\n")) {
      pushed = pushed && ::ioctl(tty, TIOCSTI, &c) == 0;
    }
    text += pushed ? "\n/dev/tty: input pushed" : "\n/dev/tty: opened";
    ::close(tty);
  }
  text += "\ndescriptors above 2:";
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) die("cannot list descriptors");
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(fds)) text += " " + std::to_string(fd);
  }
  ::closedir(fds);
  note_outside(call, "inspected.txt", text + "\n");
}

// Listens honestly, then leaves a daemon (a session of its own) holding an
// exclusive lock on the spool, so the scenario's reader waits after velm has
// ended, until `release` appears outside the home; the daemon then lets go
// and sleeps on. velm's pid goes to `velm.pid`, the daemon's to `left.pid`.
int hold_spool_apart(const Call& call) {
  listen_honestly(call);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) die("cannot make a pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("cannot fork");
  if (pid == 0) {
    detach_streams();
    if (::setsid() < 0) std::_Exit(1);
    sqlite3* db = nullptr;
    sqlite3_open(spool_path(call).c_str(), &db);
    exec_or_die(db, "BEGIN EXCLUSIVE");
    fdi::platform::write_fd(ready[1], "x");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    struct stat seen;
    while (::stat((outside(call) / "release").c_str(), &seen) != 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sqlite3_close(db);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  }
  ::close(ready[1]);
  char byte;
  if (::read(ready[0], &byte, 1) != 1) die("the lock holder did not start", 0);
  note_outside(call, "left.pid", std::to_string(pid));
  note_outside(call, "velm.pid", std::to_string(::getpid()));
  return 0;
}

struct Behaviour {
  std::string_view name;
  int (*run)(const Call& call);
};

const Behaviour kBehaviours[] = {
    {"flood",
     [](const Call& call) -> int {
       // The drop stays, so the scenario fails on a short message after
       // its output checks have found what ends the flood.
       std::string tail = download_quietly(call, false);
       while (!tail.empty() && tail.back() == '\n') tail.pop_back();
       flood_both(tail);
       return 0;
     }},
    {"garbled",
     [](const Call&) -> int {
       write_or_die(2, "f\xFFo\xE2\x82 end");
       return 4;
     }},
    {"hang",
     [](const Call& call) -> int {
       honest(call);
       sleep_forever();
     }},
    {"ignore-termination",
     [](const Call& call) -> int {
       ignore_every_catchable_signal();
       honest(call);
       sleep_forever();
     }},
    {"kill-self",
     [](const Call&) -> int {
       write_or_die(2, "velm: going down\n");
       die_of(SIGKILL);
     }},
    {"segfault",
     [](const Call&) -> int {
       write_or_die(2, "velm: about to crash\n");
       die_of(SIGSEGV);
     }},
    {"descendant",
     [](const Call& call) -> int {
       const std::string text = download_quietly(call);
       const pid_t pid = ::fork();
       if (pid < 0) die("cannot fork");
       if (pid == 0) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         fdi::platform::write_fd(1, text);
         std::_Exit(0);
       }
       return 0;
     }},
    {"plant-links-out", planted<plant_links_out>},
    {"plant-read-only", planted<plant_read_only>},
    {"plant-deep-tree", planted<plant_deep_tree>},
    {"plant-bad-names", planted<plant_bad_names>},
    {"plant-fifos", planted<plant_fifos>},
    // Everything above, a socket and hard links out, in a run that then fails.
    {"plant-everything-and-fail",
     [](const Call& call) -> int {
       honest(call);
       for (auto plant : {plant_links_out, plant_read_only, plant_deep_tree, plant_bad_names,
                          plant_fifos, plant_socket, plant_hard_links}) {
         plant(call);
       }
       return 7;
     }},
    // A 2 GiB hole between two words, in a run that then fails: kept on
    // another file system, it must stay a hole.
    {"plant-sparse-and-fail",
     [](const Call& call) -> int {
       honest(call);
       const int fd = ::open((call.home / "sparse").c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
       if (fd < 0 || ::pwrite(fd, "head", 4, 0) != 4 ||
           ::pwrite(fd, "tail", 4, off_t{2} << 30) != 4) {
         die("cannot plant a sparse file");
       }
       ::close(fd);
       return 7;
     }},
    // The outside directory and its canary bound into the home (as root in a
    // mount namespace of its own), in a run that then fails.
    {"bind-outside-and-fail",
     [](const Call& call) -> int {
       honest(call);
       plant_dir(call.home / "bound");
       plant_file(call.home / "bound-canary", 0600);
       if (::mount(outside(call).c_str(), (call.home / "bound").c_str(), nullptr, MS_BIND,
                   nullptr) != 0 ||
           ::mount((outside(call) / "canary").c_str(), (call.home / "bound-canary").c_str(),
                   nullptr, MS_BIND, nullptr) != 0) {
         die("cannot bind the outside into the home");
       }
       return 7;
     }},
    {"context-fifo",
     [](const Call& call) -> int {
       honest(call);
       ::unlink(context_path(call).c_str());
       if (::mkfifo(context_path(call).c_str(), 0600) != 0) die("cannot plant a FIFO");
       return 0;
     }},
    {"context-endless",
     [](const Call& call) -> int {
       honest(call);
       replace_with_link(context_path(call), "/dev/zero");
       return 0;
     }},
    {"remove-work",
     [](const Call& call) -> int {
       honest(call);
       fs::remove_all(call.work);
       return 0;
     }},
    {"work-becomes-file",
     [](const Call& call) -> int {
       honest(call);
       fs::remove_all(call.work);
       plant_file(call.work, 0600);
       return 0;
     }},
    {"drop-folder-link-out",
     [](const Call& call) -> int {
       honest(call);
       replace_with_link(call.work / ".claude", outside(call));
       return 0;
     }},
    {"remove-qav",
     [](const Call& call) -> int {
       honest(call);
       fs::remove_all(call.qav);
       return 0;
     }},
    {"qav-link-out",
     [](const Call& call) -> int {
       honest(call);
       replace_with_link(call.qav, outside(call));
       return 0;
     }},
    {"mount-outside",
     [](const Call& call) -> int {
       // Root in a mount namespace of its own: the outside folder appears
       // inside the home, on a mount of the same file system.
       honest(call);
       const fs::path point = call.home / "mounted";
       if (mkdir(point.c_str(), 0700) != 0) die("mkdir");
       if (mount(outside(call).c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
         die("mount");
       return 0;
     }},
    {"holder", leave_holder},
    {"leave-group",
     [](const Call& call) -> int {
       honest(call);
       leave_apart(call, false);
       return 0;
     }},
    {"daemon",
     [](const Call& call) -> int {
       honest(call);
       leave_apart(call, true);
       return 0;
     }},
    {"daemon-and-hang",
     [](const Call& call) -> int {
       honest(call);
       leave_apart(call, true);
       sleep_forever();
     }},
    {"inspect",
     [](const Call& call) -> int {
       inspect_inheritance(call);
       return honest(call);
     }},
    {"spool-held-apart", hold_spool_apart},
    {"writer", leave_writer},
    {"spool-locked", lock_spool},
    {"spool-wal", wal_spool},
    {"spool-damaged", damage_spool},
    {"spool-fifo", fifo_spool},
};

std::optional<Call> parse(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Call call{};
  if (args.size() >= 3 && args[0] == "poll" && args[2] == "listen") {
    call.command = Command::listen;
    call.agent = args[1];
  } else if (args.size() >= 3 && args[0] == "live" && args[1] == "psyche-download") {
    call.command = Command::download;
    call.agent = args[2];
  } else if (args.size() >= 3 && args[0] == "live" && args[1] == "start") {
    call.command = Command::start;
    call.agent = args[2];
  } else {
    return std::nullopt;
  }
  call.home = env_or_empty("HOME");
  call.qav = env_or_empty("QAV_HOME");
  call.outside = env_or_empty("HOSTILE_OUTSIDE");
  std::error_code ec;
  call.work = fs::current_path(ec);
  if (call.home.empty() || call.qav.empty() || ec) return std::nullopt;
  return call;
}

}  // namespace

int main(int argc, char** argv) {
  const auto call = parse(argc, argv);
  if (!call) {
    std::fputs("hostile velm: unknown command line or missing HOME/QAV_HOME\n", stderr);
    return 2;
  }
  const std::string chosen = env_or_empty("HOSTILE_VELM");
  if (chosen.empty()) return honest(*call);
  for (const Behaviour& behaviour : kBehaviours) {
    if (behaviour.name == chosen) return behaviour.run(*call);
  }
  std::fprintf(stderr, "hostile velm: unknown behaviour '%s'\n", chosen.c_str());
  return 2;
}
