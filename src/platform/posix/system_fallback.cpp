#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "platform/system.h"

namespace fdi::platform {

// POSIX gives a thread no number of the system's; each thread gets the next
// of this process's own on first asking, which is what the reports need: one
// thread told from another.
std::uint64_t thread_id() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

// Each system names threads through its own call and length; without one,
// the full name still lives in the failure reports.
void set_native_thread_name(std::string_view) {}

unsigned logical_processors() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

namespace {

const char* started_as = nullptr;

// The C library hands load-time initialisers the program's arguments (so do
// the BSDs' and macOS's), which reaches argv[0] before main, in every program
// this library is linked into, tests included.
__attribute__((constructor)) void keep_started_as(int argc, char** argv, char**) {
  if (argc > 0 && argv != nullptr) started_as = argv[0];
}

bool is_program(const std::filesystem::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

// What argv[0] names, as the shell found it: a path with a slash is taken
// against the folder the program started in (which it never leaves), a bare
// name is looked up on PATH.
Result<std::filesystem::path> started_as_path() {
  if (started_as == nullptr || *started_as == '\0') {
    return Error::custom(ErrorKind::NotFound, "the system did not say how the program was started");
  }
  const std::string_view name(started_as);
  std::error_code error;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path absolute = std::filesystem::absolute(started_as, error);
    if (error) return Error::from_os(error.value(), started_as);
    return absolute;
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    // An empty entry is the current folder.
    std::filesystem::path candidate =
        std::filesystem::absolute(folder.empty() ? std::filesystem::path(".")
                                                 : std::filesystem::path(folder),
                                  error) /
        name;
    if (!error && is_program(candidate)) return candidate.lexically_normal();
  }
  return Error::custom(ErrorKind::NotFound, "the program was started as " + std::string(name) +
                                                ", found in no folder of PATH");
}

// With no record of the running executable, the file the program was started
// by, its links resolved.
Result<std::filesystem::path> own_executable_path() {
  auto started = started_as_path();
  if (!started) return started.error();
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(started.value(), error);
  if (error) return Error::from_os(error.value(), started.value().string());
  return resolved;
}

}  // namespace fdi::platform
