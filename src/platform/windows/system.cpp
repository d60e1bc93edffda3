/*
 * Asks Windows for facts about the process and the machine, and writes bytes to the standard
 * streams. System strings are UTF-16 and the program's are UTF-8, so windows::to_wide and
 * windows::to_utf8 convert between them. Output enters at write_fd, which sends a real console's
 * text through the one shared ConsoleWriter and gives files and pipes the bytes unchanged. That
 * writer keeps state between calls: the attributes the console started with, and the bytes of a
 * sequence or character still unfinished.
 */
#include "platform/system.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/windows/wide.h"

namespace fdi::platform {
namespace {

// FILETIME counts 100-nanosecond ticks from 1601-01-01; this many lie before
// 1970-01-01.
constexpr std::uint64_t kTicksTo1970 = 116'444'736'000'000'000ull;

// Looked up anew on each call, so a stream redirected while running is followed. GetStdHandle
// gives null when the process has no such stream, which is why callers test for null as well as
// INVALID_HANDLE_VALUE.
HANDLE standard_handle(int fd) {
  switch (fd) {
    case 0: return GetStdHandle(STD_INPUT_HANDLE);
    case 1: return GetStdHandle(STD_OUTPUT_HANDLE);
    case 2: return GetStdHandle(STD_ERROR_HANDLE);
    default: return INVALID_HANDLE_VALUE;
  }
}

// GetConsoleMode succeeds only on a console handle, so its success is the answer and the mode
// itself goes unused.
bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// A pipe that a terminal emulator (mintty and the like) hands its programs:
// named "\msys-<id>-pty<n>-to-master" or "\cygwin-<id>-pty<n>-...".
bool is_terminal_pipe(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_PIPE) return false;
  // FILE_NAME_INFO ends in a one-character array that the name runs past, so the extra MAX_PATH
  // characters give it room.
  alignas(FILE_NAME_INFO) char storage[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t)];
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(storage);
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                    sizeof storage - sizeof(wchar_t))) {
    return false;
  }
  // FileNameLength counts bytes and the name has no terminator: 40 bytes make a view of 20
  // characters.
  const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  const bool emulator = name.starts_with(L"\\msys-") || name.starts_with(L"\\cygwin-");
  return emulator && name.find(L"-pty") != std::wstring_view::npos;
}

bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so a larger size must be split before the cast: 3 GiB goes
    // out in three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// The console shows UTF-16, and colours as text attributes rather than
// escape sequences: the report's colour sequences ("\x1b[31m" and the like,
// as the palette for a console spells them) become attribute changes.
class ConsoleWriter {
 public:
  bool write(HANDLE handle, std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    // Read once, before the first colour change; read later, a colour set here would pass for the
    // console's own.
    if (!initial_read_) {
      CONSOLE_SCREEN_BUFFER_INFO info;
      initial_ = GetConsoleScreenBufferInfo(handle, &info) ? info.wAttributes
                                                           : static_cast<WORD>(7);
      initial_read_ = true;
    }
    // Earlier leftovers come first, so split sequences join up: "ok \x1b[3" shows "ok " and keeps
    // three bytes, then "1mFAIL" completes the red sequence and shows "FAIL" in red.
    pending_.append(bytes);
    // This view points into pending_, which therefore must not change until the loop is over.
    const std::string_view all = pending_;
    std::size_t at = 0;
    bool ok = true;
    while (at < all.size()) {
      const std::size_t escape = all.find('\x1b', at);
      if (escape == std::string_view::npos) {
        const std::size_t end = all.size() - incomplete_tail(all.substr(at));
        ok = show(handle, all.substr(at, end - at)) && ok;
        at = end;
        break;
      }
      ok = show(handle, all.substr(at, escape - at)) && ok;
      at = escape;
      const std::size_t end = all.find('m', escape);
      if (end == std::string_view::npos) {
        if (all.size() - escape <= kLongestSequence) break;  // the rest comes next
        ok = show(handle, all.substr(at, 1)) && ok;  // no colour sequence after all
        at += 1;
        continue;
      }
      apply(handle, all.substr(escape, end + 1 - escape));
      at = end + 1;
    }
    // Drops what was dealt with, including text whose showing failed, so a failed write is not
    // repeated by the next one.
    pending_.erase(0, at);
    return ok;
  }

 private:
  static constexpr std::size_t kLongestSequence = 16;

  // The bytes at the end of `text` that start a character still incomplete:
  // they wait for the next write instead of showing as two broken halves.
  static std::size_t incomplete_tail(std::string_view text) {
    // Looks back for the lead byte and compares the length it promises with the bytes present. For
    // "a\xE2\x82", 0x82 is a continuation and 0xE2 promises three bytes where two are there, so 2
    // is returned.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const auto byte = static_cast<unsigned char>(text[text.size() - back]);
      if ((byte & 0xC0) == 0x80) continue;
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return length > back ? back : 0;
    }
    // Reached with a complete four-byte character, or with continuation bytes that have no lead in
    // reach; neither gains by waiting.
    return 0;
  }

  bool show(HANDLE handle, std::string_view text) {
    if (text.empty()) return true;
    const std::wstring wide = windows::to_wide(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16 * 1024));
      DWORD written = 0;
      // A call that writes nothing counts as a failure, or the loop would not end.
      if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) {
        return false;
      }
      rest.remove_prefix(written);
    }
    return true;
  }

  void apply(HANDLE handle, std::string_view sequence) {
    constexpr WORD kForeground =
        FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY;
    // Starting from initial_ makes any sequence other than the three below, such as a reset,
    // restore the starting look. A colour replaces just the foreground bits: from 0x17, red gives
    // 0x10 | 0x04 = 0x14, and the background stays.
    WORD attributes = initial_;
    if (sequence == "\x1b[31m") attributes = (initial_ & ~kForeground) | FOREGROUND_RED;
    else if (sequence == "\x1b[32m") attributes = (initial_ & ~kForeground) | FOREGROUND_GREEN;
    else if (sequence == "\x1b[33m")
      attributes = (initial_ & ~kForeground) | FOREGROUND_RED | FOREGROUND_GREEN;
    SetConsoleTextAttribute(handle, attributes);
  }

  std::mutex mutex_;
  bool initial_read_ = false;
  WORD initial_ = 7;
  std::string pending_;
};

