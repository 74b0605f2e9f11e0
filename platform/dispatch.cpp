#include "platform/dispatch.h"

#include <vector>

namespace tarsek::platform::dispatch {
namespace {

// The worker threads behind every concurrent and serial queue. Lives as long as the process.
class WorkerPool {
 public:
  static WorkerPool& shared() {
    static WorkerPool* pool = new WorkerPool();
    return *pool;
  }

  void post(Task task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every waiting task has a worker of its own (up to a limit), so that tasks posted one
    // after the other never wait for each other.
    if (static_cast<long>(tasks_.size()) > idle_ && workers_ < kMaxWorkers) {
      ++idle_;  // the new worker counts as idle until it takes a task
      ++workers_;
      std::thread([this] { work(); }).detach();
    }
    lock.unlock();
    ready_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return !tasks_.empty(); });
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      --idle_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  static constexpr long kMaxWorkers = 64;
  std::deque<Task> tasks_;
  long idle_ = 0;
  long workers_ = 0;
};

}  // namespace

void MainQueue::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_all();
}

bool MainQueue::runOne(std::unique_lock<std::mutex>& lock) {
  if (tasks_.empty()) {
    return false;
  }
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  const std::thread::id previous = runner_.exchange(std::this_thread::get_id());
  task();
  runner_ = previous;
  lock.lock();
  return true;
}

size_t MainQueue::drain() {
  std::unique_lock lock(mutex_);
  size_t ran = 0;
  while (runOne(lock)) {
    ++ran;
  }
  return ran;
}

void MainQueue::run() {
  std::unique_lock lock(mutex_);
  stopping_ = false;
  while (!stopping_) {
    if (!runOne(lock)) {
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    }
  }
}

void MainQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
}

bool MainQueue::isCurrent() const {
  return runner_.load() == std::this_thread::get_id();
}

size_t MainQueue::pending() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void ConcurrentQueue::async(Task task) {
  WorkerPool::shared().post(std::move(task));
}

void SerialQueue::async(Task task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (!running_) {
    running_ = true;
    WorkerPool::shared().post([self = shared_from_this()] { self->runNext(); });
  }
}

void SerialQueue::runNext() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
  std::lock_guard lock(mutex_);
  if (tasks_.empty()) {
    running_ = false;
  } else {
    WorkerPool::shared().post([self = shared_from_this()] { self->runNext(); });
  }
}

void Group::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void Group::leave() {
  std::deque<std::pair<Queue*, Task>> ready;
  {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) {
      ready.swap(waiters_);
    }
  }
  done_.notify_all();
  for (auto& [queue, task] : ready) {
    queue->async(std::move(task));
  }
}

void Group::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return count_ <= 0; });
}

bool Group::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return done_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

void Group::notify(Queue& queue, Task task) {
  {
    std::lock_guard lock(mutex_);
    if (count_ > 0) {
      waiters_.emplace_back(&queue, std::move(task));
      return;
    }
  }
  queue.async(std::move(task));
}

void groupAsync(Group& group, Queue& queue, Task task) {
  group.enter();
  queue.async([&group, task = std::move(task)] {
    task();
    group.leave();
  });
}

void Semaphore::signal() {
  {
    std::lock_guard lock(mutex_);
    ++value_;
  }
  available_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return value_ > 0; });
  --value_;
}

bool Semaphore::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!available_.wait_for(lock, timeout, [this] { return value_ > 0; })) {
    return false;
  }
  --value_;
  return true;
}

void Timer::schedule(const std::shared_ptr<State>& state, TimePoint due) {
  state->clock->callAt(due, [state, due] {
    if (state->cancelled) {
      return;
    }
    state->queue->async([state] {
      if (!state->cancelled) {
        state->handler();
      }
    });
    schedule(state, due + state->interval);
  });
}

Runtime& Runtime::shared() {
  static Runtime* runtime = new Runtime(RealClock::shared());  // lives as long as the process
  return *runtime;
}

void Runtime::after(Duration delay, Queue& queue, Task task) {
  clock_.callAt(clock_.now() + delay,
                [&queue, task = std::move(task)]() mutable { queue.async(std::move(task)); });
}

std::shared_ptr<Timer> Runtime::startTimer(Queue& queue, Duration firstDelay, Duration interval,
                                           Task handler) {
  auto timer = std::make_shared<Timer>();
  timer->state_->clock = &clock_;
  timer->state_->queue = &queue;
  timer->state_->interval = interval;
  timer->state_->handler = std::move(handler);
  Timer::schedule(timer->state_, clock_.now() + firstDelay);
  return timer;
}

void runFor(Runtime& runtime, VirtualClock& clock, Duration duration) {
  const TimePoint target = clock.now() + duration;
  runtime.mainQueue().drain();
  while (clock.fireNext(target)) {
    runtime.mainQueue().drain();
  }
  clock.advanceTo(target);
  runtime.mainQueue().drain();
}

}  // namespace tarsek::platform::dispatch
