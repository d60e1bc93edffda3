// E2E_RECORD and E2E_RERUN through the built program: what a recording
// holds, a rerun of exactly what failed that converges, refusals before any
// scenario, several invocations into one store, and a store that cannot be
// written to.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "store/store.h"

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
      // The failure text is stored once, inside the captured report.
      EXPECT_NE(t.captured.head.find("panicked at"), std::string::npos);
      EXPECT_NE(t.captured.head.find("  left: Some(2)"), std::string::npos);
      EXPECT_EQ(t.failure_text.total, 0);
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
}
#endif

}  // namespace
}  // namespace fdi
