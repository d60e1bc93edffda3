// E2E_RECORD and E2E_RERUN through the built program: what a recording
// holds, a rerun of exactly what failed that converges, refusals before any
// scenario (of files that are no store, and of outputs that are the store),
// a store of an earlier build taken over, several invocations into one
// store, output kept once and cut, and invocations recorded only in part.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/process_mark.h"
#include "program_run.h"
#include "store/store.h"
#include "portable_posix.h"

namespace fdi {
namespace {

using e2e::Environment;
using e2e::ProgramRun;
using e2e::ScratchTmp;
namespace fs = std::filesystem;

// The quick scenarios: the live-start one waits out 3 s.
const std::vector<std::string> kQuick = {"--skip", "stale_signoff", "--skip", "wrapper"};

std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The names of the runs whose result line says `word` ("ok", "FAILED").
std::set<std::string> runs_reported(const std::string& out, const std::string& word) {
  std::set<std::string> names;
  const std::regex line("^test (\\S+) \\.\\.\\. " + word + "$", std::regex::multiline);
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    names.insert((*it)[1].str());
  return names;
}

store::Store open_store(const fs::path& file) {
  auto opened = store::Store::open_read_only(file);
  EXPECT_TRUE(opened) << opened.error().message;
  return std::move(opened).value();
}

// Runs `text` on the database `file` as another tool would; the first
// column of the last row it gives, if any.
std::string sql(const fs::path& file, const std::string& text) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(platform::path_text(file).c_str(), &db), SQLITE_OK);
  std::string last;
  char* error = nullptr;
  const auto keep = [](void* into, int, char** values, char**) {
    *static_cast<std::string*>(into) = values[0] != nullptr ? values[0] : "";
    return 0;
  };
  EXPECT_EQ(sqlite3_exec(db, text.c_str(), keep, &last, &error), SQLITE_OK)
      << (error != nullptr ? error : "") << "\n" << text;
  sqlite3_free(error);
  sqlite3_close(db);
  return last;
}

// A store as the builds before the mark left it: version 4's layout, no
// application id.
void as_an_earlier_build_left_it(const fs::path& file) {
  sql(file,
      "PRAGMA journal_mode = DELETE; PRAGMA application_id = 0; PRAGMA user_version = 4;"
      "ALTER TABLE invocations DROP COLUMN unrecorded_at;"
      "ALTER TABLE invocations DROP COLUMN unrecorded_why;"
      "ALTER TABLE invocations DROP COLUMN process;"
      "ALTER TABLE tries DROP COLUMN captured_tail; ALTER TABLE tries DROP COLUMN captured_total;"
      "ALTER TABLE tries DROP COLUMN failure_tail; ALTER TABLE tries DROP COLUMN failure_total;"
      "ALTER TABLE tries DROP COLUMN failure_at;");
}

std::string contents(const fs::path& file) {
  auto bytes = platform::read_file(file);
  EXPECT_TRUE(bytes) << platform::path_text(file);
  return bytes ? std::move(bytes).value() : std::string();
}

