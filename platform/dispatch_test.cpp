#include "platform/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/notifications.h"

namespace tarsek::platform::dispatch {
namespace {

SteadyTime up(double secs) {
  return SteadyTime{} + seconds(secs);
}

// A runtime over a virtual clock that starts at uptime zero.
class DispatchTest : public ::testing::Test {
 protected:
  VirtualClock clock{fromSecondsSince1970(1705314600)};
  Runtime runtime{clock};
};

// What several threads record, in the order they record it.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST_F(DispatchTest, GroupWaitsForEveryJobAndSemaphoreBoundsThem) {
  auto queue = runtime.createConcurrentQueue("test.copy");
  Group group;
  Semaphore slots(4);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    slots.wait();
    groupAsync(group, *queue, [&] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      --running;
      ++done;
      slots.signal();
    });
  }
  group.wait();
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(peak.load(), 4);
}

TEST_F(DispatchTest, BlockedTasksDoNotStarveTheTasksTheyWaitFor) {
  // More blockers than cores: each waits for a task posted after it.
  Queue& queue = runtime.globalQueue();
  Group outer;
  constexpr int kBlockers = 16;
  for (int i = 0; i < kBlockers; ++i) {
    groupAsync(outer, queue, [&queue] {
      Semaphore finished(0);
      queue.async([&finished] { finished.signal(); });
      finished.wait();
    });
  }
  EXPECT_TRUE(outer.waitFor(std::chrono::seconds(30)));
}

TEST_F(DispatchTest, TasksPostedTogetherDoNotWaitForEachOther) {
  // The first task waits for the second; both are posted before either runs.
  auto queue = runtime.createConcurrentQueue("test.pair");
  Semaphore secondRan(0);
  Group group;
  groupAsync(group, *queue, [&] { secondRan.wait(); });
  groupAsync(group, *queue, [&] { secondRan.signal(); });
  EXPECT_TRUE(group.waitFor(std::chrono::seconds(30)));
}

TEST_F(DispatchTest, SerialQueueKeepsPostingOrder) {
  auto queue = runtime.createSerialQueue("test.serial");
  std::vector<int> order;
  Group group;
  for (int i = 0; i < 100; ++i) {
    groupAsync(group, *queue, [&order, i] { order.push_back(i); });
  }
  group.wait();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[static_cast<size_t>(i)], i);
  }
}

TEST_F(DispatchTest, CancelledDelaysAndTimersDoNotRun) {
  std::vector<std::string> ran;
  MainQueue& main = runtime.mainQueue();
  WorkItem early =
      runtime.after(seconds(1), main, [&] { ran.push_back("cancelled while pending"); });
  WorkItem queued =
      runtime.after(seconds(1), main, [&] { ran.push_back("cancelled in the queue"); });
  runtime.after(seconds(1), main, [&] { ran.push_back("kept"); });  // handle ignored
  auto timer = runtime.startTimer(main, seconds(1), seconds(1), [&] { ran.push_back("tick"); });
  ASSERT_TRUE(timer);

  early.cancel();
  EXPECT_TRUE(early.isCancelled());
  clock.advance(seconds(1));  // hands the due calls and the first tick to the main queue
  EXPECT_EQ(main.pending(), 3u);
  queued.cancel();
  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  runFor(runtime, clock, seconds(5));
  EXPECT_EQ(ran, std::vector<std::string>{"kept"});
  EXPECT_FALSE(clock.nextDue());  // nothing left behind on the clock
  queued.cancel();                // again, and on an empty handle: nothing happens
  WorkItem().cancel();
}

TEST_F(DispatchTest, TimerStopsWhenItsLastHandleGoes) {
  auto watched = std::make_shared<int>(0);  // held by the handler, so by the timer alone
  std::weak_ptr<int> handlerState = watched;
  int ticks = 0;
  std::shared_ptr<Timer> timer = runtime.startTimer(runtime.mainQueue(), seconds(1), seconds(1),
                                                    [&ticks, watched] { ++ticks; });
  watched.reset();
  std::shared_ptr<Timer> copy = timer;

  runFor(runtime, clock, seconds(2));
  EXPECT_EQ(ticks, 2);
  timer.reset();  // a copy still runs it
  runFor(runtime, clock, seconds(1));
  EXPECT_EQ(ticks, 3);

  clock.advance(seconds(1));  // the fourth firing waits in the main queue
  EXPECT_EQ(runtime.mainQueue().pending(), 1u);
  copy.reset();
  EXPECT_TRUE(handlerState.expired());  // the clock's pending firing does not keep it
  runFor(runtime, clock, seconds(10));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(clock.nextDue());
}

