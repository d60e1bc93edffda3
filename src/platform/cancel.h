#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace fdi::platform {

// One worker's cancellation: set once, from any thread, and seen by every
// step the worker takes afterwards. A step that waits (a child run, a busy
// database) watches it and stops waiting at once; a step about to start
// something checks it first and starts nothing. All members are safe to call
// from any thread.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Cancels the worker: wakes whatever it waits on. Calling it again does
  // nothing.
  void cancel();

  bool cancelled() const;

  // Waits up to `limit` for the cancellation; true once cancelled.
  bool wait_for(std::chrono::milliseconds limit) const;

  // Makes cancel() call `wake` (on the cancelling thread, under the token's
  // lock, so it must not block) until clear_waker(). Returns false, and
  // keeps nothing, when the token is already cancelled. One waker at a time:
  // the one step of the worker that is waiting.
  bool set_waker(std::function<void()> wake);
  void clear_waker();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  std::function<void()> wake_;
};

}  // namespace fdi::platform
