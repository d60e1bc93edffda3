#pragma once

#include <cstdint>

namespace fdi::platform {

// This process keeps a record of what must not outlive a run that is cut
// short: its live children (each the leader of its own process group) and the
// directories made by create_unique_temp_dir. spawn_piped and
// create_unique_temp_dir record what they make; reaping a child, and
// remove_tree of a recorded directory, forget it again.

// A share of that record: what the threads bound to it start and create.
// Copies name the same group. The run loop gives each scenario its own, so a
// run that stops early cleans up after exactly the scenarios it leaves.
class CleanupGroup {
 public:
  // A new group, empty and not abandoned.
  CleanupGroup();

  // Kills the process groups of the group's live children and waits for them
  // to die, removes the group's directories, and from then on refuses every
  // spawn and every file or directory creation by the group's threads with an
  // Interrupted error, so nothing is made again under a removed directory.
  void abandon() const;

 private:
  friend void bind_thread_to_cleanup_group(const CleanupGroup* group);
  std::uint64_t id_;
};

// What the calling thread starts and creates from now on belongs to `group`
// (nullptr: to no group).
void bind_thread_to_cleanup_group(const CleanupGroup* group);

// Abandons everything recorded, in every group and in none, and refuses every
// later spawn and creation in the process. For an interruption: the process is
// meant to end right after.
void abandon_everything();

// Makes every later write_fd write nothing (and report success), so that what
// the threads still running would say once their children are killed never
// reaches the user. For an interruption, before abandon_everything.
void mute_standard_streams();

}  // namespace fdi::platform