TEST_F(DispatchTest, TimerRefusesAnIntervalOfZeroOrLess) {
  for (const double interval : {0.0, -1.0}) {
    Error error;
    bool ran = false;
    auto timer = runtime.startTimer(
        runtime.mainQueue(), seconds(0), seconds(interval), [&] { ran = true; }, &error);
    EXPECT_FALSE(timer) << interval;
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain") << interval;
    EXPECT_EQ(error.code, EINVAL) << interval;
    runFor(runtime, clock, seconds(1));
    EXPECT_FALSE(ran) << interval;
  }
  EXPECT_FALSE(runtime.startTimer(runtime.mainQueue(), seconds(0), seconds(0), [] {}));
}

TEST_F(DispatchTest, TimerKeepsItsLeewayAndItsScheduleAndRefusesANegativeOne) {
  const struct {
    double leeway;
    bool accepted;
  } cases[] = {{10, true}, {0, true}, {-0.5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leeway);
    Error error;
    std::vector<double> firings;
    const SteadyTime start = clock.uptime();
    auto timer = runtime.startTimer(
        runtime.mainQueue(), seconds(0), seconds(300), seconds(c.leeway),
        [&] { firings.push_back(std::chrono::duration<double>(clock.uptime() - start).count()); },
        &error);
    ASSERT_EQ(timer != nullptr, c.accepted);
    runFor(runtime, clock, seconds(601));
    if (!c.accepted) {
      EXPECT_EQ(error.code, EINVAL);
      EXPECT_TRUE(firings.empty());
      continue;
    }
    EXPECT_EQ(timer->leeway(), seconds(c.leeway));
    // Each firing counts from the schedule: no lateness adds up.
    EXPECT_EQ(firings, (std::vector<double>{0, 300, 600}));
  }
}

TEST_F(DispatchTest, RunUntilIdleWaitsForWorkerTasksAndWhatTheyHandBack) {
  // A relay between the main queue and three kinds of worker queue; every hop is a new task,
  // so the run is idle only once the last one ran.
  auto serial = runtime.createSerialQueue("test.relay.serial");
  auto concurrent = runtime.createConcurrentQueue("test.relay.concurrent");
  std::vector<Queue*> workers{&runtime.globalQueue(), serial.get(), concurrent.get()};
  Journal journal;
  std::function<void(int)> hop = [&](int left) {
    if (left == 0) {
      journal.add("done");
      return;
    }
    workers[static_cast<size_t>(left) % workers.size()]->async([&, left] {
      std::this_thread::yield();
      runtime.mainQueue().async([&, left] { hop(left - 1); });
    });
  };
  runtime.mainQueue().async([&] { hop(60); });

  // A worker blocked on a semaphore that a main-queue task signals.
  Semaphore handshake(0);
  runtime.globalQueue().async([&] {
    runtime.mainQueue().async([&] { handshake.signal(); });
    handshake.wait();
    journal.add("handshake");
  });

  runUntilIdle(runtime, clock);
  auto entries = journal.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"done", "handshake"}));
  EXPECT_EQ(clock.uptime(), up(0));  // no time passed
}

TEST_F(DispatchTest, SleeperOnAWorkerWakesOnlyWhenTheTestMovesTime) {
  Journal journal;
  runtime.globalQueue().async([&] {
    journal.add("asleep");
    clock.sleepFor(seconds(5));
    journal.add("awake at " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 clock.uptime().time_since_epoch())
                                                 .count()));
  });
  runUntilIdle(runtime, clock);  // returns with the worker asleep
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"asleep"});
  EXPECT_EQ(clock.uptime(), up(0));  // the sleep moved no shared time
  runFor(runtime, clock, seconds(4.9));
  EXPECT_EQ(journal.entries().size(), 1u);
  runFor(runtime, clock, seconds(0.1));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"asleep", "awake at 5000"}));
}

