#include "runner/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "platform/fs.h"
#include "platform/system.h"

namespace fdi::runner {
namespace {

platform::Error invalid(std::string text) {
  return platform::Error::custom(platform::ErrorKind::InvalidInput, std::move(text));
}

std::string_view outcome_name(report::Outcome outcome) {
  switch (outcome) {
    case report::Outcome::passed: return store::kOutcomePassed;
    case report::Outcome::failed: return store::kOutcomeFailed;
    case report::Outcome::failed_time_limit: return store::kOutcomeTimeLimit;
    case report::Outcome::ignored: return store::kOutcomeIgnored;
  }
  return store::kOutcomeFailed;
}

store::Nanos now_ns() { return static_cast<store::Nanos>(platform::nanoseconds_since_epoch()); }

// The name stored here is the key keep_reruns looks up in a later invocation, so both must come
// from run_name.
store::Run registered_run(const Selected& selected, std::size_t seq, std::string_view outcome) {
  store::Run run;
  run.seq = static_cast<std::int64_t>(seq);
  run.name = run_name(selected);
  run.scenario = std::string(selected.test->name);
  run.repeat_index = selected.run;
  run.outcome = std::string(outcome);
  return run;
}

// The settings a recording keeps: the program's own and the Bazel and Slurm
// variables that change what it runs.
constexpr auto kRecordedSettings = std::to_array<const char*>({
    kTestThreadsSetting, kNoCaptureSetting, kUnstableSetting, kShuffleSetting,
    kShuffleSeedSetting, kTimeUnitSetting, kTimeIntegrationSetting, kTimeDoctestSetting,
    kBacktraceSetting, kKeepFailedSetting, kRepeatSetting, kRetriesSetting, kPartitionSetting,
    kLeakTimeoutSetting, kTimeoutScaleSetting, kNoTestsSetting, kHermeticSetting, kPassEnvSetting,
    kRecordSetting, kRerunSetting, kJunitSetting, kTotalShardsVariable, kShardIndexVariable,
    kShardStatusFileVariable, kXmlOutputFileVariable, kTestFilterVariable, kTestTmpdirVariable,
    kPrematureExitFileVariable, kBazelOutputsSetting, "TEST_RUN_NUMBER", "TEST_TIMEOUT",
    kMaxOutputSetting, kCampaignSetting, kSlurmClusterVariable, kSlurmJobIdVariable,
    kSlurmTaskIdVariable, kSlurmTaskMinVariable, kSlurmTaskMaxVariable, kSlurmTaskStepVariable,
    kSlurmTaskCountVariable,
});

// Whether `needle` equals the bytes of `haystack` from `at` on.
bool equal_at(const text::SharedText& haystack, std::size_t at, const text::SharedText& needle) {
  if (at + needle.size() > haystack.size()) return false;
  auto piece = haystack.pieces().begin();
  while (at >= piece->bytes.size()) at -= (piece++)->bytes.size();
  std::string_view here = piece->bytes.substr(at);
  for (const text::SharedText::Piece& wanted : needle.pieces()) {
    std::string_view rest = wanted.bytes;
    while (!rest.empty()) {
      if (here.empty()) here = (++piece)->bytes;
      const std::size_t n = std::min(here.size(), rest.size());
      if (here.substr(0, n) != rest.substr(0, n)) return false;
      here.remove_prefix(n);
      rest.remove_prefix(n);
    }
  }
  return true;
}

// Where `needle` first occurs in `haystack`, both read where they lie (a
// flood is shared, never copied whole): each place its first bytes are
// found, within a piece or across two, is compared whole.
std::optional<std::size_t> find(const text::SharedText& haystack, const text::SharedText& needle) {
  if (needle.empty() || needle.size() > haystack.size()) return std::nullopt;
  const std::string probe = needle.str(0, 64);
  const auto& pieces = haystack.pieces();
  std::size_t base = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view bytes = pieces[i].bytes;
    for (std::size_t at = bytes.find(probe); at != std::string_view::npos;
         at = bytes.find(probe, at + 1))
      if (equal_at(haystack, base + at, needle)) return base + at;
    // The starts whose probe runs on into the next pieces.
    const std::size_t from = bytes.size() > probe.size() - 1 ? bytes.size() - (probe.size() - 1) : 0;
    if (base + bytes.size() < haystack.size() && from < bytes.size()) {
      const std::string window = haystack.str(base + from, probe.size() - 1 + (bytes.size() - from));
      for (std::size_t at = window.find(probe); at != std::string::npos && at < bytes.size() - from;
           at = window.find(probe, at + 1))
        if (equal_at(haystack, base + from + at, needle)) return base + from + at;
    }
    base += bytes.size();
  }
  return std::nullopt;
}

// A stream as the fixtures keep it for the record: whole, or its first and
// last halves joined, with the count of all its bytes.
store::Stream stream_of(const std::string& kept, std::size_t total) {
  store::Stream s;
  s.total = static_cast<std::int64_t>(total);
  // A total above the kept size means the middle was dropped. The cut falls at half: 11 kept bytes
  // of 50 give a head of 5 and a tail of 6, while total still says 50.
  if (total <= kept.size()) {
    s.head = kept;
  } else {
    s.head = kept.substr(0, kept.size() / 2);
    s.tail = kept.substr(kept.size() / 2);
  }
  return s;
}

// The stretches of a try for the timeline, around its last velm run: the
// home made and seeded (until velm started, or was tried), and once velm
// started, its life, the wait for its output after it ended and the checks
// (until the evidence, or the try's end); then the keeping of evidence
// when some was kept.
std::vector<store::Span> spans_of(const TryFacts& f) {
  std::vector<store::Span> spans;
  const bool kept = f.evidence_started_ns != 0 && f.evidence_ended_ns >= f.evidence_started_ns;
  const std::int64_t checks_until = kept ? f.evidence_started_ns : f.end_ns;
  if (f.velm && f.velm->started_ns != 0) {
    const suite::RunContext::Velm& v = *f.velm;
    if (f.home_started_ns != 0 && f.home_started_ns <= v.started_ns)
      spans.push_back({"home", f.home_started_ns, v.started_ns});
    if (v.started) {
      // For example, a start at 100 lasting 50, output returned at 170 and evidence from 190 give
      // velm 100-150, output 150-170 and checks 170-190. A returned_ns not after the end gives no
      // output span, and the checks then start at the end itself.
      const std::int64_t ended = v.started_ns + v.duration.count();
      spans.push_back({"velm", v.started_ns, ended});
      if (v.returned_ns > ended) spans.push_back({"output", ended, v.returned_ns});
      const std::int64_t checks_from = std::max(ended, v.returned_ns);
      if (checks_from < checks_until) spans.push_back({"checks", checks_from, checks_until});
    }
  }
  if (kept) spans.push_back({"evidence", f.evidence_started_ns, f.evidence_ended_ns});
  return spans;
}

store::VelmRun velm_run(const suite::RunContext::Velm& v) {
  store::VelmRun r;
  r.arguments = v.arguments;
  r.program = v.program;
  r.working_directory = v.working_directory;
  r.ended = std::string(v.at_limit    ? store::kVelmLimit
                        : v.signal    ? store::kVelmSignal
                        : v.started   ? store::kVelmExited
                                      : store::kVelmNotStarted);
  r.exit_code = v.exit_code;
  r.limit_ms = v.limit.count();
  r.signal = v.signal.value_or(0);
  r.duration_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v.duration).count();
  r.out = stream_of(v.out, v.out_total);
  r.err = stream_of(v.err, v.err_total);
  return r;
}

}  // namespace

