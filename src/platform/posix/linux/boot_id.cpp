#include "platform/posix/linux/only.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/process_mark.h"

namespace fdi::platform {

// A random id the kernel draws at each boot: 36 characters and a line break.
std::string os::boot_id() {
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[64];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  if (got <= 0) return {};
  std::string id(buffer, static_cast<std::size_t>(got));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.find(' ') == std::string::npos ? id : std::string();
}

}  // namespace fdi::platform