TEST_F(DispatchTest, TimedWaitsCountOnTheVirtualClock) {
  struct Case {
    const char* name;
    std::function<void()> prepare;          // leaves something to wait for
    std::function<bool(Duration)> waitFor;  // on a worker
    std::function<void()> satisfy;          // on the test thread
  };
  Group group(clock);
  Semaphore semaphore(0, clock);
  const Case cases[] = {
      {"group", [&] { group.enter(); }, [&](Duration t) { return group.waitFor(t); },
       [&] { group.leave(); }},
      {"semaphore", [] {}, [&](Duration t) { return semaphore.waitFor(t); },
       [&] { semaphore.signal(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    Journal results;
    auto waitOnWorker = [&] {
      runtime.globalQueue().async(
          [&] { results.add(c.waitFor(seconds(10)) ? "done" : "timed out"); });
    };

    waitOnWorker();
    runFor(runtime, clock, seconds(9.9));
    EXPECT_TRUE(results.entries().empty());
    runFor(runtime, clock, seconds(0.1));
    EXPECT_EQ(results.entries(), std::vector<std::string>{"timed out"});

    waitOnWorker();
    runFor(runtime, clock, seconds(3));
    c.satisfy();
    runUntilIdle(runtime, clock);
    EXPECT_EQ(results.entries(), (std::vector<std::string>{"timed out", "done"}));
    EXPECT_FALSE(clock.nextDue());  // the time-out that was not needed is gone
  }

  // Nothing to wait for: no time needs to pass, not even on the test thread.
  EXPECT_TRUE(group.waitFor(seconds(0)));
  semaphore.signal();
  EXPECT_TRUE(semaphore.waitFor(seconds(0)));
  EXPECT_FALSE(semaphore.waitFor(seconds(0)));
}

TEST_F(DispatchTest, ADeadlineTakenBeforeTheWorkCountsFromThere) {
  Semaphore semaphore(0, clock);
  // The time passes before the wait begins, as when the work's answer is slow to be awaited.
  const SteadyTime deadline = semaphore.deadlineAfter(seconds(10));
  clock.advance(seconds(10));
  EXPECT_FALSE(semaphore.waitUntil(deadline));

  const SteadyTime later = semaphore.deadlineAfter(seconds(10));
  clock.advance(seconds(4));
  Journal results;
  runtime.globalQueue().async(
      [&] { results.add(semaphore.waitUntil(later) ? "done" : "timed out"); });
  runFor(runtime, clock, seconds(5.9));
  EXPECT_TRUE(results.entries().empty());
  runFor(runtime, clock, seconds(0.1));
  EXPECT_EQ(results.entries(), std::vector<std::string>{"timed out"});

  semaphore.signal();
  EXPECT_TRUE(semaphore.waitUntil(deadline));  // a signal that is there counts, however late
}

TEST(MainQueue, RunsNestedAndStopEndsTheInnermostRun) {
  MainQueue main;
  std::vector<std::string> order;
  main.stop();  // no run under way: nothing to stop
  main.async([&] {
    order.push_back("outer task");
    main.async([&] {
      order.push_back("inside the modal run");
      main.async([&] {
        order.push_back("ends the modal run");
        main.stop();
      });
    });
    main.run();  // a modal wait
    order.push_back("back in the outer task");
    main.async([&] {
      order.push_back("ends the outer run");
      main.stop();
    });
  });
  main.run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"outer task", "inside the modal run", "ends the modal run",
                                      "back in the outer task", "ends the outer run"}));
  EXPECT_EQ(main.pending(), 0u);
}

// A pipe whose ends close with the object.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void write(char byte) const { ASSERT_EQ(::write(fds[1], &byte, 1), 1); }
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

