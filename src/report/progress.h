#pragma once

// The live progress line of pretty on a terminal with E2E_REPEAT above 1:
// "12/1000 runs, 1 failed, 34.5 runs/s, 28s left", redrawn in place with a
// carriage return and padded so a shorter line covers a longer one (no
// terminal capability needed).

#include <chrono>
#include <cstddef>
#include <string>

namespace fdi::report::detail {

class ProgressLine {
 public:
  // Starts the clock the rate is measured from.
  void start();

  // Counts one ended run.
  void count(bool failed);

  // The text that draws the line with `total` runs in all, or clears it;
  // what to write, as the caller writes everything.
  std::string draw(std::size_t total);
  std::string clear();

 private:
  std::string text(std::size_t total) const;

  std::chrono::steady_clock::time_point started_;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  std::size_t width_ = 0;  // of the line on screen; 0 when none
};

}  // namespace fdi::report::detail
