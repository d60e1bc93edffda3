#pragma once

namespace fdi::platform {

// For an interruption, this process keeps a record of what must not outlive
// it: its live children, each with its process group (its job object on
// Windows), from their start until their ChildGroup is released (on POSIX
// the child stays unreaped until then; a job holds what the child left in
// it), and the directories
// made by create_unique_temp_dir until remove_tree removes them. Everything
// else ends by its owner's hand: a child with its run, a home with its
// SandboxHome.

// Ends every recorded child with its whole process group (or job) and waits
// until each child has ended (on Linux also what came back to this process
// from them, daemons included), removes every recorded directory, and from
// then on refuses every start of a child and every file or directory
// creation in the process with an Interrupted error, so nothing is made again
// under a removed directory. A thread that would then reap a child or remove
// a home (each scenario does, on its way out) waits instead, so no scenario
// finishes and no report decides how the process ends. The process is meant
// to end right after.
void abandon_everything();

}  // namespace fdi::platform