TEST(Record, HoldsTheInvocationItsRunsAndTheirTries) {
  ScratchTmp tmp;
  const fs::path db = tmp.path() / "deep" / "er" / "runs.sqlite";
  const ProgramRun run = e2e::run_program(
      FDI_PROGRAM, with(kQuick, {"--test-threads", "2"}), tmp.path(),
      {{"E2E_RECORD", platform::path_text(db)}, {"E2E_RETRIES", "1"},
       {"VELM_STANDIN_FAULT", "exit-2"},
       {"E2E_KEEP_FAILED", platform::path_text(tmp.path() / "kept")}});
  ASSERT_EQ(run.code, 101) << run.out << run.err;
  const store::Store s = open_store(db);
  const auto invocations = s.invocations();
  ASSERT_TRUE(invocations);
  ASSERT_EQ(invocations.value().size(), 1u);
  const store::Invocation& i = invocations.value().front();
  EXPECT_EQ(i.id.size(), 32u);
  EXPECT_EQ(i.ended, store::kFailed);
  EXPECT_EQ(i.exit_status, 101);
  EXPECT_EQ(i.workers, 2);
  EXPECT_EQ(i.failed, 4);
  EXPECT_EQ(i.filtered_out, 5);
  EXPECT_GE(*i.ended_at, i.started);
  EXPECT_EQ(i.velm.sha256.size(), 64u);
  EXPECT_EQ(fs::path(i.velm.path), fs::path(FDI_STANDIN));
  EXPECT_EQ(i.velm.size, static_cast<std::int64_t>(fs::file_size(FDI_STANDIN)));
  EXPECT_EQ(i.arguments, with({FDI_PROGRAM}, with(kQuick, {"--test-threads", "2"})));
  EXPECT_NE(std::find(i.settings.begin(), i.settings.end(),
                      std::pair<std::string, std::string>{"E2E_RETRIES", "1"}),
            i.settings.end());

  const auto runs = s.runs(i.id, true);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs.value().size(), 4u);
  for (const store::Run& r : runs.value()) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.slot == 0 || r.slot == 1);
    EXPECT_LE(r.start, r.end);
    if (r.outcome == store::kOutcomePassed) continue;
    EXPECT_EQ(r.outcome, store::kOutcomeFailed);
    ASSERT_EQ(r.tries.size(), 2u);  // every try, each with its own failure
    for (const store::Try& t : r.tries) {
      EXPECT_EQ(t.outcome, store::kOutcomeFailed);
      EXPECT_NE(t.message.find("assertion `left == right` failed"), std::string::npos);
      EXPECT_NE(t.failure_text.head.find("  left: Some(2)"), std::string::npos);
      EXPECT_NE(t.captured.head.find("panicked at"), std::string::npos);
      // Stored once: as its place in the captured report.
      ASSERT_TRUE(t.failure_at.has_value());
      EXPECT_EQ(t.captured.head.substr(static_cast<std::size_t>(*t.failure_at),
                                       t.failure_text.head.size()),
                t.failure_text.head);
      EXPECT_LE(t.start, t.end);
      // Each failed try kept its evidence, and the recording says where.
      EXPECT_TRUE(t.evidence_dir.starts_with(platform::path_text(tmp.path() / "kept")))
          << t.evidence_dir;
      EXPECT_TRUE(fs::is_directory(platform::path_from_text(t.evidence_dir))) << t.evidence_dir;
      // velm's side of the try: how it ended, its arguments, its life inside the try.
      ASSERT_TRUE(t.velm.has_value());
      EXPECT_EQ(fs::path(t.velm->program), fs::path(FDI_STANDIN));
      EXPECT_EQ(t.velm->ended, store::kVelmExited);
      EXPECT_EQ(t.velm->exit_code, 2);
      EXPECT_FALSE(t.velm->arguments.empty());
      EXPECT_EQ(t.velm->out.total + t.velm->err.total,
                static_cast<std::int64_t>(t.velm->out.head.size() + t.velm->err.head.size()));
      // The home made and seeded, velm's life, the wait for its output (when
      // there was one), the checks, the keeping of evidence: in order, one
      // after another, inside the try.
      std::vector<std::string> kinds;
      store::Nanos at = t.start;
      for (const store::Span& span : t.spans) {
        kinds.push_back(span.kind);
        EXPECT_LE(at, span.start) << span.kind;
        EXPECT_LE(span.start, span.end) << span.kind;
        at = span.end;
      }
      EXPECT_LE(at, t.end);
      std::erase(kinds, "output");
      EXPECT_EQ(kinds, (std::vector<std::string>{"home", "velm", "checks", "evidence"}));
    }
    EXPECT_LE(r.tries[0].end, r.tries[1].start);
  }
  // Standard error holds what keeping says, and nothing of the recording.
  EXPECT_EQ(std::regex_replace(run.err, std::regex("note: kept the evidence of [^\n]*\n"), ""),
            "");
}

