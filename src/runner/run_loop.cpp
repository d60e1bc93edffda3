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

// What the runs tell the main thread, in the order it happened: the one
// channel from the workers to the reporters.
struct Message {
  enum class Kind {
    started,       // run `index` claimed for `slot` at `at`
    ignored,       // runs `index` up to `end` are reported without running
    finished,      // `finished` is a run's result
    run_here,      // no thread could be started for `index`: the main thread runs it
    start_failed,  // no thread could be started for `index`, for `error`
  };
  Kind kind = Kind::started;
  std::size_t index = 0;
  std::size_t end = 0;
  std::size_t slot = 0;
  Clock::time_point at;
  std::uint64_t announcement = 0;  // the started run's place among the started ones
  std::optional<Finished> finished;
  // The thread that could not start the run, for the main thread to join.
  std::shared_ptr<std::thread> handed_off;
  std::optional<platform::Error> error;
};

// What ends the main thread's wait.
struct Received {
  enum class Kind { message, deadline, interrupted, done };
  Kind kind = Kind::done;
  Message message;
};

// The next run a slot takes: which one, and its place among the started ones.
struct Claim {
  std::size_t index = 0;
  std::uint64_t announcement = 0;
};

// The selection's runs and the worker slots they run in, shared by the main
// thread and the workers. A run's thread, once its run has finished, claims
// its slot's next run and starts that run's thread itself, so no run waits
// on the main thread: the main thread only receives what the runs tell it
// and reports it. An interruption (on a thread of its own) is one more input
// to that wait.
//
// Locks: `mutex_` guards the queue, the claims and the flags. Each slot's own
// lock guards its thread handle and is held while the slot's next thread is
// started, so a thread that finishes at once still finds its own handle
// there. A thread hands its own handle to its successor, which joins it
// first thing: a slot's threads end one after the other.
class Dispatch final : public InterruptedRun, public std::enable_shared_from_this<Dispatch> {
 public:
  Dispatch(const Selection& selection, const RunConfig& config)
      : selection_(selection),
        config_(config),
        policy_{config.capture, config.max_tries, config.time_limit, &config.harness,
                static_cast<bool>(config.on_result)},
        // No more slots than runs, however many workers were asked for.
        slots_(std::clamp<std::size_t>(config.workers, 1,
                                       std::max<std::size_t>(selection.tests.size(), 1))) {}

  // Only after an interruption can a thread be left: the process is ending.
  ~Dispatch() override {
    for (Slot& slot : slots_)
      if (slot.thread.joinable()) slot.thread.detach();
  }

