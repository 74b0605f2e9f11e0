#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/weak_ref.h"
#include "tarsek/backup_types.h"

namespace tarsek {

namespace platform::dispatch {
class MainQueue;
}

// Hands progress reports to the callback that the screens install, on the main queue. Every
// call is safe from any thread.
class ProgressReporter {
 public:
  explicit ProgressReporter(platform::dispatch::MainQueue& mainQueue);

  // Queues one delivery on the main queue when a callback is set now; the delivery goes to the
  // callback that is set when it runs, if any, and to none once this reporter is gone.
  void report(const std::string& status, float progress, const std::string& detail);
  ProgressCallback callback() const;
  void setCallback(ProgressCallback callback);

 private:
  platform::dispatch::MainQueue& mainQueue_;
  mutable std::mutex mutex_;
  ProgressCallback callback_;
  // Last, so that it goes first: deliveries queued before this reporter went find it gone.
  platform::WeakSelf<ProgressReporter> weakSelf_{this};
};

}  // namespace tarsek
