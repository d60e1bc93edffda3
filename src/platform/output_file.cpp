#include "platform/output_file.h"

#include <system_error>
#include <utility>

#include "platform/fs_os.h"

namespace fdi::platform {

namespace {

std::filesystem::path resolved_location(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path.lexically_normal();
  // The folder as the system resolves it (links and ".." alike), the name
  // as it is.
  std::filesystem::path folder = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
  if (ec) folder = absolute.parent_path().lexically_normal();
  return folder / absolute.filename();
}

}  // namespace

// The handle moves with the file; each system's close() ends it.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), identity_(other.identity_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
    identity_ = other.identity_;
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

OutputTarget output_target(const std::filesystem::path& path) {
  OutputTarget target;
  target.resolved = resolved_location(path);
  if (auto found = os::identity_of(path)) {
    target.identity = found->identity;
    target.shared = found->character_device;
  }
  return target;
}

bool same_target(const OutputTarget& a, const OutputTarget& b) {
  if (a.shared || b.shared) return false;
  return (a.identity && b.identity && *a.identity == *b.identity) || a.resolved == b.resolved;
}

}  // namespace fdi::platform
