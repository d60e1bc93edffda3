/*
 * Pins the exact text the suite's renderers give for strings, string lists, optional codes and
 * platform errors. The expected forms have the shape of Rust's Debug output, so spacing, field
 * order and letter case all count. String quoting recurs inside lists and errors, so a change to
 * its escaping reaches those expectations too.
 */
#include "suite/render.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace fdi::suite {
namespace {

TEST(Quoted, EscapesExactlyWhatIsUnsafeToShow) {
  struct Case {
    // A std::string with its own length lets the NUL case hold one byte; a plain literal would end
    // at the zero and repeat the empty case.
    std::string text;
    std::string rendered;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"(it's "x")", R"("it's \"x\"")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\0", 1), R"("\0")"},
      {R"(C:\t\bin)", R"("C:\\t\\bin")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\xA0", R"("\u{a0}")"},              // no-break space
      {"e\xCC\x81", R"("e\u{301}")"},           // combining acute accent
      {"\xC2\xAD", R"("\u{ad}")"},              // soft hyphen
      {"\xE2\x80\x8B", R"("\u{200b}")"},        // zero width space
      {"\xE2\x80\xA8", R"("\u{2028}")"},        // line separator
      {"\xEE\x80\x80", R"("\u{e000}")"},        // private use
      {"\xCD\xB8", R"("\u{378}")"},             // unassigned
      {"caf\xC3\xA9 \xEF\xBF\xBD", "\"caf\xC3\xA9 \xEF\xBF\xBD\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"/tmp/\xFF" "x", R"("/tmp/\xFFx")"},
      {"\xED\xA0\x80", R"("\xED\xA0\x80")"},    // a surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.text), c.rendered) << c.rendered;
}

TEST(Renderings, QuotedListAndOptionalCode) {
  EXPECT_EQ(quoted_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(quoted_list(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(quoted_list(std::vector<std::string>{"say \"hi\""}), R"(["say \"hi\""])");

  // Zero is a code like the others and has to stay distinct from an absent one.
  EXPECT_EQ(optional_code(0), "Some(0)");
  EXPECT_EQ(optional_code(-1), "Some(-1)");
  EXPECT_EQ(optional_code(-1073741819), "Some(-1073741819)");
  EXPECT_EQ(optional_code(std::nullopt), "None");
}

TEST(Diagnostic, ShowsOsCustomAndPathErrors) {
  using platform::Error;
  using platform::ErrorKind;
  // Code and message come from the system, so these literals hold where ENOENT is 2 and strerror
  // uses this wording.
  EXPECT_EQ(diagnostic(Error::from_os(ENOENT)),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(diagnostic(Error::from_os(EACCES)),
            R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
  EXPECT_EQ(diagnostic(Error::custom(ErrorKind::InvalidData, "stream did not contain \"UTF-8\"")),
            R"(Custom { kind: InvalidData, error: "stream did not contain \"UTF-8\"" })");
  // A path wraps the plain Os form instead of adding a field to it.
  EXPECT_EQ(diagnostic(Error::from_os(EEXIST, "/tmp/.tmpAbC123")),
            R"(PathError { path: "/tmp/.tmpAbC123", err: Os { code: 17, kind: AlreadyExists, )"
            R"(message: "File exists" } })");
}

}  // namespace
}  // namespace fdi::suite
