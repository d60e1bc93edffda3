// E2E_KEEP_FAILED through the built program: what a failed run leaves in its
// evidence folder, for each way a run fails, and that its replay script
// reproduces the failure.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixtures/sandbox.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "program_run.h"
#include "scratch_dir.h"

extern char** environ;

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace e2e;
using namespace std::chrono_literals;

// A scenario's name serves twice: it is the argument of --exact and the name of the folder its
// evidence lands in. The live start is used where a run has to last, since its limit is 3000 ms.
constexpr std::string_view kScan = "scan_emits_file_drop_event";
constexpr std::string_view kCommune = "psyche_download_appends_pending_commune";
constexpr std::string_view kLiveStart = "stale_signoff_md_does_not_kill_fresh_live_start";

// A file that cannot be read yields a marker text with its path instead of stopping the test, so
// the comparison that follows fails and shows which file was missing.
std::string read(const fs::path& file) {
  auto content = platform::read_file(file);
  return content ? std::move(content).value() : "<unreadable: " + file.string() + ">";
}

using test_support::names_in;

// Every entry under `root`, sorted: "d <path>", "l <path> -> <target>" or
// "f <path> <mode> <content>".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Paths are made relative to `root` so that trees under different roots, such as before/ and
    // home/, can be compared line by line.
    const std::string path = entry.path().lexically_relative(root).string();
    // Links are tested for first because is_directory() follows them: a link to a folder would
    // otherwise be listed as a plain "d" line and its target lost.
    if (entry.is_symlink()) {
      lines.push_back("l " + path + " -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_directory()) {
      lines.push_back("d " + path);
    } else {
      struct stat st {};
      lstat(entry.path().c_str(), &st);
      // Just the nine permission bits are printed, in octal, so a file of mode 0644 reads "f
      // <path> 644 <content>". Content with newlines stays inside its one entry.
      lines.push_back(fmt::format("f {} {:o} {}", path, st.st_mode & 0777, read(entry.path())));
    }
  }
  // Directory iteration has no fixed order. Sorting makes listings comparable and lets tests index
  // them: "d" lines come before "f" lines.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The moving parts of a kept file: homes under `tmp`, agent identifiers,
