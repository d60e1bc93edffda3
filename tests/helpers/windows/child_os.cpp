/*
 * Gives the test child program the same operations on Windows, through Win32 handles and
 * wide-character calls, with text converted to and from UTF-8 at the edge. A descendant is this
 * executable started again with a `pause` command line, since there is no fork to use. Operations
 * with no counterpart here answer nullopt, false or 0, which callers must take as unsupported.
 */
#include "child_os.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace fdi::test_child {
namespace {

std::string utf8(std::wstring_view wide) {
  // The conversion calls fail on a length of 0, so empty text is answered first.
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  // Without a buffer the call returns the bytes needed. The explicit length means no terminator is
  // counted, so the string holds the text alone.
  const int needed = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), needed, nullptr, nullptr);
  return text;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), needed);
  return result;
}

HANDLE standard(int fd) {
  // A descriptor other than 0 or 1 means standard error.
  return GetStdHandle(fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// TRUE marks the console event as handled, so the default handler, which ends the process, does
// not run.
BOOL WINAPI ignore_event(DWORD) { return TRUE; }

}  // namespace

std::vector<std::string> arguments(int, char**) {
  // The command line as the system keeps it, so arguments that are not in
  // the ANSI code page arrive intact.
  int count = 0;
  wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(utf8(wide_args[i]));
  // The array and its strings are one allocation, so a single LocalFree releases them all.
  LocalFree(wide_args);
  return args;
}

bool write_all(int fd, std::string_view bytes) {
  const HANDLE handle = standard(fd);
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so 2.5 GiB would go out in pieces of at most 1, 1 and 0.5
    // GiB. The loop also carries on after a partial write.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

long read_stdin_to_end() {
  long total = 0;
  char chunk[4096];
  // A pipe whose writer has closed makes ReadFile fail, while a file's end is success with 0
  // bytes; the loop stops on either.
  DWORD got = 0;
  while (ReadFile(standard(0), chunk, sizeof chunk, &got, nullptr) && got > 0) total += got;
  return total;
}

// Fractions of a millisecond are dropped: 0.25 sleeps 250 ms, 0.0004 not at all.
void sleep_seconds(double seconds) { Sleep(static_cast<DWORD>(seconds * 1000.0)); }

bool start_descendant(double seconds) {
  // This program again, with this one's standard output, which it holds
  // open until it has slept.
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
  // The quotes keep a path with spaces, and the two words to say, as one argument each. A duration
  // of 1.5 is passed as 1.500000.
  std::wstring line = L"\"" + std::wstring(self) + L"\" pause " +
                      wide(std::to_string(seconds)) + L" say \"descendant done\"";
  const HANDLE out = standard(1);
  // A handle is inherited only if it is marked so and CreateProcessW is also told to inherit.
  SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = nullptr;
  PROCESS_INFORMATION started{};
  // CreateProcessW may write into the command line, so it gets the string's own writable buffer.
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &started)) {
    return false;
  }
  // Closing these handles does not end the descendant; it only gives up this process's references
  // to it.
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

bool start_detached_descendant(double) { return false; }

long start_quiet_descendant_apart(double, bool) { return 0; }

long start_quiet_descendant(double seconds) {
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 0;
  std::wstring line = L"\"" + std::wstring(self) + L"\" pause " + wide(std::to_string(seconds));
  // No handle inherited, no standard stream given.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &started)) {
    return 0;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  // The id is a plain number, still readable after the handles are closed.
  return static_cast<long>(started.dwProcessId);
}

std::optional<std::string> signal_states() { return std::nullopt; }

std::optional<std::string> group_role() { return std::nullopt; }

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

std::optional<std::string> environment_value(const std::string& name) {
  const std::wstring wide_name = wide(name);
  // This size includes the terminator, while the second call's result does not: for "abc" they are
  // 4 and 3, so the resize drops the terminator. A variable that is not set gives 0.
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  value.resize(got);
  return utf8(value);
}

std::optional<std::string> current_directory() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring directory(needed, L'\0');
  // As with the environment, the second call returns the length without the terminator.
  directory.resize(GetCurrentDirectoryW(needed, directory.data()));
  return utf8(directory);
}

std::optional<std::string> open_descriptors() { return std::nullopt; }

void raise_signal(int number) {
  std::signal(number, SIG_DFL);
  std::raise(number);
}

void ignore_termination_requests() { SetConsoleCtrlHandler(ignore_event, TRUE); }

}  // namespace fdi::test_child
