/*
 * Holds the scenario registry to the source text it describes, and pins down which event bodies
 * count as file drops. The first test reads each scenario's source from the project tree and looks
 * for its registration form at the recorded position. The second runs a table of bodies through
 * the matcher.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "scenarios/file_drop_integration.h"

namespace fdi::scenarios {
namespace {

// A file that cannot be opened yields no lines, which the caller's assertions on the start line
// turn into a failure.
std::vector<std::string> source_lines(std::string_view relative) {
  std::ifstream in(std::string(FDI_PROJECT_ROOT) + "/" + std::string(relative));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The positions are what the machine-readable listing shows; they must point
// at each scenario's name in its registration form, in the source file the
// registry names.
TEST(Registry, SourcePositionsAreTrueOfTheScenarioSource) {
  // The count is fixed, so adding or removing a scenario means changing it here too.
  ASSERT_EQ(registry().size(), 9u);
  for (const suite::TestCase& test : registry()) {
    SCOPED_TRACE(test.name);
    const auto lines = source_lines(test.source_path);
    ASSERT_GE(lines.size(), test.start_line);
    // Lines count from one; this and the check above must hold before the vector is indexed.
    ASSERT_GE(test.start_line, 1u);
    const std::string& line = lines[test.start_line - 1];
    // The name stands whole inside its form: "BODY(<name>)".
    const std::string form = std::string(suite::kBodyFormOpening) + std::string(test.name) + ")";
    // The column is one-based and points at the name, so stepping back over the opening gives the
    // column of the whole form. The subtraction is unsigned, so the result is used only after the
    // next assertion has ruled out wrapping.
    const std::size_t form_col = test.start_col - suite::kBodyFormOpening.size();
    ASSERT_GE(test.start_col, 1 + suite::kBodyFormOpening.size());
    EXPECT_EQ(line.substr(form_col - 1, form.size()), form) << line;
    EXPECT_EQ(test.end_line, test.start_line);
    // The end column is exclusive, one past the name's last character.
    EXPECT_EQ(test.end_col, test.start_col + test.name.size());
    // The form may appear on one line only, otherwise a search for the scenario would be
    // ambiguous.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.find(form) != std::string::npos;
                            }),
              1);
    EXPECT_EQ(test.ignore, test.ignore_message.has_value());
    EXPECT_NE(test.body, nullptr);
  }
}

TEST(FileDropEvent, MatchesTypeAndKindAttributesAnywhereExactly) {
  struct Case {
    std::string_view body;
    std::string_view kind;
    bool expected;
  };
  // Attribute order, a missing tag and missing space between attributes make no difference, while
  // quote style, letter case and the full attribute name do.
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
      // Only an attribute of its own counts, not one whose name ends so.
      {R"(<e type="file_drop" kind="unknown" guessed_kind="commune"/>)", "commune", false},
      {R"(<e subtype="file_drop" kind="commune"/>)", "commune", false},
      {R"(<e x:type="file_drop" data-kind="commune"/>)", "commune", false},
      {R"(<e type="file_drop" my.kind="commune" kind_2="commune"/>)", "commune", false},
      {R"(<e subtype="file_drop" guessed_kind="commune" type="file_drop" kind="commune"/>)",
       "commune", true},
      {"type=\"file_drop\"\n\tkind=\"commune\"", "commune", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_file_drop_event(c.body, c.kind), c.expected) << c.body << " / " << c.kind;
  }
}

}  // namespace
}  // namespace fdi::scenarios
