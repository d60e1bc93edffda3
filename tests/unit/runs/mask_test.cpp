// The masking that groups failures: what varies between two runs of one
// failure goes, what tells two failures apart stays.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runs/mask.h"

namespace fdi::runs {
namespace {

struct Case {
  const char* text;
  const char* masked;
};

TEST(MaskVarying, MasksWhatVariesAndKeepsTheRest) {
  // A home path is replaced from its root through the .tmp folder, and what follows stays, since
  // it says which file was involved. Numbers go only where a unit or a word such as pid, byte or
  // offset marks them as varying, so exit codes and plain counts still separate failures. The last
  // row holds near misses that must stay untouched.
  const std::vector<Case> cases = {
      {"expected a file_drop kind=commune EVENT in scan1-15818-1799036388949021225-psyche's spool",
       "expected a file_drop kind=commune EVENT in <agent>-psyche's spool"},
      {"the spool /tmp/fdi-Ab12cd/.tmpQ1w2E3/.qav/velmery/a-psyche/spool.db is missing",
       "the spool <home>/.qav/velmery/a-psyche/spool.db is missing"},
      {"cannot read `C:\\Users\\me\\AppData\\Local\\Temp\\fdi-x\\.tmpabcdef\\work`: gone",
       "cannot read `<home>\\work`: gone"},
      {"velm ended 5.25 s ago, held by pid 4242 (velm) after 120ms",
       "velm ended <n> s ago, held by pid <n> (velm) after <n>ms"},
      {"velm's stderr (2097152 bytes); not UTF-8 from byte 17 at offset 9",
       "velm's stderr (<n> bytes); not UTF-8 from byte <n> at offset <n>"},
      {"started 2027-01-04T05:06:07.891Z, ended 05:06:09", "started <time>, ended <time>"},
      {"fault at 0x7ffd1234abcd", "fault at <n>"},
      // What tells failures apart: codes, counts without a unit, names with digits.
      {"got code=Some(2) stderr=velm: exit 3; psdl2 has 4 drops; D10 + D12 + SC5",
       "got code=Some(2) stderr=velm: exit 3; psdl2 has 4 drops; D10 + D12 + SC5"},
      {"a .tmpfolder and x/.tmpabc are no homes; 10s2 and 0x12 stay",
       "a .tmpfolder and x/.tmpabc are no homes; 10s2 and 0x12 stay"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_varying(c.text), c.masked) << c.text;
}

TEST(FailureKey, IsTheMaskedFirstLineCutAtACharacter) {
  // A CRLF line end leaves no stray carriage return in the key.
  EXPECT_EQ(failure_key("pid 7 died\r\nsecond line"), "pid <n> died");
  // The limit counts bytes. Each é takes two, so a cut at 3 would split the second; it moves back
  // to 2, and the dots are added beyond the limit.
  EXPECT_EQ(failure_key("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9...");
  // Nothing was cut, so no dots appear.
  EXPECT_EQ(failure_key("", 3), "");
}

}  // namespace
}  // namespace fdi::runs