// durations.
std::string masked(std::string text, const fs::path& tmp) {
  // The prefix survives the masking, so a wrong scenario's agent still shows: "psdl-4711-2"
  // becomes "psdl-<id>".
  static const std::regex agent(R"(\b(scan1|psdl|stalesig)-\d+-\d+)");
  // Digits are required, so a duration of null is left as it stands; the test of a velm that did
  // not start relies on seeing that null.
  static const std::regex duration(R"("duration_ms": \d+)");
  // This pattern depends on `tmp` and is built anew for each call. Characters special to a regex
  // are escaped first, so "/tmp/a.b" becomes "/tmp/a\.b" and its dot matches just a dot. A home
  // elsewhere than in an fdi- folder directly under `tmp` stays unmasked and fails the comparison.
  const std::regex home(std::regex_replace(platform::path_text(tmp),
                                           std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        R"(/fdi-[A-Za-z0-9]{10}/\.tmp[A-Za-z0-9]{6})");
  text = std::regex_replace(text, home, "<home>");
  text = std::regex_replace(text, agent, "$1-<id>");
  return std::regex_replace(text, duration, R"("duration_ms": <ms>)");
}

// The report with what moves from run to run masked, to compare a run that
// keeps evidence with one that does not.
std::string masked_report(std::string text) {
  static const std::regex agent(R"(\b(scan1|psdl|stalesig)-\d+-\d+)");
  // Unlike masked(), this accepts a home under any parent folder, because the two reports compared
  // come from runs with different TMPDIRs. The match stops at whitespace and quotes, so it stays
  // within one path.
  static const std::regex home(R"(/[^\s"']*/\.tmp[A-Za-z0-9]{6})");
  // The thread's name is kept and its number masked: "thread 'x' (812)" becomes "thread 'x'
  // (<tid>)".
  static const std::regex thread(R"(thread '([^']*)' \(\d+\))");
  static const std::regex mtime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  // Masks the time in the closing summary, such as "finished in 0.42s"; the words around it must
  // still agree.
  static const std::regex finished(R"(finished in \d+\.\d\ds)");
  text = std::regex_replace(text, agent, "$1-<id>");
  text = std::regex_replace(text, home, "<home>");
  text = std::regex_replace(text, thread, "thread '$1' (<tid>)");
  text = std::regex_replace(text, mtime, "<mtime>");
  return std::regex_replace(text, finished, "finished in <t>");
}

// A program run with a folder to keep evidence in.
struct Kept {
  // Both folders are declared before `run`, so they exist by the time the constructor starts the
  // program, and they outlive the result.
  ScratchTmp tmp;   // the program's TMPDIR: homes and staging land here
  ScratchTmp keep;  // E2E_KEEP_FAILED
  ProgramRun run;

  // Runs the scenario to its end, so a Kept can be inspected as soon as it is built. Exit code and
  // streams are left for the test to judge.
  Kept(const fs::path& program, std::string_view scenario, Environment env) {
    env.emplace_back("E2E_KEEP_FAILED", platform::path_text(keep.path()));
    run = run_program(program, {"--exact", std::string(scenario)}, tmp.path(), std::move(env));
  }
  // Holds because `keep` starts out empty and one scenario runs once: the folder then gets the
  // plain name, without a number such as "-2".
  fs::path folder(std::string_view name) const { return keep.path() / std::string(name); }
  std::string note(std::string_view name) const {
    // The complete line including its newline, so tests can compare it with the whole of stderr
    // and notice an extra message.
    return "note: kept the evidence of " + std::string(name) + " in " +
           platform::path_text(folder(name)) + "\n";
  }
};

// Runs a kept replay script as a user would, with `env` over the inherited
// environment and its temporary home made under `tmp`.
ProgramRun replay(const fs::path& folder, const fs::path& tmp, Environment env) {
  fixtures::Invocation invocation;
  invocation.program = folder / "replay.sh";
  // TMPDIR comes first and the caller's entries follow. It makes the script put its home under
  // `tmp`, where the test can look for it.
  invocation.environment = {{"TMPDIR", platform::path_text(tmp)}};
  for (auto& entry : env) invocation.environment.push_back(std::move(entry));
  // The 60 s allowance is far above the longest limit replayed here, 3000 ms, so the script's own
  // limit is what ends velm.
  const auto run = fixtures::run_captured_ms(invocation, 60'000, "replay failed to spawn");
  return {run.exit_code, run.stdout_bytes.str(), run.stderr_bytes.str()};
}

// The home a replay names at its end.
std::optional<fs::path> replay_home(const std::string& err) {
  // The dot does not match a newline, so the group holds the path from a single line: "replay:
  // velm ran in /tmp/x\n" gives "/tmp/x".
  static const std::regex line(R"(replay: velm ran in (.*)\n$)");
  std::smatch match;
  // No match is reported as nullopt, which callers assert on before they use the path.
  if (!std::regex_search(err, match, line)) return std::nullopt;
  return fs::path(match[1].str());
}

// Builds the text expected after masked() has run, hence "<home>" and "<ms>" in it. `arguments`
// must already be quoted and separated as JSON, and `ended_and_after` must bring its own
// indentation and final newline, since both are inserted as they are.
std::string invocation_json(std::string_view arguments, unsigned limit_ms,
                            std::string_view ended_and_after) {
  // Doubled braces are fmt's way to write a single one; the lone {} pairs are filled in the order
  // of the arguments.
  return fmt::format(
      "{{\n"
      "  \"velm\": \"{}\",\n"
      "  \"arguments\": [{}],\n"
      "  \"working_directory\": \"<home>/work\",\n"
      "  \"environment\": {{\"HOME\": \"<home>\", \"USERPROFILE\": \"<home>\", \"QAV_HOME\": "
      "\"<home>/.qav\", \"QAV_TRAMPOLINE_GUARD\": \"1\"}},\n"
      "  \"limit_ms\": {},\n"
      "{}"
      "}}\n",
      FDI_STANDIN, arguments, limit_ms, ended_and_after);
}

TEST(Evidence, AFailedExitCodeKeepsTheRunWholeAndTheReplayReproducesIt) {
  const Environment fault = {{"VELM_STANDIN_FAULT", "exit-2"}};
  Kept kept(FDI_PROGRAM, kCommune, fault);
  // 101 is the program's own code for a failed run, as opposed to velm's 2. Without a failure
  // there would be no folder to look at, so the test stops here.
  ASSERT_EQ(kept.run.code, 101) << kept.run.out << kept.run.err;
  EXPECT_EQ(kept.run.err, kept.note(kCommune));
  EXPECT_TRUE(kept.tmp.entries().empty()) << "a home or a staging folder was left behind";

  // The report is the one a run without the setting writes.
  ScratchTmp plain_tmp;
  // The same scenario and fault without E2E_KEEP_FAILED give the report to compare with.
  const ProgramRun plain =
      run_program(FDI_PROGRAM, {"--exact", std::string(kCommune)}, plain_tmp.path(), fault);
  EXPECT_EQ(masked_report(kept.run.out), masked_report(plain.out));
  EXPECT_EQ(plain.err, "");

  const fs::path folder = kept.folder(kCommune);
  EXPECT_EQ(names_in(kept.keep.path()), std::vector<std::string>{std::string(kCommune)});
  // The complete listing is compared, so a leftover working file fails the test as much as a
  // missing one.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"before", "failure.txt", "home",
                                                        "invocation.json", "replay.sh", "stderr",
                                                        "stdout"}));
  const auto text = failure_text(kept.run.out);
  ASSERT_TRUE(text) << kept.run.out;
  // failure.txt is the failure text cut from the report, with one newline added.
  EXPECT_EQ(read(folder / "failure.txt"), *text + "\n");
  // The check quotes both streams whole: the kept ones are those bytes.
  const std::string out = read(folder / "stdout");
  const std::string err = read(folder / "stderr");
  // Makes sure the kept stdout has real content: with empty streams the comparison below would
  // prove little.
  EXPECT_NE(out.find("delta content for SC6"), std::string::npos) << out;
  // "left: Some(2)" is the exit code the check saw. Joining the kept streams with the text around
  // them shows that neither was cut short or altered.
  EXPECT_NE(text->find("stdout=" + out + " stderr=" + err + "\n  left: Some(2)"),
            std::string::npos)
      << *text;
  // The values cover an ordinary end: an exit code and no signal, with velm's limit of 10000 ms
  // recorded though it was not reached.
  EXPECT_EQ(masked(read(folder / "invocation.json"), kept.tmp.path()),
            invocation_json(R"("live", "psyche-download", "psdl-<id>")", 10000,
                            "  \"duration_ms\": <ms>,\n"
                            "  \"ended\": \"exited\",\n"
                            "  \"exit_code\": 2,\n"
                            "  \"signal\": null\n"));

  // before/ is the seeded home with its drop; home/ is what velm made of it.
  const std::vector<std::string> before = tree(folder / "before");
  // An assertion, because the lines below index the list up to 6.
  ASSERT_EQ(before.size(), 7u) << ::testing::PrintToString(before);
  EXPECT_EQ(before[0], "d .claude");
  EXPECT_EQ(before[1], "d .claude/plugins");
  EXPECT_EQ(before[2], "d work");
  EXPECT_EQ(before[3], "d work/.claude");
  // Uppercase letters sort before lowercase ones, so LIVE_AGENT_IDS.json precedes settings.json.
  EXPECT_EQ(before[4], R"(f .claude/LIVE_AGENT_IDS.json 644 {"ids":[],"last_used":""})");
  EXPECT_EQ(before[5], "f .claude/settings.json 644 " + fixtures::settings_json(FDI_STANDIN));
  // The drop's file name carries the agent identifier, so this entry has to be masked before
  // comparing.
  EXPECT_EQ(masked(before[6], kept.tmp.path()),
            "f work/.claude/psdl-<id>-commune.md 644 delta content for SC6");
  const std::vector<std::string> home = tree(folder / "home");
  // The space after ".md" is the separator tree() puts between path and mode, so this counts files
  // by their ending. The drop was such a file in before/, and a count of one means it is gone from
  // home/.
  EXPECT_EQ(std::count_if(home.begin(), home.end(),
                          [](const std::string& line) { return line.find(".md ") != line.npos; }),
            1)
      << "only the live context, the drop consumed: " << ::testing::PrintToString(home);
  EXPECT_NE(std::find_if(home.begin(), home.end(),
                         [&](const std::string& line) {
                           // velm printed the live context it wrote, so the file, of mode 600,
                           // must contain the same bytes as the kept stdout.
                           return line.find("/live_context.md 600 " + out) != line.npos;
                         }),
            home.end())
      << ::testing::PrintToString(home);

  struct stat script {};
  ASSERT_EQ(stat((folder / "replay.sh").c_str(), &script), 0);
  // Executable for owner, group and others alike, whatever the other bits are.
  EXPECT_EQ(script.st_mode & 0111, 0111u);

  ScratchTmp replay_tmp;
  // The fault is passed again because it comes from the environment and not from the script; the
  // last check of this test replays without it.
  const ProgramRun again = replay(folder, replay_tmp.path(), fault);
  EXPECT_EQ(again.code, 2) << again.err;
  EXPECT_EQ(again.out, out);
  const auto replayed = replay_home(again.err);
  ASSERT_TRUE(replayed) << again.err;
  // The replay makes its home directly under the TMPDIR it is given, away from the kept folder.
  EXPECT_EQ(replayed->parent_path(), replay_tmp.path());
  // The replay's stderr is velm's own followed by a single line of the script's, so the kept
  // stream can be compared in full.
  EXPECT_EQ(again.err, err + "replay: velm ran in " + platform::path_text(*replayed) + "\n");
  const std::vector<std::string> home_again = tree(*replayed);
  EXPECT_NE(std::find_if(home_again.begin(), home_again.end(),
                         [&](const std::string& line) {
                           return line.find("/live_context.md 600 " + out) != line.npos;
                         }),
            home_again.end())
      << ::testing::PrintToString(home_again);
  // The script has to work on a copy of before/; if it ran velm in the folder itself, the drop
  // would be consumed and the next replay would start from a different state.
  EXPECT_EQ(tree(folder / "before"), before) << "the replay changed before/";

  // Without the fault, the same replay passes where the scenario would.
  ScratchTmp honest_tmp;
  // Also shows that the folder can be replayed a second time.
  EXPECT_EQ(replay(folder, honest_tmp.path(), {}).code, 0);
}

