#include "platform/weak_ref.h"

#include <algorithm>

namespace tarsek::platform::detail {

bool Lifetime::pin() {
  std::lock_guard lock(mutex_);
  if (!alive_) {
    return false;
  }
  holders_.push_back(std::this_thread::get_id());
  return true;
}

void Lifetime::unpin(std::thread::id holder) {
  std::lock_guard lock(mutex_);
  const auto it = std::find(holders_.begin(), holders_.end(), holder);
  if (it != holders_.end()) {
    holders_.erase(it);
  }
  // Under the lock: the destroying thread may free this object as soon as it sees no pin.
  released_.notify_all();
}

void Lifetime::end() {
  std::unique_lock lock(mutex_);
  alive_ = false;
  const std::thread::id self = std::this_thread::get_id();
  released_.wait(lock, [&] {
    return std::all_of(holders_.begin(), holders_.end(),
                       [&](std::thread::id holder) { return holder == self; });
  });
}

}  // namespace tarsek::platform::detail