// A velm that cannot be started is recorded so, with the path tried; the
// timeline has no velm life in it, only the home made before the attempt
// and the evidence kept after.
TEST(Record, AVelmThatCouldNotStartIsRecordedNotStarted) {
  ScratchTmp tmp;
  const fs::path db = tmp.path() / "runs.sqlite";
  const ProgramRun run = e2e::run_program(
      FDI_MISSING_VELM_PROGRAM, {"scan_emits_file_drop_event"}, tmp.path(),
      {{"E2E_RECORD", platform::path_text(db)},
       {"E2E_KEEP_FAILED", platform::path_text(tmp.path() / "kept")}});
  ASSERT_EQ(run.code, 101) << run.out << run.err;
  const store::Store s = open_store(db);
  const auto id = s.resolve("latest");
  ASSERT_TRUE(id);
  const auto runs = s.runs(id.value(), true);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs.value().size(), 1u);
  ASSERT_EQ(runs.value()[0].tries.size(), 1u);
  const store::Try& t = runs.value()[0].tries[0];
  ASSERT_TRUE(t.velm.has_value());
  EXPECT_EQ(t.velm->ended, store::kVelmNotStarted);
  const fs::path tried = platform::path_from_text(t.velm->program);  // made absolute on Windows
  EXPECT_EQ(tried.filename(), "velm") << t.velm->program;
  EXPECT_EQ(tried.parent_path().filename(), "nonexistent") << t.velm->program;
  EXPECT_EQ(t.velm->exit_code, std::nullopt);
  EXPECT_FALSE(t.velm->arguments.empty());
  std::vector<std::string> kinds;
  for (const store::Span& span : t.spans) kinds.push_back(span.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"home", "evidence"}));
}

TEST(Rerun, RunsExactlyWhatFailedThenConverges) {
  ScratchTmp tmp;
  ScratchTmp counters;
  const std::string db = platform::path_text(tmp.path() / "runs.sqlite");
  const auto campaign = with(kQuick, {"--test-threads", "4"});
  const ProgramRun first = e2e::run_program(
      FDI_PROGRAM, campaign, tmp.path(),
      {{"E2E_RECORD", db}, {"E2E_REPEAT", "4"}, {"VELM_STANDIN_FAULT", "flaky,flaky,flaky"},
       {"VELM_STANDIN_FLAKY_DIR", platform::path_text(counters.path())}});
  ASSERT_EQ(first.code, 101) << first.out << first.err;
  const std::set<std::string> failed = runs_reported(first.out, "FAILED");
  ASSERT_EQ(failed.size(), 3u) << first.out;

  const Environment rerun = {{"E2E_RECORD", db}, {"E2E_REPEAT", "4"}, {"E2E_RERUN", "latest"}};
  const ProgramRun second = e2e::run_program(FDI_PROGRAM, campaign, tmp.path(), rerun);
  EXPECT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_EQ(runs_reported(second.out, "ok"), failed) << second.out;
  EXPECT_NE(second.out.find("3 passed; 0 failed"), std::string::npos) << second.out;

  const store::Store s = open_store(tmp.path() / "runs.sqlite");
  const auto ids = s.invocations();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids.value().size(), 2u);
  EXPECT_EQ(second.err, "note: rerunning 3 of 16 runs, those that did not pass in " +
                            ids.value()[1].id + "\n");
  EXPECT_EQ(ids.value()[0].rerun_of, ids.value()[1].id);

  // Nothing left: the newest, the rerun itself, had nothing fail.
  const ProgramRun third = e2e::run_program(FDI_PROGRAM, campaign, tmp.path(), rerun);
  EXPECT_EQ(third.code, 0) << third.out << third.err;
  EXPECT_EQ(third.err, "note: nothing to rerun from " + ids.value()[0].id + "\n");
  EXPECT_NE(third.out.find("running 0 tests"), std::string::npos) << third.out;
  // ... and under E2E_NO_TESTS=fail that is a failed run.
  Environment strict = rerun;
  strict.emplace_back("E2E_NO_TESTS", "fail");
  const ProgramRun fourth = e2e::run_program(FDI_PROGRAM, campaign, tmp.path(), strict);
  EXPECT_EQ(fourth.code, 101) << fourth.out << fourth.err;
}

