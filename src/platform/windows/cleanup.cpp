#include <windows.h>

#include "platform/cleanup_record.h"
#include "platform/windows/job.h"

namespace fdi::platform::cleanup_record {

namespace {

// A job whose child was reaped already: what it left gets this long to go.
constexpr DWORD kJobWaitMs = 2000;

bool job_alone(const RecordedChild& recorded) { return recorded.child == recorded.group; }

}  // namespace

void end_children(const std::vector<RecordedChild>& children) {
  for (const RecordedChild& recorded : children) {
    if (job_alone(recorded)) continue;
    const auto process = reinterpret_cast<HANDLE>(recorded.child);
    // The job holds the child and everything it started; without one (the
    // system refused it) the child alone is ended.
    if (recorded.group == 0 || !TerminateJobObject(reinterpret_cast<HANDLE>(recorded.group), 1)) {
      TerminateProcess(process, 1);
    }
  }
  for (const RecordedChild& recorded : children) {
    if (job_alone(recorded)) {
      (void)windows::end_job(reinterpret_cast<HANDLE>(recorded.group), kJobWaitMs);
    } else {
      WaitForSingleObject(reinterpret_cast<HANDLE>(recorded.child), INFINITE);
    }
  }
}

Error refusal() { return Error::from_os(ERROR_OPERATION_ABORTED); }

}  // namespace fdi::platform::cleanup_record
