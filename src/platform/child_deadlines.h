#pragma once

// When a child run's loop must wake and what falls due then, from the run's
// limit, leak timeout and held notice and the moments the child ended and
// its group was ended. Each system's loop waits on its own handles and does
// the ending itself; the timing is decided here alone, so both keep it the
// same. Pure arithmetic on the clock: no system call.

#include <chrono>
#include <optional>

#include "platform/process.h"

namespace fdi::platform {

class ChildDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // Once the group has been ended at the leak timeout, how long its members
  // get to let go of the streams before the rest count as out of reach.
  static constexpr std::chrono::milliseconds kLeakGrace{1000};

  // From the child's start: its limit counts from there.
  ChildDeadlines(const RunRequest& request, Clock::time_point started);

  // The child itself has ended at `at`; the leak timeout and the held notice
  // count from then.
  void child_ended(Clock::time_point at);
  bool ended() const { return ended_at_.has_value(); }
  // How long ago the child ended (zero before it has).
  std::chrono::milliseconds since_end(Clock::time_point now) const;

  // Once the held streams' group has been ended at `at`, its grace runs.
  void group_ended(Clock::time_point at) { grace_until_ = at + kLeakGrace; }

  // When the loop must wake at the latest; empty: only when something
  // happens.
  std::optional<Clock::time_point> next_wake() const;

  // What falls due at `now`. Each falls due once.
  struct Due {
    bool end_child = false;    // the limit: end the child alone
    bool held_notice = false;  // say who holds the streams, if any still do
    bool leak = false;         // streams still held: end the group, then group_ended
    bool give_up = false;      // the grace is over: what is still open is out of reach
  };
  Due due(Clock::time_point now);

  // Whether the child was ended at its limit.
  bool at_limit() const { return at_limit_; }

 private:
  Clock::time_point limit_at_;
  std::optional<std::chrono::milliseconds> leak_timeout_;
  std::optional<std::chrono::milliseconds> notice_after_;
  std::optional<Clock::time_point> ended_at_;
  std::optional<Clock::time_point> leak_at_;
  std::optional<Clock::time_point> notice_at_;
  std::optional<Clock::time_point> grace_until_;
  bool at_limit_ = false;
};

}  // namespace fdi::platform