TEST(Evidence, ARunEndedAtItsLimitIsRecordedSoAndTheReplayEndsItThere) {
  const Environment fault = {{"VELM_STANDIN_FAULT", "no-sentinel"}};
  Kept kept(FDI_PROGRAM, kLiveStart, fault);
  ASSERT_EQ(kept.run.code, 101) << kept.run.out << kept.run.err;
  const fs::path folder = kept.folder(kLiveStart);
  // A run ended at its limit records signal 9 together with exit code 1, while "ended" tells it
  // apart from a velm that exited with 1 by itself.
  EXPECT_EQ(masked(read(folder / "invocation.json"), kept.tmp.path()),
            invocation_json(R"("live", "start", "stalesig-<id>", "--period", "60")", 3000,
                            "  \"duration_ms\": <ms>,\n"
                            "  \"ended\": \"limit\",\n"
                            "  \"exit_code\": 1,\n"
                            "  \"signal\": 9\n"));

  ScratchTmp replay_tmp;
  // The steady clock does not jump when the system time is set, so the measured span is reliable.
  const auto started = std::chrono::steady_clock::now();
  const ProgramRun again = replay(folder, replay_tmp.path(), fault);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(again.code, 1) << again.err;
  // The replay must wait out the recorded 3000 ms. There is no upper bound, since that would
  // depend on how busy the machine is.
  EXPECT_GE(took, 3s);
  EXPECT_EQ(again.out, read(folder / "stdout"));
  const auto replayed = replay_home(again.err);
  ASSERT_TRUE(replayed) << again.err;
  // Order matters here: velm's stderr, then the line about the limit, then the home. replay_home()
  // relies on the home being named last.
  EXPECT_EQ(again.err, read(folder / "stderr") +
                           "replay: velm was ended at its limit of 3000 ms\n"
                           "replay: velm ran in " +
                           platform::path_text(*replayed) + "\n");
}

