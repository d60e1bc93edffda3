#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "text/shared_text.h"

namespace fdi::suite {

struct TestCase;

// The settings that reach past the runner to the fixtures. Unset fields leave
// the behaviour of a plain run untouched.
struct HarnessSettings {
  // Where each failed run keeps its evidence folder: its path as the
  // setting gave it, and the folder opened once, which every kept run's
  // folder is made in.
  std::optional<std::string> keep_failed_dir;
  std::shared_ptr<const platform::Folder> keep_folder;
  // How long to wait for velm's output once velm has ended.
  std::optional<std::chrono::milliseconds> leak_timeout;
  // Every velm limit is multiplied by this, as `numerator / 10^decimals`.
  std::uint64_t timeout_scale_numerator = 1;
  unsigned timeout_scale_decimals = 0;
  // Where sandbox homes are made instead of the system's temporary folder.
  std::optional<std::string> temp_dir;
  // E2E_HERMETIC: velm gets a fixed environment, and where writes_confined
  // says so can write only inside its home.
  bool hermetic = false;
  bool writes_confined = false;
  // In hermetic mode, what velm gets of this program's environment besides
  // the entries the home decides: the system's variables, then the names of
  // E2E_PASS_ENV, each as this program got it (unset ones left out).
  std::vector<std::pair<std::string, std::string>> passed_environment;
  // E2E_MAX_OUTPUT: the most bytes kept of each of velm's streams; unset,
  // max_output() gives the default.
  std::optional<std::uint64_t> max_output;
  // Bazel's TEST_UNDECLARED_OUTPUTS_DIR, whose files end up in the test's
  // outputs.zip: a kept folder inside it is named by its place in the zip.
  std::optional<std::string> bazel_outputs_dir;
};

// `limit` times the settings' timeout scale, rounded to whole milliseconds
// (half up).
std::chrono::milliseconds scaled_limit(const HarnessSettings& settings,
                                       std::chrono::milliseconds limit);

// One try of one run, as the run loop hands it down: built by the run loop
// before the try, passed to the scenario's entry (TestCase::enter) and from
// there to the fixtures, and gone when the try ends. Nothing reads it back
// from another room's thread-local state: a room that cannot be given it as
// an argument keeps its own thread-local pointer to the value it was handed
// (the suite's failure report through RunBinding, the fixtures through their
// scope), for the length of the try.
//
// The worker carrying out the try reads and writes it without a lock; other
// threads touch only `cancel`, which is safe from any thread.
struct RunContext {
  // --- Set by the run loop, read by everyone ---------------------------------
  const TestCase* test = nullptr;  // the scenario; nullptr outside a run
  // The run's name as reports show it: the scenario's name, or
  // `<scenario>#<n>` when repeated; empty outside a run.
  std::string name;
  unsigned repeat = 0;      // n of `#n`, from 1; 0 when not repeated
  unsigned try_number = 1;  // from 1
  unsigned tries = 1;       // at most this many
  // The worker's cancellation (fail-fast, interruption); never null in a run.
  platform::CancelToken* cancel = nullptr;
  // The runner's settings for the fixtures; never null.
  const HarnessSettings* settings = nullptr;

  // --- Filled during the try ----------------------------------------------
  // The text of the failure report written for this try, with its notes and
  // a final line break, as the evidence keeps it (suite); made only when
  // evidence is kept, else nothing.
  std::optional<text::SharedText> failure_text;
  // Where the evidence of this try is staged until its outcome is known
  // (fixtures); empty until needed.
  std::filesystem::path evidence_staging;
  // What the fixtures learn about the try, for the failure report, the
  // verdicts and the record.
  struct Velm {
    bool started = false;
    std::optional<int> exit_code;  // None when it did not exit by itself
    std::optional<int> signal;     // the signal that ended it, if any
    bool at_limit = false;         // ended by this program at its limit
    std::chrono::milliseconds limit{};
    std::chrono::nanoseconds duration{};
    // For the record (E2E_RECORD): when it started (nanoseconds since 1970,
    // UTC), its arguments, and each stream whole up to kKeptStream bytes,
    // else its first and last kKeptStream / 2 bytes joined, with the count
    // of all.
    std::int64_t started_ns = 0;
    std::int64_t returned_ns = 0;  // when the wait for its output ended
    std::vector<std::string> arguments;
    std::string program;  // the path started (or tried, when it could not be)
    std::string working_directory;  // where it ran; empty for the program's own
    std::string out, err;
    std::size_t out_total = 0, err_total = 0;
  };
  static constexpr std::size_t kKeptStream = std::size_t{1} << 20;
  // The last velm run of the try, once it ended or could not be started.
  std::optional<Velm> velm;
  // When the try's sandbox home began to be made (nanoseconds since 1970,
  // UTC), for the record's timeline; 0 when none was.
  std::int64_t home_started_ns = 0;
  // The folder the try's evidence was kept in (E2E_KEEP_FAILED); empty when
  // none was.
  std::string evidence_dir;
  // When the keeping of that evidence began and ended, for the timeline.
  std::int64_t evidence_started_ns = 0, evidence_ended_ns = 0;
  // What the spool reader met, one line each ("the spool <path> <what>").
  std::vector<std::string> spool;
  // Lines the failure report adds after the check's message, each written
  // as "note: <line>".
  std::vector<std::string> notes;
  // Adds to `notes` what depends on the failure itself (which of velm's
  // streams its message quoted), once, as the failure report is written:
  // the fixtures set it once velm has run.
  std::function<void(std::vector<std::string>& notes)> failure_notes;
  // The process groups (jobs) of the try's velm runs (fixtures), whose
  // leftovers are ended when the try's home is released.
  std::vector<platform::ChildGroup> velm_groups;

  bool cancelled() const { return cancel != nullptr && cancel->cancelled(); }
};

// The most bytes kept of each of velm's streams: the setting's, else 4 GiB,
// or a quarter of the machine's memory where that is less, so two streams of
// a few parallel runs still fit.
std::uint64_t max_output(const HarnessSettings& settings);

// The default settings and a context outside any run, for code called
// without one (a unit test of a fixture).
const HarnessSettings& default_settings();

// Binds the calling thread to `run` for the suite's own use (the failure
// report reads its notes, fills its failure text and says nothing once it is
// cancelled) until destroyed. The run loop makes one around each try;
// bindings nest, the innermost winning.
class RunBinding {
 public:
  explicit RunBinding(RunContext& run);
  ~RunBinding();
  RunBinding(const RunBinding&) = delete;
  RunBinding& operator=(const RunBinding&) = delete;

 private:
  RunContext* outer_;
};

}  // namespace fdi::suite
