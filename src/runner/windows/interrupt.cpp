#include "runner/interrupt.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "platform/cleanup.h"

namespace fdi::runner {
namespace {

std::atomic<bool> interruption_begun{false};

// The console runs this on a thread of its own for Ctrl-C, Ctrl-Break and the
// closing of the console window.
BOOL WINAPI on_console_event(DWORD event) {
  std::string_view line;
  UINT status = 0;
  switch (event) {
    case CTRL_C_EVENT:
      line = "error: interrupted by Ctrl-C; killed the running child processes and removed "
             "their temporary directories\n";
      status = 130;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      line = "error: interrupted by Ctrl-Break; killed the running child processes and removed "
             "their temporary directories\n";
      status = 143;
      break;
    default: return FALSE;
  }
  interruption_begun = true;
  platform::mute_standard_streams();
  platform::abandon_everything();
  // Past the muted streams; one write, so the line stays whole.
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
  // No destructors and no exit handlers: worker threads are still running.
  TerminateProcess(GetCurrentProcess(), status);
  return TRUE;
}

}  // namespace

bool interrupted() { return interruption_begun; }

void handle_interruptions() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(on_console_event, TRUE); });
}

}  // namespace fdi::runner
