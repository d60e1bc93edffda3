#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "suite/failure.h"

namespace fdi::suite {
namespace {

// Stands for a decoded stream: a value a message shares rather than copies.
struct Stream {
  std::shared_ptr<const std::string> bytes;
  text::SharedText shared_text() const { return text::SharedText::viewing(bytes, *bytes); }
};

}  // namespace
}  // namespace fdi::suite

template <>
struct fmt::formatter<fdi::suite::Stream> : fmt::formatter<std::string_view> {
  auto format(const fdi::suite::Stream& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(*s.bytes, ctx);
  }
};

namespace fdi::suite {
namespace {

// A message quoting a stream reads exactly as fmt would write it, for every
// kind of field, and holds the stream's bytes where they were, not a copy.
TEST(FormatMessage, WritesWhatFmtWritesAndSharesTheStream) {
  const Stream out{std::make_shared<const std::string>("velm's output")};
  const int code = 2;
  EXPECT_EQ(format_message("got code={} stdout={}", code, out),
            fmt::format("got code={} stdout={}", code, out));
  EXPECT_EQ(format_message("{{braces}} {1} before {0}", code, out),
            fmt::format("{{braces}} {1} before {0}", code, out));
  EXPECT_EQ(format_message("[{:>16}] [{:04}]", out, code),
            fmt::format("[{:>16}] [{:04}]", out, code));
  EXPECT_EQ(format_message("[{:>{}}]", out, 16), fmt::format("[{:>{}}]", out, 16));
  EXPECT_EQ(format_message("{}", out), "velm's output");

  const text::SharedText shared = format_message("stdout={}.", out);
  ASSERT_EQ(shared.pieces().size(), 3u);
  EXPECT_EQ(shared.pieces()[1].bytes.data(), out.bytes->data());
}

}  // namespace
}  // namespace fdi::suite
