/*
 * One mutex guards the flag and the waker, so a waker is either stored in time for cancel() to
 * call it or refused.
 */
#include "platform/cancel.h"

#include <utility>

namespace fdi::platform {
void CancelToken::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  if (wake_) wake_();
  changed_.notify_all();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool CancelToken::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return cancelled_; });
}

bool CancelToken::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  wake_ = std::move(wake);
  return true;
}

void CancelToken::clear_waker() {
  // Waits out a cancel() that is running the waker, so afterwards what the waker refers to may go.
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

}  // namespace fdi::platform
