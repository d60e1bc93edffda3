/*
 * Counts ended runs and builds the strings that redraw or erase the live line, leaving the writing
 * to the caller. draw() and clear() share width_, which tells them how much old text must be
 * covered.
 */
#include "report/progress.h"

#include <fmt/format.h>

namespace fdi::report::detail {
namespace {

// Shows at most two units: 59 gives "59s", 125 gives "2m05s", 3725 gives "1h02m".
std::string duration_text(long long seconds) {
  if (seconds < 60) {
    return fmt::format("{}s", seconds);
  }
  if (seconds < 3600) {
    return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  }
  return fmt::format("{}h{:02}m", seconds / 3600, seconds / 60 % 60);
}

}  // namespace

void ProgressLine::start() { started_ = std::chrono::steady_clock::now(); }

void ProgressLine::count(bool failed) {
  ++done_;
  if (failed) ++failed_;
}

std::string ProgressLine::text(std::size_t total) const {
  std::string text = fmt::format("{}/{} runs, {} failed", done_, total, failed_);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
  // Without an ended run or elapsed time, the rate would be zero or undefined, and the time left
  // divides by it.
  if (done_ > 0 && elapsed.count() > 0) {
    const double rate = static_cast<double>(done_) / elapsed.count();
    // Adding 0.5 rounds to the nearest second. The subtraction is unsigned, so done_ must not
    // exceed total.
    const auto left = static_cast<long long>(static_cast<double>(total - done_) / rate + 0.5);
    fmt::format_to(std::back_inserter(text), ", {:.1f} runs/s, {} left", rate,
                   duration_text(left));
  }
  return text;
}

std::string ProgressLine::draw(std::size_t total) {
  std::string line = text(total);
  const std::size_t length = line.size();
  if (length < width_) {
    line.append(width_ - length, ' ');
  }
  // The unpadded length is kept, since the padding has already blanked the rest: 27 characters
  // over 30 add 3 spaces and store 27.
  width_ = length;
  return "\r" + line;
}

std::string ProgressLine::clear() {
  if (width_ == 0) {
    return {};
  }
  std::string text(width_ + 2, ' ');
  text.front() = text.back() = '\r';
  width_ = 0;
  return text;
}

}  // namespace fdi::report::detail