ConsoleWriter& console_writer() {
  static ConsoleWriter writer;
  return writer;
}

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

}  // namespace

Uint128 nanoseconds_since_epoch() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  if (ticks < kTicksTo1970) return 0;
  // Widened before multiplying, so no tick count can overflow. One second past 1970 is 10,000,000
  // ticks, giving 1,000,000,000 ns.
  return static_cast<Uint128>(ticks - kTicksTo1970) * 100u;
}

std::uint32_t process_id() { return GetCurrentProcessId(); }

std::uint64_t thread_id() { return GetCurrentThreadId(); }

void set_native_thread_name(std::string_view name) {
  // Present from Windows 10 1607 on; older systems keep their threads unnamed.
  static const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                             "SetThreadDescription")));
  if (set_description != nullptr) {
    set_description(GetCurrentThread(), windows::to_wide(name).c_str());
  }
}

std::uint64_t physical_memory() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

std::string host_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return {};
  return windows::to_utf8(std::wstring_view(name, size));
}

unsigned logical_processors() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    unsigned count = 0;
    // Each round clears the lowest set bit: 1011, 1010, 1000, 0 counts three processors. The mask
    // respects a restricted affinity; it is zero for a process spanning processor groups, which is
    // then answered by the system-wide count below.
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
    return count;
  }
  const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return all > 0 ? static_cast<unsigned>(all) : 1u;
}

// An emulator's pipe counts as a terminal too, though write_fd sends it the raw bytes: the
// emulator interprets escape sequences itself.
bool stdout_is_terminal() {
  const HANDLE out = standard_handle(1);
  return is_console(out) || is_terminal_pipe(out);
}

bool stderr_is_terminal() {
  const HANDLE err = standard_handle(2);
  return is_console(err) || is_terminal_pipe(err);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  // argv is in the process's ANSI code page and may have lost characters, so the UTF-16 command
  // line is split again; argv serves only if that fails.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(windows::to_utf8(wide[i]));
  // One block holds the pointers and the strings, so it is freed once, after the last conversion.
  LocalFree(wide);
  return args;
}

Result<std::filesystem::path> own_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (got == 0) return Error::last_os_error();
    // A path that fills the buffer may have been cut short.
    if (got < path.size()) {
      path.resize(got);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

Result<std::filesystem::path> started_as_path() { return own_executable_path(); }

std::optional<std::string> get_env(const char* name) {
  const std::wstring wide_name = windows::to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // The call returns 0 both for an unset variable and for an empty one; clearing the error first
    // keeps an old code from being mistaken for the reason.
    SetLastError(ERROR_SUCCESS);
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < value.size()) {
      value.resize(got);
      return windows::to_utf8(value);
    }
    // For a value that does not fit, `got` is the size needed with the terminator: 300 characters
    // give 301, and the next call returns 300. Looping covers a value that grows in between.
    value.resize(got);
  }
}

std::vector<std::string> capture_backtrace() {
  void* frames[128];
  // Skips one frame, this function's own, and takes 128 at most.
  const USHORT count = CaptureStackBackTrace(1, 128, frames, nullptr);
  std::vector<std::string> result;
  for (USHORT i = 0; i < count; ++i) {
    // Without debug symbols at hand, a frame is shown as module and offset,
    // which a symbolizer resolves later.
    HMODULE module = nullptr;
    wchar_t module_path[MAX_PATH] = {};
    // A UTF-16 unit becomes at most three UTF-8 bytes; the 32 more hold "+0x", up to 16 digits and
    // the terminator.
    char text[MAX_PATH * 3 + 32];
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &module) &&
        GetModuleFileNameW(module, module_path, MAX_PATH) != 0) {
      std::string name = windows::to_utf8(module_path);
      name = name.substr(name.find_last_of('\\') + 1);
      // The offset from the module's load address stays the same when the module is loaded
      // elsewhere in another run.
      std::snprintf(text, sizeof text, "%s+0x%llx", name.c_str(),
                    static_cast<unsigned long long>(static_cast<char*>(frames[i]) -
                                                    reinterpret_cast<char*>(module)));
    } else {
      std::snprintf(text, sizeof text, "0x%llx",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i])));
    }
    result.emplace_back(text);
  }
  return result;
}

bool write_fd(int fd, std::string_view bytes) {
  const HANDLE handle = standard_handle(fd);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (is_console(handle)) return console_writer().write(handle, bytes);
  return write_all(handle, bytes);
}

}  // namespace fdi::platform