  // Main thread: claims and starts the first run of every slot.
  void start_slots() {
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
      std::optional<Claim> claim;
      {
        std::lock_guard lock(mutex_);
        claim = claim_next(slot);
        if (claim) ++busy_;
      }
      if (!claim) return;
      start(slot, *claim);
    }
  }

  // Main thread: the next message, or why there is none.
  Received receive(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto woken = [this] { return interrupted_ || !queue_.empty() || busy_ == 0; };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, woken)) return {Received::Kind::deadline, {}};
    } else {
      ready_.wait(lock, woken);
    }
    if (interrupted_) return {Received::Kind::interrupted, {}};
    if (queue_.empty()) return {Received::Kind::done, {}};
    Received received{Received::Kind::message, std::move(queue_.front())};
    queue_.pop_front();
    return received;
  }

  // Main thread: a run that got no thread of its own, run here; then the
  // slot goes on from here.
  void run_here(const Message& message) {
    if (message.handed_off) message.handed_off->join();
    const Selected& selected = selection_.tests[message.index];
    go_on(message.slot, run_scenario(selected, run_name(selected), policy_, message.index,
                                     slots_[message.slot].cancel));
  }

  // Main thread: the run announced as `announcement` has been reported as
  // started.
  void announced(std::uint64_t announcement) {
    {
      std::lock_guard lock(mutex_);
      announced_ = announcement + 1;
    }
    announced_changed_.notify_all();
  }

  // No further run starts; those running go on.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

  bool interrupted() {
    std::lock_guard lock(mutex_);
    return interrupted_;
  }

  void cancel(std::size_t slot) { slots_[slot].cancel.cancel(); }

  // Main thread, once every run has finished: joins the last thread of
  // every slot.
  void join_all() {
    for (Slot& slot : slots_) {
      std::lock_guard lock(slot.mutex);
      if (slot.thread.joinable()) slot.thread.join();
    }
  }

  // From the interruption's thread: ends the main thread's wait, and no
  // further run starts.
  void interrupt() override {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = stopped_ = true;
    }
    ready_.notify_all();
    announced_changed_.notify_all();
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::thread thread;  // the slot's latest thread
    // The slot's runs', so a fail-fast stop can end one wherever it waits.
    // Never reset: after a stop no run starts.
    platform::CancelToken cancel;
  };

  // Under mutex_: the next run for `slot`, told to the main thread with the
  // ignored ones before it; nothing once stopped or when none is left.
  std::optional<Claim> claim_next(std::size_t slot) {
    if (stopped_) return std::nullopt;
    const std::size_t first = next_;
    const std::size_t count = selection_.tests.size();
    while (next_ < count && (selection_.tests[next_].ignored || !config_.run_tests)) ++next_;
    if (next_ > first) {
      Message ignored;
      ignored.kind = Message::Kind::ignored;
      ignored.index = first;
      ignored.end = next_;
      queue_.push_back(std::move(ignored));
    }
    if (next_ == count) return std::nullopt;
    const Claim claim{next_++, started_++};
    Message started;
    started.kind = Message::Kind::started;
    started.index = claim.index;
    started.slot = slot;
    started.at = Clock::now();
    started.announcement = claim.announcement;
    queue_.push_back(std::move(started));
    return claim;
  }

  // Starts the claimed run on a new thread in `slot`, handing it the
  // calling thread's handle when the caller is the slot's thread; without a
  // thread, hands the run to the main thread.
  void start(std::size_t slot, Claim claim) {
    Slot& s = slots_[slot];
    std::unique_lock slot_lock(s.mutex);
    std::shared_ptr<std::thread> previous;
    if (s.thread.joinable()) previous = std::make_shared<std::thread>(std::move(s.thread));
    std::function<void()> work = [self = shared_from_this(), slot, claim, previous] {
      self->work(slot, claim, previous);
    };
    auto thread = config_.start_thread ? config_.start_thread(work) : start_std_thread(work);
    if (thread) {
      s.thread = std::move(thread).value();
      return;
    }
    slot_lock.unlock();
    Message handed;
    handed.index = claim.index;
    handed.slot = slot;
    handed.handed_off = std::move(previous);
    {
      std::lock_guard lock(mutex_);
      if (thread.error().kind == platform::ErrorKind::WouldBlock) {
        handed.kind = Message::Kind::run_here;
      } else {
        handed.kind = Message::Kind::start_failed;
        handed.error = thread.error();
        stopped_ = true;
        --busy_;
      }
      queue_.push_back(std::move(handed));
    }
    ready_.notify_one();
  }

  // A run's thread, from its start to its successor's.
  void work(std::size_t slot, Claim claim, const std::shared_ptr<std::thread>& previous) {
    // The thread that started this one is ending; joined before this one's
    // first allocation, it leaves its malloc arena free for this one to
    // take, so a long campaign keeps as few arenas as it has slots.
    if (previous) previous->join();
    const Selected& selected = selection_.tests[claim.index];
    const std::string name = run_name(selected);
    platform::set_native_thread_name(name);
    const suite::ThreadDisplayName named(name);
    // Uncaptured output goes straight out: it must follow the run's
    // announcement there.
    if (!policy_.capture) wait_announced(claim.announcement);
    go_on(slot, run_scenario(selected, name, policy_, claim.index, slots_[slot].cancel));
  }

  // A run has finished in `slot`: its result goes to the main thread and the
  // slot's next run starts, unless none is left.
  void go_on(std::size_t slot, Finished finished) {
    std::optional<Claim> next;
    {
      std::lock_guard lock(mutex_);
      if (config_.fail_fast && finished.outcome != report::Outcome::passed) stopped_ = true;
      Message message;
      message.kind = Message::Kind::finished;
      message.index = finished.index;
      message.slot = slot;
      message.finished = std::move(finished);
      queue_.push_back(std::move(message));
      next = claim_next(slot);
      if (!next) --busy_;
    }
    ready_.notify_one();
    if (next) start(slot, *next);
  }

  void wait_announced(std::uint64_t announcement) {
    std::unique_lock lock(mutex_);
    announced_changed_.wait(lock,
                            [&] { return interrupted_ || announced_ > announcement; });
  }

  const Selection& selection_;
  const RunConfig& config_;
  const TryPolicy policy_;
  std::mutex mutex_;
  std::condition_variable ready_;              // the main thread's wait
  std::condition_variable announced_changed_;  // uncaptured runs' wait
  std::deque<Message> queue_;
  std::size_t next_ = 0;        // the next run to claim
  std::uint64_t started_ = 0;   // runs claimed to start
  std::uint64_t announced_ = 0; // of those, how many the main thread has reported
  std::size_t busy_ = 0;        // slots with a run claimed
  bool stopped_ = false;
  bool interrupted_ = false;
  std::vector<Slot> slots_;
};

