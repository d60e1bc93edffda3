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

}  // namespace
}  // namespace fdi::platform
