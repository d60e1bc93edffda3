// Tests of the stand-in velm: its pure pieces directly, its commands by
// running the built executable in a throwaway sandbox.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "faults.h"
#include "spool.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces because inside
// them it would name another variable than the C library's.
extern char** environ;

namespace fdi::standin {
namespace {

namespace fs = std::filesystem;

struct VelmRun {
  // It also stays -1 when the program could not be started or died of a signal of its own, so a
  // test that expects 0, 1 or 2 fails in those cases too.
  int code = -1;  // -1: killed by the test
  std::string out;
  std::string err;
};

// Runs the stand-in in `cwd` with `env` applied over the inherited
// environment (an empty value removes the variable). It is killed once
// `stop_when` holds for its stdout or after `limit`.
VelmRun run_velm(const std::vector<std::string>& args, const fs::path& cwd,
             const std::map<std::string, std::string>& env,
             std::chrono::milliseconds limit = std::chrono::seconds(10),
             std::string_view stop_when = {}) {
  // An inherited entry is dropped when its name is a key of `env`, whatever the new value is; the
  // next loop then adds the non-empty values. So {"QAV_HOME", ""} removes the variable, and no
  // name from `env` ends up listed twice.
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!env.contains(text.substr(0, text.find('=')))) env_text.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) env_text.push_back(name + "=" + value);
  }
  // The pointers in envp and argv lead into env_text and arg_text. Both vectors must be complete
  // before the pointers are taken and must outlive the spawn, since a later push_back could move
  // the strings. The executable's path doubles as argv[0].
  std::vector<char*> envp, argv{const_cast<char*>(VELM_STANDIN_EXE)};
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text = args;
  for (auto& text : arg_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets just the copies made
  // on 1 and 2. A leftover write end in another process would hold back the end of file the read
  // loop waits for.
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The directory changes in the child alone, so the test process keeps its own. The change comes
  // before the program is executed, so a relative executable path would be looked up from `cwd`.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, VELM_STANDIN_EXE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  VelmRun run;
  // posix_spawn returns the error number itself. ADD_FAILURE marks the test as failed without
  // leaving it, which a function returning a value needs, and the caller gets a run with code -1.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << VELM_STANDIN_EXE;
    return run;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // poll skips entries with a negative descriptor, so setting fd to -1 takes a finished stream
  // out. `sinks` has the same order as `fds`.
  pollfd fds[] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[] = {&run.out, &run.err};
  bool killed = false;
  // Ends once both pipes report end of file, which can happen because the parent closed its own
  // write ends above. Both streams are drained in turn, so the child cannot get stuck on a full
  // stderr while stdout is being read.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // An empty text would be found at position 0 at once, hence the first test. The whole output
    // is searched each round, so a text split over two reads is still found.
    const bool stop = !stop_when.empty() && run.out.find(stop_when) != std::string::npos;
    // This must come before poll, which takes a negative timeout to mean waiting without end.
    if (left.count() <= 0 || stop) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    ::poll(fds, 2, static_cast<int>(left.count()));
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and the read
      // that follows then returns 0 and retires the stream.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  // The child is waited for on both ways out of the loop, killed or not, so no zombie is left
  // behind.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  return run;
}

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// checks that the file is there.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what was there but makes no missing directory. The temporary stream is closed at the
// end of the statement, so the text is written out before a test starts the program.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A throwaway home with a work directory and its drop folder.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the name has to be a writable array. If it fails, the
    // ASSERT in SetUp keeps the test body from running.
    char name[] = "/tmp/standin-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    home_ = name;
    fs::create_directories(drop_folder());
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path work() const { return home_ / "work"; }
  fs::path drop_folder() const { return work() / ".claude"; }
  // For example, drop("commune") is work/.claude/tester-1-commune.md below the sandbox home.
  fs::path drop(std::string_view kind) const {
    return drop_folder() / (agent_ + "-" + std::string(kind) + ".md");
  }
  // SetUp does not make this directory, so a test that plants something in it must create it
  // first.
  fs::path qav_home() const { return home_ / ".qav"; }
  fs::path spool_path() const { return qav_home() / "velmery" / (agent_ + "-psyche") / "spool.db"; }
  fs::path context_path() const {
    return qav_home() / "psyches" / "tracked" / "agents" / agent_ / "live_context.md";
  }

  // HOME and QAV_HOME both point into the sandbox. An empty `fault` removes VELM_STANDIN_FAULT, so
  // a value set in the shell that runs the tests does not reach the program.
  VelmRun velm(const std::vector<std::string>& args, std::string fault = {},
           std::chrono::milliseconds limit = std::chrono::seconds(10), std::string_view stop_when = {}) {
    return run_velm(args, work(), {{"QAV_HOME", qav_home()}, {"HOME", home_}, {"VELM_STANDIN_FAULT", fault}},
                    limit, stop_when);
  }

  // (delivered, body) of every message, oldest first.
  std::vector<std::pair<int, std::string>> messages() const {
    // A spool that is missing or has no messages table gives an empty list, not a failure. Opening
    // read-only matters here: it cannot create the database and so hide that the program never
    // made one.
    std::vector<std::pair<int, std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(spool_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* query = nullptr;
      sqlite3_prepare_v2(db, "SELECT delivered, body FROM messages ORDER BY id", -1, &query, nullptr);
      while (query && sqlite3_step(query) == SQLITE_ROW) {
        // SQLite's text pointer holds only until the next step, so the body is copied into the row
        // at once.
        rows.emplace_back(sqlite3_column_int(query, 0),
                          reinterpret_cast<const char*>(sqlite3_column_text(query, 1)));
      }
      // The statement has to be finalized before the close, which otherwise refuses with
      // SQLITE_BUSY. Finalizing null and closing a handle whose open failed are both allowed.
      sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return rows;
  }

  fs::path home_;
  std::string agent_ = "tester-1";
};

