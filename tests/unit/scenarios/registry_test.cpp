#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "scenarios/file_drop_integration.h"

namespace fdi::scenarios {
namespace {

std::vector<std::string> source_lines(std::string_view relative) {
  std::ifstream in(std::string(FDI_PROJECT_ROOT) + "/" + std::string(relative));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Registry, NineScenariosInByteOrderWithTheirIgnoreReasons) {
  struct Expected {
    std::string_view name;
    std::optional<std::string_view> ignore_message;
    std::size_t message_length;
  };
  const Expected expected[] = {
      {"psyche_download_appends_both_pending_when_both_exist", {}, 0},
      {"psyche_download_appends_pending_commune", {}, 0},
      {"scan_emits_file_drop_event", {}, 0},
      {"signoff_listener_exits_zero", {}, 0},
      {"stale_signoff_md_does_not_kill_fresh_live_start", {}, 0},
      {"wrapper_consume_happy_path",
       "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract locked "
       "by Plan 02 file_drop_handler_tests (unit)",
       129},
      {"wrapper_kind_validation_rejects_rogue_kind",
       "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H", 72},
      {"wrapper_path_validation_rejects_non_claude_dir",
       "path containment canonically covered by Plan 02 file_drop_handler_tests::G", 74},
      {"wrapper_retains_on_exit_nonzero",
       "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain decision locked "
       "by Plan 02 unit tests",
       110},
  };
  const auto tests = registry();
  ASSERT_EQ(tests.size(), std::size(expected));
  for (std::size_t i = 0; i < tests.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(tests[i].name, expected[i].name);
    EXPECT_EQ(tests[i].ignore, expected[i].ignore_message.has_value());
    EXPECT_EQ(tests[i].ignore_message, expected[i].ignore_message);
    if (expected[i].ignore_message) {
      EXPECT_EQ(tests[i].ignore_message->size(), expected[i].message_length);
    }
    if (i > 0) {
      EXPECT_LT(tests[i - 1].name, tests[i].name);
    }
  }
}

// The positions are what the machine-readable listing shows; they must point
// at each scenario's name in the source file the registry names.
TEST(Registry, SourcePositionsAreTrueOfTheScenarioSource) {
  for (const suite::TestCase& test : registry()) {
    SCOPED_TRACE(test.name);
    const auto lines = source_lines(test.source_path);
    ASSERT_GE(lines.size(), test.start_line);
    ASSERT_GE(test.start_line, 1u);
    const std::string& line = lines[test.start_line - 1];
    EXPECT_EQ(line.find(test.name), test.start_col - 1) << line;
    EXPECT_EQ(test.end_line, test.start_line);
    EXPECT_EQ(test.end_col, test.start_col + test.name.size());
    // The name stands whole, not as the prefix of a longer identifier.
    EXPECT_EQ(line.substr(test.end_col - 1, 1), "(");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.rfind("void " + std::string(test.name) + "(", 0) == 0;
                            }),
              1);
    EXPECT_NE(test.body, nullptr);
  }
}

TEST(FileDropEvent, MatchesTypeAndKindAnywhereExactly) {
  struct Case {
    std::string_view body;
    std::string_view kind;
    bool expected;
  };
  const Case cases[] = {
      {R"(<e type="file_drop" kind="commune">x</e>)", "commune", true},
      {R"(<e kind="commune" type="file_drop"/>)", "commune", true},
      {R"(type="file_drop"kind="signoff")", "signoff", true},
      {R"(<e type="file_drop" kind="signoff"/>)", "commune", false},
      {R"(<e type="file_drop" kind="Commune"/>)", "commune", false},
      {R"(<e type='file_drop' kind="commune"/>)", "commune", false},
      {R"(<e type="FILE_DROP" kind="commune"/>)", "commune", false},
      {R"(<e kind="commune"/>)", "commune", false},
      {"", "commune", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_file_drop_event(c.body, c.kind), c.expected) << c.body << " / " << c.kind;
  }
}

}  // namespace
}  // namespace fdi::scenarios
