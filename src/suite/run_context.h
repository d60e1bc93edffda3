#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fdi::suite {

// What the runner decided about a whole run and about the run on the calling
// thread, for the rooms below it (the fixtures) to honour. The runner sets the
// process-wide part once, before any scenario starts, and never again; a
// worker sets its thread's part before each try. Reading either needs no lock.

// The settings that reach past the runner. Unset fields leave the behaviour
// of a plain run untouched.
struct HarnessSettings {
  // Where each failed run keeps its evidence folder.
  std::optional<std::string> keep_failed_dir;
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
  // Bazel's TEST_UNDECLARED_OUTPUTS_DIR, whose files end up in the test's
  // outputs.zip: a kept folder inside it is named by its place in the zip.
  std::optional<std::string> bazel_outputs_dir;
};

// The runner's settings for the run; default ones until it sets them.
void set_harness_settings(HarnessSettings settings);
const HarnessSettings& harness_settings();

// `limit` times the timeout scale, rounded to whole milliseconds (half up).
std::chrono::milliseconds scaled_limit(std::chrono::milliseconds limit);

// The run a worker thread is carrying out: its name as reports show it
// (`<scenario>`, or `<scenario>#<n>` when repeated) and which try of how many.
struct RunIdentity {
  std::string name;
  unsigned try_number = 1;  // from 1
  unsigned tries = 1;       // at most this many
};

// Sets the calling thread's run.
void set_thread_run(RunIdentity run);
// The calling thread's run; an empty name outside any run.
const RunIdentity& thread_run();

}  // namespace fdi::suite
