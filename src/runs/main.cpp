/*
 * Hands the command line, the environment lookup and two outputs over descriptors 1 and 2 to
 * runs_main, whose result becomes the exit status. After a failed write, a StreamOutput keeps the
 * error and drops all later text.
 */
#include <string>
#include <vector>

#include "platform/system.h"
#include "runs/runs.h"

namespace {

// A standard stream, written through at once.
class StreamOutput final : public fdi::report::Output {
 public:
  explicit StreamOutput(int fd) : fd_(fd) {}
  void write(std::string_view text) override {
    if (error_.empty() && !fdi::platform::write_fd(fd_, text)) error_ = "the stream is closed";
  }
  const std::string& error() const override { return error_; }

 private:
  int fd_;
  std::string error_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = fdi::platform::program_arguments(argc, argv);
  StreamOutput out(1), err(2);
  return fdi::runs::runs_main(args, out, err, fdi::platform::get_env,
                              fdi::platform::stdout_is_terminal());
}
