#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tarsek::platform {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

// Seconds since 1970 as a double, as the platform's `timeIntervalSince1970` gives them.
double secondsSince1970(TimePoint t);
TimePoint fromSecondsSince1970(double seconds);
Duration seconds(double value);

// The source of time for everything that waits: delayed calls, timers and pauses.
// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Calls `fire` once the clock reaches `due`. Calls with the same due time fire in the order
  // they were made. `fire` runs on a thread of the clock's own and must only hand work on.
  virtual void callAt(TimePoint due, std::function<void()> fire) = 0;
  // Blocks the calling thread for `duration` of this clock's time.
  virtual void sleepFor(Duration duration) = 0;
};

// Ordered set of pending calls shared by both clocks.
class CallSchedule {
 public:
  void add(TimePoint due, std::function<void()> fire);
  bool empty() const { return calls_.empty(); }
  TimePoint nextDue() const { return calls_.top().due; }
  std::function<void()> popNext();

 private:
  struct Call {
    TimePoint due;
    uint64_t order;
    std::function<void()> fire;
    bool operator>(const Call& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  std::priority_queue<Call, std::vector<Call>, std::greater<>> calls_;
  uint64_t nextOrder_ = 0;
};

// Wall-clock time. Delayed calls fire on one background thread.
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  TimePoint now() const override;
  void callAt(TimePoint due, std::function<void()> fire) override;
  void sleepFor(Duration duration) override;

  // The process-wide real clock.
  static RealClock& shared();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  CallSchedule schedule_;
  bool stopping_ = false;
  std::thread thread_;
};

// Time that moves only when a test moves it. Nothing fires by itself: `advanceTo` fires every
// call that falls due on the way, in time order, ties in the order they were made.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(TimePoint start);
  TimePoint now() const override;
  void callAt(TimePoint due, std::function<void()> fire) override;
  // Moves time forward by `duration`, firing what falls due on the way.
  void sleepFor(Duration duration) override;

  void advanceTo(TimePoint target);
  void advance(Duration duration) { advanceTo(now() + duration); }
  // Fires only the calls due at the earliest pending time, if that is not after `limit`, and
  // moves time there. Returns false when nothing was due by `limit`.
  bool fireNext(TimePoint limit);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  CallSchedule schedule_;
};

}  // namespace tarsek::platform
