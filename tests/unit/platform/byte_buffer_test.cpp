#include "platform/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/system.h"
#endif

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

#ifndef _WIN32
std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 31 + i / 4093);
  return bytes;
}

// Filled from a descriptor the way the child runs fill it, well past the
// heap (its pages made present ahead of each read), from a pipe and from a
// file, with direct writes after it and a move at the end.
TEST(ByteBuffer, ReadFromKeepsEveryByteOfAPipeOrAFile) {
  const std::string sent = pattern(5 * 1024 * 1024 + 123);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::thread writer([&] {
    EXPECT_TRUE(write_fd(ends[1], sent));
    ::close(ends[1]);
  });
  ByteBuffer from_pipe;
  long got = 0;
  while ((got = from_pipe.read_from(ends[0], 64 * 1024, 1024 * 1024)) != 0) {
    ASSERT_TRUE(got > 0 || errno == EAGAIN || errno == EINTR) << std::strerror(errno);
  }
  writer.join();
  ::close(ends[0]);
  ASSERT_EQ(from_pipe.size(), sent.size());
  EXPECT_TRUE(from_pipe.view() == sent);
  from_pipe.append("tail");
  char* tail = from_pipe.prepare(2);
  std::memcpy(tail, "!!", 2);
  from_pipe.grow_by(2);
  ByteBuffer moved(std::move(from_pipe));
  EXPECT_TRUE(moved.view() == sent + "tail!!");

  const fs::path dir = create_unique_temp_dir(temp_directory()).value();
  ASSERT_TRUE(write_file(dir / "f", sent));
  const int file = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ByteBuffer from_file;
  while ((got = from_file.read_from(file, 64 * 1024, 1024 * 1024)) > 0) {
  }
  EXPECT_EQ(got, 0) << std::strerror(errno);
  ::close(file);
  remove_tree(dir);
  EXPECT_TRUE(from_file.view() == sent);
}

// Workers drain at the same time, as parallel runs do, each past the heap
// with reads that end mid-page: what one learns about making pages present
// must not race with the others (the TSan preset runs this), and nobody's
// bytes suffer.
TEST(ByteBuffer, WorkersDrainingAtOnceKeepEveryByte) {
  const std::string sent = pattern(3 * 1024 * 1024 + 77);
  constexpr int kWorkers = 4;
  std::vector<std::string> got(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      std::thread writer([&] {
        // An odd size, so the reads end mid-page.
        for (std::size_t at = 0; at < sent.size(); at += 4093) {
          EXPECT_TRUE(write_fd(ends[1], std::string_view(sent).substr(at, 4093)));
        }
        ::close(ends[1]);
      });
      ByteBuffer buffer;
      while (buffer.read_from(ends[0], 4093, 4093) > 0) {
      }
      writer.join();
      ::close(ends[0]);
      got[static_cast<std::size_t>(w)] = buffer.str();
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (int w = 0; w < kWorkers; ++w) EXPECT_TRUE(got[static_cast<std::size_t>(w)] == sent) << w;
}
#endif

}  // namespace
}  // namespace fdi::platform
