// poll <agent> listen: the drop-file listener.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "commands.h"
#include "drops.h"
#include "spool.h"

namespace fdi::standin {
namespace {

using Clock = std::chrono::steady_clock;

// Short enough that a drop is seen at once, long enough to stay idle.
constexpr auto scan_interval = std::chrono::milliseconds(100);

class Listener {
 public:
  Listener(const Context& context, std::optional<Spool> spool)
      : context_(context), folder_(context.work_dir, context.agent), spool_(std::move(spool)) {}

  // One pass over the drop folder, commune before signoff so both are kept
  // when both wait. Returns whether a signoff drop ends the listener.
  Result<bool> scan() {
    bool ending = false;
    for (const DropKind kind : {DropKind::commune, DropKind::signoff}) {
      auto found = folder_.read(kind);
      if (!found.ok()) return found.status();
      if (!found.value()) continue;
      const Drop& drop = *found.value();
      if (Status recorded = record(drop); !recorded.ok()) return recorded;
      // Only now that its event is committed may the drop file go.
      if (Status removed = folder_.remove(drop); !removed.ok()) return removed;
      if (kind == DropKind::signoff && context_.behaviour.signoff_ends_listener) ending = true;
    }
    return ending;
  }

  // How many events wait for the agent: those in the spool, or at least
  // those this listener queued.
  Result<long long> pending() {
    long long waiting = 0;
    if (spool_) {
      auto counted = spool_->undelivered();
      if (!counted.ok()) return counted.status();
      waiting = counted.value();
    }
    return std::max(waiting, queued_);
  }

 private:
  Status record(const Drop& drop) {
    const Behaviour& b = context_.behaviour;
    ++queued_;
    if (!spool_ || !b.record_events) return {};
    const EventStyle style{.swap_kinds = b.swap_kinds,
                           .kind_before_type = b.kind_before_type,
                           .kind_in_neighbour = b.kind_in_neighbour,
                           .type_in_neighbour = b.type_in_neighbour};
    return spool_->append(file_drop_event(context_.agent, drop, style), b.delivered);
  }

  const Context& context_;
  DropFolder folder_;
  std::optional<Spool> spool_;
  long long queued_ = 0;
};

void confirm_signoff(const Context& context) {
  const Behaviour& b = context.behaviour;
  if (b.confirmation.empty()) return;
  std::fprintf(b.confirm_on_stdout ? stdout : stderr, "velm: %.*s by %s; listener stopped\n",
               static_cast<int>(b.confirmation.size()), b.confirmation.data(),
               context.agent.c_str());
}

}  // namespace

int run_listen(const Context& context, const ListenOptions& options) {
  const Behaviour& b = context.behaviour;
  std::optional<Spool> spool;
  if (b.spool_without_table) {
    if (Status made = create_spool_without_messages(context.qav_home,
                                                    context.agent + std::string(b.mailbox_suffix));
        !made.ok()) {
      return fail(made);
    }
  } else if (b.use_spool) {
    auto opened = Spool::open(context.qav_home, context.agent + std::string(b.mailbox_suffix),
                              options.setup);
    if (!opened.ok()) return fail(opened.status());
    spool.emplace(std::move(opened.value()));
  }
  Listener listener(context, std::move(spool));

  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = started + std::chrono::seconds(*options.timeout);
  // The first pulse check follows the first scan, so drops already waiting
  // at start wake the agent at once.
  auto next_pulse = started;

  for (;;) {
    auto scanned = listener.scan();
    if (!scanned.ok()) return fail(scanned.status());
    if (scanned.value()) {
      confirm_signoff(context);
      return finish(b, 0);
    }

    const auto now = Clock::now();
    if (options.pulse_interval && now >= next_pulse) {
      auto waiting = listener.pending();
      if (!waiting.ok()) return fail(waiting.status());
      if (waiting.value() > 0) {
        std::printf("PULSE_TRIGGER agent=%s pending=%lld\n", context.agent.c_str(), waiting.value());
        return finish(b, 0);
      }
      next_pulse += std::chrono::seconds(*options.pulse_interval);
    }
    if (deadline && now >= *deadline) return finish(b, 0);

    auto wake = now + scan_interval;
    if (deadline) wake = std::min(wake, *deadline);
    std::this_thread::sleep_until(wake);
  }
}

}  // namespace fdi::standin
