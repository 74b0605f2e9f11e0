/*
 * Exercises the method table through its public calls: a class is registered, a method added,
 * hooks installed with MSHookMessageEx, and the recorded order of calls compared. Hooks stay in
 * the process-wide table after a test ends, so the tests on Counter each use a class name of their
 * own. The last test goes through the real notification centre instead and has to leave its hook
 * harmless for later posts.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/notifications.h"

namespace tarsek::platform::runtime {
namespace {

// A receiver whose method records who ran, in order.
struct Counter {
  std::vector<std::string> calls;
};

using Record = Imp<void(Counter&, const std::string&)>;

// Calling this again with the same name returns the slot already there and drops the new lambda,
// so installed hooks survive.
Method<void(Counter&, const std::string&)>& recordMethod(const std::string& className) {
  return registerClass(className).addMethod<void(Counter&, const std::string&)>(
      "record:",
      [](Counter& self, const std::string& what) { self.calls.push_back("original " + what); });
}

TEST(Runtime, HooksChainAndEachReplacementReachesThePreviousOne) {
  auto& method = recordMethod("ChainedClass");
  Counter counter;
  method(counter, "a");
  EXPECT_EQ(counter.calls, (std::vector<std::string>{"original a"}));

  Record first;
  // The signature is deduced from `&first` alone, since a lambda cannot be matched to Imp. `first`
  // is empty here and is filled before the replacement goes in. The lambda refers to this local,
  // so the class must not be called once the test has returned.
  ASSERT_TRUE(MSHookMessageEx(
      objc_getClass("ChainedClass"), "record:",
      [&first](Counter& self, const std::string& what) {
        self.calls.push_back("first " + what);
        first(self, what);
      },
      &first));
  Record second;
  Error error;
  ASSERT_TRUE(MSHookMessageEx(
      objc_getClass("ChainedClass"), "record:",
      [&second](Counter& self, const std::string& what) {
        self.calls.push_back("second " + what);
        second(self, what);
      },
      &second, &error));

  counter.calls.clear();
  method(counter, "b");
  // The slot was fetched before either hook, yet runs both, because each call loads the current
  // implementation. The newest runs first: `second` holds the first replacement, and `first` holds
  // the original.
  EXPECT_EQ(counter.calls, (std::vector<std::string>{"second b", "first b", "original b"}));
  // Calls through a slot found again by name run the same chain.
  counter.calls.clear();
  recordMethod("ChainedClass")(counter, "c");
  EXPECT_EQ(counter.calls, (std::vector<std::string>{"second c", "first c", "original c"}));
}

TEST(Runtime, AFailedHookNamesTheProblemAndChangesNothing) {
  auto& method = recordMethod("UnhookedClass");
  struct Case {
    const char* className;
    const char* selector;
    long code;
    const char* mentions;
  };
  // For the unknown class the message can name only the selector, because MSHookMessageEx receives
  // a null pointer and not the name that was looked up.
  const Case cases[] = {
      {"UnhookedClass", "recordAll:", kErrorUnknownSelector, "recordAll:"},
      {"NoSuchClass", "record:", kErrorUnknownClass, "record:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.className) + " " + c.selector);
    Record previous;
    bool ran = false;
    Error error;
    EXPECT_FALSE(MSHookMessageEx(
        objc_getClass(c.className), c.selector,
        [&ran](Counter&, const std::string&) { ran = true; }, &previous, &error));
    EXPECT_EQ(error.domain, kRuntimeErrorDomain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_NE(error.localizedDescription.find(c.mentions), std::string::npos)
        << error.localizedDescription;
    // Every failure returns before the exchange, so `previous` is not written either.
    EXPECT_FALSE(previous);
    Counter counter;
    method(counter, "x");
    EXPECT_FALSE(ran);
    EXPECT_EQ(counter.calls, (std::vector<std::string>{"original x"}));
  }

  // A replacement with another signature is refused the same way.
  Imp<void(Counter&, int)> wrongPrevious;
  Error error;
  // The type of `wrongPrevious` makes the requested signature void(Counter&, int), which differs
  // from the one stored with the method.
  EXPECT_FALSE(MSHookMessageEx(
      objc_getClass("UnhookedClass"), "record:", [](Counter&, int) {}, &wrongPrevious, &error));
  EXPECT_EQ(error.code, kErrorSignatureMismatch);
  Counter counter;
  method(counter, "y");
  EXPECT_EQ(counter.calls, (std::vector<std::string>{"original y"}));
  // The signatures are compared before the empty implementation could be stored. The extra
  // parentheses keep the commas of the template arguments from splitting the macro's arguments.
  EXPECT_THROW((registerClass("UnhookedClass").addMethod<void(Counter&, int)>("record:", {})),
               std::logic_error);
}

TEST(Runtime, CallsOnOtherThreadsWhileAHookIsInstalledRunACompleteImplementation) {
  auto& method = recordMethod("ThreadedClass");
  // Sized before the threads start, so the references they hold stay valid. Each thread has its
  // own Counter, which is why `calls` needs no lock.
  std::vector<Counter> counters(4);
  std::vector<std::thread> callers;
  for (auto& counter : counters) {
    callers.emplace_back([&method, &counter] {
      for (int i = 0; i < 2000; ++i) {
        method(counter, "t");
      }
    });
  }
  Record previous;
  // Installed while the callers may be running. `previous` is written before the new
  // implementation is published with a release store, so a thread that loads the hook also sees
  // `previous` filled.
  ASSERT_TRUE(MSHookMessageEx(
      objc_getClass("ThreadedClass"), "record:",
      [&previous](Counter& self, const std::string& what) {
        self.calls.push_back("hooked");
        previous(self, what);
      },
      &previous));
  // The join must come before the counters are read and before `previous`, which the hook refers
  // to, goes out of scope.
  for (auto& caller : callers) {
    caller.join();
  }
  for (const auto& counter : counters) {
    // Each call ran either the original alone or the hook followed by the original.
    for (size_t i = 0; i < counter.calls.size(); ++i) {
      // Both entries come from one call on one thread, so nothing can stand between them.
      if (counter.calls[i] == "hooked") {
        ASSERT_LT(i + 1, counter.calls.size());
        EXPECT_EQ(counter.calls[i + 1], "original t");
      }
    }
  }
}

TEST(Runtime, TheNotificationCentreSendsEveryPostThroughItsHookableMethod) {
  VirtualClock clock{fromSecondsSince1970(1705314600)};
  dispatch::Runtime dispatchRuntime{clock};
  NotificationCenter center(dispatchRuntime.mainQueue());
  std::vector<std::string> seen;
  center.addObserver("Ping", [&](const Notification& n) {
    // The pointer form of any_cast gives null for another type, which is recorded as -1 instead of
    // throwing.
    const auto* count = std::any_cast<int>(&n.userInfo.at("count"));
    seen.push_back("observer " + std::to_string(count == nullptr ? -1 : *count));
  });

  using Post = Imp<void(NotificationCenter&, const std::string&, const std::any&, const UserInfo&)>;
  static Post previous;  // the hook lives as long as the process, as hooks do
  static std::vector<std::string>* hookSeen = nullptr;
  // Reached through a static pointer because `seen` is a local, while the hook outlives the test.
  hookSeen = &seen;
  ASSERT_TRUE(MSHookMessageEx(
      objc_getClass("NSNotificationCenter"), "postNotificationName:object:userInfo:",
      [](NotificationCenter& c, const std::string& name, const std::any& object,
         const UserInfo& userInfo) {
        previous(c, name, object, userInfo);
        if (hookSeen != nullptr) {
          hookSeen->push_back("hook " + name);
        }
      },
      &previous));

  dispatchRuntime.mainQueue().async([&] {
    center.postNotificationName("Ping", {}, {{"count", 3}});
    // Nothing observes "Other", so only the hook records it, which shows that post takes the same
    // hookable route.
    center.post("Other");
  });
  dispatch::runUntilIdle(dispatchRuntime, clock);
  // Later posts in the process still run the hook; with the pointer cleared it only forwards them
  // and does not touch the destroyed vector.
  hookSeen = nullptr;
  // Posted on the main queue: the observer runs inside the original, before the hook's own
  // work after it.
  EXPECT_EQ(seen, (std::vector<std::string>{"observer 3", "hook Ping", "hook Other"}));
}

}  // namespace
}  // namespace tarsek::platform::runtime
