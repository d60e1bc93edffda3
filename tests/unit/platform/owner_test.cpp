// The invocation's folder and its marker, and the removal of what a killed
// owner left, on each system's own account of its processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

std::string marker_text(const os::OwnerFacts& f) {
  // A fact the system cannot tell is written as "?".
  const auto fact = [](const std::string& text) { return text.empty() ? "?" : text; };
  return "file_drop_integration owner 1\nuser " + fact(f.user) + "\npid " +
         std::to_string(f.pid) + "\nstart " + std::to_string(f.started) + "\nboot " +
         fact(f.boot) + "\npidns " + fact(f.pid_namespace) + "\nhost " + fact(f.host) + "\n";
}

fs::path marker_of(const fs::path& folder) {
  fs::path marker = folder;
  marker += ".owner";
  return marker;
}

TEST(PrivateFolder, IsMadeOnceForEachBaseAndRemovedWithItsMarker) {
  const fs::path base = create_unique_temp_dir(temp_directory()).value();
  const fs::path folder = private_folder(base).value();
  EXPECT_EQ(private_folder(base).value(), folder);
  EXPECT_EQ(folder.parent_path(), base);
  EXPECT_TRUE(path_text(folder.filename()).starts_with("fdi-"));
  const os::OwnerFacts self = os::own_facts();
  EXPECT_EQ(platform::read_file(marker_of(folder)).value(), marker_text(self));
  EXPECT_EQ(self.pid, process_id());
  ASSERT_TRUE(platform::create_directories(folder / ".tmpAAAAAA" / "work"));

  // A live owner's folder is never taken for a dead one's.
  EXPECT_EQ(remove_abandoned(base).removed, 0u);
  EXPECT_TRUE(platform::exists(folder / ".tmpAAAAAA"));

  remove_private_folders();
  EXPECT_EQ(platform::list_directory(base), std::vector<fs::path>{});
  remove_tree(base);
}

// Only folders whose marker proves their owner gone go, with their markers;
// an owner alive, one that cannot be told, one from another host, boot or
// pid namespace, and whatever is not a folder of the program's stay.
TEST(Owner, OnlyWhatAGoneOwnerLeftIsRemoved) {
  const fs::path base = create_unique_temp_dir(temp_directory()).value();
  const std::uint64_t gone = ended_pid();
  Live live = live_process();
  ASSERT_EQ(os::process_start(live.pid).state, os::ProcessStart::State::running);
  const os::OwnerFacts self = os::own_facts();
  if (self.boot == "" || self.pid_namespace == "")
    GTEST_SKIP() << "this system cannot tell its boot or pid namespace: nothing is removed";
  ASSERT_NE(live.started, 0u) << "no start time for a live process";
  const auto with = [&](const std::function<void(os::OwnerFacts&)>& change) {
    os::OwnerFacts facts = self;
    facts.pid = gone;
    facts.started = 12345;
    change(facts);
    return marker_text(facts);
  };
  enum class Shape { folder, file, none, link };
  struct Case {
    const char* folder;
    std::string marker;
    Shape shape;
    bool removed;
  };
  const Case cases[] = {
      {"fdi-gone000001", with([](auto&) {}), Shape::folder, true},
      {"fdi-reused0001", with([&](auto& f) { f.pid = live.pid, f.started = live.started + 1; }),
       Shape::folder, true},
      {"fdi-live000001", with([&](auto& f) { f.pid = live.pid, f.started = live.started; }),
       Shape::folder, false},
      {"fdi-nostart001", with([&](auto& f) { f.pid = live.pid, f.started = 0; }), Shape::folder,
       false},
      {"fdi-self000001", with([&](auto& f) { f = self; }), Shape::folder, false},
      {"fdi-pidone0001", with([](auto& f) { f.pid = 1; }), Shape::folder, false},
      {"fdi-otheruser1", with([](auto& f) { f.user += "0"; }), Shape::folder, false},
      {"fdi-otherhost1", with([](auto& f) { f.host += "x"; }), Shape::folder, false},
      {"fdi-otherboot1", with([](auto& f) { f.boot += "x"; }), Shape::folder, false},
      {"fdi-otherpidn1", with([](auto& f) { f.pid_namespace += "1"; }), Shape::folder, false},
      {"fdi-unknownbt1", with([](auto& f) { f.boot = "?"; }), Shape::folder, false},
      {"fdi-half000001", with([](auto&) {}).substr(0, 40), Shape::folder, false},
      {"fdi-long000001", with([](auto&) {}) + std::string(600, '#'), Shape::folder, false},
      {"fdi-file000001", with([](auto&) {}), Shape::file, false},
      {"fdi-link000001", with([](auto&) {}), Shape::link, false},
      {"fdi-short01", with([](auto&) {}), Shape::folder, false},
      {".tmpgone01", std::to_string(gone) + " 12345\n", Shape::folder, false},
      // Killed between the marker and its folder: the marker alone goes.
      {"fdi-alone00001", with([](auto&) {}), Shape::none, true},
  };
  const fs::path outside = base / "outside";
  ASSERT_TRUE(platform::create_directories(outside / "home"));
  for (const Case& c : cases) {
    const fs::path folder = base / c.folder;
    switch (c.shape) {
      case Shape::folder:
        ASSERT_TRUE(platform::create_directories(folder / ".tmpAAAAAA" / "work"));
        ASSERT_TRUE(platform::write_file(folder / ".tmpAAAAAA" / "work" / "drop.md", "text"));
        break;
      case Shape::file: ASSERT_TRUE(platform::write_file(folder, "not a home")); break;
      case Shape::link: {
        // Where links are not for everyone (Windows), a file stands in.
        std::error_code ec;
        fs::create_directory_symlink(outside, folder, ec);
        if (ec) {
          ASSERT_TRUE(platform::write_file(folder, "not a home"));
        }
        break;
      }
      case Shape::none: break;
    }
    ASSERT_TRUE(platform::write_file(marker_of(folder), c.marker));
  }

  const Abandoned abandoned = remove_abandoned(base);
  EXPECT_EQ(abandoned.removed, 2u) << "one home in each folder removed";
  std::vector<std::uint64_t> owners = abandoned.owners;
  std::sort(owners.begin(), owners.end());
  std::vector<std::uint64_t> expected = {gone, live.pid};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(owners, expected);
  for (const Case& c : cases) {
    if (c.shape != Shape::none) {
      EXPECT_EQ(platform::exists(base / c.folder), !c.removed) << c.folder;
    }
    EXPECT_EQ(platform::exists(marker_of(base / c.folder)), !c.removed) << c.folder;
  }
  EXPECT_TRUE(platform::exists(outside / "home"));
  (void)end_left_behind(std::move(live.group));
  remove_tree(base);
}

}  // namespace
}  // namespace fdi::platform
