#include "platform/clock.h"

#include <cmath>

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

void CallSchedule::add(TimePoint due, std::function<void()> fire) {
  calls_.push(Call{due, nextOrder_++, std::move(fire)});
}

std::function<void()> CallSchedule::popNext() {
  std::function<void()> fire = std::move(const_cast<Call&>(calls_.top()).fire);
  calls_.pop();
  return fire;
}

RealClock::RealClock() : thread_([this] { run(); }) {}

RealClock::~RealClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

RealClock& RealClock::shared() {
  static RealClock* clock = new RealClock();  // lives as long as the process
  return *clock;
}

TimePoint RealClock::now() const {
  return std::chrono::system_clock::now();
}

void RealClock::callAt(TimePoint due, std::function<void()> fire) {
  {
    std::lock_guard lock(mutex_);
    schedule_.add(due, std::move(fire));
  }
  wake_.notify_all();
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
    const TimePoint due = schedule_.nextDue();
    if (std::chrono::system_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    std::function<void()> fire = schedule_.popNext();
    lock.unlock();
    fire();
    lock.lock();
  }
}

VirtualClock::VirtualClock(TimePoint start) : now_(start) {}

TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void VirtualClock::callAt(TimePoint due, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  schedule_.add(due < now_ ? now_ : due, std::move(fire));
}

void VirtualClock::sleepFor(Duration duration) {
  advance(duration);
}

bool VirtualClock::fireNext(TimePoint limit) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    if (schedule_.empty() || schedule_.nextDue() > limit) {
      return false;
    }
    const TimePoint at = schedule_.nextDue();
    now_ = at;
    while (!schedule_.empty() && schedule_.nextDue() == at) {
      due.push_back(schedule_.popNext());
    }
  }
  for (auto& fire : due) {
    fire();
  }
  return true;
}

void VirtualClock::advanceTo(TimePoint target) {
  while (fireNext(target)) {
  }
  std::lock_guard lock(mutex_);
  if (now_ < target) {
    now_ = target;
  }
}

}  // namespace tarsek::platform
