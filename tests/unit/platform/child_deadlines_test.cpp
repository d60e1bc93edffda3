#include "platform/child_deadlines.h"

#include <gtest/gtest.h>

namespace fdi::platform {
namespace {

using namespace std::chrono_literals;
using Clock = ChildDeadlines::Clock;

const Clock::time_point t0 = Clock::time_point() + 1h;

RunRequest request(std::chrono::milliseconds limit,
                   std::optional<std::chrono::milliseconds> leak_timeout,
                   std::optional<std::chrono::milliseconds> notice_after) {
  RunRequest r;
  r.limit = limit;
  r.leak_timeout = leak_timeout;
  r.held_notice_after = notice_after;
  r.on_held = [](std::chrono::milliseconds, const std::vector<Holder>&) {};
  return r;
}

// What each loop must do, in order, for a child that ends by itself with
// its streams held: the limit is forgotten once it has ended, the notice
// comes before the leak timeout, the grace after it, each once.
TEST(ChildDeadlines, WakesForEachDeadlineInTurnAndEachFallsDueOnce) {
  ChildDeadlines d(request(10s, 2s, 1s), t0);
  EXPECT_EQ(d.next_wake(), t0 + 10s);
  EXPECT_FALSE(d.due(t0 + 5s).end_child);

  d.child_ended(t0 + 5s);
  EXPECT_EQ(d.since_end(t0 + 5500ms), 500ms);
  EXPECT_EQ(d.next_wake(), t0 + 6s) << "the notice, before the leak timeout";
  EXPECT_TRUE(d.due(t0 + 6s).held_notice);
  EXPECT_FALSE(d.due(t0 + 6s).held_notice);
  EXPECT_EQ(d.next_wake(), t0 + 7s);
  EXPECT_TRUE(d.due(t0 + 7s).leak);
  EXPECT_EQ(d.next_wake(), std::nullopt) << "no leak seen: only the streams' end";

  d.group_ended(t0 + 7s);
  EXPECT_EQ(d.next_wake(), t0 + 7s + ChildDeadlines::kLeakGrace);
  EXPECT_FALSE(d.due(t0 + 7500ms).give_up);
  EXPECT_TRUE(d.due(t0 + 8s).give_up);
  EXPECT_FALSE(d.at_limit());
}

TEST(ChildDeadlines, TheLimitEndsTheChildOnceAndNothingElseWithoutTimeouts) {
  ChildDeadlines d(request(1s, std::nullopt, std::nullopt), t0);
  const ChildDeadlines::Due first = d.due(t0 + 1s);
  EXPECT_TRUE(first.end_child);
  EXPECT_TRUE(d.at_limit());
  EXPECT_EQ(d.next_wake(), std::nullopt) << "ended at its limit, the loop waits for its end";
  EXPECT_FALSE(d.due(t0 + 2s).end_child);
  d.child_ended(t0 + 1100ms);
  const ChildDeadlines::Due later = d.due(t0 + 1h);
  EXPECT_FALSE(later.held_notice || later.leak || later.give_up);
  EXPECT_EQ(d.next_wake(), std::nullopt);
}

// A notice due at or after the leak timeout's grace has begun says nothing,
// and no longer wakes the loop.
TEST(ChildDeadlines, ANoticeLateForTheGraceIsDropped) {
  ChildDeadlines d(request(10s, 0ms, 500ms), t0);
  d.child_ended(t0);
  EXPECT_TRUE(d.due(t0).leak);
  d.group_ended(t0);
  const ChildDeadlines::Due due = d.due(t0 + 600ms);
  EXPECT_FALSE(due.held_notice);
  EXPECT_EQ(d.next_wake(), t0 + ChildDeadlines::kLeakGrace);
}

// Without a callback there is no one to tell: no notice is planned.
TEST(ChildDeadlines, NoNoticeWithoutSomeoneToTell) {
  RunRequest r = request(10s, std::nullopt, 1s);
  r.on_held = nullptr;
  ChildDeadlines d(r, t0);
  d.child_ended(t0);
  EXPECT_EQ(d.next_wake(), std::nullopt);
  EXPECT_FALSE(d.due(t0 + 2s).held_notice);
}

}  // namespace
}  // namespace fdi::platform
