// The owner markers and the removal of what a killed owner left, on each
// system's own account of its processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_os.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fdi::platform {
namespace {

// A process id that no longer names a process: a child that has ended.
std::uint64_t ended_pid() {
  RunRequest request;
  request.program = FDI_TEST_CHILD;
  request.arguments = {"print-pid"};
  request.limit = std::chrono::seconds(20);
  ChildRun ran = run_child(request).value();
  return std::stoull(ran.stdout_bytes.str().substr(4));
}

// A live process this one did not start itself (the child's leftover), with
// its group, which ends it.
struct Live {
  ChildGroup group;
  std::uint64_t pid = 0;
  std::uint64_t started = 0;
};

Live live_process() {
  RunRequest request;
  request.program = FDI_TEST_CHILD;
  request.arguments = {"leave", "60"};
  request.limit = std::chrono::seconds(20);
  ChildRun ran = run_child(request).value();
  Live live;
  live.pid = std::stoull(ran.stdout_bytes.str().substr(5));
  live.started = os::process_start(live.pid).started;
  live.group = std::move(ran.group);
  return live;
}

// Only folders whose owner has surely ended go, with their markers; an owner
// alive, one that cannot be told, and whatever is not a folder of ours stay.
TEST(Owner, OnlyWhatAGoneOwnerLeftIsRemoved) {
  const fs::path base = create_unique_temp_dir(temp_directory()).value();
  const std::uint64_t gone = ended_pid();
  Live live = live_process();
  ASSERT_EQ(os::process_start(live.pid).state, os::ProcessStart::State::running);
  ASSERT_NE(live.started, 0u) << "no start time for a live process";
  const std::string self = std::to_string(process_id()) + " " +
                           std::to_string(os::process_start(process_id()).started) + "\n";
  struct Case {
    const char* folder;
    std::string marker;
    bool folder_is_file;
    bool removed;
  };
  const Case cases[] = {
      {".tmpgone01", std::to_string(gone) + " 12345\n", false, true},
      {".tmpreuse1", std::to_string(live.pid) + " " + std::to_string(live.started + 1) + "\n", false,
       true},
      {".tmplive01", std::to_string(live.pid) + " " + std::to_string(live.started) + "\n", false,
       false},
      {".tmpnostrt", std::to_string(live.pid) + " 0\n", false, false},
      {".tmpself01", self, false, false},
      {".tmphalf01", std::to_string(gone), false, false},
      {".tmpfile01", std::to_string(gone) + " 12345\n", true, false},
  };
  for (const Case& c : cases) {
    const fs::path folder = base / c.folder;
    if (c.folder_is_file) {
      ASSERT_TRUE(platform::write_file(folder, "not a home"));
    } else {
      ASSERT_TRUE(platform::create_directories(folder / "work"));
      ASSERT_TRUE(platform::write_file(folder / "work" / "drop.md", "text"));
    }
    fs::path marker = folder;
    marker += ".owner";
    ASSERT_TRUE(platform::write_file(marker, c.marker));
  }

  const Abandoned abandoned = remove_abandoned(base);
  EXPECT_EQ(abandoned.removed, 2u);
  std::vector<std::uint64_t> owners = abandoned.owners;
  std::sort(owners.begin(), owners.end());
  std::vector<std::uint64_t> expected = {gone, live.pid};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(owners, expected);
  for (const Case& c : cases) {
    fs::path marker = base / c.folder;
    marker += ".owner";
    EXPECT_EQ(platform::exists(base / c.folder), !c.removed) << c.folder;
    EXPECT_EQ(platform::exists(marker), !c.removed) << c.folder;
  }
  (void)end_left_behind(std::move(live.group));
  remove_tree(base);
}

}  // namespace
}  // namespace fdi::platform
