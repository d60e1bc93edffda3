#include "platform/fs.h"

#include <windows.h>

#include <algorithm>

#include "platform/fs_os.h"
#include "platform/windows/fs_calls.h"

namespace fdi::platform {

using windows::system_path;

namespace {

using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);

}  // namespace

fs::path temp_directory() {
  wchar_t buffer[MAX_PATH + 2] = {};
  // GetTempPath2W gives system processes a private directory; it exists only
  // on recent systems, so it is looked up while running.
  static const auto get_temp_path2 = reinterpret_cast<GetTempPath2WFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  const DWORD length = get_temp_path2 != nullptr ? get_temp_path2(MAX_PATH + 1, buffer)
                                                 : GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring base(buffer, length);
  if (base.empty()) base = L".";
  // The system ends the path with a separator; the program's paths do not.
  while (base.size() > 3 && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  fs::path result(base);
  if (result.is_relative()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(result, ec);
    if (!ec) result = absolute;
  }
  return result;
}

// The new directory takes the temporary directory's access rules, which
// already keep other users out.
Result<bool> os::make_private_directory(const fs::path& dir) {
  if (CreateDirectoryW(system_path(dir).c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  return Error::from_os(static_cast<int>(code), path_text(dir));
}

Result<bool> os::make_directory(const fs::path& dir) { return make_private_directory(dir); }

}  // namespace fdi::platform