TEST(Record, RefusesBeforeAnyScenarioRuns) {
  ScratchTmp tmp;
  const std::string db = platform::path_text(tmp.path() / "runs.sqlite");
  ASSERT_TRUE(platform::write_file(tmp.path() / "junk", "not a database, longer than a header "
                                                        "of one hundred bytes would be, and more "
                                                        "text to get past it for certain....."));
  const std::string junk = platform::path_text(tmp.path() / "junk");
  // One recorded invocation, so a prefix can name it, and two more sharing
  // no prefix guarantee: `0`-`f` alone then names none, one, or several.
  ASSERT_EQ(e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(), {{"E2E_RECORD", db}}).code, 0);
  struct Case {
    Environment env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"E2E_RERUN", "latest"}},
       "error: E2E_RERUN is `latest`, but E2E_RECORD is not set: a rerun needs the store to "
       "read\n"},
      {{{"E2E_RECORD", db}, {"E2E_RERUN", "LATEST"}},
       "error: E2E_RERUN is `LATEST`, should be `latest` or a hex prefix of a recorded "
       "invocation's id\n"},
      {{{"E2E_RECORD", db}, {"E2E_RERUN", "0123456789abcdef0123456789abcdef0"}},
       "error: E2E_RERUN is `0123456789abcdef0123456789abcdef0`: no invocation has an id "
       "starting with 0123456789abcdef0123456789abcdef0\n"},
      {{{"E2E_RECORD", junk}},
       "error: E2E_RECORD is `" + junk + "`: cannot read the store " + junk +
           ": file is not a database\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ProgramRun run = e2e::run_program(FDI_PROGRAM, kQuick, tmp.path(), c.env);
    EXPECT_EQ(run.code, 101);
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out, "");
  }
}

// Only a store of this program's is written: anything else is refused
// before any scenario, byte for byte as it was, with nothing left beside
// it. (A file whose `runs` table is another's once crashed the program.)
TEST(Record, RefusesWhatIsNoStoreOfItsOwnAndLeavesItAsItWas) {
  ScratchTmp tmp;
  const fs::path earlier = tmp.path() / "earlier.sqlite";
  ASSERT_EQ(e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(),
                             {{"E2E_RECORD", platform::path_text(earlier)}})
                .code,
            0);
  struct Case {
    std::string name;
    std::string made;  // SQL that makes the file; empty: a folder
    std::string reason;
  };
  const std::string none = "not a store of recorded runs";
  const std::vector<Case> cases = {
      {"foreign-runs.db", "CREATE TABLE runs (x); INSERT INTO runs VALUES (1)", none},
      {"other-application.db", "PRAGMA application_id = 42; CREATE TABLE t (x)", none},
      {"version-0-tables.db", "CREATE TABLE invocations (id)", none},
      {"grown.sqlite", "CREATE TABLE extra (y)", none},
      {"newer.sqlite", "PRAGMA user_version = 9", ""},
      {"folder", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp.path() / c.name;
    const std::string shown = platform::path_text(file);
    if (c.made.empty()) {
      fs::create_directory(file);
    } else {
      if (c.name.ends_with(".sqlite")) {
        fs::copy_file(earlier, file);
        if (c.name == "grown.sqlite") as_an_earlier_build_left_it(file);
      }
      sql(file, c.made);
    }
    const std::string before = c.made.empty() ? "" : contents(file);
    const ProgramRun run =
        e2e::run_program(FDI_PROGRAM, kQuick, tmp.path(), {{"E2E_RECORD", shown}});
    const std::string reason =
        !c.reason.empty() ? c.reason
        : c.made.empty()  ? "cannot open the store " + shown + ": it is a folder"
                          : "the store " + shown + " has schema version 9; this program writes 5";
    EXPECT_EQ(run.code, 101);
    EXPECT_EQ(run.err, "error: E2E_RECORD is `" + shown + "`: " + reason + "\n");
    EXPECT_EQ(run.out, "");
    if (c.made.empty()) continue;
    EXPECT_EQ(contents(file), before);
    for (const char* beside : {"-journal", "-wal"})
      EXPECT_FALSE(fs::exists(shown + beside)) << beside;
  }
}

