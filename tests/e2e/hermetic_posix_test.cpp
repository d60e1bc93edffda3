// Hermetic runs on Linux through the built program: velm's writes outside
// its home are refused (Landlock) while those inside still work, the replay
// of a hermetic failure meets exactly the recorded environment, and a kernel
// without Landlock gets one warning and the fixed environment alone.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "hermetic_expect.h"
#include "platform/confine.h"
#include "platform/fs.h"
#include "program_run.h"
#include "portable_posix.h"

namespace fdi {
namespace {

using namespace e2e;
using test_support::names_in;

// Passed with `--exact` so that a run covers this one scenario; the replay test also uses it as
// the folder name under E2E_KEEP_FAILED.
constexpr std::string_view kCommune = "psyche_download_appends_pending_commune";

const Environment kHermetic = {{"E2E_HERMETIC", "1"},
                               {"E2E_PASS_ENV", "VELM_STANDIN_FAULT,VELM_STANDIN_OUTSIDE_DIR"}};

// Takes `env` by value, so the caller's constant stays as it was. Entries are appended without
// looking for duplicates, so keep the names in the two lists distinct.
Environment with(Environment env, const Environment& more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// Files ending in `.velm-log`: what the write-outside fault leaves.
std::vector<std::string> logs_in(const fs::path& dir) {
  std::vector<std::string> logs;
  for (const std::string& name : names_in(dir)) {
    if (name.ends_with(".velm-log")) logs.push_back(name);
  }
  return logs;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would carry on. The caller supplies the closing
// semicolon.
#define SKIP_WITHOUT_LANDLOCK()                                                              \
  if (const auto& confinement = platform::write_confinement(); !confinement.available)       \
  GTEST_SKIP() << "this machine cannot refuse writes outside the home ("                     \
               << confinement.shortfall.value_or("") << "); the warning path runs instead"

// The normal pass is the control: it proves that the fault really writes outside, so the empty
// folders of the hermetic pass mean a refusal and not a fault that did nothing.
TEST(HermeticWrites, AVelmThatWritesOutsideItsHomePassesNormallyAndIsRefusedHermetic) {
  SKIP_WITHOUT_LANDLOCK();
  for (const bool hermetic : {false, true}) {
    SCOPED_TRACE(hermetic ? "hermetic" : "normal");
    // Both folders are made anew for each pass; the log left by the normal pass would otherwise
    // count against the hermetic one.
    ScratchTmp tmp;      // the program's TMPDIR, which holds the homes
    ScratchTmp outside;  // a folder named by an absolute path
    const Environment fault = {{"VELM_STANDIN_FAULT", "write-outside"},
                               {"VELM_STANDIN_OUTSIDE_DIR", platform::path_text(outside.path())}};
    const ProgramRun run =
        run_program(FDI_PROGRAM, {"--exact", std::string(kCommune)}, tmp.path(),
                    hermetic ? with(fault, kHermetic) : fault);
    EXPECT_EQ(run.err, hermetic ? expected_warning() : "");
    if (!hermetic) {
      EXPECT_EQ(run.code, 0) << run.out;
      // The one beside its home went with the invocation's folder.
      EXPECT_EQ(logs_in(outside.path()).size(), 1u);
      EXPECT_TRUE(tmp.entries().empty());
      continue;
    }
    EXPECT_EQ(run.code, 101) << run.out;
    // velm's own error, with the system's reason.
    static const std::regex refused(
        R"(stderr=velm: error: cannot create /[^ ]*/psdl-\d+-\d+\.velm-log\.tmp-\d+: Permission denied\n)");
    EXPECT_TRUE(std::regex_search(run.out, refused)) << run.out;
    // The leading newline requires the note to start a line of its own, not to follow other text.
    EXPECT_NE(run.out.find("\n" + expected_note()), std::string::npos) << run.out;
    EXPECT_TRUE(tmp.entries().empty()) << "something was written beside the home";
    EXPECT_TRUE(outside.entries().empty()) << "something was written outside";
  }
}

// What stands outside velm's home for the reaching faults: a TCP listener,
// an abstract unix socket, a process to signal, a file to change.
class Outside {
 public:
  // Each Outside makes its own targets, so one pass cannot see what another reached. The listeners
  // are non-blocking because accepted() has to return at once when nobody connected.
  Outside() {
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the initialiser, so the kernel picks a free one; getsockname below
    // reads it back for velm and for the expected error text.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(tcp_, 4), 0);
    EXPECT_EQ(::getsockname(tcp_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);

    // The process id keeps test processes running side by side from binding the same name. Within
    // one process the name repeats, so one Outside has to be gone before the next is made.
    abstract_name_ = "fdi-hermetic-test-" + std::to_string(::getpid());
    abstract_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    // Copying from the second byte leaves a zero in the first, which is what marks a unix socket
    // name as abstract on Linux.
    std::memcpy(unix_address.sun_path + 1, abstract_name_.data(), abstract_name_.size());
    // An abstract name has no terminator: its extent is the length given here. Passing `sizeof
    // unix_address` would make the trailing zeros part of the name, and a client that connects to
    // the short name would not find it.
    EXPECT_EQ(::bind(abstract_, reinterpret_cast<sockaddr*>(&unix_address),
                     offsetof(sockaddr_un, sun_path) + 1 + abstract_name_.size()),
              0);
    EXPECT_EQ(::listen(abstract_, 4), 0);

    // The child only waits, with SIGTERM expected to end it. `_exit` keeps it from running the
    // parent's exit handlers should `pause` return.
    sleeper_ = ::fork();
    if (sleeper_ == 0) {
      ::pause();
      ::_exit(0);
    }
    file_ = dir_.path() / "file";
    // The chmod after this write sets 0644 whatever the umask is, so a mode of 0600 seen later is
    // a real change.
    EXPECT_TRUE(platform::write_file(file_, "x"));
    ::chmod(file_.c_str(), 0644);
  }
  ~Outside() {
    ::close(tcp_);
    ::close(abstract_);
    // The guard matters: kill with -1 would signal every process the user may signal, and
    // `sleeper_` is -1 after a failed fork or once signalled() has reaped it. The child also holds
    // inherited copies of both listeners, so waiting for its end frees the abstract name for the
    // next Outside.
    if (sleeper_ > 0) {
      ::kill(sleeper_, SIGKILL);
      ::waitpid(sleeper_, nullptr, 0);
    }
  }

  // The names here have to match the E2E_PASS_ENV list in the HermeticReach test; one missing
  // there would be dropped from the hermetic run.
  Environment environment() const {
    return {{"VELM_STANDIN_TCP_PORT", std::to_string(port_)},
            {"VELM_STANDIN_ABSTRACT_SOCKET", abstract_name_},
            {"VELM_STANDIN_SIGNAL_PID", std::to_string(sleeper_)},
            {"VELM_STANDIN_OUTSIDE_FILE", platform::path_text(file_)}};
  }
  unsigned port() const { return port_; }
  const std::string& abstract_name() const { return abstract_name_; }
  pid_t sleeper() const { return sleeper_; }

  // Whether the outside was reached: a connection waits, the process was
  // ended, the mode changed.
  bool tcp_reached() const { return accepted(tcp_); }
  bool abstract_reached() const { return accepted(abstract_); }
  // Not const, because it reaps the child and forgets its id: only the first call after the end
  // can answer true. A child still running gives 0 from waitpid, hence false.
  bool signalled() {
    int status = 0;
    if (::waitpid(sleeper_, &status, WNOHANG) != sleeper_) return false;
    sleeper_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  }
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  bool mode_changed() const {
    struct stat st {};
    return ::stat(file_.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
  }

 private:
  // The kernel completes connections into the listen queue without an accept, so one made during
  // the run is still waiting here afterwards. The call takes it off the queue, so ask once per
  // connection.
  static bool accepted(int listener) {
    const int got = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (got < 0) return false;
    ::close(got);
    return true;
  }

  ScratchTmp dir_;
  int tcp_ = -1;
  int abstract_ = -1;
  unsigned port_ = 0;
  std::string abstract_name_;
  pid_t sleeper_ = -1;
  fs::path file_;
};

// Separators are put around both sides so that only whole items match. With the list "TCP, signals
// outside", the item "TCP" is found as ", TCP, ", while "signals" is not, since ", signals, " does
// not occur.
bool listed(const std::string& list, std::string_view item) {
  return (", " + list + ", ").find(", " + std::string(item) + ", ") != std::string::npos;
}

TEST(HermeticReach, WhatTheKernelCanRefuseIsRefusedAndTheNoteNamesTheRest) {
  SKIP_WITHOUT_LANDLOCK();
  const auto& confinement = platform::write_confinement();
  struct Case {
    const char* fault;
    std::string_view rule;  // as the note names it
    // Null is allowed only for a rule that the system does not list as refused; calling an empty
    // std::function throws.
    std::function<std::string(const Outside&)> refusal;  // velm's error when refused
    std::function<bool(Outside&)> reached;
  };
  // The two error texts differ because Landlock answers a refused TCP connect with EACCES, but a
  // refused abstract connect or signal with EPERM.
  const Case cases[] = {
      {"connect-tcp", "TCP",
       [](const Outside& o) {
         return "cannot connect to 127.0.0.1:" + std::to_string(o.port()) + ": Permission denied";
       },
       [](Outside& o) { return o.tcp_reached(); }},
      {"connect-abstract", "abstract sockets",
       [](const Outside& o) {
         return "cannot connect to the abstract socket @" + o.abstract_name() +
                ": Operation not permitted";
       },
       [](Outside& o) { return o.abstract_reached(); }},
      {"signal-outside", "signals outside",
       [](const Outside& o) {
         return "cannot signal process " + std::to_string(o.sleeper()) + ": Operation not permitted";
       },
       [](Outside& o) { return o.signalled(); }},
      {"chmod-outside", "metadata changes", nullptr, [](Outside& o) { return o.mode_changed(); }},
  };
  for (const Case& c : cases) {
    for (const bool hermetic : {false, true}) {
      SCOPED_TRACE(std::string(c.fault) + (hermetic ? ", hermetic" : ", normal"));
      ScratchTmp tmp;
      Outside outside;
      // exit-2 after the reach, so the failure report shows the note.
      Environment env = with({{"VELM_STANDIN_FAULT", std::string(c.fault) + ",exit-2"}},
                             outside.environment());
      if (hermetic) {
        // kHermetic does not pass the variables that name the targets, so this case builds its own
        // list.
        env = with(env, {{"E2E_HERMETIC", "1"},
                         {"E2E_PASS_ENV",
                          "VELM_STANDIN_FAULT,VELM_STANDIN_TCP_PORT,VELM_STANDIN_ABSTRACT_SOCKET,"
                          "VELM_STANDIN_SIGNAL_PID,VELM_STANDIN_OUTSIDE_FILE"}});
      }
      const ProgramRun run = run_program(FDI_PROGRAM, {"--exact", std::string(kCommune)},
                                         tmp.path(), env);
      EXPECT_EQ(run.code, 101) << run.out;
      // What can be refused depends on the kernel, so the expectation comes from the system's own
      // list. A hermetic run on a kernel that cannot refuse TCP must therefore still reach the
      // listener.
      const bool refused = hermetic && listed(confinement.refused, c.rule);
      EXPECT_EQ(c.reached(outside), !refused) << run.out;
      // The refusal text is built after `reached` ran. That works for the signal case because
      // signalled() keeps the process id while the child lives.
      if (refused) {
        EXPECT_NE(run.out.find("stderr=velm: error: " + c.refusal(outside) + "\n"),
                  std::string::npos)
            << run.out;
      }
      if (hermetic) {
        EXPECT_TRUE(refused || listed(confinement.not_confined, c.rule))
            << c.rule << " is in neither list: " << confinement.refused << " / "
            << confinement.not_confined;
        // Ties the note to its place, directly after the last line of the failed comparison.
        EXPECT_NE(run.out.find("\n right: Some(0)\n" + expected_note()), std::string::npos)
            << run.out;
      }
    }
  }
}

TEST(HermeticWrites, WritesInsideTheHomeStillWork) {
  SKIP_WITHOUT_LANDLOCK();
  // The spool, the live context file, removed drop files, and velm's
  // temporary folder, in every scenario.
  ScratchTmp tmp;
  // No scenario is named, so the whole set runs; the counts expected below change when a scenario
  // is added, removed or ignored.
  const ProgramRun run = run_program(FDI_PROGRAM, {}, tmp.path(),
                                     with({{"VELM_STANDIN_FAULT", "use-tmpdir"}}, kHermetic));
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("test result: ok. 5 passed; 0 failed; 4 ignored;"), std::string::npos)
      << run.out;
  EXPECT_TRUE(tmp.entries().empty());
}

// `NAME=value` lines, in order, as the print-env fault writes them, up to
// the replay's closing line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  // A last line without a newline is kept: `end` is then npos, substr stops at the end of the
  // text, and the loop breaks before `end + 1` could wrap to 0.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.starts_with("replay: ")) break;
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// invocation.json's environment as `NAME=value` lines, in order.
std::vector<std::string> recorded_environment(const std::string& json) {
  // `.` does not match a newline, so the object has to stand on one line. The delimiter `re` is
  // needed because the entry pattern contains `)"`, which would end a plain raw string.
  static const std::regex object(R"re("environment": \{(.*)\},\n)re");
  static const std::regex entry(R"re("([^"]*)": "([^"]*)")re");
  std::smatch found;
  // A missing object comes back as a line holding the JSON, so the caller's comparison fails and
  // shows what was read.
  if (!std::regex_search(json, found, object)) return {"<no environment in " + json + ">"};
  std::vector<std::string> lines;
  // A named copy, because the regex iterator keeps pointing into the string while the loop runs.
  const std::string entries = found[1].str();
  for (std::sregex_iterator it(entries.begin(), entries.end(), entry), end; it != end; ++it) {
    lines.push_back((*it)[1].str() + "=" + (*it)[2].str());
  }
  return lines;
}

TEST(HermeticReplay, AHermeticFailureAndItsReplayMeetExactlyTheRecordedEnvironment) {
  ScratchTmp tmp;
  ScratchTmp keep;
  // FDI_FROM_THE_USERS_SHELL is set but not passed, so it must not turn up in the record.
  const Environment env = with({{"VELM_STANDIN_FAULT", "print-env,exit-2"},
                                {"FDI_FROM_THE_USERS_SHELL", "1"},
                                {"E2E_KEEP_FAILED", platform::path_text(keep.path())}},
                               kHermetic);
  const ProgramRun run =
      run_program(FDI_PROGRAM, {"--exact", std::string(kCommune)}, tmp.path(), env);
  ASSERT_EQ(run.code, 101) << run.out << run.err;
  const fs::path folder = keep.path() / std::string(kCommune);
  const std::vector<std::string> recorded =
      recorded_environment(platform::read_file(folder / "invocation.json").value());

  // What velm printed is the whole record: the four, PATH, TMPDIR in the
  // home, the neutral locale and zone, the one passed name that is set.
  EXPECT_EQ(lines_of(platform::read_file(folder / "stderr").value()), recorded);
  std::vector<std::string> names;
  std::string home;
  for (const std::string& line : recorded) {
    names.push_back(line.substr(0, line.find('=')));
    if (line.starts_with("HOME=")) home = line.substr(5);
  }
  // The order is compared too, not just the set of names.
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "USERPROFILE", "QAV_HOME",
                                             "QAV_TRAMPOLINE_GUARD", "PATH", "TMPDIR", "LANG",
                                             "TZ", "VELM_STANDIN_FAULT"}));
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), "TMPDIR=" + home + "/tmp"),
            recorded.end());
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), std::string("PATH=") + std::getenv("PATH")),
            recorded.end());

  // The replay, run from a shell that holds other things, gives velm the same
  // entries with the new home in place of the recorded one.
  fixtures::Invocation replay;
  replay.program = folder / "replay.sh";
  replay.environment = {{"TMPDIR", platform::path_text(tmp.path())},
                        {"FDI_FROM_THE_USERS_SHELL", "2"},
                        {"LANG", "de_DE.UTF-8"}};
  const auto replayed = fixtures::run_captured_ms(replay, 60'000, "replay failed to spawn");
  // The script hands on velm's own exit code, the 2 of the exit-2 fault, where the program itself
  // reported 101.
  EXPECT_EQ(replayed.exit_code, 2);
  const std::string err = replayed.stderr_bytes.str();
  static const std::regex ran_in(R"(replay: velm ran in (.*)\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(err, match, ran_in)) << err;
  const std::string new_home = match[1].str();
  std::vector<std::string> expected;
  for (std::string line : recorded) {
    // The recorded home also occurs inside other values: with /a as the old home and /b as the
    // new, TMPDIR=/a/tmp becomes TMPDIR=/b/tmp. Searching on from `at + 1` keeps the loop from
    // matching again at the spot just replaced, even if the new path begins with the old one.
    for (auto at = line.find(home); at != std::string::npos; at = line.find(home, at + 1)) {
      line.replace(at, home.size(), new_home);
    }
    expected.push_back(line);
  }
  EXPECT_EQ(lines_of(err), expected);
  platform::remove_tree(new_home);
}

TEST(HermeticWithoutLandlock, OneWarningPerRunOfTheProgramAndTheWritesGoThrough) {
  FDI_SKIP_WITHOUT_LINUX("no Landlock to run without");
  ScratchTmp tmp;
  ScratchTmp outside;
  const Environment env = with({{"VELM_STANDIN_FAULT", "write-outside,exit-2"},
                                {"VELM_STANDIN_OUTSIDE_DIR", platform::path_text(outside.path())},
                                {"E2E_REPEAT", "2"}},
                               kHermetic);
  // The wrapper program gets the real one and its arguments as its own arguments.
  const ProgramRun run = run_program(
      FDI_WITHOUT_LANDLOCK, {FDI_PROGRAM, "--exact", std::string(kCommune)}, tmp.path(), env);
  EXPECT_EQ(run.code, 101) << run.out;
  // Spelled out instead of taken from expected_warning(), which asks this test process, where
  // Landlock may well be available. E2E_REPEAT gives two runs of velm, hence two logs and two
  // notes, but a single warning.
  EXPECT_EQ(run.err,
            "warning: E2E_HERMETIC: writes outside the home cannot be refused on this system "
            "(this kernel has no Landlock)\n");
  EXPECT_EQ(logs_in(outside.path()).size(), 2u);
  // Each failure says what the run was, and what it could not be.
  const std::string note =
      "\n right: Some(0)\nnote: velm ran hermetic: a fixed environment (E2E_PASS_ENV adds "
      "names); writes outside its home could not be refused on this system\n";
  std::size_t notes = 0;
  for (auto at = run.out.find(note); at != std::string::npos; at = run.out.find(note, at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, 2u) << run.out;
}

}  // namespace
}  // namespace fdi
