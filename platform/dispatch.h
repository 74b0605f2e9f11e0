#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace tarsek::platform::dispatch {

using Task = std::function<void()>;

// A queue that runs tasks. Every queue is safe to post to from any thread.
class Queue {
 public:
  explicit Queue(std::string label) : label_(std::move(label)) {}
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  virtual void async(Task task) = 0;
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

// The main queue: tasks run one at a time, in posting order, on the thread that runs it
// (`run` in an application, `drain` in a test).
class MainQueue final : public Queue {
 public:
  MainQueue() : Queue("com.apple.main-thread") {}
  void async(Task task) override;
  // Runs tasks until none is left, tasks posted meanwhile included. Returns how many ran.
  size_t drain();
  // Runs tasks as they come until `stop`.
  void run();
  void stop();
  // True on the thread that is running this queue's tasks.
  bool isCurrent() const;
  size_t pending() const;

 private:
  bool runOne(std::unique_lock<std::mutex>& lock);
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::atomic<std::thread::id> runner_{};
};

// Tasks run on worker threads, many at once. Workers are added while every worker is busy,
// so a task that blocks never starves the tasks it waits for.
class ConcurrentQueue final : public Queue {
 public:
  explicit ConcurrentQueue(std::string label) : Queue(std::move(label)) {}
  void async(Task task) override;
};

// Tasks run one at a time in posting order, on worker threads.
class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::string label) : Queue(std::move(label)) {}
  void async(Task task) override;

 private:
  void runNext();
  std::mutex mutex_;
  std::deque<Task> tasks_;
  bool running_ = false;
};

// Counts work in flight; `wait` blocks until the count is back to zero.
class Group {
 public:
  void enter();
  void leave();
  void wait();
  // Waits at most `timeout` of real time; false when the work was not done by then.
  bool waitFor(std::chrono::milliseconds timeout);
  // Posts `task` to `queue` once the count is zero (at once when it is zero now).
  void notify(Queue& queue, Task task);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  long count_ = 0;
  std::deque<std::pair<Queue*, Task>> waiters_;
};

// Runs `task` on `queue` as part of `group`.
void groupAsync(Group& group, Queue& queue, Task task);

// A counting semaphore.
class Semaphore {
 public:
  explicit Semaphore(long value) : value_(value) {}
  void signal();
  void wait();
  // Waits at most `timeout` of real time; false on time-out.
  bool waitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  long value_;
};

// A repeating timer source. The handler runs on the timer's queue; `cancel` stops further
// firings (a firing already handed to the queue still runs).
class Timer {
 public:
  void cancel() { state_->cancelled = true; }
  bool isCancelled() const { return state_->cancelled; }

 private:
  friend class Runtime;
  struct State {
    std::atomic<bool> cancelled{false};
    Clock* clock = nullptr;
    Queue* queue = nullptr;
    Duration interval{};
    Task handler;
  };
  static void schedule(const std::shared_ptr<State>& state, TimePoint due);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The dispatch system of one process (or of one test): a clock, the main queue, the global
// queue and the delayed calls and timers driven by the clock.
class Runtime {
 public:
  explicit Runtime(Clock& clock) : clock_(clock) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime over the real clock.
  static Runtime& shared();

  Clock& clock() { return clock_; }
  MainQueue& mainQueue() { return main_; }
  // The global concurrent queue (all priorities share it).
  Queue& globalQueue() { return global_; }

  // Posts `task` to `queue` once `delay` has passed on the clock. `queue` must outlive it.
  void after(Duration delay, Queue& queue, Task task);
  // A timer that first fires after `firstDelay` and then every `interval`.
  std::shared_ptr<Timer> startTimer(Queue& queue, Duration firstDelay, Duration interval,
                                    Task handler);

 private:
  Clock& clock_;
  MainQueue main_;
  ConcurrentQueue global_{"com.apple.root.default-qos"};
};

// For tests over a virtual clock: runs the main queue and moves time forward by `duration`,
// firing delayed calls and timers in time order and draining the main queue after each.
void runFor(Runtime& runtime, VirtualClock& clock, Duration duration);

}  // namespace tarsek::platform::dispatch
