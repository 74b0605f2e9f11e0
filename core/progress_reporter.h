#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tarsek/backup_manager.h"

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
  struct State {
    std::mutex mutex;
    ProgressCallback callback;
  };
  platform::dispatch::MainQueue& mainQueue_;
  // Queued deliveries hold it weakly.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarsek
