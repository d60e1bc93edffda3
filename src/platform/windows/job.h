#pragma once

// The job object a child runs in, for the files that make it (process.cpp),
// end what is left in it (group.cpp) and end it on an interruption
// (cleanup.cpp).

#include <windows.h>

#include <string>
#include <vector>

namespace fdi::platform::windows {

// A new job that ends everything in it once its last handle is closed, so
// nothing started in it outlives this process, even one that is killed;
// nullptr when the system refuses a job.
HANDLE make_job();

// A process that end_job ended: its id and its image's file name
// ("velm.exe"), as the system shows it.
struct JobMember {
  DWORD pid = 0;
  std::string image;
};

// Ends every process in `job`, waits up to `wait_ms` for them to be gone,
// and returns those it could name. Touches no process outside the job, even
// one that took the id of a member that ended meanwhile.
std::vector<JobMember> end_job(HANDLE job, DWORD wait_ms);

}  // namespace fdi::platform::windows
