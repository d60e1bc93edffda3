// Sixteen copies of the built program running the whole suite at once on
// one machine, all in one TMPDIR: their homes sit side by side, so any
// cross-talk between them (a velm finding another run's drop, a removal
// reaching a neighbour's home) fails a scenario or leaves something behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/invocation.h"
#include "platform/fs.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

constexpr int kCopies = 16;

TEST(Load, SixteenCopiesInOneTmpdirAllPassAndLeaveNothing) {
  const fs::path tmp = platform::create_unique_temp_dir(platform::temp_directory()).value();
  std::vector<fixtures::RunOutput> runs(kCopies);
  std::vector<std::thread> copies;
  for (auto& run : runs) {
    copies.emplace_back([&run, &tmp] {
      fixtures::Invocation invocation;
      invocation.program = FDI_PROGRAM;
      invocation.environment = {{"TMPDIR", platform::path_text(tmp)}};
      try {
        run = fixtures::run_captured_ms(invocation, 120'000, "test program failed to spawn");
      } catch (...) {
        run.stderr_bytes = fixtures::CapturedStream(platform::ByteBuffer("the program could not be started"));
      }
    });
  }
  for (auto& copy : copies) copy.join();

  for (const auto& run : runs) {
    const std::string out = run.stdout_bytes.str();
    EXPECT_EQ(run.exit_code, 0) << out << run.stderr_bytes.str();
    EXPECT_NE(out.find("\ntest result: ok. 5 passed; 0 failed; 4 ignored; 0 measured; 0 filtered "
                       "out; finished in "),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(platform::list_directory(tmp), std::vector<fs::path>{})
      << "a sandbox home was left behind";
  platform::remove_tree(tmp);
}

}  // namespace
}  // namespace fdi
