#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/cleanup_record.h"
#include "platform/fs.h"
#include "platform/fs_os.h"
#include "platform/system.h"
#include "platform/windows/fs_calls.h"

namespace fdi::platform {

namespace {

using windows::Handle;

// One kind of information of this process's token (TokenUser, TokenOwner).
std::vector<BYTE> token_information(TOKEN_INFORMATION_CLASS kind) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) return {};
  return buffer;
}

PSID user_sid(std::vector<BYTE>& user) {
  return user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

PSID owner_sid(std::vector<BYTE>& owner) {
  return owner.empty() ? nullptr : reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner;
}

// True when the file open at `file` is owned by this process's user, or by
// the owner the token gives what it creates (an elevated administrator's
// files are owned by the Administrators group).
bool owned_by_this_user(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  std::vector<BYTE> user = token_information(TokenUser);
  std::vector<BYTE> creator = token_information(TokenOwner);
  const PSID mine = user_sid(user);
  const PSID made = owner_sid(creator);
  const bool owned = owner != nullptr && ((mine != nullptr && EqualSid(owner, mine)) ||
                                          (made != nullptr && EqualSid(owner, made)));
  LocalFree(descriptor);
  return owned;
}

// When the machine started, in 100 ns units since 1601, as the kernel keeps
// it; empty where it will not say.
std::string boot_time() {
  struct TimeOfDay {
    LARGE_INTEGER boot_time;
    LARGE_INTEGER current_time;
    LARGE_INTEGER time_zone_bias;
    ULONG time_zone_id;
    ULONG reserved;
    ULONGLONG boot_time_bias;
    ULONGLONG sleep_time_bias;
  };
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  const auto query =
      reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  constexpr ULONG kSystemTimeOfDayInformation = 3;
  TimeOfDay time{};
  if (query == nullptr ||
      query(kSystemTimeOfDayInformation, &time, sizeof time, nullptr) < 0 ||
      time.boot_time.QuadPart <= 0)
    return {};
  return std::to_string(time.boot_time.QuadPart);
}

}  // namespace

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

os::OwnerFacts os::own_facts() {
  OwnerFacts facts;
  std::vector<BYTE> user = token_information(TokenUser);
  if (const PSID sid = user_sid(user)) {
    LPSTR text = nullptr;
    if (ConvertSidToStringSidA(sid, &text)) {
      facts.user = text;
      LocalFree(text);
    }
  }
  facts.pid = process_id();
  const ProcessStart self = process_start(facts.pid);
  facts.started = self.state == ProcessStart::State::running ? self.started : 0;
  facts.boot = boot_time();
  // Windows has no pid namespaces: one id names one process on the machine.
  facts.pid_namespace = "none";
  facts.host = host_name();
  return facts;
}

std::optional<std::string> os::read_own_marker(const fs::path& file, std::size_t limit) {
  // The reparse point itself when it is one, never what it names.
  Handle handle(CreateFileW(file.c_str(), GENERIC_READ | READ_CONTROL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nFileSizeHigh != 0 || info.nFileSizeLow > limit || !owned_by_this_user(handle.get()))
    return std::nullopt;
  // One byte more than the limit tells a file that grew since.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    DWORD n = 0;
    if (!ReadFile(handle.get(), text.data() + got, static_cast<DWORD>(text.size() - got), &n,
                  nullptr))
      return std::nullopt;
    if (n == 0) break;
    got += n;
  }
  if (got > limit) return std::nullopt;
  text.resize(got);
  return text;
}

os::FolderRemoval os::remove_own_folder(const fs::path& dir) {
  using State = FolderRemoval::State;
  {
    Handle handle(CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) {
      const DWORD code = GetLastError();
      return {code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? State::none
                                                                          : State::not_ours,
              0};
    }
    // A junction or a mounted volume is no folder of ours.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        !owned_by_this_user(handle.get()))
      return {State::not_ours, 0};
  }
  std::vector<fs::path> folders;
  for (const fs::path& entry : list_directory(dir)) {
    if (entry_kind(entry) == EntryKind::directory) folders.push_back(entry);
  }
  cleanup_record::remove_tree_unrecorded(dir);
  FolderRemoval removal{entry_kind(dir) == EntryKind::none ? State::removed : State::stayed, 0};
  for (const fs::path& folder : folders) {
    if (entry_kind(folder) == EntryKind::none) ++removal.folders;
  }
  return removal;
}

}  // namespace fdi::platform
