#pragma once

// E2E_RECORD and E2E_RERUN: an invocation recorded into the run store, and a
// selection cut down to what a recorded invocation did not pass.
//
// Threads: the Recorder is fed on the one thread that feeds the reporters,
// an interruption's end included (it arrives there as run_interrupted); a
// thread of its own writes the store, so no worker and no report waits on
// the disk.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "report/events.h"
#include "runner/run_loop.h"
#include "runner/selection.h"
#include "runner/settings.h"
#include "store/store.h"

namespace fdi::runner {

inline constexpr const char* kRecordSetting = "E2E_RECORD";
inline constexpr const char* kRerunSetting = "E2E_RERUN";

// What E2E_RECORD and E2E_RERUN ask for; both nothing when unset or empty.
struct RecordSettings {
  std::optional<std::filesystem::path> store;  // E2E_RECORD, or Bazel's default
  std::optional<std::string> rerun;            // "latest" or a hex prefix
};

// Reads E2E_RECORD (under Bazel, unset, it is
// TEST_UNDECLARED_OUTPUTS_DIR/runs.sqlite) and E2E_RERUN, which needs it.
// An error's message is the text after "error: ".
platform::Result<RecordSettings> record_settings(const EnvLookup& env);

// The settings a recording keeps, each that is set with its value as set.
std::vector<std::pair<std::string, std::string>> recorded_settings(const EnvLookup& env);

// E2E_RERUN: keeps of `selection` only the runs that the invocation `id`
// of `store` did not pass (failed on every try, cancelled, left running,
// or not registered at all) and returns the others, left out. When the
// store cannot be read, `error` says why and `selection` stays whole.
std::vector<Selected> keep_reruns(Selection& selection, const store::Store& store,
                                  const std::string& id, platform::Status& error);

// Records one invocation: `begin` before the first scenario, `record` per
// result, then `finish` or `interrupted`, whichever comes first; later
// calls record nothing. A write that fails is one warning on `warnings`;
// no result is written after it, but the end still is, marked with when
// and why the recording failed. The run goes on.
class Recorder {
 public:
  // `shown` names the store in the warning, as E2E_RECORD gave it.
  Recorder(store::Store store, std::string shown, store::Invocation invocation,
           report::Output& warnings);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Registers the runs of `selection` (in its order) and `carried`, the runs
  // a rerun left out, with the count filtered out, and starts the writer;
  // when the invocation cannot be written, the warning is given and nothing
  // more is recorded. `selection` must outlive the recorder: results name
  // their run by its place there.
  void begin(const Selection& selection, const std::vector<Selected>& carried);

  // One result of the run loop, with the facts the report leaves out: it is
  // counted in the invocation and queued for the writer.
  void record(const report::TestResult& result, const RunFacts& facts);

  // The end of the run: its exit status, and passed, failed or refused
  // from it and `summary`. Waits for every write, then writes the end.
  void finish(int exit_status, const report::RunSummary& summary);

  // An interruption's end, by `signal`: writes what arrived and marks it
  // interrupted, with exit status 128 + signal.
  void interrupted(int signal);

  const std::string& id() const { return invocation_.id; }

 private:
  void write_loop();
  void stop_writer();
  void warn(const platform::Error& error);
  // Marks the end once, whichever of finish and interrupted comes first,
  // stops the writer and writes the end.
  void conclude(std::string_view ended, int exit_status, std::optional<int> signal);

  store::Store store_;
  std::string shown_;
  store::Invocation invocation_;
  report::Output& warnings_;
  const Selection* selection_ = nullptr;
  std::int64_t arrivals_ = 0;  // the next result's place in the order results arrive
  // Guards what the writer shares: the queue, stopping_, failed_ and concluded_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<store::Run> queue_;
  bool stopping_ = false;
  bool failed_ = false;  // a write failed: no more results are tried
  bool concluded_ = false;  // the end is marked: nothing more is queued
  std::thread writer_;
};

}  // namespace fdi::runner