#ifndef _WIN32
// What is not a regular file named by its own path is refused before SQLite
// sees it: SQLite would follow the link, wait on the FIFO, and leave a
// journal beside the device.
TEST(Record, RefusesALinkAFifoAndADeviceBeforeSqliteOpensThem) {
  ScratchTmp tmp;
  const fs::path real = tmp.path() / "real.sqlite";
  ASSERT_EQ(e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(),
                             {{"E2E_RECORD", platform::path_text(real)}})
                .code,
            0);
  const std::string history = contents(real);
  fs::create_symlink(real, tmp.path() / "link.sqlite");
  ASSERT_EQ(mkfifo((tmp.path() / "fifo").c_str(), 0644), 0);
  const bool journal_before = fs::exists("/dev/null-journal");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {platform::path_text(tmp.path() / "link.sqlite"), "it is a symbolic link"},
      {platform::path_text(tmp.path() / "fifo"), "it is a FIFO"},
      {"/dev/null", "it is a character device, not a regular file"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    const ProgramRun run =
        e2e::run_program(FDI_PROGRAM, kQuick, tmp.path(), {{"E2E_RECORD", path}}, 10'000);
    EXPECT_EQ(run.code, 101);
    EXPECT_EQ(run.err,
              "error: E2E_RECORD is `" + path + "`: cannot open the store " + path + ": " + reason +
                  "\n");
  }
  EXPECT_EQ(contents(real), history);
  if (!journal_before) {
    EXPECT_FALSE(fs::exists("/dev/null-journal"));
  }
}
#endif

// The store, its -wal, -shm and -journal files and the evidence folder are
// outputs like the others: none may be another, or a junit document would
// overwrite the store's history.
TEST(Record, TheStoreAndItsCompanionsAreNoOtherOutput) {
  ScratchTmp tmp;
  const fs::path db = tmp.path() / "runs.sqlite";
  const std::string shown = platform::path_text(db);
  ASSERT_EQ(e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(), {{"E2E_RECORD", shown}}).code, 0);
  const std::string history = contents(db);
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::string line;
  };
  const auto same = [](std::string a, std::string a_path, std::string b, std::string b_path) {
    return "error: " + a + " `" + a_path + "` and " + b + " `" + b_path +
           "` name the same file; each needs a file of its own\n";
  };
  const std::vector<Case> cases = {
      {{}, {{"E2E_JUNIT", shown}}, same("E2E_JUNIT", shown, "E2E_RECORD", shown)},
      {{}, {{"E2E_JUNIT", shown + "-wal"}},
       same("E2E_JUNIT", shown + "-wal", "E2E_RECORD", shown + "-wal")},
      {{}, {{"XML_OUTPUT_FILE", shown + "-shm"}},
       same("XML_OUTPUT_FILE", shown + "-shm", "E2E_RECORD", shown + "-shm")},
      {{"--logfile", shown + "-journal"}, {},
       same("--logfile", shown + "-journal", "E2E_RECORD", shown + "-journal")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Environment env = c.env;
    env.emplace_back("E2E_RECORD", shown);
    const ProgramRun run = e2e::run_program(FDI_PROGRAM, with(kQuick, c.args), tmp.path(), env);
    EXPECT_EQ(run.code, 101);
    EXPECT_EQ(run.err, c.line);
  }
  // The evidence folder as the store.
  const fs::path kept = tmp.path() / "kept";
  fs::create_directory(kept);
  const std::string kept_shown = platform::path_text(kept);
  const ProgramRun run = e2e::run_program(
      FDI_PROGRAM, kQuick, tmp.path(), {{"E2E_RECORD", kept_shown}, {"E2E_KEEP_FAILED", kept_shown}});
  EXPECT_EQ(run.code, 101);
  EXPECT_EQ(run.err, same("E2E_RECORD", kept_shown, "E2E_KEEP_FAILED", kept_shown));
  EXPECT_EQ(contents(db), history);
  for (const char* beside : {"-journal", "-wal", "-shm"})
    EXPECT_FALSE(fs::exists(shown + beside) && fs::file_size(shown + beside) > 0) << beside;
}

