#pragma once

// A built program started and left running, for the tests that kill it
// midway, and the velms it started; each system's way, side by side.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include "platform/fs.h"

namespace fdi::e2e {

// Polls for up to ten seconds until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

#ifdef _WIN32

// Started with this process's environment and `env` over it, its standard
// streams this process's; killed and waited for when destroyed. The
// arguments go unquoted: none may hold a space or a quote.
class Background {
 public:
  Background(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env) {
    std::wstring line = L"\"" + program.wstring() + L"\"";
    for (const std::string& arg : args) line += L" " + platform::path_from_text(arg).wstring();
    // Set for the start alone (the child takes a copy), then put back.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> before;
    for (const auto& [name, value] : env) {
      const std::wstring wide = platform::path_from_text(name).wstring();
      std::optional<std::wstring> old;
      if (const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0); size > 0) {
        old.emplace(size, L'\0');
        old->resize(GetEnvironmentVariableW(wide.c_str(), old->data(), size));
      }
      before.emplace_back(wide, std::move(old));
      SetEnvironmentVariableW(wide.c_str(), platform::path_from_text(value).c_str());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &started)) {
      CloseHandle(started.hThread);
      process_ = started.hProcess;
      pid_ = started.dwProcessId;
    }
    for (const auto& [name, old] : before)
      SetEnvironmentVariableW(name.c_str(), old ? old->c_str() : nullptr);
  }
  ~Background() {
    if (process_ == nullptr) return;
    kill();
    CloseHandle(process_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return process_ != nullptr; }
  unsigned long pid() const { return pid_; }

  // As a kill from outside: the program alone, at once.
  void kill() {
    TerminateProcess(process_, 9);
    WaitForSingleObject(process_, INFINITE);
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// The velms that `program` started that still run.
inline std::vector<unsigned long> running_velms(const Background& program,
                                                const std::filesystem::path&) {
  std::vector<unsigned long> found;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != program.pid() ||
        _wcsicmp(entry.szExeFile, L"velm.exe") != 0)
      continue;
    // The snapshot may list one that is ending.
    const HANDLE velm = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (velm == nullptr) continue;
    if (WaitForSingleObject(velm, 0) == WAIT_TIMEOUT) found.push_back(entry.th32ProcessID);
    CloseHandle(velm);
  }
  CloseHandle(snapshot);
  return found;
}

#else

// Started with `env` as its whole environment, its standard streams this
// process's; killed and reaped when destroyed.
class Background {
 public:
  Background(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> texts = {program.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (std::string& text : texts) argv.push_back(text.data());
    for (std::string& entry : entries) envp.push_back(entry.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    running_ = posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0;
  }
  ~Background() {
    if (running_) kill();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return running_; }
  long pid() const { return pid_; }

  // SIGKILL: the program alone, at once, with no chance to clean up.
  void kill() {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    running_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

// The processes running in `dir`'s homes (velm runs in its home), whoever
// started them: once the program is killed, its velms are no longer its
// children.
inline std::vector<long> running_velms(const Background&, const std::filesystem::path& dir) {
  std::vector<long> found;
  for (const std::filesystem::path& proc : platform::list_directory("/proc")) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::read_symlink(proc / "cwd", ec);
    if (ec || !cwd.string().starts_with(dir.string())) continue;
    found.push_back(std::stol(proc.filename().string()));
  }
  return found;
}

#endif

}  // namespace fdi::e2e
