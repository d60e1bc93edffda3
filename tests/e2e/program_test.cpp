// The built program run from outside as a user runs it, against the stand-in
// velm, with and without faults.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "program_run.h"
#include "portable_posix.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace e2e;

// Fixes the program to the one under test and takes the scratch directory itself, so a caller
// passes just arguments and faults. Being declared in this unnamed namespace, it hides the
// run_program that the using-directive brings in from e2e.
ProgramRun run_program(std::vector<std::string> args, const ScratchTmp& tmp, Environment env = {}) {
  // The qualification is needed: an unqualified run_program here would find this function again
  // and not the one in e2e. No limit is passed, so each run made through this function gets the
  // default 60'000 ms.
  return e2e::run_program(FDI_PROGRAM, std::move(args), tmp.path(), std::move(env));
}

// Masks what differs from run to run: agent identifiers, sandbox homes,
// thread ids, modification times, byte offsets and counts other than none
// (which move with the length of the identifiers) and durations.
std::string masked(std::string text) {
  // Keeps the prefix and masks the two numbers: "scan1-4242-7-psyche" becomes "scan1-<id>-psyche".
  // The prefix stays because it shows which scenario's agent a message speaks of. A scenario with
  // a new prefix must be added to this list, or its identifiers reach the comparison unmasked.
  static const std::regex agent(R"(\b(scan1|sgnf|psdl2|psdl|stalesig)-\d+-\d+)");
  // The middle part is greedy and stops at a space or a quote, so a path with several .tmp folders
  // in it shrinks to one <home>, up to the last of them: "/tmp/.tmpAb12Cd/work" becomes
  // "<home>/work". What follows the home stays and is compared.
  static const std::regex home(R"(/[^\s"']*/\.tmp[A-Za-z0-9]{6})");
  // Captures the thread's name, which is put back by the replacement; the number in parentheses
  // alone is masked.
  static const std::regex thread(R"(thread '([^']*)' \(\d+\))");
  // Wants exactly two decimals, as in "finished in 0.42s". A duration printed in another shape
  // stays unmasked and fails the comparison, so the format is checked even though the value is
  // not.
  static const std::regex finished(R"(finished in \d+\.\d\ds)");
  // Matches a UTC time to the second, such as 2024-05-06T07:08:09Z. Fractions of a second or a
  // numeric zone would not match, so the shape of the header's time is still held to.
  static const std::regex mtime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  // Covers both "commune@57" and "from byte 57", which become "commune@<n>" and "from byte <n>".
  // The expected texts therefore say that a position is named, not which one.
  static const std::regex offset(R"((@|from byte )\d+)");
  // The first digit must be 1 to 9, so "(0 bytes)" stays as it is while "(42 bytes)" becomes "(<n>
  // bytes)". An expected text can thus still tell an empty stream from one that held something.
  static const std::regex count(R"(\([1-9]\d* bytes\))");
  // The replacement writes "<id>", whose characters the two separator patterns below accept, so a
  // masked identifier inside a path does not stop them.
  text = std::regex_replace(text, agent, "$1-<id>");
  // Has to come before the separator loop, which looks for the literal "<home>" this puts in.
  text = std::regex_replace(text, home, "<home>");
  // A Windows home ("C:\...\.tmpXXXXXX", its backslashes doubled where it is
  // quoted) is masked too, and the separators after it read as above.
  static const std::regex windows_home(R"([A-Za-z]:\\+[^\s"']*\\+\.tmp[A-Za-z0-9]{6})");
  // Takes a run of backslashes, single or doubled, that follows "<home>" and plain path
  // characters. The lookahead wants another path character next, so the backslash of an escaped
  // quote, as in "commune.md\" written", is left alone. It is not consumed, so it can begin the
  // next part of the path.
  static const std::regex windows_separator(R"((<home>[\w.<>/-]*)\\+(?=[\w.<-]))");
  // A second pass for drive-letter paths, giving the same "<home>" as the POSIX pattern, so one
  // set of expected texts serves both platforms.
  text = std::regex_replace(text, windows_home, "<home>");
  // A spool's path from the home, as its note shows it.
  static const std::regex spool_separator(R"((\.qav[\w.<>/-]*)\\+(?=[\w.<-]))");
  // Each match must start at "<home>" or ".qav", so one pass turns just the first remaining
  // separator of a path: "<home>\work\.claude" needs two passes, and a third finds nothing to
  // change and ends the loop. It must end, because each change removes at least one backslash and
  // adds none.
  for (std::string before; before != text;) {
    before = text;
    // "$1" puts back the part of the path already turned, whose forward slashes the pattern
    // accepts; that is how the next pass gets past them to the next backslash.
    text = std::regex_replace(text, windows_separator, "$1/");
    // Serves paths written relative to the home, which start at ".qav" and hold no "<home>" for
    // the other pattern to hold on to.
    text = std::regex_replace(text, spool_separator, "$1/");
  }
  text = std::regex_replace(text, thread, "thread '$1' (<tid>)");
  text = std::regex_replace(text, mtime, "<mtime>");
  // "$1" keeps the words or the "@" before the number, so the two kinds of offset stay distinct in
  // the result.
  text = std::regex_replace(text, offset, "$1<n>");
  text = std::regex_replace(text, count, "(<n> bytes)");
  return std::regex_replace(text, finished, "finished in <t>");
}

// Runs with no arguments and no fault, so it pins the plain report: the announced count, the five
// passing names, one ignored line with its reason, the summary, and an empty temporary directory
// afterwards.
TEST(Program, DefaultRunPassesTheFiveAndReportsTheFourIgnored) {
  ScratchTmp tmp;
  const ProgramRun run = run_program({}, tmp);
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  // Masked once for all the searches below; the summary is the one that depends on it, since its
  // duration changes from run to run.
  const std::string out = masked(run.out);
  // The count takes in the ignored ones: 5 that run and 4 that do not make 9. Adding a scenario
  // changes this line as well as the summary further down.
  EXPECT_NE(out.find("\nrunning 9 tests\n"), std::string::npos) << out;
  // Each name is searched for on its own, so the order in which the scenarios finish does not
  // matter. The closing newline in the search makes sure nothing follows "ok" on the line.
  for (const char* name :
       {"psyche_download_appends_both_pending_when_both_exist",
        "psyche_download_appends_pending_commune", "scan_emits_file_drop_event",
        "signoff_listener_exits_zero", "stale_signoff_md_does_not_kill_fresh_live_start"}) {
    EXPECT_NE(out.find(std::string("test ") + name + " ... ok\n"), std::string::npos) << name;
  }
  EXPECT_NE(out.find("test wrapper_kind_validation_rejects_rogue_kind ... ignored, kind whitelist "
                     "canonically covered by Plan 02 file_drop_handler_tests::H\n"),
            std::string::npos)
      << out;
  // The newline in front ties the summary to the start of a line, and the two at its end require
  // the blank line after it. The filtered count must be 0 because no filter was given.
  EXPECT_NE(out.find("\ntest result: ok. 5 passed; 0 failed; 4 ignored; 0 measured; 0 filtered "
                     "out; finished in <t>\n\n"),
            std::string::npos)
      << out;
  // The program was given this directory as its temporary one, so whatever is still in it after
  // the exit is something the run did not clear away.
  EXPECT_TRUE(tmp.entries().empty()) << "a sandbox home was left behind";
}


// Every promise the scenarios check, broken on purpose by one stand-in fault:
// the scenario must fail with exactly its message (moving parts masked), or,
// for the harmless faults, still pass.
struct FaultCase {
  std::string_view fault;
  // Passed after --exact, so it has to be the scenario's full name as the program knows it.
  std::string_view scenario;
  // Written in its masked form, with <id>, <home>, <n> and <mtime>, because only the run's own
  // text goes through masked(). A real identifier or size written here would never match.
  std::optional<std::string_view> failure_text;  // empty: the scenario passes
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. A failing case then reads "exit-2 on scan_emits_file_drop_event" in place of a dump
// of the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault << " on " << c.scenario; }

// This name and the four after it serve both as the --exact argument and as the line looked for in
// the list of failures, so renaming a scenario in the program means changing it here.
constexpr std::string_view kScan = "scan_emits_file_drop_event";
constexpr std::string_view kSignoff = "signoff_listener_exits_zero";
constexpr std::string_view kCommune = "psyche_download_appends_pending_commune";
constexpr std::string_view kBoth = "psyche_download_appends_both_pending_when_both_exist";
constexpr std::string_view kLiveStart = "stale_signoff_md_does_not_kill_fresh_live_start";
// Holds no value, which sends a row to the branch that expects exit code 0. It differs from an
// empty text, which would demand a failure with an empty message.
constexpr std::optional<std::string_view> kPasses;

// A crash has no exit code on POSIX; on Windows its exception code is one.
#ifdef _WIN32
#define FDI_CRASH_CODE "Some(-1073741819)"
// The same number as the exit code above, read without a sign: 0xC0000005 is 3221225477, and less
// 4294967296 that is -1073741819.
#define FDI_CRASH_NOTE "0xC0000005 (STATUS_ACCESS_VIOLATION)"
#else
// These are macros and not constants so that they join with the neighbouring string literals while
// compiling; a string_view could not be spliced into the texts below that way.
#define FDI_CRASH_CODE "None"
#define FDI_CRASH_NOTE "11 (SIGSEGV)"
#endif
// Ordinary literals make up the first lines, where \n is a real line break. The last line is a raw
// literal, because there the report shows velm's stdout quoted and escaped, and the backslash and
// the n are two characters of the text.
constexpr std::string_view kCrashedScan =
    "assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); got "
    "code=" FDI_CRASH_CODE " stderr=\n  left: " FDI_CRASH_CODE "\n right: Some(0)\n"
    "note: velm was killed by signal " FDI_CRASH_NOTE "\n"
    R"(note: velm's stdout (<n> bytes): "PULSE_TRIGGER agent=scan1-<id> pending=1\n")";
// The download stands complete in the message, so this fault is expected to strike after velm has
// written its output. The message quotes both streams already, and so no note repeats them.
constexpr std::string_view kCrashedCommune =
    "assertion `left == right` failed: psyche-download MUST exit 0 (Pending append makes payload "
    "Some); got code=" FDI_CRASH_CODE " stdout=# Live context for psdl-<id>\n\n## Pending Commune "
    "(written <mtime>)\n\ndelta content for SC6\n\n stderr=\n  left: " FDI_CRASH_CODE
    "\n right: Some(0)\nnote: velm was killed by signal " FDI_CRASH_NOTE;

// In the raw literals a line break in the source is one in the report, and a written \n is a
// backslash and an n from a quoted stream; indenting a continued line would break its row. A
// stream the message does not quote follows as a note. The limits named (15 s, 10 s and 3 s) are
// unscaled ones and change with the scenarios' own.
const FaultCase kFaultCases[] = {
    {"exit-2", kScan,
     R"(assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); got code=Some(2) stderr=
  left: Some(2)
 right: Some(0)
note: velm's stdout (<n> bytes): "PULSE_TRIGGER agent=scan1-<id> pending=1\n")"},
    {"exit-2", kSignoff,
     R"(assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got code=Some(2) stderr=velm: signoff dropped by sgnf-<id>; listener stopped

  left: Some(2)
 right: Some(0)
note: velm's stdout (0 bytes): (empty))"},
    {"exit-2", kCommune,
     R"(assertion `left == right` failed: psyche-download MUST exit 0 (Pending append makes payload Some); got code=Some(2) stdout=# Live context for psdl-<id>

## Pending Commune (written <mtime>)

delta content for SC6

 stderr=
  left: Some(2)
 right: Some(0))"},
    {"exit-2", kBoth,
     R"(assertion `left == right` failed: psyche-download exit 0; stdout=# Live context for psdl2-<id>

## Pending Commune (written <mtime>)

commune body one

## Pending Signoff (written <mtime>)

signoff body two


  left: Some(2)
 right: Some(0)
note: velm's stderr (0 bytes): (empty))"},
    {"invalid-utf8-stderr", kScan,
     R"(assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); got code=Some(2) stderr=velm: unreadable drop ��

  left: Some(2)
 right: Some(0)
note: velm's stdout (<n> bytes): "PULSE_TRIGGER agent=scan1-<id> pending=1\n"
note: velm's stderr is not UTF-8 from byte <n> (shown as U+FFFD))"},
    {"invalid-utf8-stderr", kSignoff,
     R"(assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got code=Some(2) stderr=velm: signoff dropped by sgnf-<id>; listener stopped
velm: unreadable drop ��

  left: Some(2)
 right: Some(0)
note: velm's stdout (0 bytes): (empty)
note: velm's stderr is not UTF-8 from byte <n> (shown as U+FFFD))"},
    {"no-event", kScan,
     R"(expected a file_drop kind=commune EVENT in scan1-<id>-psyche's spool; got 0 bodies: []
note: velm's stdout (<n> bytes): "PULSE_TRIGGER agent=scan1-<id> pending=1\n"
note: velm's stderr (0 bytes): (empty))"},
    {"wrong-kind", kScan,
     R"(expected a file_drop kind=commune EVENT in scan1-<id>-psyche's spool; got 1 bodies: ["<event type=\"file_drop\" kind=\"signoff\" agent=\"scan1-<id>\" path=\"<home>/work/.claude/scan1-<id>-commune.md\" written=\"<mtime>\">phase 30 scan-emit test body</event>"]
note: velm's stdout (<n> bytes): "PULSE_TRIGGER agent=scan1-<id> pending=1\n"
note: velm's stderr (0 bytes): (empty))"},
    {"delivered", kScan,
     R"(expected a file_drop kind=commune EVENT in scan1-<id>-psyche's spool; got 0 bodies: []
note: the spool .qav/velmery/scan1-<id>-psyche/spool.db had 1 row left out: 1 delivered, 0 with delivered NULL
note: velm's stdout (<n> bytes): "PULSE_TRIGGER agent=scan1-<id> pending=1\n"
note: velm's stderr (0 bytes): (empty))"},
    {"no-spool", kScan,
     R"(expected a file_drop kind=commune EVENT in scan1-<id>-psyche's spool; got 0 bodies: []
note: the spool .qav/velmery/scan1-<id>-psyche/spool.db does not exist; the home holds: [".claude", "work"]
note: velm's stdout (<n> bytes): "PULSE_TRIGGER agent=scan1-<id> pending=1\n"
note: velm's stderr (0 bytes): (empty))"},
    // A missing spool names what its nearest folder holds instead.
    {"other-mailbox", kScan,
     R"(expected a file_drop kind=commune EVENT in scan1-<id>-psyche's spool; got 0 bodies: []
note: the spool .qav/velmery/scan1-<id>-psyche/spool.db does not exist; .qav/velmery holds: ["scan1-<id>-other"]
note: velm's stdout (<n> bytes): "PULSE_TRIGGER agent=scan1-<id> pending=1\n"
note: velm's stderr (0 bytes): (empty))"},
    {"no-table", kScan,
     R"(expected a file_drop kind=commune EVENT in scan1-<id>-psyche's spool; got 0 bodies: []
note: the spool .qav/velmery/scan1-<id>-psyche/spool.db could not be prepared: no such table: messages
note: velm's stdout (<n> bytes): "PULSE_TRIGGER agent=scan1-<id> pending=1\n"
note: velm's stderr (0 bytes): (empty))"},
    {"no-table", kSignoff,
     R"(expected file_drop kind=signoff EVENT in sgnf-<id>-psyche's spool; bodies=[]
note: the spool .qav/velmery/sgnf-<id>-psyche/spool.db could not be prepared: no such table: messages
note: velm's stdout (0 bytes): (empty)
note: velm's stderr (<n> bytes): "velm: signoff dropped by sgnf-<id>; listener stopped\n")"},
    // A neighbouring attribute whose name ends in "kind" or "type" is not the attribute.
    {"guessed-kind", kScan,
     R"(expected a file_drop kind=commune EVENT in scan1-<id>-psyche's spool; got 1 bodies: ["<event type=\"file_drop\" kind=\"unknown\" guessed_kind=\"commune\" agent=\"scan1-<id>\" path=\"<home>/work/.claude/scan1-<id>-commune.md\" written=\"<mtime>\">phase 30 scan-emit test body</event>"]
note: velm's stdout (<n> bytes): "PULSE_TRIGGER agent=scan1-<id> pending=1\n"
note: velm's stderr (0 bytes): (empty))"},
    {"subtype", kSignoff,
     R"(expected file_drop kind=signoff EVENT in sgnf-<id>-psyche's spool; bodies=["<event subtype=\"file_drop\" kind=\"signoff\" agent=\"sgnf-<id>\" path=\"<home>/work/.claude/sgnf-<id>-signoff.md\" written=\"<mtime>\">phase 30 e2e signoff body</event>"]
note: velm's stdout (0 bytes): (empty)
note: velm's stderr (<n> bytes): "velm: signoff dropped by sgnf-<id>; listener stopped\n")"},
    {"crash", kScan, kCrashedScan},
    {"crash", kCommune, kCrashedCommune},
    {"no-event", kSignoff,
     R"(expected file_drop kind=signoff EVENT in sgnf-<id>-psyche's spool; bodies=[]
note: velm's stdout (0 bytes): (empty)
note: velm's stderr (<n> bytes): "velm: signoff dropped by sgnf-<id>; listener stopped\n")"},
    {"wrong-kind", kSignoff,
     R"(expected file_drop kind=signoff EVENT in sgnf-<id>-psyche's spool; bodies=["<event type=\"file_drop\" kind=\"commune\" agent=\"sgnf-<id>\" path=\"<home>/work/.claude/sgnf-<id>-signoff.md\" written=\"<mtime>\">phase 30 e2e signoff body</event>"]
note: velm's stdout (0 bytes): (empty)
note: velm's stderr (<n> bytes): "velm: signoff dropped by sgnf-<id>; listener stopped\n")"},
    {"confirm-on-stdout", kSignoff,
     R"(expected 'signoff dropped' confirmation on stderr; got: 
note: velm's stdout (<n> bytes): "velm: signoff dropped by sgnf-<id>; listener stopped\n")"},
    {"confirm-capital", kSignoff,
     R"(expected 'signoff dropped' confirmation on stderr; got: velm: Signoff dropped by sgnf-<id>; listener stopped

note: velm's stdout (0 bytes): (empty))"},
    {"no-confirm", kSignoff,
     R"(expected 'signoff dropped' confirmation on stderr; got: 
note: velm's stdout (0 bytes): (empty))"},
    {"no-header", kCommune,
     R"(expected mtime-shaped Pending Commune header on stdout; got: # Live context for psdl-<id>

delta content for SC6


note: velm's stderr (0 bytes): (empty))"},
    {"header-no-space", kCommune,
     R"(expected mtime-shaped Pending Commune header on stdout; got: # Live context for psdl-<id>

## Pending Commune (written)

delta content for SC6


note: velm's stderr (0 bytes): (empty))"},
    {"no-body", kCommune,
     R"(expected commune body on stdout; got: # Live context for psdl-<id>

## Pending Commune (written <mtime>)


note: velm's stderr (0 bytes): (empty))"},
    {"keep-drop", kCommune,
     R"(drop file must be deleted post-consume; still at <home>/work/.claude/psdl-<id>-commune.md
note: velm's stdout (<n> bytes): "# Live context for psdl-<id>\n\n## Pending Commune (written <mtime>)\n\ndelta content for SC6\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"no-context", kCommune,
     R"(on-disk context file must be created at <home>/.qav/psyches/tracked/agents/psdl-<id>/live_context.md; QAV_HOME contents under <home>/.qav = []
note: velm's stdout (<n> bytes): "# Live context for psdl-<id>\n\n## Pending Commune (written <mtime>)\n\ndelta content for SC6\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"context-invalid-utf8", kCommune,
     R"(expected a value but the step returned an error: Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }
note: .qav/psyches/tracked/agents/psdl-<id>/live_context.md is not UTF-8 from byte <n>
note: velm's stdout (<n> bytes): "# Live context for psdl-<id>\n\n## Pending Commune (written <mtime>)\n\ndelta content for SC6\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"context-no-header", kCommune,
     R"(on-disk context missing header; got: "# Live context for psdl-<id>\n\ndelta content for SC6\n\n"
note: velm's stdout (<n> bytes): "# Live context for psdl-<id>\n\n## Pending Commune (written <mtime>)\n\ndelta content for SC6\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"context-no-body", kCommune,
     R"(on-disk context missing body; got: "# Live context for psdl-<id>\n\n## Pending Commune (written <mtime>)\n\n"
note: velm's stdout (<n> bytes): "# Live context for psdl-<id>\n\n## Pending Commune (written <mtime>)\n\ndelta content for SC6\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"no-commune-section", kBoth,
     R"(missing Pending Commune mtime header
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Signoff (written <mtime>)\n\nsignoff body two\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"no-signoff-section", kBoth,
     R"(missing Pending Signoff mtime header
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"reverse-order", kBoth,
     R"(commune must precede signoff in append order (D11); commune@<n> signoff@<n> stdout=# Live context for psdl2-<id>

## Pending Signoff (written <mtime>)

signoff body two

## Pending Commune (written <mtime>)

commune body one


note: velm's stderr (0 bytes): (empty))"},
    {"no-body", kBoth,
     R"(assertion failed: stdout.contains("commune body one")
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\n## Pending Signoff (written <mtime>)\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"no-signoff-body", kBoth,
     R"(assertion failed: stdout.contains("signoff body two")
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n## Pending Signoff (written <mtime>)\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"keep-drop", kBoth,
     R"(commune drop must be deleted: <home>/work/.claude/psdl2-<id>-commune.md
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n## Pending Signoff (written <mtime>)\n\nsignoff body two\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"keep-signoff-drop", kBoth,
     R"(signoff drop must be deleted: <home>/work/.claude/psdl2-<id>-signoff.md
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n## Pending Signoff (written <mtime>)\n\nsignoff body two\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"no-context", kBoth,
     R"(on-disk context file must be created: <home>/.qav/psyches/tracked/agents/psdl2-<id>/live_context.md
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n## Pending Signoff (written <mtime>)\n\nsignoff body two\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"context-invalid-utf8", kBoth,
     R"(expected a value but the step returned an error: Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }
note: .qav/psyches/tracked/agents/psdl2-<id>/live_context.md is not UTF-8 from byte <n>
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n## Pending Signoff (written <mtime>)\n\nsignoff body two\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"context-no-header", kBoth,
     R"(on-disk context missing commune header
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n## Pending Signoff (written <mtime>)\n\nsignoff body two\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"context-no-signoff-section", kBoth,
     R"(on-disk context missing signoff header
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n## Pending Signoff (written <mtime>)\n\nsignoff body two\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"context-reverse-order", kBoth,
     R"(on-disk commune must precede signoff: "# Live context for psdl2-<id>\n\n## Pending Signoff (written <mtime>)\n\nsignoff body two\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n"
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n## Pending Signoff (written <mtime>)\n\nsignoff body two\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"context-no-body", kBoth,
     R"(assertion failed: ctx_body.contains("commune body one")
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n## Pending Signoff (written <mtime>)\n\nsignoff body two\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"context-no-signoff-body", kBoth,
     R"(assertion failed: ctx_body.contains("signoff body two")
note: velm's stdout (<n> bytes): "# Live context for psdl2-<id>\n\n## Pending Commune (written <mtime>)\n\ncommune body one\n\n## Pending Signoff (written <mtime>)\n\nsignoff body two\n\n"
note: velm's stderr (0 bytes): (empty))"},
    {"keep-drop", kLiveStart,
     R"(stale .claude/stalesig-<id>-signoff.md still on disk post-startup; stdout=<velm_pending_signoff id="stalesig-<id>">
gen42-stale-signoff-body-marker-XYZ
</velm_pending_signoff>
 stderr=velm: live session for stalesig-<id> running (period 60 s)

note: velm was ended at its 3 s limit)"},
    {"no-open-marker", kLiveStart,
     R"(stdout missing `<velm_pending_signoff id="stalesig-<id>"`; without this marker gen43 has no awareness of gen42's pending signoff. stdout=gen42-stale-signoff-body-marker-XYZ
</velm_pending_signoff>
 stderr=velm: live session for stalesig-<id> running (period 60 s)

note: velm was ended at its 3 s limit)"},
    {"other-agent", kLiveStart,
     R"(stdout missing `<velm_pending_signoff id="stalesig-<id>"`; without this marker gen43 has no awareness of gen42's pending signoff. stdout=<velm_pending_signoff id="other-agent">
gen42-stale-signoff-body-marker-XYZ
</velm_pending_signoff>
 stderr=velm: live session for stalesig-<id> running (period 60 s)

note: velm was ended at its 3 s limit)"},
    {"no-sentinel", kLiveStart,
     R"(stdout missing sentinel body `gen42-stale-signoff-body-marker-XYZ`; surface-the-body contract broken. stdout=<velm_pending_signoff id="stalesig-<id>">
</velm_pending_signoff>
 stderr=velm: live session for stalesig-<id> running (period 60 s)

note: velm was ended at its 3 s limit)"},
    {"no-close-marker", kLiveStart,
     R"(stdout missing closing `</velm_pending_signoff>` marker; stdout=<velm_pending_signoff id="stalesig-<id>">
gen42-stale-signoff-body-marker-XYZ

note: velm was ended at its 3 s limit
note: velm's stderr (<n> bytes): "velm: live session for stalesig-<id> running (period 60 s)\n")"},
    {"signoff-dropped", kLiveStart,
     R"(listener exited via scan_drop_files signoff teardown — fix did NOT drain the stale file before poll::run. stderr=velm: signoff dropped by stalesig-<id>; listener stopped
velm: live session for stalesig-<id> running (period 60 s)

note: velm was ended at its 3 s limit
note: velm's stdout (<n> bytes): "<velm_pending_signoff id=\"stalesig-<id>\">\ngen42-stale-signoff-body-marker-XYZ\n</velm_pending_signoff>\n")"},
    {"hang", kScan,
     R"(assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); got code=Some(1) stderr=
  left: Some(1)
 right: Some(0)
note: velm was ended at its 15 s limit
note: velm's stdout (<n> bytes): "PULSE_TRIGGER agent=scan1-<id> pending=1\n")"},
    {"hang", kSignoff,
     R"(assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got code=Some(1) stderr=velm: signoff dropped by sgnf-<id>; listener stopped

  left: Some(1)
 right: Some(0)
note: velm was ended at its 15 s limit
note: velm's stdout (0 bytes): (empty))"},
    {"hang", kCommune,
     R"(assertion `left == right` failed: psyche-download MUST exit 0 (Pending append makes payload Some); got code=Some(1) stdout=# Live context for psdl-<id>

## Pending Commune (written <mtime>)

delta content for SC6

 stderr=
  left: Some(1)
 right: Some(0)
note: velm was ended at its 10 s limit)"},
    {"hang", kBoth,
     R"(assertion `left == right` failed: psyche-download exit 0; stdout=# Live context for psdl2-<id>

## Pending Commune (written <mtime>)

commune body one

## Pending Signoff (written <mtime>)

signoff body two


  left: Some(1)
 right: Some(0)
note: velm was ended at its 10 s limit
note: velm's stderr (0 bytes): (empty))"},
    {"ignore-signoff", kSignoff,
     R"(assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got code=Some(1) stderr=
  left: Some(1)
 right: Some(0)
note: velm was ended at its 15 s limit
note: velm's stdout (0 bytes): (empty))"},
    {"kind-first", kScan, kPasses},
    {"kind-first", kSignoff, kPasses},
    {"body-first", kLiveStart, kPasses},
    {"extra-attrs", kLiveStart, kPasses},
    {"exit-by-itself", kLiveStart, kPasses},
};

// Has no state of its own: each case makes its own ScratchTmp and runs its own process, so cases
// do not depend on one another or on their order.
class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

// Runs one scenario under one fault and follows the row: without a text the run must exit 0; with
// one it must fail, and its single report, cut out by failure_text and masked, must equal the row.
TEST_P(FaultMatrix, BreaksExactlyItsPromise) {
  const FaultCase& c = GetParam();
  ScratchTmp tmp;
  // With --exact a single scenario runs, so the output holds at most the one report that
  // failure_text looks for, and the exit code speaks for that scenario alone.
  const ProgramRun run = run_program({"--exact", std::string(c.scenario)}, tmp,
                                     {{"VELM_STANDIN_FAULT", std::string(c.fault)}});
  if (!c.failure_text) {
    EXPECT_EQ(run.code, 0) << run.out << run.err;
  } else {
    // 101 is the code of a run in which a scenario failed. Asking for it, and not just for
    // something other than 0, tells that apart from the program itself crashing or refusing its
    // arguments.
    EXPECT_EQ(run.code, 101) << run.err;
    // This is the function from program_run.h; the row's member of the same name is reached only
    // through c. It returns nothing when no report is found or the report lacks its closing note.
    const auto text = failure_text(run.out);
    // Must stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(text) << run.out;
    // Compares the whole text and does not search in it, so an additional note or a missing one
    // fails the case as much as a wrong message does.
    EXPECT_EQ(masked(*text), *c.failure_text);
    // The scenario must also be the first entry in the closing list of failures, indented by four
    // spaces and alone on its line.
    EXPECT_NE(run.out.find("\nfailures:\n    " + std::string(c.scenario) + "\n"), std::string::npos)
        << run.out;
  }
  // Checked for passing and failing rows alike: a failed scenario, even one whose velm had to be
  // ended at its limit, must clear its home away too.
  EXPECT_TRUE(tmp.entries().empty()) << "a sandbox home was left behind";
}

// Builds the test's name from the fault and the scenario. GoogleTest requires these names to be
// unique, so two rows whose names differ just in punctuation would clash.
std::string case_name(const ::testing::TestParamInfo<FaultCase>& info) {
  std::string name = std::string(info.param.fault) + "_" + std::string(info.param.scenario);
  for (char& ch : name) {
    // GoogleTest does not take a hyphen in such a name, so "exit-2" gives
    // "exit_2_scan_emits_file_drop_event". The cast is needed because isalnum is undefined for a
    // negative char.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Standin, FaultMatrix, ::testing::ValuesIn(kFaultCases), case_name);

// The limit a note names is the one applied, E2E_TIMEOUT_SCALE included.
TEST(Notes, TheLimitNamedIsTheScaledOne) {
  ScratchTmp tmp;
  // The unscaled limit of this scenario is 10 s, as its "hang" row shows, and 10 s times 0.15 is
  // the 1.5 s expected below. The fraction also shows that the note does not round to whole
  // seconds.
  const ProgramRun run = run_program({"--exact", std::string(kCommune)}, tmp,
                                     {{"VELM_STANDIN_FAULT", "hang"}, {"E2E_TIMEOUT_SCALE", "0.15"}});
  EXPECT_EQ(run.code, 101) << run.err;
  const auto text = failure_text(run.out);
  ASSERT_TRUE(text) << run.out;
  // Only the end is compared, since the text before it holds an identifier and a time that are not
  // masked here. Ending with the limit also means that no other note follows it.
  EXPECT_TRUE(text->ends_with("\n right: Some(0)\nnote: velm was ended at its 1.5 s limit")) << *text;
}

// The pid the stand-in's helper was given, once it has written it.
std::string holder_pid(const fs::path& file) {
  // Stays empty when the file is missing or has nothing in it, and no error is raised, so a caller
  // that needs a real pid has to check for that.
  std::string pid;
  // Reads the first line without its newline, so the pid can be put straight into an expected text
  // or a path.
  std::getline(std::ifstream(file), pid);
  return pid;
}

#ifdef _WIN32
constexpr bool kHoldersNamed = false;
#else
// Chooses between the two wordings of the notes: with the holder's pid and name, or the general
// "processes it started".
constexpr bool kHoldersNamed = true;
#endif

// A helper that holds velm's output 7 s keeps the run waiting, as it must;
// after 5 s standard error says who holds it, and the scenario then passes.
TEST(Notes, AHeldOutputIsToldWithItsHolderAndTheRunStillWaits) {
  FDI_SKIP_WITHOUT_LINUX("no subreaper and no list of what a process holds open: what velm left "
                         "outside its group is neither named nor reached");
  ScratchTmp tmp;
  // Lies in the directory the program uses for its homes, which is why it has to be removed before
  // that directory is checked for leftovers.
  const fs::path pid_file = tmp.path() / "holder.pid";
  const ProgramRun run = run_program({"--exact", std::string(kSignoff)}, tmp,
                                     {{"VELM_STANDIN_FAULT", "hold-output"},
                                      {"VELM_STANDIN_HOLDER_PID_FILE", platform::path_text(pid_file)}});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  // Built after the run, because the helper's pid is not known, and its file not written, until
  // then. With pid 4242 it reads "4242 (velm)".
  const std::string holders =
      kHoldersNamed ? holder_pid(pid_file) + " (velm)" : std::string("processes it started");
  // Standard error must be exactly this one note: it is given once, however much longer the wait
  // lasts, and nothing else is written beside it.
  EXPECT_EQ(run.err, "note: signoff_listener_exits_zero: velm ended 5 s ago, but its output is "
                     "still held open by " + holders +
                     "; waiting (E2E_LEAK_TIMEOUT bounds the wait)\n");
  // Without this the test's own file would count as something left behind in the next check.
  fs::remove(pid_file);
  EXPECT_TRUE(tmp.entries().empty()) << "a sandbox home was left behind";
}

// With a leak timeout the wait is cut short, and the report names who held on.
TEST(Notes, TheLeakTimeoutFailureNamesTheHolders) {
  FDI_SKIP_WITHOUT_LINUX("no subreaper and no list of what a process holds open: what velm left "
                         "outside its group is neither named nor reached");
  ScratchTmp tmp;
  const fs::path pid_file = tmp.path() / "holder.pid";
  // The 300 is in milliseconds and comes back in the expected message, so the two must change
  // together. It lies well below the 5 s after which the other test's waiting note appears.
  const ProgramRun run = run_program({"--exact", std::string(kScan)}, tmp,
                                     {{"VELM_STANDIN_FAULT", "hold-output"},
                                      {"E2E_LEAK_TIMEOUT", "300"},
                                      {"VELM_STANDIN_HOLDER_PID_FILE", platform::path_text(pid_file)}});
  EXPECT_EQ(run.code, 101) << run.err;
  // Put together at run time because it holds a pid, and written in masked form to suit the
  // comparison at the end.
  std::string expected =
      "velm ended, but processes it started kept its output open for more than 300 ms; they were "
      "ended";
  // No pattern in masked() matches a bare pid, so the number is compared for real and must be that
  // of the helper. The note's place matters too: it comes before those on the two streams.
  if (kHoldersNamed) expected += "\nnote: velm's output was held open by " + holder_pid(pid_file) + " (velm)";
  // What velm wrote before it ended is shown all the same.
  expected += "\nnote: velm's stdout (<n> bytes): \"PULSE_TRIGGER agent=scan1-<id> pending=1\\n\"";
  expected += "\nnote: velm's stderr (0 bytes): (empty)";
  const auto text = failure_text(run.out);
  ASSERT_TRUE(text) << run.out;
  // Masks the program's text alone; the expected one already holds <n> and <id>.
  EXPECT_EQ(masked(*text), expected);
  fs::remove(pid_file);
}

#ifdef _WIN32
// The process name as the note about ended processes prints it, which on Windows includes the
// extension.
constexpr std::string_view kVelmImage = "velm.exe";

// Opening by pid fails once the process is gone, which counts as not running. An ended process can
// still be opened while another handle to it exists, so the wait decides. The pid must be a
// number, since stoul throws on an empty text.
bool still_running(const std::string& pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pid));
  if (process == nullptr) return false;
  // A timeout of 0 asks without waiting: a process handle is signalled once the process has ended,
  // so WAIT_TIMEOUT means it still runs.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}
#else
constexpr std::string_view kVelmImage = "velm";

// Reads the state from /proc, where a line begins like "4242 (velm) S 1". No file means the
// process is gone. The pid must not be empty: "/proc//stat" is the system-wide /proc/stat, which
// exists and would read as a running process.
bool still_running(const std::string& pid) {
  const auto state = platform::read_file("/proc/" + pid + "/stat");
  // The state letter follows the closing parenthesis of the name. Z marks a zombie, which has
  // ended and merely waits to be reaped, so "4242 (velm) Z 1" counts as not running.
  return state && state.value().find(") Z ") == std::string::npos;
}
#endif

// What velm leaves running in its group (its job), holding none of its
// output, is ended once a passing run is done with it, and said so.
TEST(Notes, WhatVelmLeftRunningIsEndedAfterAPassAndSaidSo) {
  FDI_SKIP_WITHOUT_LINUX("no subreaper and no list of what a process holds open: what velm left "
                         "outside its group is neither named nor reached");
  ScratchTmp tmp;
  const fs::path pid_file = tmp.path() / "helper.pid";
  // The helper writes its pid to the given file, which lets the test compare the note with the
  // real process and look for that process afterwards.
  const ProgramRun run = run_program({"--exact", std::string(kSignoff)}, tmp,
                                     {{"VELM_STANDIN_FAULT", "leave-running"},
                                      {"VELM_STANDIN_HOLDER_PID_FILE", platform::path_text(pid_file)}});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  const std::string pid = holder_pid(pid_file);
  // Stops here on an empty pid, because still_running cannot give a meaningful answer for one.
  ASSERT_FALSE(pid.empty());
  // The whole of standard error is compared, so exactly one process may have been ended. The
  // wording is fixed and stays "1 processes" for a single one.
  EXPECT_EQ(run.err, "note: signoff_listener_exits_zero: ended 1 processes velm left running in "
                     "its group: " + pid + " (" + std::string(kVelmImage) + ")\n");
  // Checks the note against the system itself: the program has exited by now, and the process it
  // says it ended must really be gone.
  EXPECT_FALSE(still_running(pid));
  // The pid was read into a string above, so the file can go now, ahead of the check that nothing
  // is left.
  fs::remove(pid_file);
  EXPECT_TRUE(tmp.entries().empty()) << "a sandbox home was left behind";
}

}  // namespace
}  // namespace fdi
