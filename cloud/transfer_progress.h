#pragma once

#include <cstdint>
#include <memory>

#include "cloud/cloud_context.h"
#include "tarsek/cloud_types.h"

namespace tarsek {

namespace platform::net {
class URLSessionTask;
}

// Turns the byte counters of a running transfer into progress reports: a timer on the main
// queue reads them every 0.3 seconds until the task has completed or is being cancelled. The
// fraction done is held within 0 and 1, also when a service sends more than it announced.
class TransferProgress {
 public:
  static constexpr double kInterval = 0.3;

  explicit TransferProgress(CloudContext& context) : context_(context) {}

  // Reports "Đang upload..." through the manager's progress reports, from 0.1 to 0.9, with
  // "x.x / y.y MB". `fileSize` is the total when the task knows none. Any thread.
  void trackUploadProgress(std::shared_ptr<platform::net::URLSessionTask> task, int64_t fileSize);
  // Reports "Đang tải xuống..." to `progressBlock` (may be empty), from 0.3 to 0.8. A task
  // that fetches the rest of a file after `alreadyReceived` bytes counts on from there, so a
  // resumed download's progress does not go back. Any thread.
  void trackDownloadProgress(std::shared_ptr<platform::net::URLSessionTask> task,
                             TransferProgressBlock progressBlock, int64_t fileSize,
                             int64_t alreadyReceived = 0);

 private:
  void track(std::shared_ptr<platform::net::URLSessionTask> task, bool upload,
             TransferProgressBlock report, int64_t fileSize, int64_t alreadyDone);

  CloudContext& context_;
};

}  // namespace tarsek