TEST(MainQueue, WatchedDescriptorFiresOnTheMainQueueUntilItsHandleGoes) {
  MainQueue main;
  Pipe pipe;
  std::string received;
  bool onMain = false;
  FdWatch watch = main.watchFileDescriptor(pipe.readEnd(), FdEvent::read, [&](FdEvent ready) {
    EXPECT_EQ(ready, FdEvent::read);
    onMain = main.isCurrent();
    char byte = 0;
    while (::read(pipe.readEnd(), &byte, 1) == 1) {
      received += byte;
    }
  });
  ASSERT_TRUE(watch.isActive());
  EXPECT_EQ(main.drain(), 0u);  // nothing to read yet
  pipe.write('a');
  pipe.write('b');
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_EQ(received, "ab");
  EXPECT_TRUE(onMain);

  FdWatch moved = std::move(watch);
  EXPECT_FALSE(watch.isActive());
  pipe.write('c');
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_EQ(received, "abc");
  { FdWatch gone = std::move(moved); }
  pipe.write('d');
  EXPECT_EQ(main.drain(), 0u);
  EXPECT_EQ(received, "abc");

  // Nothing is registered for what cannot be watched.
  EXPECT_FALSE(main.watchFileDescriptor(-1, FdEvent::read, [](FdEvent) {}).isActive());
  EXPECT_FALSE(main.watchFileDescriptor(pipe.readEnd(), FdEvent::none, [](FdEvent) {}).isActive());
}

// Uses up the process's descriptors, then runs a main queue that another thread stops.
void runMainQueueWithoutFreeDescriptors() {
  rlimit limit{};
  limit.rlim_cur = 64;
  limit.rlim_max = 64;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  MainQueue queue;
  std::thread poster([&] { queue.async([&] { queue.stop(); }); });
  queue.run();  // blocked until the task posted from the other thread stops it
  poster.join();
  std::exit(0);
}

TEST(MainQueue, WorksInAProcessWithoutFreeDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to report on the child";
#endif
  // In a child process: the host that loaded us may have used up its descriptors.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runMainQueueWithoutFreeDescriptors(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DispatchTest, BlockedRunWakesForADescriptorWatchedFromAWorker) {
  // The main queue blocks with nothing to do; a worker makes a pipe readable and then starts
  // watching it, and the handler ends the run.
  MainQueue& main = runtime.mainQueue();
  Pipe pipe;
  FdWatch watch;
  std::mutex watchMutex;
  FdEvent seen = FdEvent::none;
  main.async([&] {
    runtime.globalQueue().async([&] {
      pipe.write('x');
      std::lock_guard lock(watchMutex);
      watch = main.watchFileDescriptor(pipe.readEnd(), FdEvent::read | FdEvent::write,
                                       [&](FdEvent ready) {
                                         seen = ready;
                                         main.stop();
                                       });
    });
  });
  main.run();
  EXPECT_EQ(seen, FdEvent::read);  // a read end is never writable
  std::lock_guard lock(watchMutex);
  watch.cancel();
  EXPECT_FALSE(watch.isActive());
}

TEST_F(DispatchTest, DescriptorHandlersAndTasksShareTheLoop) {
  // A write end is ready at once; its handler runs between tasks and stops itself.
  MainQueue& main = runtime.mainQueue();
  Pipe pipe;
  std::vector<std::string> order;
  FdWatch watch;
  watch = main.watchFileDescriptor(pipe.writeEnd(), FdEvent::write, [&](FdEvent ready) {
    order.push_back(ready == FdEvent::write ? "writable" : "?");
    watch.cancel();
  });
  main.async([&] { order.push_back("task"); });
  runUntilIdle(runtime, clock);
  EXPECT_EQ(order, (std::vector<std::string>{"task", "writable"}));
  EXPECT_FALSE(watch.isActive());
}

TEST(Notifications, DeliverOnTheMainQueueToObserversOfTheName) {
  MainQueue main;
  NotificationCenter center(main);
  std::vector<std::string> seen;
  auto token = center.addObserver("BackupListDidChange", [&](const Notification& n) {
    seen.push_back(n.name + (n.object.has_value() ? "+object" : ""));
  });
  center.addObserver("Other", [&](const Notification&) { seen.push_back("other"); });

  std::thread poster([&] { center.post("BackupListDidChange"); });
  poster.join();
  EXPECT_TRUE(seen.empty());  // posted off the main queue: delivered when it runs
  main.drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"BackupListDidChange"}));

  main.async([&] { center.post("BackupListDidChange", std::string("sender")); });
  main.drain();
  EXPECT_EQ(seen.back(), "BackupListDidChange+object");

  std::thread([&] { center.post("BackupListDidChange"); }).join();
  center.removeObserver(token);  // removed before the queued delivery runs
  main.drain();
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace tarsek::platform::dispatch