platform::Result<RecordSettings> record_settings(const EnvLookup& env) {
  RecordSettings settings;
  // A setting that is present but empty turns recording off even under Bazel, because the default
  // below is tried only when the setting is absent.
  if (auto value = env(kRecordSetting)) {
    if (!value->empty()) settings.store = platform::path_from_text(*value);
  } else if (auto outputs = env(kBazelOutputsSetting); outputs && !outputs->empty()) {
    settings.store = platform::path_from_text(*outputs) / "runs.sqlite";
  }
  if (auto value = env(kRerunSetting); value && !value->empty()) {
    // Only lower-case digits count as hex: `3fa` passes, `3FA` is refused.
    const bool hex = value->find_first_not_of("0123456789abcdef") == std::string::npos;
    if (*value != "latest" && !hex)
      return invalid(fmt::format(
          "{} is `{}`, should be `latest` or a hex prefix of a recorded invocation's id",
          kRerunSetting, *value));
    if (!settings.store)
      return invalid(fmt::format("{} is `{}`, but {} is not set: a rerun needs the store to read",
                                 kRerunSetting, *value, kRecordSetting));
    settings.rerun = *value;
  }
  return settings;
}

// A setting that is present but empty is kept with its empty value; an absent one is left out.
std::vector<std::pair<std::string, std::string>> recorded_settings(const EnvLookup& env) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const char* name : kRecordedSettings)
    if (auto value = env(name)) settings.emplace_back(name, *value);
  return settings;
}

