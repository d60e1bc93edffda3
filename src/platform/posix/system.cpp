#include "platform/system.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/posix/own_symbols.h"

namespace fdi::platform {

Uint128 nanoseconds_since_epoch() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  // Widened before the multiplication, so the product is computed in 128 bits: 5 s and 250 ns give
  // 5,000,000,250.
  return static_cast<Uint128>(now.tv_sec) * 1'000'000'000u +
         static_cast<Uint128>(now.tv_nsec);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::string host_name() {
  char name[256] = {};
  // One byte is held back and stays zero, so even a cut name is terminated.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// The readable form of a symbol's name, or the name itself.
std::string demangled(const std::string& mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : mangled;
}

}  // namespace

std::vector<std::string> capture_backtrace() {
  void* frames[128];
  const int count = backtrace(frames, 128);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                        &std::free);
  // From the caller's frame on: before it stand this function's own and,
  // under a sanitizer, the frame of its backtrace interceptor.
  int first = 1;
  for (int i = 0; i < count; ++i) {
    if (frames[i] == __builtin_return_address(0)) {
      first = i;
      break;
    }
  }
  std::vector<std::string> result;
  for (int i = first; i < count; ++i) {
    // Each frame's address is where its call returns to, which may already
    // be the next function's first byte.
    if (auto name = posix::own_function_name(static_cast<const char*>(frames[i]) - 1)) {
      result.push_back(demangled(*name));
      continue;
    }
    std::string line = symbols ? symbols.get()[i] : "??";
    // "binary(mangled+0x12) [0x...]": show the demangled name where there is one.
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      line = demangled(line.substr(open + 1, plus - open - 1));
    }
    result.push_back(std::move(line));
  }
  return result;
}

// On false, errno holds the reason and part of the bytes may already be written.
bool write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace fdi::platform
