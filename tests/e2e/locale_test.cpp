// The user's locale changes nothing the program writes: numbers, times and
// messages come out byte for byte the same under a German locale and under C.

#include <gtest/gtest.h>

#include <locale.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "program_run.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr const char* kGerman = "de_DE.UTF-8";

bool locale_exists(const char* name) {
  const locale_t locale = newlocale(LC_ALL_MASK, name, nullptr);
  if (locale == nullptr) return false;
  freelocale(locale);
  return true;
}

ProgramRun run_under(const char* locale, const std::vector<std::string>& args) {
  ScratchTmp tmp;
  return run_program(FDI_PROGRAM, args, tmp.path(),
                     {{"LC_ALL", locale},
                      {"LANG", locale},
                      {"E2E_UNSTABLE", "1"},
                      {"E2E_TEST_TIME_INTEGRATION", "1,100000"},
                      {"VELM_STANDIN_FAULT", "exit-2"}});
}

// Digits differ from run to run (times, ids, pids), and so do the homes'
// random names; what a locale would change (separators, words) stays.
std::string masked(const std::string& text) {
  static const std::regex home(R"(\.tmp[A-Za-z0-9]{6})");
  static const std::regex digits(R"(\d+)");
  return std::regex_replace(std::regex_replace(text, home, ".tmp<home>"), digits, "N");
}

class Locale : public ::testing::TestWithParam<std::string> {};

// Failures (with their codes and messages), durations and the document
// formats, one scenario at a time so the order is the same in both runs.
TEST_P(Locale, ChangesNoByteOfTheOutput) {
  if (!locale_exists(kGerman)) {
    GTEST_SKIP() << "the locale " << kGerman
                 << " is not installed (scripts/install-deps.sh generates it)";
  }
  const std::vector<std::string> args = {
      "-Z", "unstable-options", "--report-time", "--test-threads", "1",
      "--format", GetParam(), "--skip", "stale_signoff"};
  const ProgramRun german = run_under(kGerman, args);
  const ProgramRun plain = run_under("C", args);

  EXPECT_EQ(german.code, 101) << german.out << german.err;
  EXPECT_EQ(plain.code, 101) << plain.out << plain.err;
  EXPECT_EQ(masked(german.out), masked(plain.out));
  EXPECT_EQ(masked(german.err), masked(plain.err));
}

INSTANTIATE_TEST_SUITE_P(Formats, Locale, ::testing::Values("pretty", "json", "junit"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fdi
