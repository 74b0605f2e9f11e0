#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/weak_ref.h"

namespace tarsek::platform::dispatch {

using Task = std::function<void()>;

class Runtime;
class WorkerPool;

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

// What a watched file descriptor is ready for; a set of flags.
enum class FdEvent : unsigned {
  none = 0,
  read = 1,   // readable, or at end of file
  write = 2,  // writable
  error = 4,  // an error or hang-up on the descriptor (reported whatever the interest)
};
constexpr FdEvent operator|(FdEvent a, FdEvent b) {
  return static_cast<FdEvent>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr FdEvent operator&(FdEvent a, FdEvent b) {
  return static_cast<FdEvent>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
// True when `set` holds any flag of `flags`.
constexpr bool has(FdEvent set, FdEvent flags) {
  return (set & flags) != FdEvent::none;
}

using FdHandler = std::function<void(FdEvent ready)>;

class MainLoop;

// The registration of a file descriptor with the main run loop. Destroying or cancelling the
// handle unregisters it. Move-only; an empty handle refers to nothing.
class FdWatch {
 public:
  FdWatch() = default;
  FdWatch(FdWatch&& other) noexcept;
  FdWatch& operator=(FdWatch&& other) noexcept;
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;
  ~FdWatch() { cancel(); }

  // After this returns the handler is not started again. From the main queue that means it
  // never runs again; from another thread, a run already under way finishes. Any thread.
  void cancel();
  // True until cancelled or the main queue is gone.
  bool isActive() const;

 private:
  friend class MainQueue;
  FdWatch(std::weak_ptr<MainLoop> loop, uint64_t id) : loop_(std::move(loop)), id_(id) {}
  std::weak_ptr<MainLoop> loop_;
  uint64_t id_ = 0;
};

// The main queue and its run loop: tasks, and the handlers of watched file descriptors, run one
// at a time in posting order on the thread that runs the queue (`run` in an application,
// `drain` in a test). `run` nests: a task may `run` for a modal wait and a later task `stop` it.
class MainQueue final : public Queue {
 public:
  MainQueue();
  // `onPost` is called after every post, from the posting thread, with no lock held.
  explicit MainQueue(std::function<void()> onPost);
  ~MainQueue() override;

  void async(Task task) override;
  // Runs tasks until none is left, tasks posted meanwhile included; then, when descriptors
  // are watched, runs the handlers of those ready now (once each) and the tasks they post.
  // Returns how many tasks and handlers ran. On the main thread.
  size_t drain();
  // Runs tasks and descriptor handlers as they come, blocking while there are none, until
  // `stop`. On the main thread; a task or handler may call it again (a nested run).
  void run();
  // Ends the innermost `run` once the task under way finishes. Nothing happens when no `run`
  // is under way. Any thread.
  void stop();
  // True on the thread that is running this queue's tasks.
  bool isCurrent() const;
  size_t pending() const;

  // Runs `handler` on the main queue whenever `fd` is ready for something in `interest`
  // (level-triggered: again on every pass while it stays ready), until the returned handle
  // goes. `fd` must stay open while watched. A negative `fd`, an empty interest or a null
  // handler registers nothing and returns an empty handle. Any thread.
  [[nodiscard]] FdWatch watchFileDescriptor(int fd, FdEvent interest, FdHandler handler);

 private:
  std::shared_ptr<MainLoop> loop_;
};

// Tasks run on the worker threads of the runtime's pool, many at once. Created through
// `Runtime::createConcurrentQueue`.
class ConcurrentQueue final : public Queue {
 public:
  void async(Task task) override;

 private:
  friend class Runtime;
  ConcurrentQueue(std::string label, std::shared_ptr<WorkerPool> pool)
      : Queue(std::move(label)), pool_(std::move(pool)) {}
  std::shared_ptr<WorkerPool> pool_;
};

// Tasks run one at a time in posting order, on the worker threads of the runtime's pool.
// Created through `Runtime::createSerialQueue`.
class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
 public:
  void async(Task task) override;

 private:
  friend class Runtime;
  SerialQueue(std::string label, std::shared_ptr<WorkerPool> pool)
      : Queue(std::move(label)), pool_(std::move(pool)) {}
  void runNext();
  std::shared_ptr<WorkerPool> pool_;
  std::mutex mutex_;
  std::deque<Task> tasks_;
  bool running_ = false;
};

// Counts work in flight; `wait` blocks until the count is back to zero. Leaving the last
// piece of work may end a wait that then destroys the group: `leave` touches nothing of the
// group once that wait can return. Thread-safe.
class Group {
 public:
  // Time-outs count on the process's real clock.
  Group();
  // Time-outs count on `clock` (the runtime's), which must outlive the group.
  explicit Group(Clock& clock);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void enter();
  void leave();
  void wait();
  // Waits at most `timeout` of the group's clock; false when the work was not done by then.
  bool waitFor(Duration timeout);
  // Posts `task` to `queue` once the count is zero (at once when it is zero now). `queue`
  // must outlive the group's work.
  void notify(Queue& queue, Task task);

 private:
  struct Core;
  Clock* clock_ = nullptr;  // null: the real clock
  std::shared_ptr<Core> core_;
};

// Runs `task` on `queue` as part of `group`.
void groupAsync(Group& group, Queue& queue, Task task);

// A counting semaphore. A signal with threads waiting hands the count to the one that has
// waited longest; `signal` touches nothing of the semaphore once that thread can return.
// Thread-safe.
class Semaphore {
 public:
  // Time-outs count on the process's real clock.
  explicit Semaphore(long value);
  // Time-outs count on `clock` (the runtime's), which must outlive the semaphore.
  Semaphore(long value, Clock& clock);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();
  // Waits at most `timeout` of the semaphore's clock; false on time-out.
  bool waitFor(Duration timeout);
  // The uptime of the semaphore's clock `timeout` from now. Taken before the work that will
  // signal starts, it makes a time limit count from that start rather than from the wait,
  // which the work (or a test's clock) may already have passed.
  SteadyTime deadlineAfter(Duration timeout) const;
  // Waits until the semaphore's clock reaches `deadline` (an uptime) at most; false on
  // time-out, at once when the deadline has passed and no signal is there.
  bool waitUntil(SteadyTime deadline);

 private:
  struct Core;
  Clock* clock_ = nullptr;  // null: the real clock
  std::shared_ptr<Core> core_;
};

// A delayed call that has not run yet can be cancelled through this handle (the platform's
// work item). Copies share the call; dropping every copy leaves the call to run. Empty when
// default-made.
class WorkItem {
 public:
  WorkItem() = default;
  // Keeps the call from running unless it has already started; it never starts later. Any
  // thread, any number of times; while the runtime's clock exists.
  void cancel();
  bool isCancelled() const;

 private:
  friend class Runtime;
  struct State;
  explicit WorkItem(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A repeating timer source. The handler runs on the timer's queue. The timer runs while a
// handle to it lives and it is not cancelled: neither the clock's pending firing nor a
// firing waiting in the queue keeps it alive, and neither runs the handler once it stopped.
class Timer {
 public:
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Stops the timer. A handler already running finishes. Any thread.
  void cancel();
  bool isCancelled() const;
  // How late the system may deliver a firing to save wake-ups; each firing still counts from
  // the schedule, so the lateness never adds up. This runtime fires on time, within it.
  Duration leeway() const;

 private:
  friend class Runtime;
  struct State;
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void arm(const std::shared_ptr<State>& state, SteadyTime due);
  std::shared_ptr<State> state_;
};

// The dispatch system of one process (or test): a clock, the main queue, a worker pool of its
// own with the global queue and the queues made through it, and the delayed calls and timers
// driven by the clock's monotonic time. The pool starts a thread whenever a task is posted
// while every thread is busy (blocked in a wait counts), so that a blocking task does not
// starve those it waits for, up to `kMaxWorkerThreads`. Past that, tasks wait for a free
// thread, and tasks that block on tasks posted after them can deadlock.
class Runtime {
 public:
  static constexpr size_t kMaxWorkerThreads = 64;

  explicit Runtime(Clock& clock);
  // Ends delayed calls and timers (none posts again), then waits until the worker pool has
  // run every task posted to it. Tasks posted to the runtime's queues afterwards are dropped.
  // Not on one of the runtime's own workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime over the real clock.
  static Runtime& shared();

  Clock& clock() { return clock_; }
  MainQueue& mainQueue() { return main_; }
  // The global concurrent queue (all priorities share it).
  Queue& globalQueue() { return global_; }
  // A queue of its own on the runtime's worker pool. Any thread.
  std::shared_ptr<ConcurrentQueue> createConcurrentQueue(std::string label);
  std::shared_ptr<SerialQueue> createSerialQueue(std::string label);

  // Posts `task` to `queue` once `delay` of monotonic time has passed. `queue` must outlive
  // the call. The handle may be ignored; it only serves to cancel the call. Any thread.
  WorkItem after(Duration delay, Queue& queue, Task task);
  // A timer firing on `queue` (which must outlive it) after `firstDelay`, then every `interval`
  // of monotonic time, until the last copy of the handle goes. An interval of zero or less is
  // refused: null, with a "NSPOSIXErrorDomain" EINVAL error. Any thread.
  [[nodiscard]] std::shared_ptr<Timer> startTimer(Queue& queue, Duration firstDelay,
                                                  Duration interval, Task handler,
                                                  Error* error = nullptr);
  // The same with the lateness each firing may have (see Timer::leeway); a negative leeway
  // is refused like an interval of zero.
  [[nodiscard]] std::shared_ptr<Timer> startTimer(Queue& queue, Duration firstDelay,
                                                  Duration interval, Duration leeway, Task handler,
                                                  Error* error = nullptr);

 private:
  friend void runUntilIdle(Runtime& runtime, VirtualClock& clock);

  Clock& clock_;
  std::shared_ptr<WorkerPool> pool_;
  MainQueue main_;
  ConcurrentQueue global_;
  // Delayed calls and timers pin the runtime while they hand work to its queues.
  WeakSelf<Runtime> weakSelf_{this};
};

// For tests over a virtual clock, on the main thread: runs the main queue, the calls due and
// the worker pool until all are quiet (nothing queued or ready among watched descriptors,
// nothing due, every worker task finished or blocked in a dispatch wait or clock sleep). Does
// not move time; a worker blocked on anything else keeps it waiting.
void runUntilIdle(Runtime& runtime, VirtualClock& clock);

// For tests over a virtual clock: moves time forward by `duration`, firing delayed calls,
// timers, sleeps and time-outs in time order and running until idle after each (as
// `runUntilIdle` does), before the first and at the end.
void runFor(Runtime& runtime, VirtualClock& clock, Duration duration);

}  // namespace tarsek::platform::dispatch