TEST(StandinCommandLine, RefusesBadInputWithOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // A valid absolute home, so that the command line is the one thing wrong in the cases that use
  // it.
  const std::map<std::string, std::string> home{{"QAV_HOME", "/tmp/standin-unused"}};
  const std::vector<Case> cases = {
      {{}, home, "missing command"},
      {{"frobnicate"}, home, "unknown command 'frobnicate'"},
      {{"--verbose"}, home, "unknown option '--verbose'"},
      {{"poll", "a", "listen", "--timeout"}, home, "--timeout needs a value"},
      {{"poll", "a", "listen", "--timeout", "ten"}, home, "--timeout needs whole seconds"},
      {{"poll", "a", "listen", "--timeout", "-1"}, home, "--timeout needs whole seconds"},
      {{"poll", "a", "listen", "--pulse-interval", "0"}, home, "at least 1 second"},
      {{"poll", "a", "listen", "--follow"}, home, "unknown option '--follow'"},
      {{"poll", "a", "watch"}, home, "expected 'listen'"},
      {{"poll", "", "listen"}, home, "agent identifier is empty"},
      {{"poll", "a/b", "listen"}, home, "holds '/'"},
      {{"live", "start", "a\\b"}, home, "holds '\\'"},
      {{"live", "psyche-download", "..x"}, home, "holds '..'"},
      {{"live", "psyche-download", "a", "b"}, home, "unexpected argument 'b'"},
      {{"live", "start", "a", "--period", "1.5"}, home, "--period needs whole seconds"},
      {{"live", "resume", "a"}, home, "unknown live command 'resume'"},
      {{"live", "psyche-download", "a"}, {{"QAV_HOME", ""}}, "QAV_HOME is not set"},
      {{"live", "psyche-download", "a"}, {{"QAV_HOME", "rel/dir"}}, "QAV_HOME must be an absolute path"},
      {{"live", "psyche-download", "a"}, {{"QAV_HOME", "/tmp/x"}, {"VELM_STANDIN_FAULT", "hang,nope"}},
       "unknown fault 'nope'"},
  };
  // Status 2 stands for bad input, unlike the 1 that later tests expect when the work itself
  // fails. Counting exactly one newline rules out a usage text after the message, and stdout must
  // stay empty.
  for (const Case& c : cases) {
    const VelmRun run = run_velm(c.args, "/", c.env);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.err.starts_with("velm: error: ")) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(StandinCommandLine, HelpNamesEachCommandAndExitsZero) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "velm live psyche-download <agent>"},
      {{"help"}, "VELM_STANDIN_FAULT"},
      {{"help", "poll"}, "--pulse-interval N"},
      {{"poll", "a", "listen", "--help"}, "--pulse-interval N"},
      {{"live", "start", "--help"}, "<velm_pending_signoff id=\"<agent>\">"},
      {{"live", "psyche-download", "-h"}, "## Pending Commune (written"},
      {{"faults"}, "context-invalid-utf8"},
  };
  for (const auto& [args, text] : cases) {
    // QAV_HOME is removed on purpose: help has to work before anything is configured, although
    // psyche-download without it is refused.
    const VelmRun run = run_velm(args, "/", {{"QAV_HOME", ""}});
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
  }
}