// When the store cannot be read, `error` is set and the selection stays whole. An empty return
// also means that nothing was left out, so the caller has to look at `error` to tell the two
// apart.
std::vector<Selected> keep_reruns(Selection& selection, const store::Store& store,
                                  const std::string& id, platform::Status& error) {
  std::vector<Selected> carried;
  auto runs = store.runs(id, false);
  if (!runs) {
    error = runs.error();
    return carried;
  }
  std::map<std::string, std::string, std::less<>> outcome_of;
  for (const store::Run& run : runs.value()) outcome_of[run.name] = run.outcome;
  std::vector<Selected> kept;
  for (const Selected& selected : selection.tests) {
    const auto found = outcome_of.find(run_name(selected));
    // A run still pending was registered by begin but never got a result. Ignored and carried
    // outcomes match none of these, so a rerun of a rerun does not bring them back.
    const bool again = found == outcome_of.end() || found->second == store::kPending ||
                       found->second == store::kOutcomeFailed ||
                       found->second == store::kOutcomeTimeLimit;
    (again ? kept : carried).push_back(selected);
  }
  selection.tests = std::move(kept);
  return carried;
}

// `warnings` is held by reference and must outlive the Recorder.
Recorder::Recorder(store::Store store, std::string shown, store::Invocation invocation,
                   report::Output& warnings)
    : store_(std::move(store)),
      shown_(std::move(shown)),
      invocation_(std::move(invocation)),
      warnings_(warnings) {}

// Destroying a joinable std::thread terminates the program, so the writer is joined even when
// neither finish nor interrupted was called. Queued results are still written then, but the
// invocation gets no end.
Recorder::~Recorder() { stop_writer(); }

void Recorder::warn(const platform::Error& error) {
  if (failed_) return;
  failed_ = true;
  // Kept for the mark the end tries to leave.
  invocation_.unrecorded_at = now_ns();
  invocation_.unrecorded_why = error.message;
  warnings_.write(fmt::format("warning: could not record the run into {} `{}`: {}; the run goes "
                              "on unrecorded\n",
                              kRecordSetting, shown_, error.message));
  warnings_.flush();
}

void Recorder::begin(const Selection& selection, const std::vector<Selected>& carried) {
  // Only the address is kept, and record looks runs up by index, so the selection must outlive the
  // recording with its tests unchanged.
  selection_ = &selection;
  std::vector<store::Run> registered;
  registered.reserve(selection.tests.size() + carried.size());
  for (std::size_t i = 0; i < selection.tests.size(); ++i)
    registered.push_back(registered_run(selection.tests[i], i, store::kPending));
  // Carried runs are numbered after the selected ones: with 3 selected and 2 carried they get 3
  // and 4, so a selected run's seq stays equal to its index.
  for (std::size_t i = 0; i < carried.size(); ++i)
    registered.push_back(registered_run(carried[i], selection.tests.size() + i, store::kCarried));
  invocation_.filtered_out = static_cast<std::int64_t>(selection.filtered_out);
  // On failure the writer is never started, and record drops each result because writer_ is not
  // joinable.
  if (auto done = store_.begin(invocation_, registered); !done) {
    warn(done.error());
    return;
  }
  writer_ = std::thread([this] { write_loop(); });
}

