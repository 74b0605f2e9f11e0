#include "platform/dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/system_log.h"
#include "platform/wait_tracker.h"

namespace tarsek::platform::dispatch {

// ---- Worker pool -------------------------------------------------------------------------------

// The worker threads of one runtime. It also keeps the count that `runUntilIdle` waits on:
// queued tasks, tasks running, and how many of those are blocked in a wait.
class WorkerPool final : public WaitTracker {
 public:
  explicit WorkerPool(size_t maxThreads) : maxThreads_(maxThreads) {}
  ~WorkerPool() override { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Task task) {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    tasks_.push_back(std::move(task));
    // Every waiting task has a worker of its own (up to the limit), so that tasks posted one
    // after the other never wait for each other.
    if (tasks_.size() > idle_ && threads_.size() < maxThreads_) {
      ++idle_;  // the new worker counts as idle until it takes a task
      threads_.emplace_back([this] { work(); });
    }
    ready_.notify_one();
  }

  // Runs what is queued, and what that posts, to the end; then joins every worker. Not from
  // a worker of this pool.
  void shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    // Tasks that run meanwhile may start more workers; join until none is left.
    while (!threads_.empty()) {
      std::vector<std::thread> joining;
      joining.swap(threads_);
      lock.unlock();
      for (std::thread& thread : joining) {
        thread.join();
      }
      lock.lock();
    }
    closed_ = true;
  }

  void willBlock() override {
    std::lock_guard lock(mutex_);
    ++blocked_;
    if (quietLocked()) {
      quiet_.notify_all();
    }
  }

  void didWake() override {
    std::lock_guard lock(mutex_);
    --blocked_;
  }

  bool quiet() {
    std::lock_guard lock(mutex_);
    return quietLocked();
  }

  // Counts posts to the main queue, so that a wait for quiet also ends on one.
  void poke() {
    std::lock_guard lock(mutex_);
    ++pokes_;
    quiet_.notify_all();
  }

  uint64_t pokes() {
    std::lock_guard lock(mutex_);
    return pokes_;
  }

  // Blocks until the pool is quiet or the main queue was posted to since `pokes` was read.
  void waitUntilQuiet(uint64_t pokesSeen) {
    std::unique_lock lock(mutex_);
    quiet_.wait(lock, [&] { return quietLocked() || pokes_ != pokesSeen; });
  }

 private:
  bool quietLocked() const { return tasks_.empty() && running_ == blocked_; }

  void work() {
    WaitTracker::setCurrent(this);
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      if (tasks_.empty()) {
        --idle_;
        return;
      }
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      --idle_;
      ++running_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --running_;
      ++idle_;
      if (quietLocked()) {
        quiet_.notify_all();
      }
    }
  }

  const size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable quiet_;
  std::deque<Task> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  long running_ = 0;
  long blocked_ = 0;
  uint64_t pokes_ = 0;
  bool stopping_ = false;
  bool closed_ = false;
};

// ---- Main run loop -----------------------------------------------------------------------------

namespace {

struct Watch {
  uint64_t id;
  int fd;
  FdEvent interest;
  FdHandler handler;
};

short pollEvents(FdEvent interest) {
  short events = 0;
  if (has(interest, FdEvent::read)) {
    events |= POLLIN;
  }
  if (has(interest, FdEvent::write)) {
    events |= POLLOUT;
  }
  return events;
}

FdEvent readyEvents(short revents, FdEvent interest) {
  FdEvent ready = FdEvent::none;
  // A hang-up is the end of the data for a reader, and an error for a writer.
  if ((revents & (POLLIN | POLLHUP)) != 0 && has(interest, FdEvent::read)) {
    ready = ready | FdEvent::read;
  }
  if ((revents & POLLOUT) != 0 && has(interest, FdEvent::write)) {
    ready = ready | FdEvent::write;
  }
  if ((revents & (POLLERR | POLLNVAL)) != 0 ||
      ((revents & POLLHUP) != 0 && !has(interest, FdEvent::read))) {
    ready = ready | FdEvent::error;
  }
  return ready;
}

}  // namespace

