#include <windows.h>

#include "platform/cleanup_record.h"

namespace fdi::platform::cleanup_record {

void end_children(const std::vector<RecordedChild>& children) {
  for (const RecordedChild& recorded : children) {
    const auto process = reinterpret_cast<HANDLE>(recorded.child);
    // The job holds the child and everything it started; without one (the
    // system refused it) the child alone is ended.
    if (recorded.group == 0 || !TerminateJobObject(reinterpret_cast<HANDLE>(recorded.group), 1)) {
      TerminateProcess(process, 1);
    }
  }
  for (const RecordedChild& recorded : children) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(recorded.child), INFINITE);
  }
}

Error refusal() { return Error::from_os(ERROR_OPERATION_ABORTED); }

}  // namespace fdi::platform::cleanup_record