TEST(StandinFaults, CombineInOrderAndRefuseUnknownNames) {
  // The blank after the comma is accepted, and both faults show in the one result: no-confirm
  // empties the confirmation and delivered sets the mark to 1.
  auto both = behaviour_from("no-confirm, delivered");
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(both.value().confirmation.empty());
  EXPECT_EQ(both.value().delivered, 1);

  // An unset variable and an empty one both count as no fault. In the last case one bad name
  // refuses the whole list, although `delivered` beside it is known.
  EXPECT_TRUE(behaviour_from(std::nullopt).ok());
  EXPECT_TRUE(behaviour_from("").ok());
  EXPECT_FALSE(behaviour_from("delivered,Hang").ok());
}

TEST(StandinEvent, EscapesMarkupAndKeepsInvalidUtf8Losslessly) {
  Drop drop{DropKind::commune, "a-commune.md", "/w/.claude/a-commune.md", "x<&>\"y", {}, 0, 0, 0};
  const std::string plain = file_drop_event("a", drop, {});
  EXPECT_NE(plain.find(R"(type="file_drop" kind="commune")"), std::string::npos) << plain;
  EXPECT_NE(plain.find(">x&lt;&amp;&gt;&quot;y</event>"), std::string::npos) << plain;

  // One byte that is not UTF-8 switches the whole text to base64. The eight bytes 78 3C 26 3E 22
  // 79 FF 0A become eDwm, PiJ5 and /wo=, so even the final newline survives and nothing needs
  // escaping.
  drop.text = "x<&>\"y\xFF\n";
  const std::string encoded = file_drop_event("a", drop, {.swap_kinds = true});
  EXPECT_NE(encoded.find(R"(kind="signoff")"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find(R"(encoding="base64">eDwmPiJ5/wo=</event>)"), std::string::npos) << encoded;
  EXPECT_TRUE(is_valid_utf8(encoded));
}

TEST(StandinEvent, Utf8Validation) {
  // The refused cases are a byte that never occurs in UTF-8, a sequence cut short, '/' spelled in
  // two bytes, U+D800, and U+110000, which is one past the last code point.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain", true},        {"\xC3\xA9", true},           {"\xF0\x9F\x98\x80", true},
      {"\xFF", false},        {"\xC3", false},              {"\xC0\xAF", false},  // overlong
      {"\xED\xA0\x80", false}, /* surrogate */              {"\xF4\x90\x80\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
}

using StandinListener = Sandbox;

TEST_F(StandinListener, RecordsBothDropsCommuneFirstAndEndsOnSignoff) {
  write_file(drop("commune"), "first");
  write_file(drop("signoff"), "bye");
  // Both drops are there before the start, so their order in the spool comes from the program and
  // not from timing. Reaching the timeout also gives status 0, so the text on stderr is what shows
  // that the signoff ended the run.
  const VelmRun run = velm({"poll", agent_, "listen", "--setup", "--timeout", "10"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("signoff dropped"), std::string::npos) << run.err;
  const auto rows = messages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, 0);
  EXPECT_NE(rows[0].second.find(R"(type="file_drop" kind="commune")"), std::string::npos) << rows[0].second;
  EXPECT_NE(rows[0].second.find(">first</event>"), std::string::npos) << rows[0].second;
  EXPECT_NE(rows[1].second.find(R"(kind="signoff")"), std::string::npos) << rows[1].second;
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_FALSE(fs::exists(drop("signoff")));
}

TEST_F(StandinListener, PulsesRightAfterTheFirstScan) {
  write_file(drop("commune"), "wake up");
  // The limit of 5 seconds is far below both the timeout and the pulse interval. A program that
  // waited for either before its first pulse would be killed and leave code -1.
  const VelmRun run = velm({"poll", agent_, "listen", "--setup", "--timeout", "800", "--pulse-interval", "60"},
                       {}, std::chrono::seconds(5));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("PULSE_TRIGGER ")) << run.out;
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(StandinListener, RefusesLinksAndNonRegularDrops) {
  const fs::path outside = home_ / "outside.md";
  write_file(outside, "not a drop");
  fs::create_symlink(outside, drop("commune"));
  // Opening a FIFO to read blocks until a writer comes, so a listener that did so would hang here
  // until the run's limit and fail with -1.
  ASSERT_EQ(::mkfifo(drop("signoff").c_str(), 0600), 0);
  const VelmRun run = velm({"poll", agent_, "listen", "--setup", "--timeout", "0"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(fs::is_symlink(drop("commune")));
  EXPECT_EQ(read_file(outside), "not a drop");
  EXPECT_TRUE(fs::is_fifo(drop("signoff")));
  EXPECT_NE(run.err.find("regular file"), std::string::npos) << run.err;
}

TEST_F(StandinListener, WithoutSetupAMissingSpoolIsAnError) {
  write_file(drop("commune"), "kept");
  // With neither --setup nor a spool, the listener has nowhere to record the drop, so it must fail
  // before consuming it.
  const VelmRun run = velm({"poll", agent_, "listen", "--timeout", "0"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("--setup"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(drop("commune")));
}

using StandinDownload = Sandbox;

TEST_F(StandinDownload, PrintsAndStoresBothSectionsThenConsumesTheDrops) {
  write_file(drop("commune"), "commune text");
  write_file(drop("signoff"), "signoff text");
  const VelmRun run = velm({"live", "psyche-download", agent_});
  EXPECT_EQ(run.code, 0) << run.err;
  const auto commune = run.out.find("## Pending Commune (written ");
  const auto signoff = run.out.find("## Pending Signoff (written ");
  ASSERT_NE(commune, std::string::npos) << run.out;
  ASSERT_NE(signoff, std::string::npos) << run.out;
  EXPECT_LT(commune, signoff);
  EXPECT_LT(run.out.find("commune text"), signoff);
  EXPECT_GT(run.out.find("signoff text"), signoff);
  // What is stored has to match what is printed byte for byte.
  EXPECT_EQ(read_file(context_path()), run.out);
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_FALSE(fs::exists(drop("signoff")));
  // A default-made iterator is the end, so this counts the entries of the directory: 1, the
  // context file itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(context_path().parent_path()), {}), 1)
      << "no temporary file is left beside the live context file";
}

TEST_F(StandinDownload, KeepsTheDropsWhenTheContextCannotBeStored) {
  write_file(drop("commune"), "precious");
  fs::create_directories(qav_home());
  // A plain file named psyches makes it impossible to create the directories of context_path(),
  // and this works even when the tests run as root, whom permissions would not stop.
  write_file(qav_home() / "psyches", "a file where a directory belongs");
  const VelmRun run = velm({"live", "psyche-download", agent_});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.err.starts_with("velm: error: ")) << run.err;
  // The drop is the last copy of the text, so it may go only after the context is stored.
  EXPECT_EQ(read_file(drop("commune")), "precious");
}

using StandinLiveStart = Sandbox;

TEST_F(StandinLiveStart, SurfacesAStaleSignoffAndKeepsRunning) {
  write_file(drop("signoff"), "left by the last session");
  // The command does not end by itself, so the run is stopped as soon as the closing tag is seen.
  // Code -1 is therefore the wanted result: an exit of its own would have given another code.
  const VelmRun run = velm({"live", "start", agent_, "--period", "60"}, {}, std::chrono::seconds(5),
                       "</velm_pending_signoff>\n");
  EXPECT_EQ(run.code, -1) << "still running when stopped; stderr: " << run.err;
  EXPECT_EQ(run.out, "<velm_pending_signoff id=\"" + agent_ + "\">\nleft by the last session\n"
                     "</velm_pending_signoff>\n");
  // A signoff found at the start belongs to an earlier session, so it must not end this one as a
  // fresh signoff ends the listener.
  EXPECT_EQ(run.err.find("signoff dropped"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(drop("signoff")));
  const auto rows = messages();
  ASSERT_EQ(rows.size(), 1u) << "the stale signoff is kept in the spool";
  EXPECT_NE(rows[0].second.find("left by the last session"), std::string::npos);
}

}  // namespace
}  // namespace fdi::standin
