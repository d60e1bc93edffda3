#include <windows.h>

#include "platform/cleanup_record.h"

namespace fdi::platform::cleanup_record {

void end_children(const std::vector<ChildId>& children) {
  for (const ChildId child : children) TerminateProcess(reinterpret_cast<HANDLE>(child), 1);
  for (const ChildId child : children) WaitForSingleObject(reinterpret_cast<HANDLE>(child), INFINITE);
}

Error refusal() { return Error::from_os(ERROR_OPERATION_ABORTED); }

}  // namespace fdi::platform::cleanup_record