// The state of a main queue, shared with the handles of its watched descriptors.
class MainLoop {
 public:
  explicit MainLoop(std::function<void()> onPost) : onPost_(std::move(onPost)) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      // The host's process may be out of descriptors; it must go on all the same. A blocked
      // run then looks for work every few milliseconds instead of being woken.
      syslog::writef("[dispatch] cannot create the main queue's wake-up pipe: errno %d", errno);
      return;
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }

  ~MainLoop() {
    if (wakeRead_ >= 0) {
      ::close(wakeRead_);
      ::close(wakeWrite_);
    }
  }

  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void post(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      wakeLocked();
    }
    if (onPost_) {
      onPost_();
    }
  }

  size_t drain() {
    std::unique_lock lock(mutex_);
    size_t ran = 0;
    while (runOne(lock)) {
      ++ran;
    }
    if (!watches_.empty()) {
      ran += pollOnce(lock, false);
      while (runOne(lock)) {
        ++ran;
      }
    }
    return ran;
  }

  void run() {
    std::unique_lock lock(mutex_);
    stops_.push_back(false);
    const size_t depth = stops_.size() - 1;
    while (!stops_[depth]) {
      if (runOne(lock)) {
        // Descriptors get their turn between tasks, so a stream of tasks cannot starve them.
        if (!watches_.empty() && !stops_[depth]) {
          pollOnce(lock, false);
        }
        continue;
      }
      pollOnce(lock, true);
    }
    stops_.pop_back();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    if (!stops_.empty()) {
      stops_.back() = true;
      wakeLocked();
    }
  }

  bool isCurrent() const { return runner_.load() == std::this_thread::get_id(); }

  size_t pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

  uint64_t addWatch(int fd, FdEvent interest, FdHandler handler) {
    std::lock_guard lock(mutex_);
    const uint64_t id = nextWatch_++;
    watches_.push_back(std::make_shared<Watch>(Watch{id, fd, interest, std::move(handler)}));
    wakeLocked();  // a blocked poll must take the new descriptor in
    return id;
  }

  void removeWatch(uint64_t id) {
    std::shared_ptr<Watch> removed;  // its handler goes outside the lock
    std::lock_guard lock(mutex_);
    const auto it = findWatch(id);
    if (it != watches_.end()) {
      removed = std::move(*it);
      watches_.erase(it);
      wakeLocked();
    }
  }

  bool hasWatch(uint64_t id) {
    std::lock_guard lock(mutex_);
    return findWatch(id) != watches_.end();
  }

 private:
  std::vector<std::shared_ptr<Watch>>::iterator findWatch(uint64_t id) {
    return std::find_if(watches_.begin(), watches_.end(),
                        [id](const std::shared_ptr<Watch>& watch) { return watch->id == id; });
  }

  // Wakes a run blocked in `poll`. With `mutex_` held.
  void wakeLocked() {
    if (polling_ && !wakeSent_ && wakeWrite_ >= 0) {
      wakeSent_ = true;
      const char byte = 1;
      [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
    }
  }

  bool runOne(std::unique_lock<std::mutex>& lock) {
    if (tasks_.empty()) {
      return false;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    const std::thread::id previous = runner_.exchange(std::this_thread::get_id());
    task();
    runner_ = previous;
    task = nullptr;
    lock.lock();
    return true;
  }

  // Polls the watched descriptors (blocking, when allowed and nothing else is to do, until one
  // is ready or the loop is woken) and runs the handlers of the ready ones. Returns how many
  // ran. With `mutex_` held; releases it meanwhile.
  size_t pollOnce(std::unique_lock<std::mutex>& lock, bool mayBlock) {
    const bool block = mayBlock && tasks_.empty() && !(stops_.empty() || stops_.back());
    if (!block && watches_.empty()) {
      return 0;
    }
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Watch>> polled = watches_;
    fds.push_back(pollfd{wakeRead_, POLLIN, 0});
    for (const auto& watch : polled) {
      fds.push_back(pollfd{watch->fd, pollEvents(watch->interest), 0});
    }
    polling_ = block;
    lock.unlock();
    // poll passes over the negative descriptor of a missing wake-up pipe.
    const int count = ::poll(fds.data(), fds.size(),
                             !block           ? 0
                             : wakeRead_ >= 0 ? -1
                                              : kUnwokenPollMs);
    lock.lock();
    polling_ = false;
    if (fds[0].revents != 0) {
      char bytes[64];
      while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
      }
      wakeSent_ = false;
    }
    size_t ran = 0;
    for (size_t i = 0; count > 0 && i < polled.size(); ++i) {
      const short revents = fds[i + 1].revents;
      // A handler earlier in this pass may have removed a later watch.
      if (revents == 0 || findWatch(polled[i]->id) == watches_.end()) {
        continue;
      }
      const FdEvent ready = readyEvents(revents, polled[i]->interest);
      lock.unlock();
      const std::thread::id previous = runner_.exchange(std::this_thread::get_id());
      polled[i]->handler(ready);
      runner_ = previous;
      lock.lock();
      ++ran;
    }
    lock.unlock();
    polled.clear();  // handlers of watches removed meanwhile go outside the lock
    lock.lock();
    return ran;
  }

  const std::function<void()> onPost_;
  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  std::vector<std::shared_ptr<Watch>> watches_;
  uint64_t nextWatch_ = 1;
  // One entry per `run` under way, the innermost last: whether it was asked to stop.
  std::vector<bool> stops_;
  bool polling_ = false;
  bool wakeSent_ = false;
  // How long a blocked run without its wake-up pipe waits before it looks for work again.
  static constexpr int kUnwokenPollMs = 5;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<std::thread::id> runner_{};
};

