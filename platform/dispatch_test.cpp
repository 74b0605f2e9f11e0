#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/notifications.h"

namespace tarsek::platform::dispatch {
namespace {

TEST(Dispatch, GroupWaitsForEveryJobAndSemaphoreBoundsThem) {
  ConcurrentQueue queue("test.copy");
  Group group;
  Semaphore slots(4);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    slots.wait();
    groupAsync(group, queue, [&] {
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

TEST(Dispatch, BlockedTasksDoNotStarveTheTasksTheyWaitFor) {
  // More blockers than cores: each waits for a task posted after it.
  ConcurrentQueue queue("test.nested");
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

TEST(Dispatch, TasksPostedTogetherDoNotWaitForEachOther) {
  // The first task waits for the second; both are posted before either runs.
  ConcurrentQueue queue("test.pair");
  Semaphore secondRan(0);
  Group group;
  groupAsync(group, queue, [&] { secondRan.wait(); });
  groupAsync(group, queue, [&] { secondRan.signal(); });
  EXPECT_TRUE(group.waitFor(std::chrono::seconds(30)));
}

TEST(Dispatch, SerialQueueKeepsPostingOrder) {
  auto queue = std::make_shared<SerialQueue>("test.serial");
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

TEST(Dispatch, SemaphoreTimesOut) {
  Semaphore semaphore(0);
  EXPECT_FALSE(semaphore.waitFor(std::chrono::milliseconds(1)));
  semaphore.signal();
  EXPECT_TRUE(semaphore.waitFor(std::chrono::milliseconds(1)));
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