TEST(Evidence, AVelmThatNeverStartedLeavesWhatExistedByThen) {
  // This build of the program names /nonexistent/velm as its velm, so starting it fails and no
  // fault is needed.
  Kept kept(FDI_MISSING_VELM_PROGRAM, kScan, {});
  ASSERT_EQ(kept.run.code, 101) << kept.run.out << kept.run.err;
  const auto text = failure_text(kept.run.out);
  ASSERT_TRUE(text) << kept.run.out;
  // rfind with position 0 tests for a prefix. The system's reason after the colon is left open.
  EXPECT_EQ(text->rfind("listener failed to spawn: ", 0), 0u) << *text;
  EXPECT_TRUE(text->ends_with("\nnote: the velm that was started: /nonexistent/velm")) << *text;

  const fs::path folder = kept.folder(kScan);
  // Without a started process there are no streams to keep and nothing to replay, so stdout,
  // stderr and replay.sh are absent.
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"before", "failure.txt", "home", "invocation.json"}));
  EXPECT_EQ(read(folder / "failure.txt"), *text + "\n");
  // Nothing ran in the home, so it must equal the copy taken before the start, modes and contents
  // included.
  EXPECT_EQ(tree(folder / "home"), tree(folder / "before"));
  EXPECT_EQ(masked(read(folder / "invocation.json"), kept.tmp.path()),
            "{\n"
            "  \"velm\": \"/nonexistent/velm\",\n"
            "  \"arguments\": [\"poll\", \"scan1-<id>\", \"listen\", \"--setup\", \"--timeout\", "
            "\"800\", \"--pulse-interval\", \"3\"],\n"
            "  \"working_directory\": \"<home>/work\",\n"
            "  \"environment\": {\"HOME\": \"<home>\", \"USERPROFILE\": \"<home>\", "
            "\"QAV_HOME\": \"<home>/.qav\", \"QAV_TRAMPOLINE_GUARD\": \"1\"},\n"
            "  \"limit_ms\": 15000,\n"
            "  \"duration_ms\": null,\n"
            "  \"ended\": \"not started\",\n"
            "  \"exit_code\": null,\n"
            "  \"signal\": null\n"
            "}\n");
  EXPECT_TRUE(kept.tmp.entries().empty());
}

