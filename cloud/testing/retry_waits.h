#pragma once

#include <functional>
#include <string>

#include "cloud/cloud_context.h"
#include "platform/clock.h"

namespace tarsek::testing {

// A fault that answers every attempt of one request.
inline constexpr int kEveryAttempt = RetryPolicy::kMaxRetries + 1;

// How many attempts of one request an answer of `status` with `body` takes: every one when
// it is retried, else the one.
inline int attemptsAnswered(long status, const std::string& body = {}) {
  return RetryPolicy::retryReason(AttemptOutcome{std::nullopt, status, body, std::nullopt})
             ? kEveryAttempt
             : 1;
}

// Every wait the retries of `context` ask for passes at once in `clock`'s time, whichever
// thread is blocked meanwhile, and each is the middle of its range (1, 2, 4, 8, 16 seconds):
// a test of a failing service needs no real or hand-moved time and sees the same attempts on
// every run. `observer` (may be empty) hears of each wait first.
inline void passRetryWaitsAtOnce(CloudContext& context, platform::VirtualClock& clock,
                                 std::function<void(platform::Duration)> observer = {}) {
  context.retryPolicy = RetryPolicy([] { return 0.5; });
  context.retryPolicy.setWaitObserver(
      [&clock, observer = std::move(observer)](platform::Duration wait) {
        if (observer) {
          observer(wait);
        }
        clock.advance(wait);
      });
}

}  // namespace tarsek::testing
