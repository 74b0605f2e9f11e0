#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tarsek::platform {

// Wall time: dates, file names, "today". Moves when the device's date is set.
using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;
// Monotonic time since the device started: what delays, timers and time-outs count on. Never
// jumps when the date is set.
using SteadyTime = std::chrono::steady_clock::time_point;

// Seconds since 1970 as a double, as the platform's `timeIntervalSince1970` gives them.
double secondsSince1970(TimePoint t);
TimePoint fromSecondsSince1970(double seconds);
Duration seconds(double value);

// The source of time for everything that dates or waits. Thread-safe.
class Clock {
 public:
  // Names one pending call for `cancel`; never 0.
  using CallId = uint64_t;

  virtual ~Clock() = default;
  // Wall time.
  virtual TimePoint now() const = 0;
  // Monotonic time.
  virtual SteadyTime uptime() const = 0;
  // Calls `fire` once `uptime` reaches `due` (a `due` already past fires at the next chance).
  // Calls with the same due time fire in the order they were made. `fire` runs on the clock's
  // thread (the real clock's own thread; the thread that moves a virtual clock), with no lock
  // of the clock held, and must only hand work on. Any thread.
  virtual CallId callAt(SteadyTime due, std::function<void()> fire) = 0;
  // Drops a pending call. False when it has fired or is firing, or was dropped before.
  virtual bool cancel(CallId id) = 0;
  // Blocks the calling thread for `duration` of this clock's time.
  virtual void sleepFor(Duration duration) = 0;
};

// The pending calls of a clock, earliest first, ties in the order they were added. Not
// thread-safe: each clock guards its own.
class CallSchedule {
 public:
  Clock::CallId add(SteadyTime due, std::function<void()> fire);
  bool remove(Clock::CallId id);
  bool empty() const { return calls_.empty(); }
  // The due time of the earliest call; only when not empty.
  SteadyTime nextDue() const { return calls_.begin()->first.first; }
  // Takes the earliest call out; only when not empty.
  std::function<void()> popNext();

 private:
  // Ids grow with every call, so they also order calls with the same due time.
  std::map<std::pair<SteadyTime, Clock::CallId>, std::function<void()>> calls_;
  std::unordered_map<Clock::CallId, SteadyTime> dueOf_;
  Clock::CallId nextId_ = 1;
};

// The device's clocks. Delayed calls fire on one background thread of the clock's own.
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  TimePoint now() const override;
  SteadyTime uptime() const override;
  CallId callAt(SteadyTime due, std::function<void()> fire) override;
  bool cancel(CallId id) override;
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

// Time that moves only when a test moves it: `advance` fires every call falling due on the way,
// in time order (ties in the order made), on the advancing thread. The creating thread drives
// it: a `sleepFor` there moves time on (nobody else would); on another thread it blocks until
// the driver moves time past its end.
class VirtualClock final : public Clock {
 public:
  // Wall time starts at `wallStart`, uptime at zero.
  explicit VirtualClock(TimePoint wallStart);
  TimePoint now() const override;
  SteadyTime uptime() const override;
  CallId callAt(SteadyTime due, std::function<void()> fire) override;
  bool cancel(CallId id) override;
  // See the class comment. A duration of zero or less returns at once.
  void sleepFor(Duration duration) override;

  // Moves wall time and uptime forward by `duration`, firing what falls due on the way.
  void advance(Duration duration);
  // Sets wall time alone, as a user setting the device's date does: uptime, delayed calls,
  // timers and time-outs do not move.
  void setNow(TimePoint wallTime);
  // Fires only the calls due at the earliest pending time, if that is not after `limit`, and
  // moves time there. Returns false when nothing was due by `limit`.
  bool fireNext(SteadyTime limit);
  // Fires the calls that are due now, without moving time. True when any fired.
  bool fireDue();
  // When the earliest pending call is due; none when nothing is pending.
  std::optional<SteadyTime> nextDue() const;

 private:
  // Moves both times to `target`, if that is later. Called with `mutex_` held.
  void moveToLocked(SteadyTime target);

  mutable std::mutex mutex_;
  TimePoint now_;
  SteadyTime uptime_{};
  CallSchedule schedule_;
  const std::thread::id driver_;
};

}  // namespace tarsek::platform
