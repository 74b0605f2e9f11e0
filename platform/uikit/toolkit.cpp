#include "platform/uikit/toolkit.h"

#include <atomic>

namespace tarsek::platform::uikit {

namespace {
std::atomic<dispatch::Runtime*> installed{nullptr};
std::atomic<NotificationCenter*> installedCenter{nullptr};
}  // namespace

dispatch::Runtime& toolkitRuntime() {
  dispatch::Runtime* runtime = installed.load(std::memory_order_acquire);
  return runtime != nullptr ? *runtime : dispatch::Runtime::shared();
}

NotificationCenter& toolkitNotificationCenter() {
  NotificationCenter* center = installedCenter.load(std::memory_order_acquire);
  return center != nullptr ? *center : NotificationCenter::defaultCenter();
}

void setToolkitRuntime(dispatch::Runtime* runtime, NotificationCenter* center) {
  installed.store(runtime, std::memory_order_release);
  installedCenter.store(center, std::memory_order_release);
}

}  // namespace tarsek::platform::uikit