FdWatch::FdWatch(FdWatch&& other) noexcept
    : loop_(std::move(other.loop_)), id_(std::exchange(other.id_, 0)) {}

FdWatch& FdWatch::operator=(FdWatch&& other) noexcept {
  if (this != &other) {
    cancel();
    loop_ = std::move(other.loop_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void FdWatch::cancel() {
  if (auto loop = loop_.lock()) {
    loop->removeWatch(id_);
  }
  loop_.reset();
  id_ = 0;
}

bool FdWatch::isActive() const {
  const auto loop = loop_.lock();
  return loop && loop->hasWatch(id_);
}

MainQueue::MainQueue() : MainQueue(nullptr) {}

MainQueue::MainQueue(std::function<void()> onPost)
    : Queue("com.apple.main-thread"), loop_(std::make_shared<MainLoop>(std::move(onPost))) {}

MainQueue::~MainQueue() = default;

void MainQueue::async(Task task) {
  loop_->post(std::move(task));
}

size_t MainQueue::drain() {
  return loop_->drain();
}

void MainQueue::run() {
  loop_->run();
}

void MainQueue::stop() {
  loop_->stop();
}

bool MainQueue::isCurrent() const {
  return loop_->isCurrent();
}

size_t MainQueue::pending() const {
  return loop_->pending();
}

FdWatch MainQueue::watchFileDescriptor(int fd, FdEvent interest, FdHandler handler) {
  interest = interest & (FdEvent::read | FdEvent::write);
  if (fd < 0 || interest == FdEvent::none || !handler) {
    return {};
  }
  return FdWatch(loop_, loop_->addWatch(fd, interest, std::move(handler)));
}

// ---- Worker queues -----------------------------------------------------------------------------

void ConcurrentQueue::async(Task task) {
  pool_->post(std::move(task));
}

void SerialQueue::async(Task task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (!running_) {
    running_ = true;
    pool_->post([self = shared_from_this()] { self->runNext(); });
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
  task = nullptr;
  std::lock_guard lock(mutex_);
  if (tasks_.empty()) {
    running_ = false;
  } else {
    pool_->post([self = shared_from_this()] { self->runNext(); });
  }
}

// ---- Waits -------------------------------------------------------------------------------------

namespace {

// One thread blocked in a group or semaphore wait. Lives on the waiting thread's stack and is
// touched by others only under the owner's mutex while it is in the owner's list.
struct Waiter {
  uint64_t id = 0;
  WaitTracker* tracker = WaitTracker::current();
  std::condition_variable wake;
  bool woken = false;
  bool timedOut = false;
};

}  // namespace

// What a group or semaphore shares with the clock calls that end its timed waits, so that a
// late firing finds it even when the group or semaphore is gone.
struct WaitCore {
  std::mutex mutex;
  std::deque<Waiter*> waiters;
  uint64_t nextWaiter = 1;

  // With `mutex` held. The notification goes out under the lock: the waiter's frame, and
  // possibly the owner, go as soon as the waiter sees `woken`.
  static void wake(Waiter& waiter) {
    waiter.woken = true;
    if (waiter.tracker != nullptr) {
      waiter.tracker->didWake();
    }
    waiter.wake.notify_one();
  }

  void wakeFirst() {
    Waiter* first = waiters.front();
    waiters.pop_front();
    wake(*first);
  }

  void wakeAll() {
    std::deque<Waiter*> woken;
    woken.swap(waiters);
    for (Waiter* waiter : woken) {
      wake(*waiter);
    }
  }

  void expire(uint64_t id) {
    const auto it = std::find_if(waiters.begin(), waiters.end(),
                                 [id](const Waiter* waiter) { return waiter->id == id; });
    if (it != waiters.end()) {
      Waiter* waiter = *it;
      waiters.erase(it);
      waiter->timedOut = true;
      wake(*waiter);
    }
  }
};

namespace {

// Blocks the calling thread, with `lock` held on `core->mutex`, until a signal wakes it or
// `clock` reaches `deadline`. False on time-out.
bool block(const std::shared_ptr<WaitCore>& core, std::unique_lock<std::mutex>& lock, Clock& clock,
           std::optional<SteadyTime> deadline) {
  Waiter waiter;
  waiter.id = core->nextWaiter++;
  Clock::CallId call = 0;
  if (deadline) {
    if (clock.uptime() >= *deadline) {
      return false;
    }
    std::weak_ptr<WaitCore> weak = core;
    call = clock.callAt(*deadline, [weak, id = waiter.id] {
      if (const auto alive = weak.lock()) {
        std::lock_guard expired(alive->mutex);
        alive->expire(id);
      }
    });
  }
  core->waiters.push_back(&waiter);
  if (waiter.tracker != nullptr) {
    waiter.tracker->willBlock();
  }
  waiter.wake.wait(lock, [&] { return waiter.woken; });
  if (call != 0 && !waiter.timedOut) {
    clock.cancel(call);
  }
  return !waiter.timedOut;
}

Clock& clockOrReal(Clock* clock) {
  return clock != nullptr ? *clock : RealClock::shared();
}

}  // namespace

struct Group::Core : WaitCore {
  long count = 0;
  std::deque<std::pair<Queue*, Task>> notifications;
};

Group::Group() : core_(std::make_shared<Core>()) {}

Group::Group(Clock& clock) : clock_(&clock), core_(std::make_shared<Core>()) {}

Group::~Group() = default;

void Group::enter() {
  std::lock_guard lock(core_->mutex);
  ++core_->count;
}

void Group::leave() {
  // The waiter woken here may destroy the group at once; the core stays until this returns.
  const std::shared_ptr<Core> core = core_;
  std::deque<std::pair<Queue*, Task>> ready;
  {
    std::lock_guard lock(core->mutex);
    if (--core->count == 0) {
      core->wakeAll();
      ready.swap(core->notifications);
    }
  }
  for (auto& [queue, task] : ready) {
    queue->async(std::move(task));
  }
}

void Group::wait() {
  const std::shared_ptr<Core> core = core_;
  std::unique_lock lock(core->mutex);
  if (core->count > 0) {
    block(core, lock, clockOrReal(clock_), std::nullopt);
  }
}

bool Group::waitFor(Duration timeout) {
  const std::shared_ptr<Core> core = core_;
  std::unique_lock lock(core->mutex);
  if (core->count <= 0) {
    return true;
  }
  Clock& clock = clockOrReal(clock_);
  return block(core, lock, clock, clock.uptime() + timeout);
}

void Group::notify(Queue& queue, Task task) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->count > 0) {
      core_->notifications.emplace_back(&queue, std::move(task));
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

struct Semaphore::Core : WaitCore {
  long value = 0;
};

Semaphore::Semaphore(long value) : core_(std::make_shared<Core>()) {
  core_->value = value;
}

Semaphore::Semaphore(long value, Clock& clock) : clock_(&clock), core_(std::make_shared<Core>()) {
  core_->value = value;
}

Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  // The waiter woken here may destroy the semaphore at once; the core stays until this returns.
  const std::shared_ptr<Core> core = core_;
  std::lock_guard lock(core->mutex);
  if (core->waiters.empty()) {
    ++core->value;
  } else {
    core->wakeFirst();  // handed over: the count stays where it is
  }
}

void Semaphore::wait() {
  const std::shared_ptr<Core> core = core_;
  std::unique_lock lock(core->mutex);
  if (core->value > 0) {
    --core->value;
    return;
  }
  block(core, lock, clockOrReal(clock_), std::nullopt);
}

bool Semaphore::waitFor(Duration timeout) {
  return waitUntil(deadlineAfter(timeout));
}

SteadyTime Semaphore::deadlineAfter(Duration timeout) const {
  return clockOrReal(clock_).uptime() + timeout;
}

bool Semaphore::waitUntil(SteadyTime deadline) {
  const std::shared_ptr<Core> core = core_;
  std::unique_lock lock(core->mutex);
  if (core->value > 0) {
    --core->value;
    return true;
  }
  return block(core, lock, clockOrReal(clock_), deadline);
}

// ---- Delayed calls and timers ------------------------------------------------------------------

struct WorkItem::State {
  std::atomic<bool> cancelled{false};
  Clock* clock = nullptr;
  std::mutex mutex;
  Clock::CallId call = 0;
};

void WorkItem::cancel() {
  if (!state_) {
    return;
  }
  state_->cancelled = true;
  Clock::CallId call = 0;
  {
    std::lock_guard lock(state_->mutex);
    call = std::exchange(state_->call, 0);
  }
  if (call != 0) {
    state_->clock->cancel(call);  // drops what the call holds now rather than when it is due
  }
}

bool WorkItem::isCancelled() const {
  return state_ && state_->cancelled;
}

struct Timer::State {
  std::atomic<bool> cancelled{false};
  Clock* clock = nullptr;
  WeakRef<Runtime> runtime;
  Queue* queue = nullptr;
  Duration interval{};
  Duration leeway{};
  Task handler;
  std::mutex mutex;
  Clock::CallId call = 0;
};

Timer::~Timer() {
  cancel();
}

void Timer::cancel() {
  state_->cancelled = true;
  Clock::CallId call = 0;
  {
    std::lock_guard lock(state_->mutex);
    call = std::exchange(state_->call, 0);
  }
  if (call != 0) {
    state_->clock->cancel(call);
  }
}

bool Timer::isCancelled() const {
  return state_->cancelled;
}

Duration Timer::leeway() const {
  return state_->leeway;
}

void Timer::arm(const std::shared_ptr<State>& state, SteadyTime due) {
  // Under the state's lock, so that a cancel either sees this call or keeps it from being made.
  std::lock_guard lock(state->mutex);
  if (state->cancelled) {
    return;
  }
  // Only the handles own the timer: the pending firing and a firing waiting in the queue
  // hold it weakly.
  std::weak_ptr<State> weak = state;
  state->call = state->clock->callAt(due, [weak, due] {
    const std::shared_ptr<State> firing = weak.lock();
    if (!firing || firing->cancelled) {
      return;
    }
    const auto runtime = firing->runtime.lock();
    if (!runtime) {
      return;
    }
    firing->queue->async([weak] {
      const std::shared_ptr<State> running = weak.lock();
      if (running && !running->cancelled) {
        running->handler();
      }
    });
    // The next firing counts from this one's due time, so late firings do not drift.
    arm(firing, due + firing->interval);
  });
}

// ---- Runtime -----------------------------------------------------------------------------------

Runtime::Runtime(Clock& clock)
    : clock_(clock),
      pool_(std::make_shared<WorkerPool>(kMaxWorkerThreads)),
      main_([pool = pool_.get()] { pool->poke(); }),
      global_("com.apple.root.default-qos", pool_) {}

Runtime::~Runtime() {
  weakSelf_.invalidate();
  pool_->shutdown();
}

Runtime& Runtime::shared() {
  static Runtime* runtime = new Runtime(RealClock::shared());  // lives as long as the process
  return *runtime;
}

std::shared_ptr<ConcurrentQueue> Runtime::createConcurrentQueue(std::string label) {
  return std::shared_ptr<ConcurrentQueue>(new ConcurrentQueue(std::move(label), pool_));
}

std::shared_ptr<SerialQueue> Runtime::createSerialQueue(std::string label) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), pool_));
}

