/*
 * Turns harness settings into the values a run uses: time limits scaled in integer arithmetic, an
 * output cap and one shared default.
 */
#include "suite/run_context.h"

#include <algorithm>

#include "platform/system.h"

namespace fdi::suite {

std::chrono::milliseconds scaled_limit(const HarnessSettings& s,
                                       std::chrono::milliseconds limit) {
  if (s.timeout_scale_numerator == 1 && s.timeout_scale_decimals == 0) return limit;
  __extension__ using Wide = unsigned __int128;  // ms times a scale with many decimals
  Wide divisor = 1;
  for (unsigned i = 0; i < s.timeout_scale_decimals; ++i) divisor *= 10;
  const Wide product =
      static_cast<Wide>(limit.count() < 0 ? 0 : limit.count()) *
      s.timeout_scale_numerator;
  // Adding half the divisor rounds half up: 333 ms at 1.5 (15 with 1 decimal) gives (4995 + 5) /
  // 10 = 500.
  const Wide rounded = (product + divisor / 2) / divisor;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(rounded));
}

std::uint64_t max_output(const HarnessSettings& settings) {
  if (settings.max_output) return *settings.max_output;
  constexpr std::uint64_t kDefault = std::uint64_t{4} << 30;
  const std::uint64_t memory = platform::physical_memory();
  // A memory size of 0 takes the full default, as a quarter of it would keep no output.
  return memory == 0 ? kDefault : std::min(kDefault, memory / 4);
}

const HarnessSettings& default_settings() {
  static const HarnessSettings settings;
  return settings;
}

}  // namespace fdi::suite
