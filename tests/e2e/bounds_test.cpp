// What a velm that writes without end meets, through the built program:
// each stream is kept up to E2E_MAX_OUTPUT and the rest read and dropped,
// failing the run with the count; a file a scenario reads is read up to a
// bound and no further.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "platform/fs.h"
#include "program_run.h"

namespace fdi {
namespace {

using namespace e2e;

constexpr const char* kScan = "scan_emits_file_drop_event";

// What the stand-in's loud-exit-2 fault writes on stderr.
std::string loud_lines() {
  std::string text;
  for (int i = 0; text.size() < 2 * 1024 * 1024; ++i) {
    text += "velm: line " + std::to_string(i) + " of a flood on stderr\n";
  }
  return text;
}

TEST(OutputBound, ACheckThatFailsOnACutStreamQuotesWhatWasKeptAndNotesWhatWasDropped) {
  ScratchTmp tmp;
  const ProgramRun run = run_program(FDI_PROGRAM, {"--exact", kScan}, tmp.path(),
                                     {{"VELM_STANDIN_FAULT", "loud-exit-2"},
                                      {"E2E_MAX_OUTPUT", "1K"}});
  EXPECT_EQ(run.code, 101) << run.err;
  const std::string lines = loud_lines();
  // The message is the check's own, on the first 1024 bytes exactly; the
  // stream it does not quote follows.
  const auto text = failure_text(run.out);
  ASSERT_TRUE(text) << run.out;
  const std::string expected =
      "assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or "
      "signoff); got code=Some(2) stderr=" +
      lines.substr(0, 1024) +
      "\n  left: Some(2)\n right: Some(0)\nnote: velm's stderr was cut at 1024 bytes "
      "(E2E_MAX_OUTPUT): " +
      std::to_string(lines.size() - 1024) + " more were read and dropped\n";
  EXPECT_EQ(text->substr(0, expected.size()), expected) << run.out;
  static const std::regex stdout_note(
      R"(note: velm's stdout \(\d+ bytes\): "PULSE_TRIGGER agent=scan1-\d+-\d+ pending=1\\n")");
  EXPECT_TRUE(std::regex_match(text->substr(std::min(expected.size(), text->size())), stdout_note))
      << *text;
}

TEST(OutputBound, ARunWhoseChecksAllPassStillFailsOnACutStreamAndKeepsItsEvidence) {
  ScratchTmp tmp;
  ScratchTmp keep;
  const ProgramRun run = run_program(FDI_PROGRAM, {"--exact", kScan}, tmp.path(),
                                     {{"VELM_STANDIN_FAULT", "flood"},
                                      {"VELM_STANDIN_FLOOD_MIB", "1"},
                                      {"E2E_MAX_OUTPUT", "64K"},
                                      {"E2E_KEEP_FAILED", platform::path_text(keep.path())}});
  EXPECT_EQ(run.code, 101) << run.out;
  const auto text = failure_text(run.out);
  ASSERT_TRUE(text) << run.out;
  // stdout holds the listener's own lines after the flood; stderr only the
  // flood.
  static const std::regex both(
      R"(velm's stdout was cut at 65536 bytes \(E2E_MAX_OUTPUT\): \d+ more were read and dropped; velm's stderr was cut at 65536 bytes \(E2E_MAX_OUTPUT\): 983040 more were read and dropped)");
  const std::string first_line = text->substr(0, text->find('\n'));
  EXPECT_TRUE(std::regex_match(first_line, both)) << *text;
  // Each stream's note shows the end of what was kept.
  EXPECT_NE(text->find("\nnote: velm's stdout (65536 bytes): \""), std::string::npos) << *text;
  EXPECT_NE(text->find("\nnote: velm's stderr (65536 bytes): \""), std::string::npos) << *text;
  const fs::path kept = keep.path() / kScan;
  EXPECT_EQ(platform::read_file(kept / "stderr").value().size(), 65536u);
  EXPECT_NE(platform::read_file(kept / "failure.txt").value().find(*text), std::string::npos);
  EXPECT_TRUE(platform::exists(kept / "home" / ".qav"));
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(FileBound, ALiveContextFileOverTheBoundFailsItsReadWithItsSizeNoted) {
  for (const char* scenario : {"psyche_download_appends_pending_commune",
                               "psyche_download_appends_both_pending_when_both_exist"}) {
    SCOPED_TRACE(scenario);
    ScratchTmp tmp;
    // 3 GiB, sparse: the sections, then a hole.
    const ProgramRun run = run_program(FDI_PROGRAM, {"--exact", scenario}, tmp.path(),
                                       {{"VELM_STANDIN_FAULT", "context-huge"}});
    EXPECT_EQ(run.code, 101) << run.err;
    static const std::regex cut(
        R"(expected a value but the step returned an error: Custom \{ kind: InvalidData, error: "file is larger than 268435456 bytes, the most a scenario reads" \}
note: \.qav[/\\]psyches[/\\]tracked[/\\]agents[/\\]psdl2?-\d+-\d+[/\\]live_context\.md is 3221225472 bytes; the first 268435456 were read
note: velm's stdout \(\d+ bytes\): "# Live context for psdl2?-\d+-\d+\\n[^\n]*"
note: velm's stderr \(0 bytes\): \(empty\))");
    const auto text = failure_text(run.out);
    ASSERT_TRUE(text) << run.out;
    EXPECT_TRUE(std::regex_match(*text, cut)) << *text;
    EXPECT_TRUE(tmp.entries().empty());
  }
}

}  // namespace
}  // namespace fdi