// A store an earlier build wrote (its layout and version, no mark) is taken
// over: brought up to date, marked, and its history kept.
TEST(Record, TakesOverAStoreAnEarlierBuildWrote) {
  ScratchTmp tmp;
  for (const int version : {4, 3, 2, 1}) {
    SCOPED_TRACE(version);
    const fs::path db = tmp.path() / fmt::format("v{}.sqlite", version);
    const Environment env = {{"E2E_RECORD", platform::path_text(db)}};
    ASSERT_EQ(e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(), env).code, 0);
    as_an_earlier_build_left_it(db);
    if (version <= 3)
      sql(db,
          "ALTER TABLE invocations DROP COLUMN campaign; ALTER TABLE invocations DROP COLUMN task;"
          "ALTER TABLE invocations DROP COLUMN tasks;"
          "ALTER TABLE invocations DROP COLUMN first_task;"
          "ALTER TABLE invocations DROP COLUMN task_step; PRAGMA user_version = 3");
    if (version <= 2)
      sql(db, "ALTER TABLE tries DROP COLUMN velm_working_directory; PRAGMA user_version = 2");
    if (version <= 1) sql(db, "ALTER TABLE tries DROP COLUMN velm_program; PRAGMA user_version = 1");
    const ProgramRun run =
        e2e::run_program(FDI_PROGRAM, {"--exact", "scan_emits_file_drop_event"}, tmp.path(), env);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(sql(db, "PRAGMA application_id"), std::to_string(store::kApplicationId));
    EXPECT_EQ(sql(db, "PRAGMA user_version"), std::to_string(store::kSchemaVersion));
    const store::Store s = open_store(db);
    const auto invocations = s.invocations();
    ASSERT_TRUE(invocations);
    ASSERT_EQ(invocations.value().size(), 2u);
    EXPECT_EQ(invocations.value()[0].passed, 1);
    EXPECT_EQ(invocations.value()[1].ended, store::kPassed);
  }
}

// A store marked as this program's whose tables someone else changed: every
// statement that fails is a warning carried to its line, never a crash.
TEST(Record, AStoreWhoseTablesWereChangedIsAWarningNotACrash) {
  ScratchTmp tmp;
  const fs::path db = tmp.path() / "runs.sqlite";
  const std::string shown = platform::path_text(db);
  ASSERT_EQ(e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(), {{"E2E_RECORD", shown}}).code, 0);
  sql(db, "DROP TABLE runs; CREATE TABLE runs (x)");
  const ProgramRun run = e2e::run_program(FDI_PROGRAM, {"--exact", "scan_emits_file_drop_event"},
                                          tmp.path(), {{"E2E_RECORD", shown}});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.err.starts_with("warning: could not record the run into E2E_RECORD `" + shown +
                                  "`: cannot read the store: "))
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  const ProgramRun show = e2e::run_program(FDI_RUNS, {"--store", shown, "show", "latest"}, tmp.path());
  EXPECT_EQ(show.code, 1);
  EXPECT_TRUE(show.err.starts_with("error: cannot read the store: ")) << show.err;
}

// Each try's output is stored once (the run and the failure text read it
// from the try) and cut as velm's streams are: a 2 MiB failure costs the
// store 2 MiB, not three copies of it; the page shows the ends of each.
TEST(Record, EachTrysOutputIsStoredOnceAndCut) {
  ScratchTmp tmp;
  const fs::path db = tmp.path() / "runs.sqlite";
  const ProgramRun run = e2e::run_program(
      FDI_PROGRAM, {"--exact", "scan_emits_file_drop_event"}, tmp.path(),
      {{"E2E_RECORD", platform::path_text(db)}, {"VELM_STANDIN_FAULT", "loud-exit-2"}});
  ASSERT_EQ(run.code, 101) << run.err;
  const store::Store s = open_store(db);
  const auto runs = s.runs(s.resolve("latest").value(), true);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs.value().size(), 1u);
  const store::Run& r = runs.value()[0];
  ASSERT_EQ(r.tries.size(), 1u);
  const store::Try& t = r.tries[0];
  EXPECT_GT(t.captured.total, static_cast<std::int64_t>(2 * store::kStreamPart));
  EXPECT_EQ(t.captured.head.size(), store::kStreamPart);
  EXPECT_EQ(t.captured.tail.size(), store::kStreamPart);
  // The kept ends are those of what the program reported. Half a megabyte
  // of like lines is sought with a skip table: a plain find compares each
  // place at length, which under ThreadSanitizer takes minutes.
  const auto holds = [&](const std::string& part) {
    return std::search(run.out.begin(), run.out.end(),
                       std::boyer_moore_horspool_searcher(part.begin(), part.end())) !=
           run.out.end();
  };
  EXPECT_TRUE(holds(t.captured.head));
  EXPECT_TRUE(holds(t.captured.tail));
  // The failure text is read from the kept output: the report's start,
  // within the head, and its end, within the tail.
  ASSERT_TRUE(t.failure_at.has_value());
  EXPECT_TRUE(t.failure_text.cut());
  EXPECT_TRUE(t.failure_text.head.starts_with(t.message + "\n")) << t.failure_text.head.substr(0, 200);
  EXPECT_FALSE(t.failure_text.tail.empty());
  EXPECT_NE(t.captured.tail.find(t.failure_text.tail), std::string::npos);
  EXPECT_EQ(r.captured, t.captured.joined());
  EXPECT_EQ(sql(db, "SELECT sum(length(captured)) FROM runs"), "0");
  EXPECT_EQ(sql(db, "SELECT sum(length(failure_text) + ifnull(length(failure_tail), 0)) FROM tries"), "0");
  ASSERT_TRUE(t.velm.has_value());
  EXPECT_TRUE(t.velm->err.cut());
  EXPECT_LT(fs::file_size(db) + fs::file_size(platform::path_text(db) + "-wal"), 3u << 20);

  const fs::path page = tmp.path() / "page.html";
  const ProgramRun html =
      e2e::run_program(FDI_RUNS, {"--store", platform::path_text(db), "html", "latest", "-o",
                                  platform::path_text(page)},
                       tmp.path());
  ASSERT_EQ(html.code, 0) << html.err;
  const std::string text = contents(page);
  EXPECT_LT(text.size(), 3u << 20);
  for (const std::int64_t left_out : {t.captured.left_out(), t.velm->err.left_out()})
    EXPECT_NE(text.find(fmt::format("[... {} bytes left out ...]", left_out)), std::string::npos)
        << left_out;
}

