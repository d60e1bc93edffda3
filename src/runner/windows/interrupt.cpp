#include "runner/interrupt.h"

#include <windows.h>

#include <mutex>
#include <string_view>

namespace fdi::runner {
namespace {

void end_process(std::string_view line, unsigned status) {
  // One write, so the line stays whole.
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
  TerminateProcess(GetCurrentProcess(), status);
}

// The console runs this on a thread of its own for each event. For the
// closing of the console, a logoff and a shutdown the system ends the
// process a few seconds after this returns, or at once when it is left
// waiting, so the run is ended here before that.
BOOL WINAPI on_console_event(DWORD event) {
  std::string_view line;
  unsigned status = 0;
  switch (event) {
    case CTRL_C_EVENT:
      line = "error: interrupted by Ctrl-C; killed the running child processes and removed "
             "their temporary directories\n";
      status = 130;
      break;
    case CTRL_BREAK_EVENT:
      line = "error: interrupted by Ctrl-Break; killed the running child processes and removed "
             "their temporary directories\n";
      status = 143;
      break;
    case CTRL_CLOSE_EVENT:
      line = "error: interrupted by the closing of the console; killed the running child "
             "processes and removed their temporary directories\n";
      status = 129;
      break;
    case CTRL_LOGOFF_EVENT:
      line = "error: interrupted by a logoff; killed the running child processes and removed "
             "their temporary directories\n";
      status = 129;
      break;
    case CTRL_SHUTDOWN_EVENT:
      line = "error: interrupted by a shutdown; killed the running child processes and removed "
             "their temporary directories\n";
      status = 129;
      break;
    default: return FALSE;
  }
  detail::end_interrupted_run(line, status, end_process);
}

}  // namespace


void handle_interruptions() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(on_console_event, TRUE); });
}

}  // namespace fdi::runner
