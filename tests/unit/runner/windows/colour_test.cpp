/*
 * Checks the escape sequences make_palette() returns for different values of TERM. Each case sets
 * the variable through a scoped guard and then builds a fresh palette, so the guard must outlive
 * the call.
 */
#include "runner/colour.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace fdi::runner {
namespace {

class ScopedTerm {
 public:
  explicit ScopedTerm(const wchar_t* value) { SetEnvironmentVariableW(L"TERM", value); }
  // A null value deletes the variable, so one case's TERM never reaches the next; an earlier value
  // is not put back.
  ~ScopedTerm() { SetEnvironmentVariableW(L"TERM", nullptr); }
  ScopedTerm(const ScopedTerm&) = delete;
  ScopedTerm& operator=(const ScopedTerm&) = delete;
};

TEST(WindowsPalette, KnownTerminalGivesForegroundColours) {
  const ScopedTerm term(L"xterm-256color");
  const report::Palette palette = make_palette();
  EXPECT_EQ(palette.green, "\x1b[32m");
  EXPECT_EQ(palette.red, "\x1b[31m");
  EXPECT_EQ(palette.yellow, "\x1b[33m");
  EXPECT_EQ(palette.reset, "\x1b[0m");
}

TEST(WindowsPalette, PlainWithoutATerminalOrConsole) {
  // The tests' standard output is a pipe, not a console.
  for (const wchar_t* name : {L"dumb", L"no-such-terminal", static_cast<const wchar_t*>(nullptr)}) {
    const ScopedTerm term(name);
    EXPECT_FALSE(make_palette().enabled());
  }
}

}  // namespace
}  // namespace fdi::runner
