#include "runner/outputs.h"

#include <cerrno>
#include <csignal>

#include "platform/fs.h"
#include "platform/system.h"
#include "suite/render.h"

namespace fdi::runner {

void FdOutput::write(std::string_view text) {
  if (!error_.empty() || text.empty()) return;
  if (!platform::write_fd(fd_, text))
    error_ = suite::diagnostic(platform::Error::from_errno(errno));
}

namespace {
constexpr std::size_t kBufferBytes = 64 * 1024;
}  // namespace

platform::Result<std::unique_ptr<FileOutput>> FileOutput::create(const std::string& path) {
  auto opened = platform::OutputFile::open(platform::path_from_text(path),
                                           platform::OutputUse::written);
  if (!opened) return opened.error();
  return std::unique_ptr<FileOutput>(new FileOutput(std::move(opened).value()));
}

FileOutput::~FileOutput() { flush(); }

void FileOutput::write(std::string_view text) {
  if (!error_.empty() || text.empty()) return;
  if (text.size() >= kBufferBytes) {
    // A large text (a flood's junit document) goes to the file as it
    // stands, after what the buffer holds, rather than copied into it.
    flush();
    if (error_.empty()) record(file_.write(text));
    return;
  }
  buffer_ += text;
  if (buffer_.size() >= kBufferBytes) flush();
}

void FileOutput::flush() {
  if (error_.empty() && !buffer_.empty()) record(file_.write(buffer_));
  buffer_.clear();
}

void FileOutput::record(const platform::Status& status) {
  if (!status) error_ = suite::diagnostic(status.error());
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
