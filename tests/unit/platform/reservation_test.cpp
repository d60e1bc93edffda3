#include "platform/reservation.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace fdi::platform::reservation {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// How many of the pages covering [base + from, base + to) are resident,
// and how many there are.
std::pair<std::size_t, std::size_t> resident(char* base, std::size_t from, std::size_t to) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t first = from / page * page;
  std::vector<unsigned char> map((to - first + page - 1) / page);
  EXPECT_EQ(mincore(base + first, to - first, map.data()), 0);
  std::size_t in = 0;
  for (const unsigned char m : map) in += m & 1;
  return {in, map.size()};
}

// A buffer's end falls anywhere in a page, and each read asks for pages to
// be present from there: every such request must be met, whatever came
// before it, not refused once and then skipped for good.
TEST(Reservation, MakesPagesPresentFromAnyStart) {
  char* base = reserve(64 * kMiB);
  ASSERT_NE(base, nullptr);
  ASSERT_TRUE(commit(base, 0, 16 * kMiB));
  if (madvise(base + 15 * kMiB, kMiB, MADV_POPULATE_WRITE) != 0) {
    release(base, 64 * kMiB);
    GTEST_SKIP() << "this kernel cannot make pages present ahead";
  }
  const struct {
    std::size_t from, to;
  } cases[] = {
      {4097, 2 * kMiB},                     // mid-page
      {2 * kMiB + 123, 4 * kMiB},           // mid-page after one already met
      {4 * kMiB, 6 * kMiB + 5},             // aligned, ending mid-page
      {8 * kMiB - 1, 8 * kMiB + 4096 * 3},  // the last byte of a page
  };
  for (const auto& c : cases) {
    base[c.from] = 'x';  // written bytes stay as they were
    make_present(base, c.from, c.to);
    const auto [in, of] = resident(base, c.from, c.to);
    EXPECT_EQ(in, of) << "from " << c.from << " to " << c.to;
    EXPECT_EQ(base[c.from], 'x') << "from " << c.from;
  }
  release(base, 64 * kMiB);
}

}  // namespace
}  // namespace fdi::platform::reservation
