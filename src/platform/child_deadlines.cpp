/*
 * Turns a run's durations into moments on the clock. The caller sleeps until next_wake, then asks
 * due what to do; child_ended replaces the limit with the leak timeout, and group_ended replaces
 * that with the grace.
 */
#include "platform/child_deadlines.h"

#include <algorithm>

namespace fdi::platform {

ChildDeadlines::ChildDeadlines(const RunRequest& request, Clock::time_point started)
    : limit_at_(started + std::max(request.limit, std::chrono::milliseconds(0))),
      leak_timeout_(request.leak_timeout) {
  if (request.held_notice_after && request.on_held) notice_after_ = request.held_notice_after;
}

void ChildDeadlines::child_ended(Clock::time_point at) {
  // Only the first call counts; a later one would push the leak timeout and notice back.
  if (ended_at_) return;
  ended_at_ = at;
  if (leak_timeout_) leak_at_ = at + *leak_timeout_;
  if (notice_after_) notice_at_ = at + *notice_after_;
}

std::chrono::milliseconds ChildDeadlines::since_end(Clock::time_point now) const {
  if (!ended_at_) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *ended_at_);
}

std::optional<ChildDeadlines::Clock::time_point> ChildDeadlines::next_wake() const {
  std::optional<Clock::time_point> wake;
  // The grace once it runs; else the limit while the child runs, the leak
  // timeout once it has ended.
  if (grace_until_) wake = grace_until_;
  else if (!ended_at_ && !at_limit_) wake = limit_at_;
  else if (ended_at_) wake = leak_at_;
  // With a leak timeout of 500 ms and a notice after 200, the notice wakes the loop first.
  if (notice_at_ && (!wake || *notice_at_ < *wake)) wake = notice_at_;
  return wake;
}

ChildDeadlines::Due ChildDeadlines::due(Clock::time_point now) {
  Due due;
  // Setting at_limit_ also takes the limit out of next_wake, which would otherwise keep returning
  // a past moment until child_ended.
  if (!ended_at_ && !at_limit_ && now >= limit_at_) {
    at_limit_ = true;
    due.end_child = true;
  }
  // Past the leak timeout the notice has nothing left to say.
  if (notice_at_ && now >= *notice_at_) {
    notice_at_.reset();
    due.held_notice = !grace_until_;
  }
  if (leak_at_ && !grace_until_ && now >= *leak_at_) {
    leak_at_.reset();
    due.leak = true;
  }
  if (grace_until_ && now >= *grace_until_) due.give_up = true;
  return due;
}

}  // namespace fdi::platform