WorkItem Runtime::after(Duration delay, Queue& queue, Task task) {
  auto state = std::make_shared<WorkItem::State>();
  state->clock = &clock_;
  // Held while the call is made, so that a cancel on another thread finds its id.
  std::lock_guard lock(state->mutex);
  state->call = clock_.callAt(clock_.uptime() + delay, [state, runtime = weakSelf_.ref(), &queue,
                                                        task = std::move(task)]() mutable {
    if (state->cancelled) {
      return;
    }
    const auto pinned = runtime.lock();
    if (!pinned) {
      return;
    }
    // Checked again when the queue gets to it: a cancel in between still holds.
    queue.async([state, task = std::move(task)] {
      if (!state->cancelled) {
        task();
      }
    });
  });
  return WorkItem(state);
}

std::shared_ptr<Timer> Runtime::startTimer(Queue& queue, Duration firstDelay, Duration interval,
                                           Task handler, Error* error) {
  return startTimer(queue, firstDelay, interval, Duration::zero(), std::move(handler), error);
}

std::shared_ptr<Timer> Runtime::startTimer(Queue& queue, Duration firstDelay, Duration interval,
                                           Duration leeway, Task handler, Error* error) {
  if (interval <= Duration::zero()) {
    setError(error,
             Error("NSPOSIXErrorDomain", EINVAL, "A timer's interval must be greater than zero"));
    return nullptr;
  }
  if (leeway < Duration::zero()) {
    setError(error, Error("NSPOSIXErrorDomain", EINVAL, "A timer's leeway cannot be negative"));
    return nullptr;
  }
  auto state = std::make_shared<Timer::State>();
  state->clock = &clock_;
  state->runtime = weakSelf_.ref();
  state->queue = &queue;
  state->interval = interval;
  state->leeway = leeway;
  state->handler = std::move(handler);
  std::shared_ptr<Timer> timer(new Timer(state));
  Timer::arm(state, clock_.uptime() + std::max(firstDelay, Duration::zero()));
  return timer;
}

// ---- Test drivers ------------------------------------------------------------------------------

void runUntilIdle(Runtime& runtime, VirtualClock& clock) {
  WorkerPool& pool = *runtime.pool_;
  while (true) {
    // Read before looking at the queue and the clock: work that a worker hands back to the
    // main queue afterwards ends the wait below.
    const uint64_t pokes = pool.pokes();
    const bool quiet = pool.quiet();
    const size_t ran = runtime.mainQueue().drain();
    const bool fired = clock.fireDue();
    if (ran > 0 || fired) {
      continue;
    }
    if (quiet) {
      return;
    }
    pool.waitUntilQuiet(pokes);
  }
}

void runFor(Runtime& runtime, VirtualClock& clock, Duration duration) {
  const SteadyTime target = clock.uptime() + duration;
  runUntilIdle(runtime, clock);
  while (clock.fireNext(target)) {
    runUntilIdle(runtime, clock);
  }
  clock.advance(target - clock.uptime());  // nothing is due on the way any more
  runUntilIdle(runtime, clock);
}

}  // namespace tarsek::platform::dispatch
