#include <windows.h>

#include "platform/fs_os.h"

namespace fdi::platform {

// The creation time (GetProcessTimes, in 100 ns units since 1601) with the
// id names one process: an id is reused, the pair is not. Only an id that
// names no process (ERROR_INVALID_PARAMETER) or one that has ended is gone;
// a process this one may not open (access denied) may be the owner, alive.
os::ProcessStart os::process_start(std::uint64_t pid) {
  using State = ProcessStart::State;
  if (pid > MAXDWORD) return {State::unknown, 0};
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    return {GetLastError() == ERROR_INVALID_PARAMETER ? State::gone : State::unknown, 0};
  }
  ProcessStart found{State::running, 0};
  DWORD code = 0;
  // A process held open by someone keeps its id after it has ended.
  if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) found.state = State::gone;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (found.state == State::running && GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    found.started = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  }
  CloseHandle(process);
  return found;
}

}  // namespace fdi::platform
