#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/clock.h"

namespace tarsek {

// What one attempt of a request came back with, as far as deciding on another goes.
struct AttemptOutcome {
  std::optional<Error> error;             // set: no usable answer arrived
  long status = 0;                        // 0 when no answer arrived
  std::string body;                       // the answer's body, or its first bytes
  std::optional<std::string> retryAfter;  // the answer's "Retry-After", when it had one
};

// When a cloud request is sent again: truncated exponential backoff with jitter, as both
// services ask of their clients. A connection error or time-out, 408, 429, 500, 502, 503, 504,
// Drive's 403 with reason "rateLimitExceeded" or "userRateLimitExceeded" and Dropbox's
// "too_many_requests" / "too_many_write_operations" are worth another attempt; any other answer
// is final. The waits are about 1, 2, 4, 8 and 16 seconds, each drawn within ±20 % so that
// clients that failed together do not come back together; a "Retry-After" the service sent
// replaces the drawn wait. At most 5 retries, and no retry starts later than 2 minutes after
// the first attempt began. Copyable; the random source and the observer are shared by copies.
class RetryPolicy {
 public:
  static constexpr int kMaxRetries = 5;
  static constexpr platform::Duration kFirstWait = std::chrono::seconds(1);
  static constexpr platform::Duration kLongestWait = std::chrono::seconds(16);
  static constexpr platform::Duration kBudget = std::chrono::minutes(2);
  static constexpr double kJitter = 0.2;

  // Uniform in [0, 1). Called from any thread.
  using RandomSource = std::function<double()>;

  // Draws its jitter from the process's random generator.
  RetryPolicy();
  explicit RetryPolicy(RandomSource random) : random_(std::move(random)) {}

  // Why `outcome` is worth another attempt ("the service is busy (429)", "no connection"), or
  // nothing when it is final: a success, or a refusal that another attempt would only repeat.
  static std::optional<std::string> retryReason(const AttemptOutcome& outcome);
  // What `outcome` means for the user, retryable or not: "the service is busy (429)", "no
  // connection", "the service refused the request (401)"; empty for a success.
  static std::string describe(const AttemptOutcome& outcome);
  // `describe` with ", tried N times" when there was more than one attempt.
  static std::string describe(const AttemptOutcome& outcome, int attempts);

  // The drawn wait before retry `retry` (1 for the first): 2^(retry-1) seconds, at most
  // kLongestWait, times a factor within 1 ± kJitter.
  platform::Duration backoff(int retry) const;
  // A "Retry-After" value as a wait from `now`: whole seconds, or an HTTP date (a date already
  // past is no wait). Nothing when it reads as neither.
  static std::optional<platform::Duration> parseRetryAfter(std::string_view value,
                                                           platform::TimePoint now);

  // The wait before retry `retry` after `outcome`, `elapsed` after the first attempt began, at
  // wall time `now`; nothing when no retry is to be made (a final answer, the retries or the
  // budget used up).
  std::optional<platform::Duration> nextWait(const AttemptOutcome& outcome, int retry,
                                             platform::Duration elapsed,
                                             platform::TimePoint now) const;

  // Called with every wait this policy hands out, before it starts. Tests move a virtual
  // clock on with it. Any thread.
  void setWaitObserver(std::function<void(platform::Duration)> observer) {
    observer_ = std::make_shared<std::function<void(platform::Duration)>>(std::move(observer));
  }
  void observeWait(platform::Duration wait) const {
    if (observer_ && *observer_) {
      (*observer_)(wait);
    }
  }

 private:
  RandomSource random_;
  std::shared_ptr<std::function<void(platform::Duration)>> observer_;
};

// Closes when the cloud context that owns it goes: a request whose answer comes later makes
// no retry through what has gone. Owned by one context; not copyable.
class RetryGate {
 public:
  struct State {
    std::mutex mutex;
    bool open = true;
  };
  RetryGate() : state_(std::make_shared<State>()) {}
  RetryGate(const RetryGate&) = delete;
  RetryGate& operator=(const RetryGate&) = delete;
  // Waits for a retry being scheduled to finish.
  ~RetryGate() {
    std::lock_guard guard(state_->mutex);
    state_->open = false;
  }
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// What went wrong last in the cloud requests of one operation, for the text the user sees.
// Thread-safe.
class LastCloudFailure {
 public:
  void record(std::string text) {
    std::lock_guard guard(mutex_);
    text_ = std::move(text);
  }
  // The text recorded since the last `clear`, or empty.
  std::string text() const {
    std::lock_guard guard(mutex_);
    return text_;
  }
  void clear() { record({}); }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace tarsek
