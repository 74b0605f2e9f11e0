#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/cloud_context.h"
#include "platform/url_session.h"

namespace tarsek {

// How the attempts of one request went: their number, and what the last one means for the
// user ("the service is busy (429), tried 6 times"; empty after a success).
struct RetrySummary {
  int attempts = 0;
  std::string failure;
};

// Makes the task of one attempt, suspended, with `completion` as its completion; `attempt`
// counts from 1. Every attempt sends the whole request again (a file body from its start);
// an upload that can go on from where a drop left it makes a different task for a later
// attempt. The maker may register the task for progress reports.
using DataTaskMaker = std::function<std::shared_ptr<platform::net::URLSessionTask>(
    int attempt, platform::net::DataTaskCompletion completion)>;
using DownloadTaskMaker = std::function<std::shared_ptr<platform::net::URLSessionTask>(
    int attempt, platform::net::DownloadTaskCompletion completion)>;

// The completion of the last attempt, as the session gave it, with how the attempts went.
using RetriedDataCompletion =
    std::function<void(const std::string* data, const platform::net::HTTPURLResponse* response,
                       const Error* error, const RetrySummary& summary)>;
using RetriedDownloadCompletion =
    std::function<void(const std::string* location, const platform::net::HTTPURLResponse* response,
                       const Error* error, const RetrySummary& summary)>;

// Stops a request's retries: no attempt starts after `cancel`, and an attempt that is running
// ends with its own answer. Any thread.
class RetryHandle {
 public:
  virtual ~RetryHandle() = default;
  virtual void cancel() = 0;
};

// Sends a request until an attempt's answer is final under `context.retryPolicy`: each wait
// is a delayed call on the runtime's clock (so a test's virtual clock governs it), each retry
// writes one masked line to the lifecycle log, and a final failure is recorded in
// `context.lastFailure`. No retry is made whose wait would end after `deadline` (an uptime of
// the runtime's clock): the caller that waits that long gets the last answer instead of none.
// `completion` runs once, on the session's queue, after the last attempt (unless cancelled).
std::shared_ptr<RetryHandle> sendWithRetries(
    CloudContext& context, DataTaskMaker makeTask, RetriedDataCompletion completion,
    std::optional<platform::SteadyTime> deadline = std::nullopt);

// The same for `request` as a data task of `context.session` (a body of bytes, or none).
std::shared_ptr<RetryHandle> sendWithRetries(
    CloudContext& context, platform::net::URLRequest request, RetriedDataCompletion completion,
    std::optional<platform::SteadyTime> deadline = std::nullopt);

// The same for a download task. A failed attempt's file goes when its completion returns;
// `errorBody` reads the first bytes of it, so that a refusal's reason can be told. With
// `handsOnDrops`, an attempt whose connection dropped (or timed out) while a file came (200 or
// 206) is not retried here but handed to `completion`, which can keep what arrived and ask for
// the rest.
std::shared_ptr<RetryHandle> downloadWithRetries(
    CloudContext& context, DownloadTaskMaker makeTask,
    std::function<std::string(const std::string& location)> errorBody,
    RetriedDownloadCompletion completion, bool handsOnDrops = false);

}  // namespace tarsek