// The main thread's side: it receives what the runs tell it, and alone
// feeds the reporter.
class RunLoop {
 public:
  RunLoop(const Selection& selection, const RunConfig& config, report::Reporter& reporter,
          report::LogFile* log)
      : selection_(selection),
        config_(config),
        reporter_(reporter),
        log_(log),
        dispatch_(std::make_shared<Dispatch>(selection, config)) {
    summary_.filtered_out = selection.filtered_out;
  }

  RunOutcome run() {
    std::optional<InterruptionScope> interruptible;
    if (config_.interruptible) interruptible.emplace(*dispatch_);
    const auto run_start = Clock::now();
    reporter_.run_started({selection_.tests.size(), config_.shuffle_seed});
    watch_output();
    if (!stopped_) dispatch_->start_slots();
    while (!interrupted_) {
      Received received = dispatch_->receive(next_running_long_deadline());
      if (received.kind == Received::Kind::done) break;
      if (received.kind == Received::Kind::interrupted) interrupted_ = true;
      else if (received.kind == Received::Kind::deadline) report_running_long();
      else handle(received.message);
    }
    if (interrupted_) return end_interrupted();
    dispatch_->join_all();
    summary_.duration = Clock::now() - run_start;
    reporter_.run_finished(summary_);
    RunOutcome outcome;
    outcome.summary = summary_;
    outcome.main_thread_failure = std::move(failure_);
    // An interruption that came as the run ended ends the process all the same.
    if (interruptible) outcome.interrupted = interruptible->end();
    return outcome;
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
    std::size_t slot = 0;
    bool reported_long = false;
    bool cancelled = false;  // its result is dropped
  };

  void handle(Message& message) {
    switch (message.kind) {
      case Message::Kind::started: {
        std::string storage;
        reporter_.test_started(name_of(selection_.tests[message.index], storage));
        running_.push_back({message.index, message.at, message.slot});
        if (!config_.capture) dispatch_->announced(message.announcement);
        watch_output();
        break;
      }
      case Message::Kind::ignored:
        for (std::size_t index = message.index; index < message.end && !stopped_; ++index) {
          std::string storage;
          reporter_.test_started(name_of(selection_.tests[index], storage));
          report_ignored(*selection_.tests[index].test, index);
        }
        break;
      case Message::Kind::finished: finish(std::move(*message.finished)); break;
      case Message::Kind::run_here: dispatch_->run_here(message); break;
      case Message::Kind::start_failed: {
        if (message.handed_off) message.handed_off->join();
        if (!failure_)
          failure_ = fmt::format("failed to start a worker thread for {}: {}",
                                 run_name(selection_.tests[message.index]),
                                 suite::diagnostic(*message.error));
        stopped_ = true;
        std::erase_if(running_, [&](const Running& r) { return r.index == message.index; });
        break;
      }
    }
  }

  void finish(Finished finished) {
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [&](const Running& r) { return r.index == finished.index; });
    RunFacts facts{finished.index, 0, std::move(finished.try_facts)};
    if (it != running_.end()) {
      facts.slot = static_cast<std::int64_t>(it->slot);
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
      stop();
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
      dispatch_->cancel(r.slot);
    }
  }

  void stop() {
    stopped_ = true;
    dispatch_->stop();
  }

  void watch_output() {
    if (config_.output_failed && config_.output_failed()) stop();
    if (config_.interruptible && dispatch_->interrupted()) interrupted_ = true;
  }

  // An interruption: the report ends with the results that arrived, while
  // the interruption's thread ends the children. The runs still running
  // are left to the end of the process, never joined.
  RunOutcome end_interrupted() {
    reporter_.run_interrupted();
    RunOutcome outcome;
    outcome.summary = summary_;
    outcome.main_thread_failure = std::move(failure_);
    outcome.interrupted = true;
    for (const Running& r : running_) {
      std::string storage;
      outcome.still_running.emplace_back(name_of(selection_.tests[r.index], storage));
    }
    return outcome;
  }

  const Selection& selection_;
  const RunConfig& config_;
  report::Reporter& reporter_;
  report::LogFile* log_;
  const std::shared_ptr<Dispatch> dispatch_;
  std::vector<Running> running_;  // in the order they started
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
