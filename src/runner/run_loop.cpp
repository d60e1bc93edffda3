#include "runner/run_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/cancel.h"
#include "platform/system.h"
#include "runner/interrupt.h"
#include "suite/failure.h"
#include "suite/output.h"
#include "suite/render.h"
#include "suite/run_context.h"
#include "text/utf8.h"

namespace fdi::runner {
namespace {

using Clock = std::chrono::steady_clock;

// One failed try, as the worker saw it.
struct RawFailedTry {
  std::string message;        // the first line of its failure text
  text::SharedText captured;  // raw bytes
};

// What a finished run sends to the main thread: the try it shows (the
// passing one, or the first when every try failed) and the failed tries.
struct Finished {
  std::size_t index = 0;  // into the selection
  report::Outcome outcome = report::Outcome::passed;
  std::chrono::nanoseconds elapsed{};
  // Raw bytes, and the whole failure text of that try if it failed: both
  // share their pieces with the failed tries, so a flood is held once.
  text::SharedText captured;
  text::SharedText failure_text;
  unsigned tries = 1;
  std::vector<RawFailedTry> failed_tries;
  std::vector<TryFacts> try_facts;  // every try made
};

// What ends the main loop's wait: the next result, the deadline, or an
// interruption.
struct Received {
  std::optional<Finished> finished;  // empty: the deadline passed, or interrupted
  bool interrupted = false;
};

// The main loop's one wait: workers send results, an interruption (on a
// thread of its own) is one more input beside them, and the main thread
// receives. The interruption's input is a flag under the channel's lock,
// which wakes the same wait the results do.
class Channel final : public InterruptedRun {
 public:
  void send(Finished finished) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(finished));
    }
    ready_.notify_one();
  }

  // The next result, or nothing when `deadline` passes first; an
  // interruption wins over results still queued.
  Received receive(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto woken = [this] { return interrupted_ || !queue_.empty(); };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, woken)) return {};
    } else {
      ready_.wait(lock, woken);
    }
    if (interrupted_) return {std::nullopt, true};
    Finished finished = std::move(queue_.front());
    queue_.pop_front();
    return {std::move(finished), false};
  }

  bool interrupted() {
    std::lock_guard lock(mutex_);
    return interrupted_;
  }

  // The main thread has ended the report, with `running` still running.
  void report_ended(std::vector<std::string> running = {}) {
    {
      std::lock_guard lock(mutex_);
      report_ended_ = true;
      still_running_ = std::move(running);
    }
    ready_.notify_all();
  }

  std::vector<std::string> still_running() const override {
    std::lock_guard lock(mutex_);
    return still_running_;
  }

  void interrupt() override {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    ready_.notify_all();
  }

  bool wait_finished(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, limit, [this] { return report_ended_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Finished> queue_;
  bool interrupted_ = false;
  bool report_ended_ = false;
  std::vector<std::string> still_running_;
};

// Nothing when the try passed, else its failure text, whose report has
// been written.
std::optional<text::SharedText> call_body(suite::RunContext& run) {
  const suite::TestCase& test = *run.test;
  try {
    if (test.enter != nullptr) {
      test.enter(run);
    } else if (test.body != nullptr) {
      test.body();
    }
    return std::nullopt;
  } catch (suite::CheckFailure& e) {
    return e.take_text();  // reported when it was raised
  } catch (...) {
    return suite::escaped_failure(test, std::current_exception()).text();
  }
}

// What decides each run, handed to its worker.
struct TryPolicy {
  bool capture = true;
  unsigned max_tries = 1;
  std::optional<report::TimeThresholds> time_limit;
  const suite::HarnessSettings* settings = nullptr;
  bool recorded = true;  // a recording takes each try's facts
};

// Runs the body on the calling thread, capturing its output when asked, and
// tries again at once after a failure (a check, a set-up failure or the time
// limit) while tries are left. Each try is its own call of the body with a
// context of its own, so it has its own home and agent identifier.
Finished run_scenario(const Selected& selected, const std::string& name,
                      const TryPolicy& policy, std::size_t index, platform::CancelToken& cancel) {
  Finished finished;
  finished.index = index;
  const unsigned max_tries = std::max(policy.max_tries, 1u);
  for (unsigned t = 1; t <= max_tries; ++t) {
    suite::RunContext run;
    run.test = selected.test;
    run.name = name;
    run.repeat = selected.run;
    run.try_number = t;
    run.tries = max_tries;
    run.cancel = &cancel;
    run.settings = policy.settings != nullptr ? policy.settings : &suite::default_settings();
    const suite::RunBinding bound(run);
    suite::CaptureBuffer buffer;
    if (policy.capture) suite::set_thread_capture(&buffer);
    const auto wall_start = platform::nanoseconds_since_epoch();
    const auto start = Clock::now();
    std::optional<text::SharedText> failure = call_body(run);
    const auto elapsed = Clock::now() - start;
    const auto wall_end = platform::nanoseconds_since_epoch();
    if (policy.capture) suite::set_thread_capture(nullptr);
    report::TestResult verdict;
    verdict.outcome = failure ? report::Outcome::failed : report::Outcome::passed;
    verdict.exec_time = elapsed;
    if (policy.time_limit) report::apply_time_limit(verdict, *policy.time_limit);
    if (verdict.outcome == report::Outcome::failed_time_limit) {
      failure = text::SharedText("time limit exceeded");
    }
    finished.tries = t;
    finished.try_facts.push_back({verdict.outcome, static_cast<std::int64_t>(wall_start),
                                  static_cast<std::int64_t>(wall_end),
                                  policy.recorded && failure ? *failure : text::SharedText(),
                                  std::move(run.velm), std::move(run.spool),
                                  run.home_started_ns, std::move(run.evidence_dir),
                                  run.evidence_started_ns, run.evidence_ended_ns});
    // The evidence has had the noted text.
    run.failure_text.reset();
    std::string message = failure ? failure->first_line() : std::string();
    if (!failure || finished.failed_tries.empty()) {
      finished.outcome = verdict.outcome;
      finished.elapsed = elapsed;
      if (!failure) {
        finished.captured = std::move(buffer.bytes);
        break;
      }
      finished.captured = buffer.bytes;  // shares the pieces
      finished.failure_text = std::move(*failure);
    }
    finished.failed_tries.push_back({std::move(message), std::move(buffer.bytes)});
    // A cancelled run is never tried again: its result is not wanted.
    if (run.cancelled()) break;
  }
  return finished;
}

class RunLoop {
 public:
  RunLoop(const Selection& selection, const RunConfig& config, report::Reporter& reporter,
          report::LogFile* log)
      : selection_(selection), config_(config), reporter_(reporter), log_(log) {
    summary_.filtered_out = selection.filtered_out;
  }

  RunOutcome run() {
    std::optional<InterruptionScope> interruptible;
    if (config_.interruptible) interruptible.emplace(*channel_);
    const auto run_start = Clock::now();
    reporter_.run_started({selection_.tests.size(), config_.shuffle_seed});
    watch_output();
    std::size_t next = 0;
    const std::size_t workers = std::max<std::size_t>(config_.workers, 1);
    while (true) {
      while (!stopped_ && next < selection_.tests.size() && running_.size() < workers) {
        const std::size_t index = next++;
        const Selected& selected = selection_.tests[index];
        std::string storage;
        reporter_.test_started(name_of(selected, storage));
        if (selected.ignored || !config_.run_tests) report_ignored(*selected.test, index);
        else start(index);
        watch_output();
      }
      if (interrupted_ || running_.empty()) break;
      Received received = channel_->receive(next_running_long_deadline());
      if (received.interrupted) interrupted_ = true;
      else if (received.finished) finish(std::move(*received.finished));
      else report_running_long();
    }
    if (interrupted_) end_interrupted();
    summary_.duration = Clock::now() - run_start;
    reporter_.run_finished(summary_);
    channel_->report_ended();
    return RunOutcome{summary_, std::move(failure_)};
  }

 private:
  // The name a run is reported under: the registry's own text for a
  // scenario's only run, else `<scenario>#<n>` kept in `storage`.
  static std::string_view name_of(const Selected& selected, std::string& storage) {
    if (selected.run == 0) return selected.test->name;
    storage = run_name(selected);
    return storage;
  }

  struct Running {
    std::size_t index = 0;
    Clock::time_point started;
    std::int64_t slot = 0;  // the lowest free when it started
    bool reported_long = false;
    std::thread thread;  // not joinable when the scenario ran on the main thread
    // Its own, so a fail-fast stop can end it wherever it is waiting.
    std::unique_ptr<platform::CancelToken> cancel;
    bool cancelled = false;  // its result is dropped
  };

  void start(std::size_t index) {
    const Selected selected = selection_.tests[index];
    const std::string name = run_name(selected);
    const TryPolicy policy{config_.capture, config_.max_tries, config_.time_limit,
                           &config_.harness, static_cast<bool>(config_.on_result)};
    auto token = std::make_unique<platform::CancelToken>();
    platform::CancelToken* const cancel = token.get();
    std::function<void()> work = [selected, name, policy, index, cancel, channel = channel_] {
      platform::set_native_thread_name(name);
      const suite::ThreadDisplayName named(name);
      channel->send(run_scenario(selected, name, policy, index, *cancel));
    };
    Running running{index, Clock::now(), free_slot(), false, {}, std::move(token)};
    auto thread = config_.start_thread ? config_.start_thread(work) : start_std_thread(work);
    if (thread) {
      running.thread = std::move(thread).value();
    } else if (thread.error().kind == platform::ErrorKind::WouldBlock) {
      // No resources for another thread: run it here, under the main thread's name.
      channel_->send(run_scenario(selected, name, policy, index, *cancel));
    } else {
      failure_ = fmt::format("failed to start a worker thread for {}: {}", name,
                             suite::diagnostic(thread.error()));
      stopped_ = true;
      return;
    }
    running_.push_back(std::move(running));
  }

  std::int64_t free_slot() const {
    std::int64_t slot = 0;
    while (std::any_of(running_.begin(), running_.end(),
                       [&](const Running& r) { return r.slot == slot; }))
      ++slot;
    return slot;
  }

  void finish(Finished finished) {
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [&](const Running& r) { return r.index == finished.index; });
    RunFacts facts{finished.index, 0, std::move(finished.try_facts)};
    if (it != running_.end()) {
      facts.slot = it->slot;
      if (it->thread.joinable()) it->thread.join();
      const bool cancelled = it->cancelled;
      running_.erase(it);
      if (cancelled) return;
    }
    const Selected& selected = selection_.tests[finished.index];
    std::string storage;
    report::TestResult result;
    result.name = name_of(selected, storage);
    result.scenario = selected.test->name;
    result.outcome = finished.outcome;
    result.captured = text::take_utf8_lossy(std::move(finished.captured));
    result.failure_text = text::take_utf8_lossy(std::move(finished.failure_text));
    if (config_.take_times) result.exec_time = finished.elapsed;
    result.real_time = finished.elapsed;
    result.tries = finished.tries;
    result.max_tries = std::max(config_.max_tries, 1u);
    result.failed_tries.reserve(finished.failed_tries.size());
    for (RawFailedTry& failed : finished.failed_tries)
      result.failed_tries.push_back(
          {std::move(failed.message), text::take_utf8_lossy(std::move(failed.captured))});
    report(result, facts);
    if (result.outcome != report::Outcome::passed && config_.fail_fast) {
      stopped_ = true;
      cancel_running();
    }
  }

  void report_ignored(const suite::TestCase& test, std::size_t index) {
    report::TestResult result;
    result.name = test.name;
    result.scenario = test.name;
    result.outcome = report::Outcome::ignored;
    if (test.ignore_message) result.message = std::string(*test.ignore_message);
    report(result, RunFacts{index, -1, {}});
  }

  void report(const report::TestResult& result, const RunFacts& facts) {
    switch (result.outcome) {
      case report::Outcome::passed: ++summary_.passed; break;
      case report::Outcome::failed:
      case report::Outcome::failed_time_limit: ++summary_.failed; break;
      case report::Outcome::ignored: ++summary_.ignored; break;
    }
    reporter_.test_finished(result);
    if (log_ != nullptr) log_->record(result);
    if (config_.on_result) config_.on_result(result, facts);
    watch_output();
  }

  std::optional<Clock::time_point> next_running_long_deadline() const {
    if (config_.workers <= 1) return std::nullopt;
    std::optional<Clock::time_point> deadline;
    for (const Running& r : running_) {
      if (r.reported_long || r.cancelled) continue;
      const auto due = r.started + config_.running_long_after;
      if (!deadline || due < *deadline) deadline = due;
    }
    return deadline;
  }

  void report_running_long() {
    const auto now = Clock::now();
    for (Running& r : running_) {
      if (r.reported_long || r.cancelled || now < r.started + config_.running_long_after) {
        continue;
      }
      r.reported_long = true;
      std::string storage;
      reporter_.test_running_long(name_of(selection_.tests[r.index], storage));
    }
    watch_output();
  }

  // Fail-fast: each scenario still running stops at its next step (its
  // velm killed with its process group), cleans up after itself and is
  // joined like any other; its result is never reported.
  void cancel_running() {
    for (Running& r : running_) {
      r.cancelled = true;
      r.cancel->cancel();
    }
  }

  void watch_output() {
    if (config_.output_failed && config_.output_failed()) stopped_ = true;
    if (config_.interruptible && channel_->interrupted()) interrupted_ = stopped_ = true;
  }

  // An interruption: the report is finished with the results that arrived,
  // and the interruption's thread, which is killing the children meanwhile,
  // ends the process. Scenarios still running are never joined.
  [[noreturn]] void end_interrupted() {
    reporter_.run_interrupted();
    std::vector<std::string> running;
    for (const Running& r : running_) {
      std::string storage;
      running.emplace_back(name_of(selection_.tests[r.index], storage));
    }
    channel_->report_ended(std::move(running));
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  const Selection& selection_;
  const RunConfig& config_;
  report::Reporter& reporter_;
  report::LogFile* log_;
  std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
  std::vector<Running> running_;
  report::RunSummary summary_;
  std::optional<std::string> failure_;
  // No more scenarios start. Those running are still waited for, so each
  // cleans up after itself (after a fail-fast stop, cancelled first).
  bool stopped_ = false;
  bool interrupted_ = false;
};

}  // namespace

platform::Result<std::thread> start_std_thread(const std::function<void()>& work) {
  try {
    return std::thread(work);
  } catch (const std::system_error& e) {
    return platform::Error::from_errno(e.code().value());
  }
}

RunOutcome run_selection(const Selection& selection, const RunConfig& config,
                         report::Reporter& reporter, report::LogFile* log) {
  return RunLoop(selection, config, reporter, log).run();
}

}  // namespace fdi::runner
