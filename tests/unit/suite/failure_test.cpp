/*
 * Checks the wording, destination and order of failure reports, along with thread names, output
 * capture and the check forms that raise failures. Tests that depend on which report is a
 * process's first run in a forked child, whose results come back through a pipe as separated
 * fields. The others point the calling thread's output at a buffer and must clear that pointer
 * before the buffer is destroyed.
 */
#include "suite/failure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "suite/check.h"
#include "suite/output.h"

namespace fdi::suite {
namespace {

using platform::Error;
using platform::Result;

constexpr std::string_view kNote =
    "note: run with `E2E_BACKTRACE=1` environment variable to display a backtrace\n";

// Runs `body` in a forked child and returns the text it produced, so that the
// process-wide "first report" flag starts fresh for the test.
std::string in_fresh_process(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string out = body();
    platform::write_fd(fds[1], out);
    // Leaving through _exit skips the exit handlers and stdio buffers inherited from the parent,
    // so the child neither runs the test runner's cleanup nor prints pending output a second time.
    _exit(0);
  }
  // The parent's copy of the write end has to go, or the read loop below would never see end of
  // file.
  close(fds[1]);
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
  // block in its write and never exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// A report written on a new thread with the given display name (none when
// empty) into its own buffer; returns the thread id and the buffer.
std::pair<std::uint64_t, std::string> report_on_thread(const std::string& name,
                                                       std::string_view text,
                                                       const SourceLocation& location) {
  std::pair<std::uint64_t, std::string> result;
  // Capture and display name belong to a thread, so a new one starts without either. Joining at
  // once keeps the references to this frame valid.
  std::thread([&] {
    CaptureBuffer buffer;
    set_thread_capture(&buffer);
    // The optional lets an empty name leave the thread unnamed, while a given name lasts until
    // after the report is written.
    std::optional<ThreadDisplayName> named;
    if (!name.empty()) named.emplace(name);
    // Taken on the reporting thread itself, because the report prints that thread's id.
    result.first = platform::thread_id();
    write_failure_report(text, location);
    // Cleared before the buffer leaves scope, as the thread holds only its address.
    set_thread_capture(nullptr);
    result.second = buffer.bytes.str();
  }).join();
  return result;
}

// The location is spelled out to match kLocation, so the two must change together. The tail is
// whatever follows the text, such as the note.
std::string expected_report(std::string_view name, std::uint64_t tid, std::string_view text,
                            std::string_view tail = "") {
  return fmt::format("\nthread '{}' ({}) panicked at src/scenarios/x.cpp:12:5:\n{}\n{}", name,
                     tid, text, tail);
}

// Serialises fields for the trip back from a child process.
std::string join(const std::vector<std::string>& fields) {
  // The separator follows every field, the last included, so empty fields survive: "a" and ""
  // become two terminated fields and split back into two. A field must not contain the separator
  // itself.
  std::string out;
  for (const auto& f : fields) out += f + '\x1e';
  return out;
}
std::vector<std::string> split(const std::string& joined) {
  std::vector<std::string> fields;
  std::size_t start = 0, end;
  // Anything after the last separator is dropped, and an empty input gives no fields, so a child
  // that returned nothing fails the callers' size assertions.
  while ((end = joined.find('\x1e', start)) != std::string::npos) {
    fields.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

const SourceLocation kLocation{"src/scenarios/x.cpp", 12, 5};

TEST(FailureReport, ExactLayoutWithTheNoteOnlyOnTheFirstReport) {
  // Three reports share one child: from a named thread, an unnamed one and the child's own main
  // thread. Only the first should carry the note. The ids travel back as text because they are
  // known only inside the child.
  const auto fields = split(in_fresh_process([] {
    set_backtrace_wanted(false);
    const auto first = report_on_thread("scan_emits_file_drop_event", "line one\nline two", kLocation);
    const auto second = report_on_thread("", "second", kLocation);
    CaptureBuffer buffer;
    set_thread_capture(&buffer);
    write_failure_report("third", kLocation);
    set_thread_capture(nullptr);
    return join({std::to_string(first.first), first.second, std::to_string(second.first),
                 second.second, std::to_string(platform::thread_id()), buffer.bytes.str()});
  }));
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[1], expected_report("scan_emits_file_drop_event", std::stoull(fields[0]),
                                       "line one\nline two", kNote));
  EXPECT_EQ(fields[3], expected_report("<unnamed>", std::stoull(fields[2]), "second"));
  EXPECT_EQ(fields[5], expected_report("main", std::stoull(fields[4]), "third"));
}

TEST(FailureReport, ABacktraceReplacesTheNoteOnEveryReportWhenWanted) {
  // Each setting gets its own child, so report 0 is the first of its process both times.
  for (const bool wanted : {false, true}) {
    const std::string label = wanted ? "wanted" : "not wanted";
    const auto reports = split(in_fresh_process([&] {
      set_backtrace_wanted(wanted);
      return join({report_on_thread("a", "first", kLocation).second,
                   report_on_thread("b", "second", kLocation).second});
    }));
    ASSERT_EQ(reports.size(), 2u) << label;
    for (std::size_t i = 0; i < 2; ++i) {
      const std::string& report = reports[i];
      const auto text_end = report.find(i == 0 ? "first\n" : "second\n");
      ASSERT_NE(text_end, std::string::npos) << label;
      // Skips to the end of the line holding the text, leaving just the note or the backtrace.
      const std::string tail = report.substr(report.find('\n', text_end) + 1);
      if (wanted) {
        EXPECT_TRUE(tail.starts_with("stack backtrace:\n   0: ")) << label << "\n" << tail;
        // A second frame is required, so a trace that stops at its first entry fails.
        EXPECT_NE(tail.find("\n   1: "), std::string::npos) << label;
      } else {
        EXPECT_EQ(tail, i == 0 ? kNote : "") << label;
      }
    }
  }
}

TEST(FailureReport, ConcurrentReportsToStandardErrorStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kReportsEach = 20;
  // Longer than a pipe's atomic write, so pieces could interleave.
  const auto text = [](int thread, int index) {
    // Each thread fills its text with its own letter, so a piece from another thread shows up in
    // the comparison.
    return fmt::format("w{}-{}:{}", thread, index, std::string(20000, char('a' + thread)));
  };
  const auto fields = split(in_fresh_process([&] {
    int fds[2];
    if (pipe(fds) != 0) return std::string();
    // A small pipe makes writers block part-way, where unlocked writes interleave.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    // These reports go to descriptor 2 rather than a capture buffer, so the descriptor itself is
    // redirected and a copy kept to restore it.
    const int saved_stderr = dup(2);
    dup2(fds[1], 2);
    // Descriptor 2 is now the only write end in this process, so restoring it later is enough to
    // end the stream.
    close(fds[1]);
    std::string written;
    // The reader has to be running before the workers are joined: together they write over 3 MB
    // into a pipe of about one page, and would block for good.
    std::thread drain([&] {
      char buffer[65536];
      ssize_t n;
      while ((n = read(fds[0], buffer, sizeof buffer)) > 0) written.append(buffer, n);
    });
    // Sized in advance so each worker writes only its own element, with no lock and no
    // reallocation.
    std::vector<std::string> tids(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      // The index is copied because the loop goes on changing it; the rest can be referenced,
      // since the workers are joined before it goes away.
      workers.emplace_back([&, t] {
        const ThreadDisplayName named(fmt::format("w{}", t));
        tids[t] = std::to_string(platform::thread_id());
        for (int i = 0; i < kReportsEach; ++i) write_failure_report(text(t, i), kLocation);
      });
    }
    for (auto& w : workers) w.join();
    // Order matters here. Once the workers are done, restoring stderr closes the last write end,
    // which ends the drain thread's read loop; joining that thread first would hang.
    dup2(saved_stderr, 2);
    drain.join();
    // The output follows the thread ids, which puts it at index kThreads.
    tids.push_back(written);
    return join(tids);
  }));
  ASSERT_EQ(fields.size(), kThreads + 1u);
  const std::string& written = fields[kThreads];

  // Walk the output report by report; each thread's reports come in order.
  std::vector<int> next(kThreads, 0);
  bool note_seen = false;
  std::size_t pos = 0;
  while (pos < written.size()) {
    ASSERT_EQ(written.compare(pos, 10, "\nthread 'w"), 0) << "at " << pos;
    // The thread number is read as a single digit right after the ten-character prefix, so
    // kThreads cannot exceed ten.
    const int t = written[pos + 10] - '0';
    // Must hold before the number indexes the arrays; it also rejects a thread that reports too
    // often.
    ASSERT_TRUE(t >= 0 && t < kThreads && next[t] < kReportsEach) << "at " << pos;
    const std::string report = expected_report(fmt::format("w{}", t), std::stoull(fields[t]),
                                               text(t, next[t]));
    // The whole report is compared at once, so a single byte from another writer inside it fails
    // the test.
    ASSERT_EQ(written.compare(pos, report.size(), report), 0) << "at " << pos;
    pos += report.size();
    ++next[t];
    // Which thread reports first depends on scheduling, so the note is accepted after any one
    // report. A second note would fail the prefix check at the top of the loop.
    if (!note_seen && written.compare(pos, kNote.size(), kNote) == 0) {
      note_seen = true;
      pos += kNote.size();
    }
  }
  EXPECT_TRUE(note_seen);
  // Together with the walk above, this shows that all 160 reports arrived and none was lost.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kReportsEach) << "thread " << t;
}

TEST(ThreadDisplayName, DefaultsToMainOrUnnamedUntilSet) {
  EXPECT_EQ(thread_display_name(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = thread_display_name(); }).join();
  std::thread([&] {
    const ThreadDisplayName display("signoff_listener_exits_zero");
    named = thread_display_name();
  }).join();
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "signoff_listener_exits_zero");
}

TEST(Output, CapturedInOrderWhileABufferIsSet) {
  CaptureBuffer buffer;
  set_thread_capture(&buffer);
  write_stdout("out ");
  write_stderr("err ");
  write_stdout("out");
  EXPECT_EQ(thread_capture(), &buffer);
  set_thread_capture(nullptr);
  // Both streams go into the one buffer, in the order they were written.
  EXPECT_EQ(buffer.bytes, "out err out");
  EXPECT_EQ(thread_capture(), nullptr);
}

// The failure forms run with the calling thread's output captured, so each
// case can also show that its report went there.
class FailureForms : public ::testing::Test {
 protected:
  void SetUp() override { set_thread_capture(&captured_); }
  void TearDown() override { set_thread_capture(nullptr); }