TEST(Evidence, ATakenNameIsNeverReplacedTheFolderTakesTheNextFreeOne) {
  ScratchTmp tmp;
  ScratchTmp keep;
  // The plain name is taken by a file and "-2" by a folder, so both kinds of entry must count as
  // taken.
  ASSERT_TRUE(platform::write_file(keep.path() / std::string(kScan), "a file of the user's"));
  ASSERT_TRUE(platform::create_directories(keep.path() / (std::string(kScan) + "-2")));
  ASSERT_TRUE(platform::write_file(keep.path() / (std::string(kScan) + "-2") / "x", "earlier"));
  const Environment env = {{"VELM_STANDIN_FAULT", "exit-2"},
                           {"E2E_KEEP_FAILED", platform::path_text(keep.path())}};
  // The first run finds "-3" free and leaves its folder there, so the second has to move on to
  // "-4".
  for (const char* expected : {"-3", "-4"}) {
    const ProgramRun run = run_program(FDI_PROGRAM, {"--exact", std::string(kScan)}, tmp.path(), env);
    EXPECT_EQ(run.code, 101);
    const fs::path folder = keep.path() / (std::string(kScan) + expected);
    EXPECT_EQ(run.err, "note: kept the evidence of " + std::string(kScan) + " in " +
                           platform::path_text(folder) + "\n");
    EXPECT_TRUE(platform::exists(folder / "failure.txt")) << expected;
  }
  // The earlier entries are checked for content too: a folder that was merged into or emptied
  // would still have its name.
  EXPECT_EQ(read(keep.path() / std::string(kScan)), "a file of the user's");
  EXPECT_EQ(names_in(keep.path() / (std::string(kScan) + "-2")), std::vector<std::string>{"x"});
  EXPECT_EQ(read(keep.path() / (std::string(kScan) + "-2") / "x"), "earlier");
}

