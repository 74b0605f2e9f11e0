#include "platform/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace tarsek::platform {
namespace {

TimePoint at(double secs) {
  return fromSecondsSince1970(secs);
}

TEST(VirtualClock, FiresInTimeOrderWithTiesInPostingOrder) {
  VirtualClock clock(at(1000));
  std::vector<std::string> fired;
  clock.callAt(at(1003), [&] { fired.push_back("c@3"); });
  clock.callAt(at(1001), [&] { fired.push_back("a@1"); });
  clock.callAt(at(1003), [&] { fired.push_back("d@3"); });
  clock.callAt(at(1001), [&] { fired.push_back("b@1"); });
  clock.callAt(at(1010), [&] { fired.push_back("late"); });

  clock.advance(seconds(2));
  EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "b@1"}));
  EXPECT_EQ(clock.now(), at(1002));
  clock.advanceTo(at(1005));
  EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "b@1", "c@3", "d@3"}));
}

TEST(VirtualClock, CallsMadeWhileFiringKeepTheOrder) {
  VirtualClock clock(at(0));
  std::vector<std::string> fired;
  clock.callAt(at(1), [&] {
    fired.push_back("first");
    clock.callAt(at(1), [&] { fired.push_back("same time, later"); });
    clock.callAt(at(2), [&] { fired.push_back("second"); });
  });
  clock.callAt(at(3), [&] { fired.push_back("third"); });
  clock.advance(seconds(5));
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "same time, later", "second", "third"}));
}

TEST(Dispatch, DelayedCallsAndTimersRunOnTheMainQueueInTimeOrder) {
  VirtualClock clock(at(0));
  dispatch::Runtime runtime(clock);
  std::vector<std::string> ran;
  auto timer = runtime.startTimer(runtime.mainQueue(), seconds(0), seconds(300), [&] {
    ran.push_back("tick@" + std::to_string(static_cast<long>(secondsSince1970(clock.now()))));
  });
  runtime.after(seconds(5), runtime.mainQueue(), [&] { ran.push_back("after5"); });
  runtime.after(seconds(2), runtime.mainQueue(), [&] {
    ran.push_back("after2");
    runtime.after(seconds(1), runtime.mainQueue(), [&] { ran.push_back("after2+1"); });
  });
  EXPECT_TRUE(ran.empty());  // nothing runs before the test moves time

  dispatch::runFor(runtime, clock, seconds(600));
  EXPECT_EQ(ran, (std::vector<std::string>{"tick@0", "after2", "after2+1", "after5", "tick@300",
                                           "tick@600"}));
  timer->cancel();
  dispatch::runFor(runtime, clock, seconds(900));
  EXPECT_EQ(ran.size(), 6u);
}

TEST(Dispatch, SleepOnVirtualClockMovesTimeWithoutWaiting) {
  VirtualClock clock(at(100));
  clock.sleepFor(seconds(0.3));
  EXPECT_DOUBLE_EQ(secondsSince1970(clock.now()), 100.3);
}

}  // namespace
}  // namespace tarsek::platform
