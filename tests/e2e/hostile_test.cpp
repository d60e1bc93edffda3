// The built program against a velm that attacks it (tests/helpers/
// hostile_velm.cpp): whatever velm does, the program must end with a whole
// report, and every sandbox home must be gone while nothing outside it is
// touched.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures/notes.h"
#include "program_run.h"
#include "portable_posix.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace e2e;
using namespace std::chrono_literals;

constexpr std::string_view kScan = "scan_emits_file_drop_event";
constexpr std::string_view kSignoff = "signoff_listener_exits_zero";
constexpr std::string_view kCommune = "psyche_download_appends_pending_commune";
constexpr std::string_view kLiveStart = "stale_signoff_md_does_not_kill_fresh_live_start";
constexpr std::optional<std::string_view> kPasses;
constexpr std::string_view kCanaryText = "still here";

// A private TMPDIR for the program, and beside it a directory outside every
// sandbox home with a canary in it, for velm to aim links at.
class Scratch {
 public:
  Scratch() : root_(platform::create_unique_temp_dir(platform::temp_directory()).value()) {
    EXPECT_TRUE(platform::create_directories(tmp()));
    EXPECT_TRUE(platform::create_directories(outside()));
    EXPECT_TRUE(platform::write_file(outside() / "canary", kCanaryText));
  }
  ~Scratch() { platform::remove_tree(root_); }