TEST(Evidence, ConcurrentInvocationsNeverShareAFolder) {
  ScratchTmp tmp;
  ScratchTmp keep;
  const Environment env = {{"VELM_STANDIN_FAULT", "exit-2"},
                           {"E2E_KEEP_FAILED", platform::path_text(keep.path())}};
  constexpr int kCopies = 4;
  std::vector<std::thread> copies;
  // Each thread starts a separate process of the program, all with the same temporary and keeping
  // folders, so they compete for the same names.
  for (int i = 0; i < kCopies; ++i) {
    // Capturing by reference is sound because the threads are joined before the folders and `env`
    // go out of scope.
    copies.emplace_back([&] {
      const ProgramRun run =
          run_program(FDI_PROGRAM, {"--exact", std::string(kScan)}, tmp.path(), env);
      EXPECT_EQ(run.code, 101);
    });
  }
  for (std::thread& copy : copies) copy.join();
  // Four runs must fill the names without a gap: the plain one, "-2", "-3" and "-4".
  std::vector<std::string> expected = {std::string(kScan)};
  for (int n = 2; n <= kCopies; ++n) expected.push_back(fmt::format("{}-{}", kScan, n));
  EXPECT_EQ(names_in(keep.path()), expected);
  std::vector<std::string> agents;
  for (const std::string& name : expected) {
    // Distinct names alone do not show that each run wrote its own folder, so the agent identifier
    // is read from each one as the mark of its run.
    const std::string json = read(keep.path() / name / "invocation.json");
    static const std::regex agent(R"(scan1-\d+-\d+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(json, match, agent)) << json;
    agents.push_back(match.str());
  }
  std::sort(agents.begin(), agents.end());
  // unique() finds neighbouring duplicates, hence the sort before it. It returns the end unchanged
  // when all four identifiers differ.
  EXPECT_EQ(std::unique(agents.begin(), agents.end()), agents.end())
      << "two invocations wrote into one folder";
}

TEST(Evidence, TheFolderIsTheSettingsOrBazelsAndAPassingRunKeepsNothing) {
  struct Case {
    const char* what;
    // nullopt leaves the variable out of the environment, while an empty string sets it to
    // nothing; the two are different cases for the program.
    std::optional<std::string_view> keep_failed;   // E2E_KEEP_FAILED
    std::optional<std::string_view> bazel_outputs;  // TEST_UNDECLARED_OUTPUTS_DIR
    // nullopt means that neither folder gets evidence.
    std::optional<std::string_view> kept_in;        // which of the two gets the folder
    // Defaults to true so that just the passing run has to spell it out.
    bool fails = true;
  };
  const Case cases[] = {
      {"the setting", "keep", std::nullopt, "keep"},
      {"Bazel's folder when unset", std::nullopt, "bazel", "bazel"},
      {"the setting over Bazel's", "keep", "bazel", "keep"},
      {"empty: off, even with Bazel's", "", "bazel", std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"a passing run", "keep", "bazel", std::nullopt, false},
  };
  for (const Case& c : cases) {
    ScratchTmp tmp;
    ScratchTmp dirs;
    // Bazel's folder would also get the run store: this is about evidence.
    Environment env = {{"E2E_RECORD", ""}};
    if (c.keep_failed) {
      // An empty setting is passed on as it is. Joined to `dirs` it would become the path of that
      // folder and no longer test the empty value.
      env.emplace_back("E2E_KEEP_FAILED",
                       c.keep_failed->empty()
                           ? std::string()
                           : platform::path_text(dirs.path() / std::string(*c.keep_failed)));
    }
    if (c.bazel_outputs) {
      env.emplace_back("TEST_UNDECLARED_OUTPUTS_DIR",
                       platform::path_text(dirs.path() / std::string(*c.bazel_outputs)));
    }
    if (c.fails) env.emplace_back("VELM_STANDIN_FAULT", "exit-2");
    // The cases that leave a variable out need it absent from the test's own environment as well,
    // so a setting there stops the test instead of skewing it.
    ASSERT_EQ(platform::get_env("E2E_KEEP_FAILED"), std::nullopt);
    ASSERT_EQ(platform::get_env("TEST_UNDECLARED_OUTPUTS_DIR"), std::nullopt);
    const ProgramRun run = run_program(FDI_PROGRAM, {"--exact", std::string(kScan)}, tmp.path(), env);
    EXPECT_EQ(run.code, c.fails ? 101 : 0) << c.what;
    for (const char* dir : {"keep", "bazel"}) {
      // An empty optional is unequal to both names, so with no `kept_in` both folders are expected
      // to be empty. Otherwise the one not chosen must be.
      const std::vector<std::string> expected =
          c.kept_in == std::string_view(dir) ? std::vector<std::string>{std::string(kScan)}
                                             : std::vector<std::string>{};
      EXPECT_EQ(names_in(dirs.path() / dir), expected) << c.what << ": " << dir;
    }
    // Bazel's folder goes with the sandbox: the note names the place in the
    // test's outputs.zip.
    const std::string note =
        !c.kept_in ? ""
        : *c.kept_in == "bazel"
            ? "note: kept the evidence of " + std::string(kScan) +
                  "; under Bazel it is in the test's outputs.zip (" + std::string(kScan) + "/)\n"
            : "note: kept the evidence of " + std::string(kScan) + " in " +
                  platform::path_text(dirs.path() / std::string(*c.kept_in) / std::string(kScan)) +
                  "\n";
    EXPECT_EQ(run.err, note) << c.what;
    EXPECT_TRUE(tmp.entries().empty()) << c.what;
  }

  // A folder of the setting's inside Bazel's is named by its place in the zip.
  ScratchTmp tmp;
  ScratchTmp dirs;
  // The setting is bazel/sub and Bazel's folder is bazel, so the note must give the path relative
  // to the latter: sub/ and then the scenario's name.
  const ProgramRun run = run_program(
      FDI_PROGRAM, {"--exact", std::string(kScan)}, tmp.path(),
      {{"E2E_KEEP_FAILED", platform::path_text(dirs.path() / "bazel" / "sub")},
       {"TEST_UNDECLARED_OUTPUTS_DIR", platform::path_text(dirs.path() / "bazel")},
       {"VELM_STANDIN_FAULT", "exit-2"}});
  EXPECT_EQ(run.err, "note: kept the evidence of " + std::string(kScan) +
                         "; under Bazel it is in the test's outputs.zip (sub/" + std::string(kScan) +
                         "/)\n");
}

TEST(Evidence, AFolderThatCannotBeMadeIsRefusedBeforeAnyScenarioRuns) {
  ScratchTmp tmp;
  ScratchTmp dirs;
  // A regular file stands where a parent folder would be needed, so making "file/keep" fails with
  // ENOTDIR, code 20 on Linux.
  ASSERT_TRUE(platform::write_file(dirs.path() / "file", "x"));
  const std::string dir = platform::path_text(dirs.path() / "file" / "keep");
  // No scenario is selected, so a program that got past the folder check would run them all and
  // print a report; the empty stdout shows it did not.
  const ProgramRun run = run_program(FDI_PROGRAM, {}, tmp.path(), {{"E2E_KEEP_FAILED", dir}});
  EXPECT_EQ(run.code, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: E2E_KEEP_FAILED is `" + dir + "`: cannot make the folder " + dir +
                         R"(: Os { code: 20, kind: NotADirectory, message: "Not a directory" })"
                         "\n");
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(Evidence, AFolderOtherUsersCouldChangeIsRefusedBeforeAnyScenarioRuns) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;          // -1: the program's own user
    bool link;            // the setting names a link to such a folder
    // An empty string still counts as a refusal. The link's case uses it, since its message is
    // built separately below.
    const char* refusal;  // the end of the error line; null when accepted
  };
  // The all-ones value marks "leave the owner alone" and is not a real uid.
  const uid_t self = static_cast<uid_t>(-1);
  // Modes 0777 and 01777 differ in the sticky bit, which keeps users from renaming or removing
  // entries that others own; that decides between refusal and acceptance. The link points to a
  // folder that is accepted under its own name, so the link is the sole reason for its refusal.
  const Case cases[] = {
      {"the user's own", 0755, self, false, nullptr},
      {"group-writable", 0775, self, false, nullptr},
      {"sticky and writable by all", 01777, self, false, nullptr},
      {"writable by all", 0777, self, false, "is writable by every user and not sticky"},
      {"another user's", 0755, 65534, false, "is owned by uid 65534"},
      {"a link to the user's own", 0755, self, true, ""},
  };
  for (const Case& c : cases) {
    if (c.owner != self && geteuid() != 0) continue;  // only root gives folders away
    ScratchTmp tmp;
    ScratchTmp dirs;
    const fs::path real = dirs.path() / "keep";
    ASSERT_TRUE(platform::create_directories(real)) << c.what;
    // Set after creation because chmod() is not subject to the umask, which could have removed the
    // write bits being tested.
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0) << c.what;
    if (c.owner != self) {
      // A gid of -1 leaves the group unchanged.
      ASSERT_EQ(chown(real.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    fs::path named = real;
    if (c.link) {
      named = dirs.path() / "link";
      ASSERT_EQ(symlink(real.c_str(), named.c_str()), 0) << c.what;
    }
    const std::string dir = platform::path_text(named);
    // The name matches no scenario, so an accepted folder leads to exit code 0 with nothing run,
    // and the result depends on the folder check alone.
    const ProgramRun run = run_program(FDI_PROGRAM, {"--exact", "no_such_scenario"}, tmp.path(),
                                       {{"E2E_KEEP_FAILED", dir}});
    if (c.refusal == nullptr) {
      EXPECT_EQ(run.code, 0) << c.what << ": " << run.err;
      EXPECT_EQ(run.err, "") << c.what;
    } else {
      const std::string why =
          c.link ? "cannot open the folder " + dir +
                       R"(: Custom { kind: FilesystemLoop, error: "a symbolic link, which is not followed" })"
                 : "the folder " + dir + " " + c.refusal + ", so it can be changed by other users";
      EXPECT_EQ(run.code, 101) << c.what;
      EXPECT_EQ(run.out, "") << c.what;
      EXPECT_EQ(run.err, "error: E2E_KEEP_FAILED is `" + dir + "`: " + why + "\n") << c.what;
    }
    // Accepted or refused, the folder must be left empty, so the program may not leave behind
    // whatever it used to try it out.
    EXPECT_EQ(names_in(real), std::vector<std::string>{}) << c.what;
  }
}

// Another user who may write in the keeping folder (its group's) swaps each
// run folder for a link to a folder only root may write, in a loop, while a
// root run keeps twenty failed runs: whenever the swap lands, nothing the
// program writes follows the link.
TEST(Evidence, ARunFolderSwappedForALinkRedirectsNoWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a second user";
  ScratchTmp tmp;
  ScratchTmp keep;
  ScratchTmp victim;
  // Group 65534 is the one the swapper takes on. Together with mode 0775 this lets it rename
  // entries here, while 0755 on `victim` keeps it from writing there.
  ASSERT_EQ(chown(keep.path().c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(keep.path().c_str(), 0775), 0);
  ASSERT_EQ(chmod(victim.path().c_str(), 0755), 0);
  // The swapper, as the other user, swaps each new run folder as soon as it
  // sees it, and goes on until it is ended. The program's start-up probe of
  // the folder (a hidden folder) is left alone: swapping it only refuses the
  // folder, before any run.
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // Groups are dropped before the uid, since after giving up root the process could no longer
    // change them. Exit codes 90 and 91 mark a failed start, and _exit() keeps the child out of
    // the test runner's own exit handling.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(90);
    DIR* listing = opendir(keep.path().c_str());
    if (listing == nullptr) _exit(91);
    const int dir = dirfd(listing);
    // rewinddir() makes the next pass read the folder afresh, so run folders created since then
    // are seen.
    for (;; rewinddir(listing)) {
      while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        // Links the swapper has placed are not of type DT_DIR, and moved folders end in ".away",
        // so an entry is not swapped twice.
        if (entry->d_type != DT_DIR || name.starts_with(".") || name.ends_with(".away"))
          continue;
        // The rename frees the name and the link then takes it. Both are relative to the open
        // folder. If the rename fails, the name is still in use and no link is tried.
        if (renameat(dir, name.c_str(), dir, (name + ".away").c_str()) == 0)
          (void)symlinkat(victim.path().c_str(), dir, name.c_str());
      }
    }
  }

  const ProgramRun run = run_program(FDI_PROGRAM, {"--exact", std::string(kScan)}, tmp.path(),
                                     {{"VELM_STANDIN_FAULT", "exit-2"},
                                      {"E2E_REPEAT", "20"},
                                      {"E2E_KEEP_FAILED", platform::path_text(keep.path())}});
  kill(swapper, SIGKILL);
  int status = 0;
  // Reaps the swapper and yields the status checked next.
  waitpid(swapper, &status, 0);
  // A swapper that failed to start has exited with 90 or 91 and was not ended by the signal.
  // Without this check the test could pass with no swap attempted.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper could not start: " << status;

  EXPECT_EQ(run.code, 101);
  EXPECT_EQ(names_in(victim.path()), std::vector<std::string>{}) << "a write followed the link";
  // Both outcomes are accepted, since it depends on timing whether a swap lands before the
  // evidence is complete. The "#" and digits are the number of the repeated run.
  static const std::regex line(
      R"((note: kept the evidence of |warning: could not keep the evidence of )\S+#\d+ .*)");
  std::istringstream lines(run.err);
  int said = 0;
  for (std::string text; std::getline(lines, text); ++said)
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  // One line per run: 20 repeats must give 20 lines, so no run may pass over its outcome in
  // silence.
  EXPECT_EQ(said, 20) << run.err;

}

// The program started in the background with its streams in files, so a
// test can signal it mid-run.
class Background {
 public:
  // Starts the program and returns at once. The pointer arrays refer into the string vectors,
  // which therefore are filled completely before the pointers are taken and stay alive until
  // posix_spawn() returns.
  Background(const std::vector<std::string>& args, const fs::path& tmp, const Environment& env) {
    std::vector<std::string> strings = {FDI_PROGRAM};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The test's values are placed before the inherited ones, because a lookup such as getenv()
    // takes the first entry of a name.
    std::vector<std::string> env_strings = {"TMPDIR=" + platform::path_text(tmp)};
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Signals at their defaults and unblocked, whatever the test inherited.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The two signal sets take effect only with these flags; without them posix_spawn() ignores
    // both.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    EXPECT_EQ(posix_spawn(&pid_, FDI_PROGRAM, &actions, &attributes, argv.data(), envp.data()),
              0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() {
    // Ends and reaps the program when a failed assertion leaves the test early. The check matters
    // because kill() with -1 would address every process the test may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // To be called before finish(), which sets pid_ to -1.
  void signal(int sig) const { kill(pid_, sig); }
  // Waits for the program and returns its exit code, or -1 when a signal ended it, so a code such
  // as 130 shows that it handled the signal and exited by itself.
  int finish() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The process is reaped and its number may be reused, so the destructor must not signal it
    // again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(Evidence, AnInterruptedRunKeepsNothingAndLeavesNoStaging) {
  ScratchTmp tmp;
  ScratchTmp keep;
  Background program({"--exact", std::string(kLiveStart)}, tmp.path(),
                     {{"E2E_KEEP_FAILED", platform::path_text(keep.path())},
                      {"VELM_STANDIN_FAULT", "no-sentinel"}});
  // The home and the staging folder of before/ exist in the invocation's
  // folder once velm is about to start; it then runs for 3 s.
  const auto folders = [&] {
    // Counts the entries of the first fdi- folder found, leaving out the ".owner" entry beside it.
    // Before that folder exists the count is 0, so the loop below keeps polling.
    for (const auto& entry : tmp.entries()) {
      const std::string name = entry.filename().string();
      if (name.starts_with("fdi-") && !name.ends_with(".owner"))
        return platform::list_directory(entry).size();
    }
    return std::size_t{0};
  };
  // The 30 s bound turns a program that fails to start into a failed assertion instead of an
  // endless wait.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (folders() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(folders(), 2u);
  // Gives velm time to start after the folders appear. Half a second is well within its 3 s, so
  // the signal arrives in the middle of the run.
  std::this_thread::sleep_for(500ms);
  program.signal(SIGINT);
  // 130 is the usual shell code for an interrupt: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(program.finish(), 130);
  EXPECT_TRUE(tmp.entries().empty()) << "a home or a staging folder was left behind";
  EXPECT_TRUE(keep.entries().empty());
}

// The download fails at once while the live start is still running: the
// fail-fast stop cancels it, and a cancelled run keeps nothing.
TEST(Evidence, ACancelledRunKeepsNothing) {
  ScratchTmp tmp;
  ScratchTmp keep;
  // Two threads let both scenarios run at once, which is needed for one to be cancelled by the
  // other's failure; the fixed seed keeps their order the same from run to run.
  const ProgramRun run = run_program(
      FDI_PROGRAM,
      {"-Z", "unstable-options", "--fail-fast", "--test-threads", "2", "--shuffle-seed", "1",
       "--exact", std::string(kCommune), std::string(kLiveStart)},
      tmp.path(),
      {{"E2E_UNSTABLE", "1"},
       {"VELM_STANDIN_FAULT", "exit-2"},
       {"E2E_KEEP_FAILED", platform::path_text(keep.path())}});
  EXPECT_EQ(run.code, 101);
  // Both scenarios were selected, yet just the failed download may have a folder.
  EXPECT_EQ(names_in(keep.path()), std::vector<std::string>{std::string(kCommune)});
  // The cancelled run must also clear away its home and staging folder.
  EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
}  // namespace fdi
