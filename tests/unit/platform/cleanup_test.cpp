#include "platform/cleanup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/fs.h"
#include "platform/process.h"

namespace fdi::platform {
namespace {

using namespace std::chrono_literals;

SpawnRequest child_request(std::vector<std::string> steps) {
  SpawnRequest request;
  request.program = FDI_TEST_CHILD;
  request.arguments = std::move(steps);
  return request;
}

// True when the stream reaches its end within `limit`: every holder of the
// write end, the child and anything it started, is gone.
bool ends_within(PipeReader& reader, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{reader.fd(), POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    if (::read(reader.fd(), buffer, sizeof buffer) == 0) return true;
  }
  return false;
}

// One group abandoned: its child's whole process group dies, its directory
// goes, and its thread may make nothing more; another group's child and
// directory are left alone.
TEST(CleanupGroup, AbandonEndsOnlyItsOwnAndRefusesWhatComesAfter) {
  const fs::path base = temp_directory();
  const CleanupGroup mine;
  const CleanupGroup other;

  bind_thread_to_cleanup_group(&other);
  const fs::path other_dir = create_unique_temp_dir(base).value();
  Child other_child = spawn_piped(child_request({"pause", "30"})).value();

  bind_thread_to_cleanup_group(&mine);
  const fs::path dir = create_unique_temp_dir(base).value();
  ASSERT_TRUE(platform::create_directories(dir / "work" / ".claude"));
  ASSERT_TRUE(write_file(dir / "work" / "f", "x"));
  // The grandchild keeps standard output open after the child itself is gone.
  Child child = spawn_piped(child_request({"descendant", "30", "pause", "30"})).value();
  PipeReader out = child.take_stdout();

  mine.abandon();

  EXPECT_TRUE(ends_within(out, 10s)) << "the child or its descendant survived";
  const auto status = child.wait_for(10s);
  ASSERT_TRUE(status && status.value());
  EXPECT_EQ(status.value()->signal, SIGKILL);
  EXPECT_EQ(status.value()->exit_code, std::nullopt);  // not a termination of ours
  EXPECT_FALSE(platform::exists(dir));

  EXPECT_EQ(platform::create_directories(dir / "work").error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(write_file(dir / "f", "x").error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(create_unique_temp_dir(base).error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(spawn_piped(child_request({"exit", "0"})).error().kind, ErrorKind::Interrupted);
  EXPECT_FALSE(platform::exists(dir)) << "a removed directory was made again";

  bind_thread_to_cleanup_group(nullptr);
  EXPECT_TRUE(platform::exists(other_dir));
  const auto still_running = other_child.wait_for(0ms);
  ASSERT_TRUE(still_running);
  EXPECT_FALSE(still_running.value()) << "another group's child was killed";
  remove_tree(other_dir);
}

}  // namespace
}  // namespace fdi::platform