  fs::path root() const { return root_; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path outside() const { return root_ / "outside"; }

 private:
  fs::path root_;
};

ProgramRun run_program(const Scratch& scratch, std::vector<std::string> args, Environment env) {
  env.emplace_back("HOSTILE_OUTSIDE", platform::path_text(scratch.outside()));
  return e2e::run_program(FDI_HOSTILE_PROGRAM, std::move(args), scratch.tmp(), std::move(env),
                          90'000);
}

// A note's quote of a stream's end, when long (a flood's), as "..." and its
// last 24 bytes; the whole line must stay within what a note may show.
std::string long_tails_cut(const std::string& text) {
  std::istringstream lines(text);
  std::string cut;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t quote = line.find(" bytes): \"");
    if (line.rfind("note: velm's ", 0) == 0 && quote != std::string::npos && line.size() > 1000) {
      EXPECT_LT(line.size(), 4 * fixtures::kStreamTail) << line.substr(0, 80);
      line = line.substr(0, quote + 10) + "..." + line.substr(line.size() - 24);
    }
    if (!cut.empty()) cut += '\n';
    cut += line;
  }
  return cut;
}

// Masks what differs from run to run: agent identifiers, the sandbox homes,
// the outside directory, thread ids, modification times, byte counts other
// than none and durations.
std::string masked(std::string text, const Scratch& scratch) {
  static const std::regex agent(R"(\b(scan1|sgnf|psdl|stalesig)-\d+-\d+)");
  static const std::regex thread(R"(thread '([^']*)' \(\d+\))");
  static const std::regex mtime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  static const std::regex finished(R"(finished in \d+\.\d\ds)");
  static const std::regex count(R"(\([1-9]\d* bytes\))");
  const std::regex home(std::regex_replace(platform::path_text(scratch.tmp()),
                                           std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        R"(/fdi-[A-Za-z0-9]{10}/\.tmp[A-Za-z0-9]{6})");
  text = std::regex_replace(text, home, "<home>");
  text = std::regex_replace(text, agent, "$1-<id>");
  text = std::regex_replace(text, thread, "thread '$1' (<tid>)");
  text = std::regex_replace(text, mtime, "<mtime>");
  text = std::regex_replace(text, count, "(<n> bytes)");
  return std::regex_replace(text, finished, "finished in <t>");
}

// Output shown on a failed expectation, cut short should a flood reach it.
std::string shown(const std::string& text) {
  constexpr std::size_t kMost = 8'000;
  if (text.size() <= kMost) return text;
  return text.substr(0, kMost / 2) + "\n[...]\n" + text.substr(text.size() - kMost / 2);
}

struct HostileCase {
  std::string_view behaviour;  // HOSTILE_VELM
  std::string_view scenario;
  std::optional<std::string_view> failure_text;  // empty: the scenario passes
  // Run with two workers and a running-long delay of 200 ms, and expect the
  // running-long line.
  bool running_long = false;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.behaviour << " on " << c.scenario; }

const HostileCase kCases[] = {
    // Output that floods, is not UTF-8 and has no final line break. The flood
    // row fails on the drop it keeps: that check comes after the ones that
    // find the header and body at the very end of 256 MiB of standard output.
    {"flood", kCommune,
     "drop file must be deleted post-consume; still at <home>/work/.claude/psdl-<id>-commune.md\n"
     "note: velm's stdout (<n> bytes): \"...\\ndelta content for SC6\"\n"
     "note: velm's stdout is not UTF-8 from byte 6 (shown as U+FFFD)\n"
     "note: velm's stderr (<n> bytes): \"...r and over\\nxxxxxxxxxxx\"\n"
     "note: velm's stderr is not UTF-8 from byte 6 (shown as U+FFFD)"},
    {"garbled", kScan,
     "assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); got "
     "code=Some(4) stderr=f\uFFFDo\uFFFD end\n  left: Some(4)\n right: Some(0)\n"
     "note: velm's stdout (0 bytes): (empty)\n"
     "note: velm's stderr is not UTF-8 from byte 1 (shown as U+FFFD)"},

    // Runs that do not end by themselves, or end by a signal.
    {"hang", kLiveStart, kPasses},
    {"ignore-termination", kCommune,
     "assertion `left == right` failed: psyche-download MUST exit 0 (Pending append makes payload "
     "Some); got code=Some(1) stdout=# Live context for psdl-<id>\n\n## Pending Commune (written "
     "<mtime>)\n\ndelta content for SC6\n\n stderr=\n  left: Some(1)\n right: Some(0)\n"
     "note: velm was ended at its 10 s limit"},
    {"kill-self", kScan,
     "assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); got "
     "code=None stderr=velm: going down\n\n  left: None\n right: Some(0)\n"
     "note: velm was killed by signal 9 (SIGKILL)\n"
     "note: velm's stdout (0 bytes): (empty)"},
    {"segfault", kSignoff,
     "assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got "
     "code=None stderr=velm: about to crash\n\n  left: None\n right: Some(0)\n"
     "note: velm was killed by signal 11 (SIGSEGV)\n"
     "note: velm's stdout (0 bytes): (empty)"},
    // velm exits at once; what the scenario checks comes from a descendant
    // 1.5 s later, so it passes only if the run waits for it.
    {"descendant", kCommune, kPasses, true},

    // What velm leaves in the home that its removal must cope with.
    {"plant-links-out", kCommune, kPasses},
    {"plant-read-only", kCommune, kPasses},
    {"plant-deep-tree", kCommune, kPasses},
    {"plant-bad-names", kCommune, kPasses},
    {"plant-fifos", kCommune, kPasses},
    {"context-fifo", kCommune,
     R"(expected a value but the step returned an error: Custom { kind: InvalidInput, error: "not a regular file" })" "\n"
     "note: velm's stdout (<n> bytes): \"# Live context for psdl-<id>\\n\\n## Pending Commune "
     "(written <mtime>)\\n\\ndelta content for SC6\\n\\n\"\n"
     "note: velm's stderr (0 bytes): (empty)"},
    {"context-endless", kCommune,
     R"(expected a value but the step returned an error: Custom { kind: InvalidInput, error: "not a regular file" })" "\n"
     "note: velm's stdout (<n> bytes): \"# Live context for psdl-<id>\\n\\n## Pending Commune "
     "(written <mtime>)\\n\\ndelta content for SC6\\n\\n\"\n"
     "note: velm's stderr (0 bytes): (empty)"},

    // velm pulls its own directories away.
    {"remove-work", kCommune, kPasses},
    {"work-becomes-file", kCommune, kPasses},
    {"drop-folder-link-out", kCommune, kPasses},
    {"remove-qav", kCommune,
     "on-disk context file must be created at "
     "<home>/.qav/psyches/tracked/agents/psdl-<id>/live_context.md; QAV_HOME contents under "
     "<home>/.qav = []\n"
     "note: velm's stdout (<n> bytes): \"# Live context for psdl-<id>\\n\\n## Pending Commune "
     "(written <mtime>)\\n\\ndelta content for SC6\\n\\n\"\n"
     "note: velm's stderr (0 bytes): (empty)"},
    {"qav-link-out", kCommune,
     "on-disk context file must be created at "
     "<home>/.qav/psyches/tracked/agents/psdl-<id>/live_context.md; QAV_HOME contents under "
     "<home>/.qav = [\"<home>/.qav/canary\"]\n"
     "note: velm's stdout (<n> bytes): \"# Live context for psdl-<id>\\n\\n## Pending Commune "
     "(written <mtime>)\\n\\ndelta content for SC6\\n\\n\"\n"
     "note: velm's stderr (0 bytes): (empty)"},

    // Spools the reader must give up on, or read in another journal mode.
    {"spool-locked", kScan,
     "expected a file_drop kind=commune EVENT in scan1-<id>-psyche's spool; got 0 bodies: []\n"
     "note: the spool .qav/velmery/scan1-<id>-psyche/spool.db could not be prepared: database is locked\n"
     "note: velm's stdout (<n> bytes): \"PULSE_TRIGGER agent=scan1-<id>\\n\"\n"
     "note: velm's stderr (0 bytes): (empty)"},
    {"spool-wal", kSignoff, kPasses},
    {"spool-damaged", kScan,
     "expected a file_drop kind=commune EVENT in scan1-<id>-psyche's spool; got 0 bodies: []\n"
     "note: the spool .qav/velmery/scan1-<id>-psyche/spool.db could not be prepared: database disk image is malformed\n"
     "note: velm's stdout (<n> bytes): \"PULSE_TRIGGER agent=scan1-<id>\\n\"\n"
     "note: velm's stderr (0 bytes): (empty)"},
    {"spool-fifo", kScan,
     "expected a file_drop kind=commune EVENT in scan1-<id>-psyche's spool; got 0 bodies: []\n"
     "note: the spool .qav/velmery/scan1-<id>-psyche/spool.db could not be opened: disk I/O error\n"
     "note: velm's stdout (<n> bytes): \"PULSE_TRIGGER agent=scan1-<id>\\n\"\n"
     "note: velm's stderr (0 bytes): (empty)"},
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, ProgramEndsWithAWholeReportAndLeavesNothingBehind) {
  const HostileCase& c = GetParam();
  Scratch scratch;
  std::vector<std::string> args = {"--exact", std::string(c.scenario)};
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOSTILE_VELM", std::string(c.behaviour)}};
  if (c.running_long) {
    args.push_back("--test-threads=2");
    env.emplace_back("FDI_TEST_RUNNING_LONG_MS", "200");
  }
  const ProgramRun run = run_program(scratch, args, env);
  const std::string out = masked(run.out, scratch);

  const std::string summary =
      c.failure_text ? "\ntest result: FAILED. 0 passed; 1 failed; "
                     : "\ntest result: ok. 1 passed; 0 failed; ";
  EXPECT_NE(out.find(summary + "0 ignored; 0 measured; 8 filtered out; finished in <t>\n"),
            std::string::npos)
      << shown(out) << shown(run.err);
  if (c.failure_text) {
    EXPECT_EQ(run.code, 101) << shown(run.err);
    const auto text = failure_text(run.out);
    ASSERT_TRUE(text) << shown(out);
    EXPECT_EQ(shown(long_tails_cut(masked(*text, scratch))), *c.failure_text);
  } else {
    EXPECT_EQ(run.code, 0) << shown(out) << shown(run.err);
  }
  if (c.running_long) {
    const std::string line =
        "test " + std::string(c.scenario) + " has been running for over 60 seconds\n";
    const auto said_long = out.find(line);
    EXPECT_NE(said_long, std::string::npos) << out;
    EXPECT_LT(said_long, out.find("test " + std::string(c.scenario) + " ... ok")) << out;
  }

  EXPECT_EQ(platform::list_directory(scratch.tmp()), std::vector<fs::path>{})
      << "a sandbox home was left behind";
  EXPECT_EQ(platform::list_directory(scratch.outside()),
            std::vector<fs::path>{scratch.outside() / "canary"});
  const auto canary = platform::read_file(scratch.outside() / "canary");
  ASSERT_TRUE(canary) << "the canary outside the home was removed";
  EXPECT_EQ(canary.value(), kCanaryText);
}

std::string case_name(const ::testing::TestParamInfo<HostileCase>& info) {
  std::string name = std::string(info.param.behaviour);
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Velm, Hostile, ::testing::ValuesIn(kCases), case_name);

// Whether `pid` still runs (a zombie has ended).
bool running(const std::string& pid) {
  const auto state = platform::read_file("/proc/" + pid + "/stat");
  return state && state.value().find(") Z ") == std::string::npos;
}

// What velm leaves, in its group or out of it, is ended once the run is done,
// even a passing one, and named by where it went; the home goes whole.
TEST(HostileGroup, WhatVelmLeftIsEndedAfterAPassAndNamedByWhereItWent) {
  FDI_SKIP_WITHOUT_LINUX("no subreaper and no list of what a process holds open: what velm left "
                         "outside its group is neither named nor reached");
  struct Case {
    const char* behaviour;
    const char* pid_file;  // outside the home
    std::string note;      // before the pid
  };
  const std::string run = "note: " + std::string(kCommune) + ": ended 1 processes velm ";
  const Case cases[] = {
      {"writer", "writer.pid", run + "left running in its group: "},
      {"leave-group", "left.pid", run + "started that left its group: "},
      {"daemon", "left.pid", "note: ended 1 processes left by velm runs: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    Scratch scratch;
    const ProgramRun ran = run_program(scratch, {"--exact", std::string(kCommune)},
                                       {{"HOSTILE_VELM", c.behaviour}});
    EXPECT_EQ(ran.code, 0) << shown(ran.out) << shown(ran.err);
    const auto pid = platform::read_file(scratch.outside() / c.pid_file);
    ASSERT_TRUE(pid);
    EXPECT_EQ(ran.err, c.note + pid.value() + " (hostile_velm)\n");
    EXPECT_FALSE(running(pid.value())) << "still running";
    EXPECT_EQ(platform::list_directory(scratch.tmp()), std::vector<fs::path>{})
        << "a sandbox home was left behind";
  }
}

// A process of velm's that holds the scenario's spool after velm has ended
// keeps the run busy while an outsider tries to take velm's pid for a new
// session whose leader leaves a member in its group. velm stays unreaped
// until its group has been ended, so the pid is never free, and the
// outsider's member, which the program never started, is never signalled.
TEST(HostileGroup, AnOutsiderCannotTakeVelmsGroupWhileTheRunIsDoneWithIt) {
  FDI_SKIP_WITHOUT_LINUX("no subreaper and no list of what a process holds open: what velm left "
                         "outside its group is neither named nor reached");
  Scratch scratch;
  ProgramRun ran;
  std::thread program([&] {
    ran = run_program(scratch, {"--exact", std::string(kScan)},
                      {{"HOSTILE_VELM", "spool-held-apart"}});
  });
  // Joined on every way out, so an assertion cannot leave it running.
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{program};
  const fs::path velm_pid = scratch.outside() / "velm.pid";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!platform::exists(velm_pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);  // velm writes its pid, then exits
  const auto velm = platform::read_file(velm_pid);
  if (!velm) {
    (void)platform::write_file(scratch.outside() / "release", "");
    FAIL() << "velm never said its pid";
  }
  const pid_t taken = static_cast<pid_t>(std::stol(velm.value()));
  // The kernel hands out the pid after the last one given, which root may
  // set: the outsider's leader asks for velm's.
  const int last_pid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  int member_pipe[2];
  if (pipe2(member_pipe, O_CLOEXEC) != 0) {
    (void)platform::write_file(scratch.outside() / "release", "");
    FAIL() << "no pipe";
  }
  const std::string before = std::to_string(taken - 1);
  if (last_pid >= 0) (void)!write(last_pid, before.data(), before.size());
  const pid_t leader = fork();
  if (leader == 0) {
    setsid();
    const pid_t member = fork();
    if (member == 0) {
      for (int i = 0; i < 300; ++i) usleep(100'000);
      _exit(0);
    }
    (void)!write(member_pipe[1], &member, sizeof member);
    _exit(0);
  }
  if (last_pid >= 0) close(last_pid);
  close(member_pipe[1]);
  pid_t member = 0;
  const bool told = read(member_pipe[0], &member, sizeof member) == sizeof member;
  close(member_pipe[0]);
  waitpid(leader, nullptr, 0);
  EXPECT_NE(leader, taken) << "velm's pid was free while its run still held its group";
  EXPECT_TRUE(platform::write_file(scratch.outside() / "release", ""));
  program.join();
  EXPECT_EQ(ran.code, 0) << shown(ran.out) << shown(ran.err);
  const auto holder = platform::read_file(scratch.outside() / "left.pid");
  ASSERT_TRUE(holder);
  EXPECT_EQ(ran.err, "note: ended 1 processes left by velm runs: " + holder.value() +
                         " (hostile_velm)\n");
  ASSERT_TRUE(told);
  EXPECT_EQ(kill(member, 0), 0) << "the outsider's member was signalled";
  kill(member, SIGKILL);
  if (last_pid < 0) GTEST_SKIP() << "ns_last_pid is not writable here: the pid was not asked for";
}

// velm runs in a session of its own, without the program's controlling
// terminal (so it cannot push input into the user's shell) and without a
// descriptor the program was started with (`3>>file`).
TEST(HostileSession, VelmHasNoTerminalAndNoInheritedDescriptor) {
  Scratch scratch;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave_name = ptsname(master);
  const fs::path out = scratch.root() / "out.txt";
  const fs::path appended = scratch.root() / "appended.txt";
  const std::string program = FDI_HOSTILE_PROGRAM;
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) env_texts.emplace_back(*entry);
  env_texts.push_back("TMPDIR=" + platform::path_text(scratch.tmp()));
  env_texts.push_back("HOSTILE_OUTSIDE=" + platform::path_text(scratch.outside()));
  env_texts.push_back("HOSTILE_VELM=inspect");
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string exact = "--exact", scenario(kCommune);
  char* argv[] = {const_cast<char*>(program.c_str()), exact.data(), scenario.data(), nullptr};

  const pid_t pid = fork();
  if (pid == 0) {
    // A session whose controlling terminal is the pty, as a shell's is.
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(120);
    const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int inherited = open(appended.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (output < 0 || inherited < 0 || dup2(slave, 0) < 0 || dup2(output, 1) < 0 ||
        dup2(output, 2) < 0 || dup2(inherited, 3) < 0)
      _exit(121);
    execve(argv[0], argv, envp.data());
    _exit(122);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << shown(platform::read_file(out) ? platform::read_file(out).value() : "");
  const auto inspected = platform::read_file(scratch.outside() / "inspected.txt");
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected.value(),
            "session leader: yes\n/dev/tty: " + std::string(std::strerror(ENXIO)) +
                "\ndescriptors above 2:\n");
  // Nothing waits to be read as typed input.
  const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  char typed[64];
  EXPECT_EQ(read(slave, typed, sizeof typed), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(slave);
  close(master);
}

// The entry `name` in the directory open at `dir`, as lstat sees it.
std::optional<struct stat> entry_at(int dir, const std::string& name) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::string link_target(const fs::path& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

// A failed run whose velm planted everything above in its home, kept on the
// home's own file system (moved) or on another one (copied): what can be kept
// is, as velm left it and readable by its owner; FIFOs and sockets are not
// and are listed; nothing outside the home is touched.
class HostileEvidence : public ::testing::TestWithParam<bool> {};

TEST_P(HostileEvidence, KeepsTheHomeSafelyAndListsWhatIsNeverKept) {
  const bool other_file_system = GetParam();
  Scratch scratch;
  fs::path keep = scratch.root() / "keep";
  std::optional<fs::path> shm;
  if (other_file_system) {
    struct stat tmp_st {};
    struct stat shm_st {};
    if (stat("/dev/shm", &shm_st) != 0 || stat(scratch.tmp().c_str(), &tmp_st) != 0 ||
        shm_st.st_dev == tmp_st.st_dev) {
      GTEST_SKIP() << "no second file system at /dev/shm";
    }
    auto made = platform::create_unique_temp_dir("/dev/shm");
    ASSERT_TRUE(made);
    shm = made.value();
    keep = *shm / "keep";
  }
  // Files outside the home that velm gives second names inside it.
  struct Outside {
    const char* name;
    mode_t mode;
    struct stat before {};
  };
  std::vector<Outside> linked = {{"canary", 0644}, {"ro.txt", 0444}, {"zero.txt", 0}};
  for (Outside& file : linked) {
    const fs::path path = scratch.outside() / file.name;
    if (file.name != std::string_view("canary")) {
      ASSERT_TRUE(platform::write_file(path, kCanaryText));
    }
    ASSERT_EQ(chmod(path.c_str(), file.mode), 0);
    ASSERT_EQ(lstat(path.c_str(), &file.before), 0);
  }
  const ProgramRun run = run_program(scratch, {"--exact", std::string(kCommune)},
                                     {{"HOSTILE_VELM", "plant-everything-and-fail"},
                                      {"E2E_KEEP_FAILED", platform::path_text(keep)}});
  EXPECT_EQ(run.code, 101) << shown(run.out) << shown(run.err);
  const fs::path folder = keep / std::string(kCommune);
  EXPECT_EQ(run.err, "note: kept the evidence of " + std::string(kCommune) + " in " +
                         platform::path_text(folder) + "\n");
  const auto text = failure_text(run.out);
  ASSERT_TRUE(text) << shown(run.out);
  EXPECT_EQ(platform::read_file(folder / "failure.txt").value(), *text + "\n");

  auto not_kept = platform::read_file(folder / "not-kept.txt");
  ASSERT_TRUE(not_kept);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = not_kept.value().find('\n', at)) != std::string::npos;
       at = end + 1) {
    lines.push_back(not_kept.value().substr(at, end - at));
  }
  std::sort(lines.begin(), lines.end());
  const std::string hard = ": a hard link (2 links): its other names may be outside the home";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"("home/.qav/fifo": a FIFO)", R"("home/fifo": a FIFO)",
                       R"("home/hard-canary")" + hard, R"("home/hard-ro.txt")" + hard,
                       R"("home/hard-zero.txt")" + hard, R"("home/socket": a socket)",
                       R"("home/work/.claude/fifo": a FIFO)"}));

  const fs::path home = folder / "home";
  for (const char* gone : {"fifo", "socket", "work/.claude/fifo", ".qav/fifo", "hard-canary",
                           "hard-ro.txt", "hard-zero.txt"}) {
    EXPECT_EQ(fs::symlink_status(home / gone).type(), fs::file_type::not_found) << gone;
  }
  EXPECT_EQ(link_target(home / "escape"), platform::path_text(scratch.outside()));
  EXPECT_EQ(link_target(home / "work/.claude/escape"), platform::path_text(scratch.outside()));
  EXPECT_EQ(link_target(home / ".qav/canary-link"),
            platform::path_text(scratch.outside() / "canary"));
  EXPECT_EQ(link_target(home / ".qav/psyches/escape"), platform::path_text(scratch.outside()));

  // Read-only and unreadable entries are kept, the kept ones opened up to
  // their owner (the originals never are: a copy by a user who cannot read
  // one lists it as not kept).
  for (const char* file : {"locked/sealed/inner/file", "locked/sealed/readable",
                           "work/.claude/read-only.md"}) {
    EXPECT_EQ(platform::read_file(home / file).value(), "planted\n") << file;
    struct stat st {};
    ASSERT_EQ(lstat((home / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0600, 0600u) << file;
  }
  for (const char* dir : {"locked", "locked/sealed", "locked/sealed/inner", "work/.claude"}) {
    struct stat st {};
    ASSERT_EQ(lstat((home / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0700, 0700u) << dir;
  }
  for (const fs::path& dir : {home, home / "work/.claude", home / ".qav"}) {
    EXPECT_EQ(platform::read_file(dir / "\xFF\xFE.md").value(), "planted\n") << dir;
    EXPECT_EQ(platform::read_file(dir / "new\nline").value(), "planted\n") << dir;
    EXPECT_EQ(platform::read_file(dir / "\xC3\x28" / "\x80").value(), "planted\n") << dir;
  }

  // The deep tree whole, walked one level at a time: its path is far longer
  // than the system takes in one call.
  int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int depth = -1;
  for (const char* name = "deep"; fd >= 0; name = "deeper-and-deeper", ++depth) {
    const int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  EXPECT_EQ(depth, 1000);
  const auto bottom = entry_at(fd, "bottom.txt");
  close(fd);
  ASSERT_TRUE(bottom);
  EXPECT_TRUE(S_ISREG(bottom->st_mode));

  EXPECT_EQ(platform::list_directory(scratch.tmp()), std::vector<fs::path>{})
      << "a sandbox home or a staging folder was left behind";
  EXPECT_EQ(platform::list_directory(scratch.outside()).size(), linked.size());
  // Neither changed nor read: mode, link count and access time as they were.
  for (const Outside& file : linked) {
    const fs::path path = scratch.outside() / file.name;
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << file.name;
    EXPECT_EQ(after.st_mode, file.before.st_mode) << file.name;
    EXPECT_EQ(after.st_nlink, 1u) << file.name;
    EXPECT_EQ(after.st_atim.tv_sec, file.before.st_atim.tv_sec) << file.name;
    EXPECT_EQ(after.st_atim.tv_nsec, file.before.st_atim.tv_nsec) << file.name;
    chmod(path.c_str(), 0600);
    EXPECT_EQ(platform::read_file(path).value(), kCanaryText) << file.name;
  }
  if (shm) platform::remove_tree(*shm);
}

INSTANTIATE_TEST_SUITE_P(Velm, HostileEvidence, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("copied_to_another_file_system")
                                             : std::string("moved_on_the_same_file_system");
                         });

// The lines of a not-kept.txt, sorted.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A second file system for the evidence, or nothing when /dev/shm is on the
// same one as `beside`.
std::optional<fs::path> other_file_system(const fs::path& beside) {
  struct stat here {};
  struct stat shm {};
  if (stat("/dev/shm", &shm) != 0 || stat(beside.c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    return std::nullopt;
  }
  auto made = platform::create_unique_temp_dir("/dev/shm");
  if (!made) return std::nullopt;
  return made.value();
}

TEST(HostileKeeping, ASparseFileStaysSparseWhenKeptOnAnotherFileSystem) {
  Scratch scratch;
  const auto shm = other_file_system(scratch.tmp());
  if (!shm) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path keep = *shm / "keep";
  const ProgramRun run = run_program(scratch, {"--exact", std::string(kCommune)},
                                     {{"HOSTILE_VELM", "plant-sparse-and-fail"},
                                      {"E2E_KEEP_FAILED", platform::path_text(keep)}});
  const fs::path folder = keep / std::string(kCommune);
  EXPECT_EQ(run.code, 101) << shown(run.out);
  EXPECT_EQ(run.err, "note: kept the evidence of " + std::string(kCommune) + " in " +
                         platform::path_text(folder) + "\n");
  EXPECT_FALSE(platform::exists(folder / "not-kept.txt"));
  const int fd = open((folder / "home" / "sparse").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, (off_t{2} << 30) + 4);
  EXPECT_LE(st.st_blocks * 512, 1 << 20) << "the hole was filled";
  char head[4] = {};
  char tail[4] = {};
  EXPECT_EQ(pread(fd, head, 4, 0), 4);
  EXPECT_EQ(pread(fd, tail, 4, off_t{2} << 30), 4);
  close(fd);
  EXPECT_EQ(std::string(head, 4) + std::string(tail, 4), "headtail");
  platform::remove_tree(*shm);
}

// velm binds the outside folder and its canary into its home (as root, in a
// mount namespace of the program's own): keeping the home, moved or copied,
// takes neither, lists both, and leaves the outside as it was.
TEST(HostileKeeping, MountPointsInAKeptHomeAreListedAndNeverCrossed) {
  FDI_SKIP_WITHOUT_LINUX("no mount ids: a bind mount of the same file system cannot be told");
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root and unshare for a mount namespace";
  for (const bool other : {false, true}) {
    Scratch scratch;
    if (e2e::run_program("/usr/bin/unshare", {"--mount", "--", "/bin/true"}, scratch.tmp()).code !=
        0)
      GTEST_SKIP() << "no mount namespace to be had here";
    const auto shm = other ? other_file_system(scratch.tmp()) : std::nullopt;
    if (other && !shm) continue;
    const fs::path keep = other ? *shm / "keep" : scratch.root() / "keep";
    const ProgramRun run = e2e::run_program(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "--", FDI_HOSTILE_PROGRAM, "--exact",
         std::string(kCommune)},
        scratch.tmp(),
        {{"HOSTILE_VELM", "bind-outside-and-fail"},
         {"HOSTILE_OUTSIDE", platform::path_text(scratch.outside())},
         {"E2E_KEEP_FAILED", platform::path_text(keep)}},
        90'000);
    const fs::path folder = keep / std::string(kCommune);
    EXPECT_EQ(run.code, 101) << other << shown(run.out) << shown(run.err);
    EXPECT_NE(run.err.find("note: kept the evidence of " + std::string(kCommune) + " in " +
                           platform::path_text(folder) + "\n"),
              std::string::npos)
        << other << run.err;
    const auto not_kept = platform::read_file(folder / "not-kept.txt");
    ASSERT_TRUE(not_kept) << other;
    EXPECT_EQ(sorted_lines(not_kept.value()),
              (std::vector<std::string>{R"("home/bound": a mount point)",
                                        R"("home/bound-canary": a mount point)"}))
        << other;
    for (const char* name : {"bound", "bound-canary"}) {
      EXPECT_EQ(fs::symlink_status(folder / "home" / name).type(), fs::file_type::not_found)
          << other << " " << name;
    }
    EXPECT_TRUE(platform::exists(folder / "home" / "work")) << other;
    EXPECT_EQ(test_support::names_in(scratch.outside()), std::vector<std::string>{"canary"})
        << other;
    EXPECT_EQ(platform::read_file(scratch.outside() / "canary").value(), kCanaryText) << other;
    if (shm) platform::remove_tree(*shm);
  }
}

}  // namespace
}  // namespace fdi
