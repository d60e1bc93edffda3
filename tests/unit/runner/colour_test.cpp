/*
 * Replaces TERM for the length of one scope and checks what make_palette returns: three exact
 * foreground sequences for a colour terminal, empty strings otherwise.
 */
#include "runner/colour.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace fdi::runner {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the setenv below may invalidate the pointer getenv returned. A
    // variable that was unset leaves old_ empty, and the destructor then unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Palette, ColourTerminalGivesForegroundColours) {
  const ScopedEnv term("TERM", "xterm-256color");
  const report::Palette palette = make_palette();
  EXPECT_EQ(palette.green, "\x1b[32m");
  EXPECT_EQ(palette.red, "\x1b[31m");
  EXPECT_EQ(palette.yellow, "\x1b[33m");
  EXPECT_TRUE(palette.enabled());
  EXPECT_NE(palette.reset.find("\x1b[m"), std::string::npos);
}

TEST(Palette, NoColoursWithoutAColourTerminal) {
  // The null entry makes ScopedEnv unset TERM, so the last pass covers a missing variable as well
  // as unsuitable ones.
  for (const char* name : {"dumb", "no-such-terminal", static_cast<const char*>(nullptr)}) {
    const ScopedEnv term("TERM", name);
    const report::Palette palette = make_palette();
    EXPECT_FALSE(palette.enabled()) << (name ? name : "TERM unset");
    EXPECT_TRUE(palette.green.empty() && palette.red.empty() && palette.yellow.empty())
        << (name ? name : "TERM unset");
  }
}

}  // namespace
}  // namespace fdi::runner
