#include "platform/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace fdi::platform {
namespace {

TEST(ByteBuffer, KeepsEveryByteAcrossGrowthAndMoves) {
  ByteBuffer buffer;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece(static_cast<std::size_t>(i % 97), static_cast<char>(i));
    buffer.append(piece);
    expected += piece;
    // Reading straight into the free tail, as the pipe drains do.
    char* tail = buffer.prepare(3);
    std::memcpy(tail, "\0x\xff", 3);
    buffer.grow_by(3);
    expected.append("\0x\xff", 3);
  }
  ASSERT_EQ(buffer.view(), expected);

  ByteBuffer moved(std::move(buffer));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(moved.str(), expected);
  buffer = std::move(moved);
  EXPECT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(moved.empty());
  moved.append("again");
  EXPECT_EQ(moved.view(), "again");
}

// Past a megabyte the buffer moves onto a reservation and grows there in
// steps: nothing may be lost at the move or at a step, and moves between a
// heap buffer and a reserved one must release each the right way.
TEST(ByteBuffer, KeepsEveryByteWhenItOutgrowsTheHeap) {
  ByteBuffer buffer;
  std::string expected;
  std::size_t piece = 1;
  while (expected.size() < 9 * 1024 * 1024) {
    char* tail = buffer.prepare(piece);
    ASSERT_GE(buffer.spare(), piece);
    // Fill all the room there is, as a reader taking what fits does.
    const std::size_t room = buffer.spare();
    for (std::size_t i = 0; i < room; ++i) tail[i] = static_cast<char>((expected.size() + i) * 7);
    buffer.grow_by(room);
    for (std::size_t i = 0; i < room; ++i) expected.push_back(static_cast<char>(expected.size() * 7));
    piece = piece * 3 + 5;
  }
  ASSERT_EQ(buffer.size(), expected.size());
  ASSERT_TRUE(buffer.view() == expected);

  ByteBuffer small("small");
  small = std::move(buffer);  // heap buffer released, reserved one taken over
  ASSERT_TRUE(small.view() == expected);
  buffer = ByteBuffer("heap again");
  small = std::move(buffer);  // reserved buffer released
  EXPECT_EQ(small.view(), "heap again");
}

}  // namespace
}  // namespace fdi::platform
