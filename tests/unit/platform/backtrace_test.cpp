// Backtraces name the program's own functions from its symbol table, those
// it never exports included.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/system.h"
#include "portable_posix.h"

namespace fdi::platform {
namespace {

// Not a tail call, so that its own frame stays on the stack.
[[gnu::noinline]] std::size_t frames_from_here(std::vector<std::string>& frames) {
  frames = capture_backtrace();
  return frames.size();
}

TEST(Backtrace, NamesFunctionsTheExecutableDoesNotExport) {
  FDI_SKIP_WITHOUT_LINUX("no reader of its own symbol table: only exported functions are named");
  std::vector<std::string> frames;
  ASSERT_GT(frames_from_here(frames), 1u);
  EXPECT_TRUE(frames[0].starts_with("fdi::platform::(anonymous namespace)::frames_from_here("))
      << frames[0];
  EXPECT_NE(std::find(frames.begin(), frames.end(),
                      "fdi::platform::(anonymous namespace)::"
                      "Backtrace_NamesFunctionsTheExecutableDoesNotExport_Test::TestBody()"),
            frames.end())
      << testing::PrintToString(frames);
  // What lies in a shared library keeps the loader's form: file and offset.
  EXPECT_NE(std::find_if(frames.begin(), frames.end(),
                         [](const std::string& f) { return f.find(".so") != std::string::npos; }),
            frames.end())
      << testing::PrintToString(frames);
}

}  // namespace
}  // namespace fdi::platform
