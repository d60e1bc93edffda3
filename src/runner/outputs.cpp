#include "runner/outputs.h"

#include <cerrno>
#include <csignal>

#include "platform/system.h"
#include "suite/render.h"

namespace fdi::runner {

void FdOutput::write(std::string_view text) {
  if (!error_.empty() || text.empty()) return;
  if (!platform::write_fd(fd_, text))
    error_ = suite::diagnostic(platform::Error::from_errno(errno));
}

platform::Result<std::unique_ptr<FileOutput>> FileOutput::create(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return platform::Error::from_errno(errno, path);
  return std::unique_ptr<FileOutput>(new FileOutput(file));
}

FileOutput::~FileOutput() { std::fclose(file_); }

void FileOutput::write(std::string_view text) {
  if (!error_.empty() || text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) record_error();
}

void FileOutput::flush() {
  if (error_.empty() && std::fflush(file_) != 0) record_error();
}

void FileOutput::record_error() {
  error_ = suite::diagnostic(platform::Error::from_errno(errno));
}

#ifdef SIGPIPE
namespace {
void ignore_signal(int) {}
}  // namespace
#endif

void keep_broken_pipes_from_killing() {
#ifdef SIGPIPE
  // A handler rather than SIG_IGN: an ignored signal stays ignored in the
  // children this program starts, a handled one is reset to the default.
  std::signal(SIGPIPE, ignore_signal);
#endif
}

}  // namespace fdi::runner
