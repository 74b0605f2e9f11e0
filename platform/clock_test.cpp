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

SteadyTime up(double secs) {
  return SteadyTime{} + seconds(secs);
}

TEST(VirtualClock, FiresInTimeOrderWithTiesInPostingOrder) {
  VirtualClock clock(at(1000));
  std::vector<std::string> fired;
  clock.callAt(up(3), [&] { fired.push_back("c@3"); });
  clock.callAt(up(1), [&] { fired.push_back("a@1"); });
  clock.callAt(up(3), [&] { fired.push_back("d@3"); });
  clock.callAt(up(1), [&] { fired.push_back("b@1"); });
  const Clock::CallId dropped = clock.callAt(up(2), [&] { fired.push_back("cancelled"); });
  clock.callAt(up(10), [&] { fired.push_back("late"); });
  EXPECT_TRUE(clock.cancel(dropped));
  EXPECT_FALSE(clock.cancel(dropped));

  clock.advance(seconds(2));
  EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "b@1"}));
  EXPECT_EQ(clock.now(), at(1002));
  EXPECT_EQ(clock.uptime(), up(2));
  clock.advance(seconds(3));
  EXPECT_EQ(fired, (std::vector<std::string>{"a@1", "b@1", "c@3", "d@3"}));
  EXPECT_EQ(clock.nextDue(), up(10));
}

TEST(VirtualClock, CallsMadeWhileFiringKeepTheOrder) {
  VirtualClock clock(at(0));
  std::vector<std::string> fired;
  clock.callAt(up(1), [&] {
    fired.push_back("first");
    clock.callAt(up(1), [&] { fired.push_back("same time, later"); });
    clock.callAt(up(2), [&] { fired.push_back("second"); });
  });
  clock.callAt(up(3), [&] { fired.push_back("third"); });
  clock.advance(seconds(5));
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "same time, later", "second", "third"}));
}

TEST(VirtualClock, SettingTheDateMovesWallTimeAlone) {
  VirtualClock clock(at(1000));
  clock.advance(seconds(5));
  EXPECT_EQ(clock.now(), at(1005));
  EXPECT_EQ(clock.uptime(), up(5));
  clock.setNow(at(500));  // back before the start
  EXPECT_EQ(clock.now(), at(500));
  EXPECT_EQ(clock.uptime(), up(5));
  clock.advance(seconds(1));
  EXPECT_EQ(clock.now(), at(501));
  EXPECT_EQ(clock.uptime(), up(6));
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

TEST(Dispatch, SettingTheDateMovesNoTimerOrDelayedCall) {
  VirtualClock clock(at(100000));
  dispatch::Runtime runtime(clock);
  std::vector<SteadyTime> ticks;
  bool delayedRan = false;
  auto timer = runtime.startTimer(runtime.mainQueue(), seconds(10), seconds(10),
                                  [&] { ticks.push_back(clock.uptime()); });
  runtime.after(seconds(25), runtime.mainQueue(), [&] { delayedRan = true; });

  clock.setNow(at(100000 + 86400));  // a day on: nothing falls due
  dispatch::runFor(runtime, clock, seconds(9.9));
  EXPECT_TRUE(ticks.empty());
  clock.setNow(at(100000 - 86400));  // a day back: nothing waits longer
  dispatch::runFor(runtime, clock, seconds(0.1));
  EXPECT_EQ(ticks, std::vector<SteadyTime>{up(10)});
  EXPECT_EQ(clock.now(), at(100000 - 86400) + seconds(0.1));
  dispatch::runFor(runtime, clock, seconds(14.9));
  EXPECT_FALSE(delayedRan);
  dispatch::runFor(runtime, clock, seconds(0.1));
  EXPECT_TRUE(delayedRan);
  EXPECT_EQ(ticks.size(), 2u);
}

TEST(Dispatch, SleepOnTheDrivingThreadMovesTimeWithoutWaiting) {
  VirtualClock clock(at(100));
  clock.sleepFor(seconds(0.3));
  EXPECT_DOUBLE_EQ(secondsSince1970(clock.now()), 100.3);
  EXPECT_EQ(clock.uptime(), up(0.3));
}

}  // namespace
}  // namespace tarsek::platform
