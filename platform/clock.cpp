#include "platform/clock.h"

#include <cmath>
#include <vector>

#include "platform/wait_tracker.h"

namespace tarsek::platform {

double secondsSince1970(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

TimePoint fromSecondsSince1970(double value) {
  return TimePoint(seconds(value));
}

Duration seconds(double value) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

Clock::CallId CallSchedule::add(SteadyTime due, std::function<void()> fire) {
  const Clock::CallId id = nextId_++;
  calls_.emplace(std::make_pair(due, id), std::move(fire));
  dueOf_.emplace(id, due);
  return id;
}

bool CallSchedule::remove(Clock::CallId id) {
  const auto it = dueOf_.find(id);
  if (it == dueOf_.end()) {
    return false;
  }
  calls_.erase(std::make_pair(it->second, id));
  dueOf_.erase(it);
  return true;
}

std::function<void()> CallSchedule::popNext() {
  auto first = calls_.begin();
  std::function<void()> fire = std::move(first->second);
  dueOf_.erase(first->first.second);
  calls_.erase(first);
  return fire;
}

RealClock::RealClock() : thread_([this] { run(); }) {}

RealClock::~RealClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
}

RealClock& RealClock::shared() {
  static RealClock* clock = new RealClock();  // lives as long as the process
  return *clock;
}

TimePoint RealClock::now() const {
  return std::chrono::system_clock::now();
}

SteadyTime RealClock::uptime() const {
  return std::chrono::steady_clock::now();
}

Clock::CallId RealClock::callAt(SteadyTime due, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  const CallId id = schedule_.add(due, std::move(fire));
  wake_.notify_all();
  return id;
}

bool RealClock::cancel(CallId id) {
  std::lock_guard lock(mutex_);
  return schedule_.remove(id);
}

void RealClock::sleepFor(Duration duration) {
  std::this_thread::sleep_for(duration);
}

void RealClock::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (schedule_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const SteadyTime due = schedule_.nextDue();
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    std::function<void()> fire = schedule_.popNext();
    lock.unlock();
    fire();
    fire = nullptr;  // what it holds goes outside the lock, too
    lock.lock();
  }
}

VirtualClock::VirtualClock(TimePoint wallStart)
    : now_(wallStart), driver_(std::this_thread::get_id()) {}

TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

SteadyTime VirtualClock::uptime() const {
  std::lock_guard lock(mutex_);
  return uptime_;
}

Clock::CallId VirtualClock::callAt(SteadyTime due, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  return schedule_.add(due < uptime_ ? uptime_ : due, std::move(fire));
}

bool VirtualClock::cancel(CallId id) {
  std::lock_guard lock(mutex_);
  return schedule_.remove(id);
}

void VirtualClock::sleepFor(Duration duration) {
  if (duration <= Duration::zero()) {
    return;
  }
  if (std::this_thread::get_id() == driver_) {
    advance(duration);
    return;
  }
  // The sleeper is woken by a call of its own, fired by whoever advances time; the firing
  // marks the thread running again before it can run.
  struct Sleeper {
    WaitTracker* tracker = WaitTracker::current();
    std::condition_variable wake;
    bool woken = false;
  } sleeper;
  std::unique_lock lock(mutex_);
  schedule_.add(uptime_ + duration, [this, &sleeper] {
    std::lock_guard fired(mutex_);
    sleeper.woken = true;
    if (sleeper.tracker != nullptr) {
      sleeper.tracker->didWake();
    }
    // Under the lock: the sleeper's stack frame goes as soon as it sees `woken`.
    sleeper.wake.notify_one();
  });
  if (sleeper.tracker != nullptr) {
    sleeper.tracker->willBlock();
  }
  sleeper.wake.wait(lock, [&] { return sleeper.woken; });
}

void VirtualClock::moveToLocked(SteadyTime target) {
  if (uptime_ < target) {
    now_ += target - uptime_;
    uptime_ = target;
  }
}

bool VirtualClock::fireNext(SteadyTime limit) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    if (schedule_.empty() || schedule_.nextDue() > limit) {
      return false;
    }
    const SteadyTime at = schedule_.nextDue();
    moveToLocked(at);
    while (!schedule_.empty() && schedule_.nextDue() <= at) {
      due.push_back(schedule_.popNext());
    }
  }
  for (auto& fire : due) {
    fire();
  }
  return true;
}

bool VirtualClock::fireDue() {
  bool fired = false;
  while (fireNext(uptime())) {
    fired = true;
  }
  return fired;
}

std::optional<SteadyTime> VirtualClock::nextDue() const {
  std::lock_guard lock(mutex_);
  if (schedule_.empty()) {
    return std::nullopt;
  }
  return schedule_.nextDue();
}

void VirtualClock::advance(Duration duration) {
  const SteadyTime target = uptime() + duration;
  while (fireNext(target)) {
  }
  std::lock_guard lock(mutex_);
  moveToLocked(target);
}

void VirtualClock::setNow(TimePoint wallTime) {
  std::lock_guard lock(mutex_);
  now_ = wallTime;
}

}  // namespace tarsek::platform
