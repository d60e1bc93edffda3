/*
 * Creates the marker files and ties the premature-exit file's removal to the end of its object.
 */
#include "runner/bazel.h"

#include "runner/interrupt.h"

namespace fdi::runner {

std::filesystem::path path_from_text(std::string_view text) {
  // Copying into char8_t makes std::filesystem read the bytes as UTF-8 rather than in the
  // platform's narrow encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

platform::Status touch_file(const std::string& path) {
  auto opened = platform::OutputFile::open(path_from_text(path), platform::OutputUse::marker);
  if (!opened) return opened.error();
  return opened.value().close();
}

PrematureExitMarker::~PrematureExitMarker() {
  if (!path_ || interrupted()) return;
  platform::remove_if_same(path_from_text(*path_), made_);
}

platform::Status PrematureExitMarker::create(const std::string& path) {
  auto opened = platform::OutputFile::open(path_from_text(path), platform::OutputUse::fresh);
  if (!opened) return opened.error();
  made_ = opened.value().identity();
  // Recorded before the close, so the destructor still removes the file if closing fails.
  path_ = path;
  return opened.value().close();
}

}  // namespace fdi::runner
