#pragma once

namespace fdi::runner {

// Makes SIGINT and SIGTERM end a run cleanly. Blocks both in the calling
// thread, so every thread started from it afterwards inherits the mask
// (children get an empty one when they start), and starts one thread that
// waits for them. On either, that thread kills the running children, removes
// the temporary directories still recorded, writes one line on standard error
// and ends the process with status 130 (SIGINT) or 143 (SIGTERM). Call it
// before starting any other thread; later calls do nothing.
void handle_interruptions();

// True once an interruption has begun to end the process, so that what is
// left for a normal end only (Bazel's premature-exit file) is left alone by
// a thread that finishes meanwhile.
bool interrupted();

}  // namespace fdi::runner