// An invocation never closed is shown incomplete once its process is gone,
// and still running while it is not; E2E_RERUN=latest passes over it, and
// says which one it took.
TEST(Record, AnInvocationNeverClosedIsIncompleteOnceItsProcessIsGone) {
  FDI_SKIP_WITHOUT_LINUX("no way to tell an ended but unreaped process from a live one, and this "
                         "test keeps its children unreaped");
  ScratchTmp tmp;
  const fs::path db = tmp.path() / "runs.sqlite";
  const std::string shown = platform::path_text(db);
  const Environment env = {{"E2E_RECORD", shown}};
  ASSERT_EQ(e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(), env).code, 0);
  ASSERT_EQ(e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(), env).code, 0);
  const std::string newest = open_store(db).resolve("latest").value();
  // As a killed run leaves it: no end.
  sql(db, "UPDATE invocations SET ended = 'running', ended_at = NULL, exit_status = NULL WHERE id = '" +
              newest + "'");
  const auto listed = [&] {
    return e2e::run_program(FDI_RUNS, {"--store", shown, "list"}, tmp.path()).out;
  };
  EXPECT_NE(listed().find("  incomplete\n"), std::string::npos) << listed();
  const ProgramRun json =
      e2e::run_program(FDI_RUNS, {"--store", shown, "show", newest, "--format", "json"}, tmp.path());
  EXPECT_NE(json.out.find("\"ended\": \"running\",\n    \"status\": \"incomplete\",\n    "
                          "\"unrecorded\": null,"),
            std::string::npos)
      << json.out.substr(0, 400);
  const ProgramRun rerun = e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(),
                                            {{"E2E_RECORD", shown}, {"E2E_RERUN", "latest"}});
  EXPECT_EQ(rerun.code, 0);
  const auto ids = open_store(db).invocations().value();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(rerun.err, "note: E2E_RERUN=latest is " + ids[2].id +
                           ", the newest invocation recorded whole; passed over: " + newest +
                           " (incomplete)\nnote: nothing to rerun from " + ids[2].id + "\n");
  // A process that still runs (this one) keeps it running.
  sql(db, "UPDATE invocations SET process = '" + platform::process_mark() + "' WHERE id = '" +
              newest + "'");
  EXPECT_NE(listed().find("  running\n"), std::string::npos) << listed();
}

