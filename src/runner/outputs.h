#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/output_file.h"
#include "platform/result.h"
#include "report/events.h"

namespace fdi::runner {

// A standard stream (1 or 2), written through at once so report lines and
// uncaptured scenario output keep their order. After the first error it
// writes nothing more and error() tells why.
class FdOutput final : public report::Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void write(std::string_view text) override;
  const std::string& error() const override { return error_; }

 private:
  int fd_;
  std::string error_;
};

// A file a setting or an option names, opened for writing as
// platform::OutputFile opens it (`--logfile`, XML_OUTPUT_FILE), written
// through a buffer.
class FileOutput final : public report::Output {
 public:
  // The open file, or why it could not be opened or may not be written.
  static platform::Result<std::unique_ptr<FileOutput>> create(const std::string& path);
  ~FileOutput() override;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  void write(std::string_view text) override;
  void flush() override;
  const std::string& error() const override { return error_; }

 private:
  explicit FileOutput(platform::OutputFile file) : file_(std::move(file)) {}
  void record(const platform::Status& status);
  platform::OutputFile file_;
  std::string buffer_;
  std::string error_;
};

// Makes a write to a closed pipe fail with an error instead of ending the
// process, so output errors are reported. Children still start with the
// default disposition.
void keep_broken_pipes_from_killing();

}  // namespace fdi::runner