  // The text of the failure `body` raises; empty when it raises none.
  std::string failure_text(const std::function<void()>& body) {
    // One fixture serves a whole table of cases, so text from the previous case is discarded
    // first.
    captured_.bytes = {};
    try {
      body();
    } catch (const CheckFailure& failure) {
      // The exception's text must also stand in the captured report, so a form that throws without
      // reporting fails here.
      EXPECT_NE(captured_.bytes.str().find(failure.text().str()), std::string::npos);
      return failure.text().str();
    }
    // A body that raises nothing must not have written anything either.
    EXPECT_EQ(captured_.bytes.str(), "");
    return "";
  }

  CaptureBuffer captured_;
};

// The rendering expected for ENOENT, which is error number 2.
const std::string kNotFound = R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })";

TEST_F(FailureForms, TextsOfEachForm) {
  const Result<int> missing = Error::from_os(ENOENT);
  struct Case {
    const char* label;
    std::function<void()> body;
    std::string text;
  };
  const Case cases[] = {
      {"check passing", [] { CHECK(1 + 1 == 2); }, ""},
      {"check without message",
       [] {
         struct {
           bool contains(std::string_view) const { return false; }
         } stdout;
         // The local object exists so that the failure text can show the expression as written,
         // including the quotes of its argument.
         CHECK(stdout.contains("commune body one"));
       },
       R"(assertion failed: stdout.contains("commune body one"))"},
      {"check with a plain message", [] { CHECK(false, "D11: no event"); }, "D11: no event"},
      {"check with one value", [] { CHECK(false, "got code={}", optional_code(1)); },
       "got code=Some(1)"},
      {"check with two values",
       [] { CHECK(false, "SC6: stdout={} stderr={}", quoted("a\n"), quoted("")); },
       R"(SC6: stdout="a\n" stderr="")"},
      {"check with three values", [] { CHECK(false, "{}{}{}", 1, "b", 'c'); }, "1bc"},
      {"check with four values", [] { CHECK(false, "{} {} {} {}", 1, 2, 3, 4); }, "1 2 3 4"},
      {"check_eq passing", [] { CHECK_EQ(std::optional<int>(0), std::optional<int>(0), "x"); },
       ""},
      {"check_eq on Some(2)",
       [] {
         CHECK_EQ(std::optional<int>(2), std::optional<int>(0), "D10: exit; stderr={}",
                  quoted("boom"));
       },
       "assertion `left == right` failed: D10: exit; stderr=\"boom\"\n"
       "  left: Some(2)\n"
       " right: Some(0)"},
      {"check_eq on None",
       [] { CHECK_EQ(std::optional<int>(), std::optional<int>(0), "exit"); },
       "assertion `left == right` failed: exit\n  left: None\n right: Some(0)"},
      {"check_eq on texts", [] { CHECK_EQ(std::string("a"), "b", "t"); },
       "assertion `left == right` failed: t\n  left: \"a\"\n right: \"b\""},
      {"unwrap of an error", [&] { (void)UNWRAP(missing); },
       "expected a value but the step returned an error: " + kNotFound},
      {"unwrap of nothing", [] { (void)UNWRAP(std::optional<int>()); },
       "expected a value but the step returned nothing"},
      {"expect of an error", [&] { (void)EXPECT(missing, "listener failed to spawn"); },
       "listener failed to spawn: " + kNotFound},
      {"expect of nothing", [] { (void)EXPECT(std::optional<int>(), "no spool row"); },
       "no spool row"},
      {"unwrap and expect of values",
       [] {
         // The forms yield the contained value, so they can be used inside a larger expression,
         // for a result and an optional alike.
         CHECK(UNWRAP(Result<int>(5)) == 5);
         CHECK(EXPECT(Result<int>(6), "m") == 6);
         CHECK(UNWRAP(std::optional<int>(7)) == 7);
         CHECK(EXPECT(std::optional<int>(8), "m") == 8);
       },
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_text(c.body), c.text) << c.label;
}

TEST_F(FailureForms, CarryTheLocationOfTheStep) {
  unsigned line = 0;
  try {
    // Names the line directly below, so nothing may come between this statement and the check.
    line = __LINE__ + 1;
    CHECK(false);
  } catch (const CheckFailure& failure) {
    EXPECT_EQ(failure.location().file, "tests/unit/suite/failure_test.cpp");
    EXPECT_EQ(failure.location().line, line);
    // Columns count from one, and the check is indented by four spaces.
    EXPECT_EQ(failure.location().column, 5u);
    EXPECT_NE(captured_.bytes.str().find(fmt::format("panicked at tests/unit/suite/failure_test.cpp:{}:5:\n"
                                               "assertion failed: false\n",
                                               line)),
              std::string::npos)
        << captured_.bytes.str();
  }
  try {
    line = __LINE__ + 1;
    (void)UNWRAP(std::optional<int>());
  } catch (const CheckFailure& failure) {
    EXPECT_EQ(failure.location().line, line);
  }
}

TEST_F(FailureForms, MessagesAreBuiltOnlyOnFailure) {
  int built = 0;
  // Counts its own calls, so it reveals whether a passing check evaluates its message arguments.
  const auto value = [&] { return ++built; };
  CHECK(true, "{}", value());
  CHECK_EQ(1, 1, "{}", value());
  EXPECT_EQ(built, 0);
  int evaluated = 0;
  // A passing comparison evaluates its operand once; a second evaluation would leave the counter
  // at 2.
  CHECK_EQ(++evaluated, 1, "m");
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
}  // namespace fdi::suite