TEST(Record, FourInvocationsAtOnceLoseNothing) {
  ScratchTmp tmp;
  const std::string db = platform::path_text(tmp.path() / "runs.sqlite");
  std::vector<ProgramRun> runs(4);
  std::vector<std::thread> threads;
  for (ProgramRun& run : runs)
    threads.emplace_back([&] {
      run = e2e::run_program(FDI_PROGRAM, with(kQuick, {"--test-threads", "4"}), tmp.path(),
                             {{"E2E_RECORD", db}, {"E2E_REPEAT", "5"}});
    });
  for (std::thread& t : threads) t.join();
  for (const ProgramRun& run : runs) EXPECT_EQ(run.code, 0) << run.out << run.err;
  const store::Store s = open_store(tmp.path() / "runs.sqlite");
  const auto invocations = s.invocations();
  ASSERT_TRUE(invocations);
  ASSERT_EQ(invocations.value().size(), 4u);
  for (const store::Invocation& i : invocations.value()) {
    EXPECT_EQ(i.ended, store::kPassed);
    EXPECT_EQ(i.passed, 20);
    const auto recorded = s.runs(i.id, true);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded.value().size(), 20u);
    for (const store::Run& r : recorded.value()) {
      EXPECT_EQ(r.outcome, store::kOutcomePassed) << r.name;
      EXPECT_EQ(r.tries.size(), 1u) << r.name;
    }
  }
}

#ifndef _WIN32
// A store that stops taking writes (here a file-size limit, as a full disk
// would) costs one warning; the report is the one the run gives unrecorded.
// The invocation is marked unrecorded, from when and why, and a rerun of
// the latest passes over it.
TEST(Record, AStoreThatCannotBeWrittenWarnsOnceAndChangesNoReport) {
  ScratchTmp tmp;
  const std::string db = platform::path_text(tmp.path() / "runs.sqlite");
  ASSERT_EQ(e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(), {{"E2E_RECORD", db}}).code, 0);
  const auto masked = [](const std::string& out) {
    return std::regex_replace(out, std::regex("[0-9]+\\.[0-9]+"), "X");
  };
  // SIGXFSZ ignored across exec: a write past the limit fails with EFBIG.
  const std::string limited =
      "trap '' XFSZ; ulimit -f 128; exec \"$0\" \"$@\"";
  const std::vector<std::string> args = {"-c", limited, FDI_PROGRAM, "--test-threads", "1",
                                         "--skip", "stale_signoff", "--skip", "wrapper"};
  const ProgramRun full = e2e::run_program("/bin/sh", args, tmp.path(),
                                           {{"E2E_RECORD", db}, {"E2E_REPEAT", "20"}});
  const ProgramRun plain = e2e::run_program("/bin/sh", args, tmp.path(), {{"E2E_REPEAT", "20"}});
  EXPECT_EQ(full.code, 0);
  EXPECT_EQ(masked(full.out), masked(plain.out));
  EXPECT_TRUE(full.err.starts_with("warning: could not record the run into E2E_RECORD `" + db +
                                   "`: cannot write the store: "))
      << full.err;
  EXPECT_EQ(std::count(full.err.begin(), full.err.end(), '\n'), 1) << full.err;

  const ProgramRun list = e2e::run_program(FDI_RUNS, {"--store", db, "list"}, tmp.path());
  EXPECT_TRUE(list.out.substr(0, list.out.find('\n')).ends_with("  unrecorded")) << list.out;
  const ProgramRun show = e2e::run_program(FDI_RUNS, {"--store", db, "show", "latest"}, tmp.path());
  const std::regex note("\nnote: the run went on unrecorded from [0-9-]+ [0-9:]+Z: cannot write "
                        "the store: [^\n]+\n$");
  EXPECT_TRUE(std::regex_search(show.out, note)) << show.out;
  const auto ids = open_store(platform::path_from_text(db)).invocations().value();
  ASSERT_EQ(ids.size(), 2u);
  const ProgramRun rerun = e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(),
                                            {{"E2E_RECORD", db}, {"E2E_RERUN", "latest"}});
  EXPECT_EQ(rerun.err, "note: E2E_RERUN=latest is " + ids[1].id +
                           ", the newest invocation recorded whole; passed over: " + ids[0].id +
                           " (unrecorded)\nnote: nothing to rerun from " + ids[1].id + "\n");
}
#endif

}  // namespace
}  // namespace fdi
