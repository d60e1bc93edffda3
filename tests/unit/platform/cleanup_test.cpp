#include "platform/cleanup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"

namespace fdi::platform {
namespace {

using namespace std::chrono_literals;

// The pid of a child of this process that is a zombie (one that ended but
// whose run has not returned yet), or 0, and whether process group `group`
// still has live members.
long zombie_child() {
  for (const fs::path& entry : list_directory("/proc")) {
    auto stat = read_file(entry / "stat");
    if (!stat) continue;
    const std::string& text = stat.value();
    const auto after_name = text.rfind(") ");
    char state = 0;
    long ppid = 0;
    if (after_name == std::string::npos ||
        std::sscanf(text.c_str() + after_name + 2, "%c %ld", &state, &ppid) != 2) {
      continue;
    }
    if (ppid == getpid() && state == 'Z') return std::stol(entry.filename().string());
  }
  return 0;
}

bool group_has_live_members(long group) {
  for (const fs::path& entry : list_directory("/proc")) {
    auto stat = read_file(entry / "stat");
    if (!stat) continue;
    const std::string& text = stat.value();
    const auto after_name = text.rfind(") ");
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (after_name == std::string::npos ||
        std::sscanf(text.c_str() + after_name + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3) {
      continue;
    }
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// What an interruption does, in a process of its own (forked while this one
// runs no other thread) since it closes the record for good: a velm that has
// exited while a descendant in its group holds its output still counts, so
// the descendant is ended; the recorded directory goes; nothing can be made
// afterwards, and the run waiting for the descendant never returns.
void abandon_in_the_middle_of_a_run() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  auto dir = create_unique_temp_dir(temp_directory());
  if (!dir || !write_file(dir.value() / "f", "x")) fail("no directory to record");

  RunRequest request;
  request.program = FDI_TEST_CHILD;
  request.arguments = {"descendant", "60"};
  request.limit = 120s;
  std::atomic<bool> returned{false};
  std::thread([&] {
    (void)run_child(request);
    returned = true;
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  long child = 0;
  while ((child = zombie_child()) == 0) {
    if (std::chrono::steady_clock::now() > deadline) fail("the child never exited");
    std::this_thread::sleep_for(5ms);
  }
  if (!group_has_live_members(child)) fail("the descendant is not in the child's group");

  abandon_everything();

  const auto ended_by = std::chrono::steady_clock::now() + 20s;
  while (group_has_live_members(child)) {
    if (std::chrono::steady_clock::now() > ended_by) fail("the descendant survived");
    std::this_thread::sleep_for(5ms);
  }
  if (platform::exists(dir.value())) fail("the recorded directory is still there");
  if (create_unique_temp_dir(temp_directory()).error().kind != ErrorKind::Interrupted ||
      run_child(request).error().kind != ErrorKind::Interrupted) {
    fail("something was made after the abandonment");
  }
  std::this_thread::sleep_for(200ms);
  if (returned) fail("the run went on after the abandonment");
  std::_Exit(0);
}

TEST(CleanupRecord, AbandonEndsWhatRunsWhereverItIsAndRefusesWhatComesAfter) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) abandon_in_the_middle_of_a_run();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace fdi::platform
