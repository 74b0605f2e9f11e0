#include "cloud/transfer_progress.h"

#include <algorithm>
#include <cstdio>

#include "platform/dispatch.h"
#include "platform/url_session.h"

namespace tarsek {

namespace net = platform::net;

namespace {

// The timer's handle, kept by its own handler until the task is over.
struct Poll {
  std::shared_ptr<platform::dispatch::Timer> timer;
};

// The whole transfer's size when the task announces none, and what came before the task.
struct Expected {
  int64_t fileSize;
  int64_t alreadyDone;
};

std::string megabytes(int64_t done, int64_t total) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f / %.1f MB", static_cast<double>(done) / 1024.0 / 1024.0,
                static_cast<double>(total) / 1024.0 / 1024.0);
  return text;
}

}  // namespace

void TransferProgress::trackUploadProgress(std::shared_ptr<net::URLSessionTask> task,
                                           int64_t fileSize) {
  track(std::move(task), true, context_.reportProgress, fileSize, 0);
}

void TransferProgress::trackDownloadProgress(std::shared_ptr<net::URLSessionTask> task,
                                             TransferProgressBlock progressBlock, int64_t fileSize,
                                             int64_t alreadyReceived) {
  track(std::move(task), false, std::move(progressBlock), fileSize, alreadyReceived);
}

void TransferProgress::track(std::shared_ptr<net::URLSessionTask> task, bool upload,
                             TransferProgressBlock report, int64_t fileSize, int64_t alreadyDone) {
  platform::dispatch::Runtime& runtime = context_.runtime;
  const Expected expected{fileSize, alreadyDone};
  runtime.mainQueue().async(
      [&runtime, task = std::move(task), upload, report = std::move(report), expected]() mutable {
        auto poll = std::make_shared<Poll>();
        const platform::Duration interval = platform::seconds(kInterval);
        poll->timer = runtime.startTimer(
            runtime.mainQueue(), interval, interval,
            [&runtime, poll, task = std::move(task), upload, report = std::move(report), expected] {
              const net::URLSessionTask::State state = task->state();
              if (state == net::URLSessionTask::State::completed ||
                  state == net::URLSessionTask::State::canceling) {
                if (poll->timer) {
                  poll->timer->cancel();
                }
                // Lets go of the handle, and with it of this handler, the task and the block, once
                // the handler has returned.
                runtime.mainQueue().async([last = std::move(poll->timer)] {});
                return;
              }
              int64_t total = upload ? task->countOfBytesExpectedToSend()
                                     : task->countOfBytesExpectedToReceive();
              total = total < 1 ? expected.fileSize : total + expected.alreadyDone;
              if (total <= 0 || !report) {
                return;
              }
              const int64_t done =
                  std::clamp<int64_t>(upload ? task->countOfBytesSent()
                                             : expected.alreadyDone + task->countOfBytesReceived(),
                                      0, total);
              const double fraction = static_cast<double>(done) / static_cast<double>(total);
              if (upload) {
                report("Đang upload...", static_cast<float>(0.1 + 0.8 * fraction),
                       megabytes(done, total));
              } else {
                report("Đang tải xuống...", static_cast<float>(0.3 + 0.5 * fraction),
                       megabytes(done, total));
              }
            });
      });
}

}  // namespace tarsek
