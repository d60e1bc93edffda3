// file_drop_runs on both systems, on a store the program recorded: the
// commands answer, and its errors are one line with status 1; what it is
// given to read or write that is no regular file is refused at once. (The
// statistics, the trace's shape, a store another user cannot write and the
// page in a browser: runs_test.py.)

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "program_run.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fdi {
namespace {

using e2e::ProgramRun;
using e2e::ScratchTmp;
namespace fs = std::filesystem;

TEST(FileDropRuns, AnswersFromWhatTheProgramRecorded) {
  ScratchTmp tmp;
  const std::string db = platform::path_text(tmp.path() / "runs.sqlite");
  const ProgramRun recorded = e2e::run_program(
      FDI_PROGRAM, {"--exact", "scan_emits_file_drop_event"}, tmp.path(),
      {{"E2E_RECORD", db}, {"E2E_REPEAT", "3"}, {"VELM_STANDIN_FAULT", "exit-2"}});
  ASSERT_EQ(recorded.code, 101) << recorded.out << recorded.err;
  auto runs = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--store", db});
    return e2e::run_program(FDI_RUNS, args, tmp.path());
  };
  const ProgramRun list = runs({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("0 passed, 3 failed, 0 flaky, 0 ignored  failed\n"), std::string::npos)
      << list.out;
  const ProgramRun show = runs({"show", "latest"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_NE(show.out.find("test result: FAILED. 0 passed; 3 failed;"), std::string::npos)
      << show.out;
  // The three runs failed alike, but for their agents.
  const ProgramRun flaky = runs({"flaky"});
  EXPECT_EQ(flaky.code, 0) << flaky.err;
  EXPECT_NE(flaky.out.find("\nscan_emits_file_drop_event: 3 runs failed every try, 0 passed on a "
                           "later try; same failure: \"assertion `left == right` failed: "),
            std::string::npos)
      << flaky.out;
  const ProgramRun json = runs({"show", "latest", "--format", "json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\n  \"schema_version\": 1,\n  \"invocation\": {\n"))
      << json.out;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n') > 100, true);
  EXPECT_NE(json.out.find("\"ended\": \"exited\",\n            \"exit_code\": 2,"),
            std::string::npos)
      << json.out;
  const ProgramRun trace = runs({"trace", "latest"});
  EXPECT_EQ(trace.code, 0) << trace.err;
  EXPECT_TRUE(trace.out.starts_with("{\"displayTimeUnit\": \"ms\", \"traceEvents\": ["));
  const fs::path page = tmp.path() / "page.html";
  const ProgramRun html = runs({"html", "latest", "-o", platform::path_text(page)});
  EXPECT_EQ(html.code, 0) << html.err;
  auto text = platform::read_file(page);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text.value().begin(), text.value().end(), '\n') > 10, true);
  EXPECT_NE(text.value().find("<article class=\"failure\">"), std::string::npos);

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"show", "ffffffffffffffffff"}, {"nope"},
                                             {"compare", "latest"},
                                             {"show", "latest", "--format", "xml"},
                                             {"list", "--format", "json"}}) {
    const ProgramRun bad = runs(args);
    EXPECT_EQ(bad.code, 1) << args[0];
    EXPECT_TRUE(bad.err.starts_with("error: ")) << bad.err;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    EXPECT_EQ(bad.out, "");
  }
}

// A campaign of three tasks, one of which never recorded: the others'
// stores merged give one campaign, which every command that reads runs takes
// as `campaign:<id>`; the same name used anew is another campaign.
TEST(FileDropRuns, TasksOfOneCampaignReadAsOne) {
  ScratchTmp tmp;
  auto task = [&](const std::string& slice, const std::string& fault) {
    const std::string db = platform::path_text(tmp.path() / ("task-" + slice.substr(0, 1) + ".sqlite"));
    const ProgramRun ran = e2e::run_program(
        FDI_PROGRAM, {"--exact", "scan_emits_file_drop_event", "signoff_listener_exits_zero"},
        tmp.path(),
        {{"E2E_RECORD", db}, {"E2E_REPEAT", "3"}, {"E2E_PARTITION", slice},
         {"E2E_CAMPAIGN", "nightly"}, {"VELM_STANDIN_FAULT", fault}});
    EXPECT_EQ(ran.code, fault.empty() ? 0 : 101) << ran.out << ran.err;
    return db;
  };
  const std::string merged = platform::path_text(tmp.path() / "merged.sqlite");
  auto runs = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--store", merged});
    return e2e::run_program(FDI_RUNS, args, tmp.path());
  };
  ASSERT_EQ(runs({"import", task("1/3", ""), task("3/3", "exit-2")}).code, 0);

  const ProgramRun list = runs({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  ASSERT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1) << list.out;
  EXPECT_TRUE(list.out.starts_with("campaign:nightly@")) << list.out;
  EXPECT_TRUE(list.out.ends_with("2 passed, 2 failed, 0 flaky, 0 ignored  failed  2/3 tasks, "
                                 "missing: 2\n"))
      << list.out;

  const ProgramRun show = runs({"show", "campaign:nightly"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("campaign nightly@")) << show.out;
  EXPECT_NE(show.out.find(": 2/3 tasks, missing: 2; 2 passed, 2 failed, 0 flaky, 0 ignored; "
                          "failed\n"),
            std::string::npos)
      << show.out;
  for (const char* heading : {"\n== task 1 on ", "\n== task 3 on "})
    EXPECT_NE(show.out.find(heading), std::string::npos) << heading << show.out;

  const ProgramRun flaky = runs({"flaky", "campaign:nightly"});
  EXPECT_EQ(flaky.code, 0) << flaky.err;
  EXPECT_NE(flaky.out.find("signoff_listener_exits_zero"), std::string::npos) << flaky.out;
  EXPECT_EQ(runs({"compare", "campaign:nightly", "campaign:n"}).code, 0);
  const ProgramRun html = runs({"html", "campaign:nightly"});
  EXPECT_EQ(html.code, 0) << html.err;
  EXPECT_NE(html.out.find(">task 1 on "), std::string::npos);
  EXPECT_NE(html.out.find(">task 3 on "), std::string::npos);

  // The name used anew, task 1 again: a second campaign, and a prefix that
  // names both is refused.
  ASSERT_EQ(runs({"import", task("1/3", "")}).code, 0);
  const ProgramRun two = runs({"list"});
  EXPECT_EQ(std::count(two.out.begin(), two.out.end(), '\n'), 2) << two.out;
  EXPECT_NE(two.out.find("1/3 tasks, missing: 2, 3\n"), std::string::npos) << two.out;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"show", "campaign:nightly"}, {"trace", "campaign:nightly"}, {"show", "campaign:x"}}) {
    const ProgramRun bad = runs(args);
    EXPECT_EQ(bad.code, 1) << args[1];
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  }
}

