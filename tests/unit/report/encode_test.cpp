/*
 * Checks how durations become text in seconds, in the shortest exact form and with three fixed
 * decimals.
 */
#include "report/encode.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace fdi::report {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Ten microseconds must read "0.00001", not "1e-05", and round to "0.000"; 2.345678 rounds up to
// "2.346". Both functions append, so every case starts with empty strings.
TEST(Encode, SecondsAreShortestAndNeverExponents) {
  const struct {
    nanoseconds duration;
    std::string shortest;
    std::string three_decimals;
  } cases[] = {
      {nanoseconds(0), "0", "0.000"},
      {milliseconds(12), "0.012", "0.012"},
      {milliseconds(1500), "1.5", "1.500"},
      {microseconds(10), "0.00001", "0.000"},
      {nanoseconds(1), "0.000000001", "0.000"},
      {microseconds(2'345'678), "2.345678", "2.346"},
      {std::chrono::seconds(100'000'000), "100000000", "100000000.000"},
  };
  for (const auto& c : cases) {
    std::string shortest;
    append_seconds(shortest, c.duration);
    EXPECT_EQ(shortest, c.shortest) << c.duration.count() << "ns";
    std::string fixed;
    append_fixed_seconds(fixed, c.duration, 3);
    EXPECT_EQ(fixed, c.three_decimals) << c.duration.count() << "ns";
  }
}

}  // namespace
}  // namespace fdi::report