void Recorder::record(const report::TestResult& result, const RunFacts& facts) {
  if (selection_ == nullptr || facts.index >= selection_->tests.size()) return;
  store::Run run = registered_run(selection_->tests[facts.index], facts.index,
                                  outcome_name(result.outcome));
  if (result.message) run.message = *result.message;
  // The run's captured output is its shown try's, read back from there.
  run.flaky = result.flaky();
  run.max_tries = result.max_tries;
  run.slot = facts.slot;
  run.duration = result.real_time.count();
  run.arrival = arrivals_++;  // only the run loop's thread records
  for (std::size_t k = 0; k < facts.tries.size(); ++k) {
    const TryFacts& f = facts.tries[k];
    store::Try t;
    t.number = static_cast<unsigned>(k + 1);
    t.outcome = std::string(outcome_name(f.outcome));
    t.start = f.start_ns;
    t.end = f.end_ns;
    const text::SharedText& captured =
        k < result.failed_tries.size() ? result.failed_tries[k].captured : result.captured;
    t.captured = store::Stream::of(captured);
    // Captured, the failure report (and so its text) is in the output: the
    // text is stored as its place there.
    if (auto at = find(captured, f.failure_text)) {
      t.failure_at = static_cast<std::int64_t>(*at);
      t.failure_text.total = static_cast<std::int64_t>(f.failure_text.size());
    } else {
      t.failure_text = store::Stream::of(f.failure_text);
    }
    if (f.velm) t.velm = velm_run(*f.velm);
    t.spans = spans_of(f);
    t.evidence_dir = f.evidence_dir;
    for (const std::string& line : f.spool) t.spool += (t.spool.empty() ? "" : "\n") + line;
    if (k < result.failed_tries.size()) t.message = result.failed_tries[k].message;
    run.tries.push_back(std::move(t));
  }
  if (!run.tries.empty()) {
    run.start = run.tries.front().start;
    run.end = run.tries.back().end;
    if (run.message.empty() && result.outcome != report::Outcome::passed)
      run.message = run.tries.front().message;
  }
  {
    // The queue is the writer's too. Once the end is marked, or when the
    // invocation could not be begun (no writer), a result is not recorded.
    const std::lock_guard lock(mutex_);
    if (concluded_ || !writer_.joinable()) return;
    switch (result.outcome) {
      case report::Outcome::passed: ++invocation_.passed; break;
      case report::Outcome::failed:
      case report::Outcome::failed_time_limit: ++invocation_.failed; break;
      case report::Outcome::ignored: ++invocation_.ignored; break;
    }
    if (run.flaky) ++invocation_.flaky;
    queue_.push_back(std::move(run));
  }
  wake_.notify_one();
}

void Recorder::write_loop() {
  // Whatever arrived while the last batch was written is the next batch: a
  // quick campaign writes few transactions, a slow one each result soon.
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Waking with an empty queue means stopping_ is set; results still queued at the stop are
    // written first.
    if (queue_.empty()) return;
    std::vector<store::Run> batch = std::move(queue_);
    queue_.clear();
    // After a failure, batches are still taken and dropped, so the queue does not grow and the
    // loop can reach its end.
    if (failed_) continue;
    // Unlocked during the write so record does not wait for the disk. Reading the id is fine here,
    // as no method changes it while the writer runs.
    lock.unlock();
    auto done = store_.write_results(invocation_.id, batch);
    lock.lock();
    if (!done) warn(done.error());
  }
}

// The flag is set under the lock so the writer cannot miss it between its test and its sleep. The
// lock is released before the join because the writer needs it to finish. A later call finds
// nothing to join.
void Recorder::stop_writer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void Recorder::conclude(std::string_view ended, int exit_status, std::optional<int> signal) {
  {
    const std::lock_guard lock(mutex_);
    if (concluded_) return;
    concluded_ = true;
    invocation_.ended = std::string(ended);
    invocation_.exit_status = exit_status;
    invocation_.signal = signal;
  }
  stop_writer();
  invocation_.ended_at = now_ns();
  // After a failed write the end is still tried, carrying when and why, so
  // the invocation shows unrecorded rather than running; the warning was
  // given once.
  if (auto done = store_.finish(invocation_); !done) warn(done.error());
}

// A nonzero status without failed runs is recorded as refused: status 1 with 2 failures is failed,
// status 1 with none is refused.
void Recorder::finish(int exit_status, const report::RunSummary& summary) {
  conclude(exit_status == 0      ? store::kPassed
           : summary.failed > 0 ? store::kFailed
                                : store::kRefused,
           exit_status, std::nullopt);
}

// The status follows the shell's convention: SIGINT, signal 2, gives 130.
void Recorder::interrupted(int signal) { conclude(store::kInterrupted, 128 + signal, signal); }

}  // namespace fdi::runner