// The command line before any store is opened: each option as it is
// spelled, where its value goes, and the one line a mistake gets.
TEST(FileDropRuns, CommandLineIsReadExactly) {
  ScratchTmp tmp;
  auto runs = [&](std::vector<std::string> args) {
    return e2e::run_program(FDI_RUNS, std::move(args), tmp.path(), {{"E2E_RECORD", ""}});
  };
  const ProgramRun help = runs({"--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_NE(help.out.find("\n\nOptions:\n"
                          "    --store FILE                    the store (default: E2E_RECORD)\n"
                          "    -h, --help                      print this help\n\n"
                          "Commands:\n"
                          "    list                            one line per recorded invocation, "
                          "newest\n"
                          "                                    first\n"),
            std::string::npos)
      << help.out;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"help"}, {"list", "--store", "x", "--help"}, {"frob", "-h"}})
    EXPECT_EQ(runs(args).out, help.out) << args[0];

  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "error: no command; see --help\n"},
      {{"-"}, "error: unknown command `-`; see --help\n"},
      {{"list", "--store"}, "error: --store needs a value\n"},
      {{"html", "latest", "-o"}, "error: -o needs a value\n"},
      {{"--store=a", "list"}, "error: unknown option `--store=a`; see --help\n"},
      {{"-oo"}, "error: unknown option `-oo`; see --help\n"},
      {{"--"}, "error: unknown option `--`; see --help\n"},
      {{"--bogus", "--store"}, "error: unknown option `--bogus`; see --help\n"},
      {{"flaky", "--last", "0"}, "error: --last `0` should be a whole number of at least 1\n"},
      {{"flaky", "--last", "1", "--last", "x"},
       "error: --last `x` should be a whole number of at least 1\n"},
      {{"prune", "--keep", "-1"}, "error: --keep `-1` should be a whole number of at least 0\n"},
      {{"prune", "--keep", "1234567890123"},
       "error: --keep `1234567890123` should be a whole number of at least 0\n"},
      // A value is taken whole, even one that looks like an option.
      {{"list", "--format", "--help"}, "error: `--format` is for `show`\n"},
      {{"prune", "--keep", "0", "-"}, "error: `prune` takes no invocation\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun bad = runs(c.args);
    EXPECT_EQ(bad.code, 1) << c.err;
    EXPECT_EQ(bad.err, c.err);
    EXPECT_EQ(bad.out, "");
  }
}

#ifndef _WIN32
// A FIFO is refused rather than waited on, a link rather than written
// through, a folder rather than failed on late: one error line each, and
// what the link names is left as it was. An -o file is written whole under
// a temporary name and renamed into place.
TEST(FileDropRuns, RefusesWhatIsNoRegularFileAndWritesItsFilesWhole) {
  ScratchTmp tmp;
  const std::string db = platform::path_text(tmp.path() / "runs.sqlite");
  ASSERT_EQ(e2e::run_program(FDI_PROGRAM, {"zzz"}, tmp.path(), {{"E2E_RECORD", db}}).code, 0);
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const fs::path target = tmp.path() / "target.html";
  ASSERT_TRUE(platform::write_file(target, "kept"));
  fs::create_symlink(target, tmp.path() / "link.html");
  const std::string f = platform::path_text(fifo);
  const std::string link = platform::path_text(tmp.path() / "link.html");
  const std::string folder = platform::path_text(tmp.path());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--store", f, "list"}, "error: cannot open the store " + f + ": it is a FIFO\n"},
      {{"--store", db, "import", f}, "error: cannot open the store " + f + ": it is a FIFO\n"},
      {{"--store", db, "html", "latest", "-o", f}, "error: cannot write " + f + ": it is a FIFO\n"},
      {{"--store", db, "trace", "latest", "-o", link},
       "error: cannot write " + link + ": it is a symbolic link\n"},
      {{"--store", db, "html", "latest", "-o", folder},
       "error: cannot write " + folder + ": it is a folder\n"},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(line);
    const ProgramRun run = e2e::run_program(FDI_RUNS, args, tmp.path(), {}, 10'000);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, line);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(platform::read_file(target).value(), "kept");

  // An earlier page is replaced whole, and nothing is left beside it.
  const ProgramRun trace =
      e2e::run_program(FDI_RUNS, {"--store", db, "trace", "latest", "-o",
                                  platform::path_text(target)}, tmp.path());
  EXPECT_EQ(trace.code, 0) << trace.err;
  EXPECT_TRUE(platform::read_file(target).value().starts_with("{\"displayTimeUnit\""));
  EXPECT_FALSE(fs::exists(platform::partial_name(target)));
}
#endif

}  // namespace
}  // namespace fdi
