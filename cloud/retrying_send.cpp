#include "cloud/retrying_send.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "cloud/secret_masking.h"
#include "logging/lifecycle_log.h"
#include "platform/dispatch.h"

namespace tarsek {

namespace net = platform::net;

namespace {

// One request's attempts. Held by the running attempt's completion and by the delayed call
// of a retry, so it lives exactly as long as there is something left to do.
template <typename Maker, typename Completion>
struct Attempts final : RetryHandle {
  Attempts(CloudContext& cloud, Maker maker, Completion completion)
      : context(cloud),
        make(std::move(maker)),
        done(std::move(completion)),
        started(cloud.runtime.clock().uptime()),
        gate(cloud.retryGate.state()) {}

  void cancel() override {
    cancelled = true;
    std::lock_guard guard(mutex);
    pending.cancel();
  }

  CloudContext& context;
  const Maker make;
  const Completion done;
  const platform::SteadyTime started;
  // Open while `context` lives; held while the context is used from an attempt's end.
  const std::shared_ptr<RetryGate::State> gate;
  std::optional<platform::SteadyTime> deadline;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::string request;  // "METHOD URL" of the running attempt, the query left out
  platform::dispatch::WorkItem pending;
};

std::string describeRequest(const net::URLRequest& request) {
  const std::string& url = request.URL();
  return request.HTTPMethod() + " " + url.substr(0, url.find('?'));
}

AttemptOutcome outcomeOf(std::string body, const net::HTTPURLResponse* response,
                         const Error* error) {
  AttemptOutcome outcome;
  if (error != nullptr) {
    outcome.error = *error;
  } else if (response != nullptr) {
    outcome.status = response->statusCode();
    outcome.retryAfter = response->valueForHTTPHeaderField("Retry-After");
    outcome.body = std::move(body);
  }
  return outcome;
}

// Schedules `next` when `outcome` deserves another attempt; false when it is final.
template <typename Loop>
bool scheduleRetry(Loop& loop, const AttemptOutcome& outcome, int attempt,
                   platform::dispatch::Task next) {
  std::lock_guard open(loop.gate->mutex);
  if (loop.cancelled || !loop.gate->open) {
    return false;
  }
  platform::dispatch::Runtime& runtime = loop.context.runtime;
  platform::Clock& clock = runtime.clock();
  const RetryPolicy& policy = loop.context.retryPolicy;
  const std::optional<platform::Duration> wait =
      policy.nextWait(outcome, attempt, clock.uptime() - loop.started, clock.now());
  if (!wait || (loop.deadline && clock.uptime() + *wait > *loop.deadline)) {
    return false;
  }
  std::string request;
  {
    std::lock_guard guard(loop.mutex);
    if (loop.cancelled) {
      return false;
    }
    request = loop.request;
    if (*wait > platform::Duration::zero()) {
      loop.pending = runtime.after(*wait, runtime.globalQueue(), std::move(next));
    } else {
      runtime.globalQueue().async(std::move(next));  // no clock has to move for it
    }
  }
  char when[64];
  std::snprintf(when, sizeof when, "retry %d of %d in %.1f s", attempt, RetryPolicy::kMaxRetries,
                std::chrono::duration<double>(*wait).count());
  loop.context.lifecycle.log(maskSecrets(
      "↻ " + request + ": " + RetryPolicy::retryReason(outcome).value_or("") + "; " + when));
  // After the call is on the clock: an observer that moves a virtual clock on finds it there.
  policy.observeWait(*wait);
  return true;
}

// How the attempts went, for the caller, the log and the text the user sees.
template <typename Loop>
RetrySummary summarize(Loop& loop, const AttemptOutcome& outcome, int attempts) {
  RetrySummary summary{attempts, RetryPolicy::describe(outcome, attempts)};
  std::lock_guard open(loop.gate->mutex);
  if (summary.failure.empty() || !loop.gate->open) {
    return summary;
  }
  if (attempts > 1) {
    std::string request;
    {
      std::lock_guard guard(loop.mutex);
      request = loop.request;
    }
    loop.context.lifecycle.log(maskSecrets("✗ " + request + ": " + summary.failure));
  }
  // A missing item or a name already taken is an answer the callers act on, not a failure.
  if (outcome.error || (outcome.status != 404 && outcome.status != 409)) {
    loop.context.lastFailure->record(summary.failure);
  }
  return summary;
}

using DataAttempts = Attempts<DataTaskMaker, RetriedDataCompletion>;
using DownloadAttempts = Attempts<DownloadTaskMaker, RetriedDownloadCompletion>;

struct DownloadLoop {
  std::shared_ptr<DownloadAttempts> attempts;
  std::function<std::string(const std::string&)> errorBody;
  bool handsOnDrops = false;
};

// A connection that went while a file came: what arrived may be kept by the caller.
bool droppedWhileFileCame(const std::string* location, const net::HTTPURLResponse* response,
                          const Error* error) {
  const long status = response != nullptr ? response->statusCode() : 0;
  return error != nullptr && location != nullptr && (status == 200 || status == 206) &&
         error->domain == net::kURLErrorDomain &&
         (error->code == net::kURLErrorNetworkConnectionLost ||
          error->code == net::kURLErrorTimedOut);
}

void startDataAttempt(const std::shared_ptr<DataAttempts>& loop, int attempt) {
  std::lock_guard open(loop->gate->mutex);
  if (!loop->gate->open) {
    return;  // the context went while the retry waited
  }
  auto task = loop->make(
      attempt, [loop, attempt](const std::string* data, const net::HTTPURLResponse* response,
                               const Error* error) {
        const AttemptOutcome outcome =
            outcomeOf(data != nullptr ? *data : std::string(), response, error);
        if (scheduleRetry(*loop, outcome, attempt,
                          [loop, attempt] { startDataAttempt(loop, attempt + 1); })) {
          return;
        }
        const RetrySummary summary = summarize(*loop, outcome, attempt);
        if (loop->done) {
          loop->done(data, response, error, summary);
        }
      });
  {
    std::lock_guard guard(loop->mutex);
    loop->request = describeRequest(task->originalRequest());
  }
  task->resume();
}

void startDownloadAttempt(const std::shared_ptr<DownloadLoop>& download, int attempt) {
  DownloadAttempts& attempts = *download->attempts;
  std::lock_guard open(attempts.gate->mutex);
  if (!attempts.gate->open) {
    return;  // the context went while the retry waited
  }
  auto task = attempts.make(attempt, [download, attempt](const std::string* location,
                                                         const net::HTTPURLResponse* response,
                                                         const Error* error) {
    DownloadAttempts& loop = *download->attempts;
    // Only a refusal's reason lies in its body; a good download's bytes are never read here.
    const long status = response != nullptr ? response->statusCode() : 0;
    const bool refusal = status == 403 || status == 409 || status == 429;
    const AttemptOutcome outcome = outcomeOf(refusal && location != nullptr && download->errorBody
                                                 ? download->errorBody(*location)
                                                 : std::string(),
                                             response, error);
    const bool handedOn = download->handsOnDrops && droppedWhileFileCame(location, response, error);
    if (!handedOn && scheduleRetry(loop, outcome, attempt, [download, attempt] {
          startDownloadAttempt(download, attempt + 1);
        })) {
      return;
    }
    const RetrySummary summary = summarize(loop, outcome, attempt);
    if (loop.done) {
      loop.done(location, response, error, summary);
    }
  });
  {
    std::lock_guard guard(attempts.mutex);
    attempts.request = describeRequest(task->originalRequest());
  }
  task->resume();
}

}  // namespace

std::shared_ptr<RetryHandle> sendWithRetries(CloudContext& context, DataTaskMaker makeTask,
                                             RetriedDataCompletion completion,
                                             std::optional<platform::SteadyTime> deadline) {
  auto loop = std::make_shared<DataAttempts>(context, std::move(makeTask), std::move(completion));
  loop->deadline = deadline;
  startDataAttempt(loop, 1);
  return loop;
}

std::shared_ptr<RetryHandle> sendWithRetries(CloudContext& context, net::URLRequest request,
                                             RetriedDataCompletion completion,
                                             std::optional<platform::SteadyTime> deadline) {
  net::URLSession& session = context.session;
  return sendWithRetries(
      context,
      [&session, request = std::move(request)](int, net::DataTaskCompletion taskCompletion) {
        return session.dataTaskWithRequest(request, std::move(taskCompletion));
      },
      std::move(completion), deadline);
}

std::shared_ptr<RetryHandle> downloadWithRetries(
    CloudContext& context, DownloadTaskMaker makeTask,
    std::function<std::string(const std::string& location)> errorBody,
    RetriedDownloadCompletion completion, bool handsOnDrops) {
  auto download = std::make_shared<DownloadLoop>(DownloadLoop{
      std::make_shared<DownloadAttempts>(context, std::move(makeTask), std::move(completion)),
      std::move(errorBody), handsOnDrops});
  startDownloadAttempt(download, 1);
  return download->attempts;
}

}  // namespace tarsek
