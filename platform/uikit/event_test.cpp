/*
 * Drives simulated fingers through the toolkit and checks who hears of them. A touch is hit-tested
 * to a window and a view, sent through sendEvent:, and then seen by recognisers, controls or plain
 * views. Most tests compare a log of short strings, so the order and number of deliveries count as
 * well as their content. The hook tests replace sendEvent: with a function that calls the previous
 * one, which is what keeps delivery working.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/uikit/application.h"
#include "platform/uikit/control.h"
#include "platform/uikit/gesture_recognizer.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/touch_driver.h"
#include "platform/uikit/view.h"
#include "platform/uikit/window.h"

// C linkage keeps these names unmangled so that they match the probe's definitions. The first
// installs a hook and reports success; the second returns a running count, which the test reads as
// a difference.
extern "C" bool tarsekProbeHookSendEvent();
extern "C" int tarsekProbeEventsSeen();

namespace tarsek::platform::uikit {
namespace {

// A view that writes down the touches it is sent.
class RecordingView : public UIView {
 public:
  // The log is held by reference, so the test's vector has to outlive the view. Several views can
  // share one log, which puts their entries in order of delivery.
  RecordingView(const CGRect& frame, std::string name, std::vector<std::string>& log)
      : UIView(frame), name_(std::move(name)), log_(log) {}
  void touchesBegan(const TouchSet& t, UIEvent*) override { note("began", t); }
  void touchesMoved(const TouchSet& t, UIEvent*) override { note("moved", t); }
  void touchesEnded(const TouchSet& t, UIEvent*) override { note("ended", t); }
  void touchesCancelled(const TouchSet& t, UIEvent*) override { note("cancelled", t); }

 private:
  // Writes entries such as "left began 1", where the number is how many touches came in this one
  // call.
  void note(const char* phase, const TouchSet& touches) {
    log_.push_back(name_ + " " + phase + " " + std::to_string(touches.size()));
  }
  std::string name_;
  std::vector<std::string>& log_;
};

// A window that lets through every touch that lands on nothing of its own content, as a
// floating overlay's window does.
class PassThroughWindow final : public UIWindow {
 public:
  // The base class answers with the window itself when no subview is hit. Turning that into null
  // makes the search go on to the window below.
  std::shared_ptr<UIView> hitTest(CGPoint point, UIEvent* event) override {
    auto hit = UIWindow::hitTest(point, event);
    return hit.get() == this ? nullptr : hit;
  }
};

class EventTest : public testing::ToolkitTest {
 protected:
  testing::TouchDriver fingers{clock};
};

TEST_F(EventTest, HitTestingSkipsWhatCannotBeTouchedAndKeepsToBounds) {
  auto window = std::make_shared<UIWindow>();
  window->makeKeyAndVisible();
  auto back = std::make_shared<UIView>(CGRectMake(0, 0, 200, 200));
  auto front = std::make_shared<UIView>(CGRectMake(0, 0, 200, 200));
  auto small = std::make_shared<UIView>(CGRectMake(0, 0, 50, 50));
  // A child sticking out of its parent's bounds: never hit outside them.
  auto outside = std::make_shared<UIView>(CGRectMake(40, 40, 100, 100));
  window->addSubview(back);
  window->addSubview(front);
  small->addSubview(outside);
  window->addSubview(small);

  struct Case {
    const char* name;
    std::function<void()> change;
    CGPoint point;
    UIView* expected;
  };
  // The point (45, 45) lies in small and in its child outside. The point (100, 100) is also within
  // the child's frame, which spans 40 to 140, but beyond small's 50 points, so front takes it. The
  // alpha cases mark the limit: 0.009 is skipped and 0.01 is still hit.
  const Case cases[] = {
      {"last subview first", [] {}, {100, 100}, front.get()},
      {"deepest view inside the bounds", [] {}, {45, 45}, outside.get()},
      {"a child outside its parent's bounds", [] {}, {100, 100}, front.get()},
      {"hidden front", [&] { front->setHidden(true); }, {100, 100}, back.get()},
      {"nearly transparent front", [&] { front->setAlpha(0.009); }, {100, 100}, back.get()},
      {"faint but visible front", [&] { front->setAlpha(0.01); }, {100, 100}, front.get()},
      {"front without interaction",
       [&] { front->userInteractionEnabled = false; },
       {100, 100},
       back.get()},
      {"parent without interaction hides its children",
       [&] { small->userInteractionEnabled = false; },
       {45, 45},
       front.get()},
      {"outside every view", [] {}, {300, 600}, window.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The views are shared by all cases, so each one starts from a visible, opaque and interactive
    // state.
    front->setHidden(false);
    front->setAlpha(1);
    front->userInteractionEnabled = true;
    small->userInteractionEnabled = true;
    c.change();
    EXPECT_EQ(window->hitTest(c.point, nullptr).get(), c.expected);
  }
  // A point outside the window gives null, unlike an empty spot inside it, which gives the window.
  EXPECT_EQ(window->hitTest({-1, 10}, nullptr), nullptr);
}

TEST_F(EventTest, AnOverriddenHitTestLetsTouchesThroughToTheWindowsBelow) {
  std::vector<std::string> log;
  auto host = std::make_shared<UIWindow>();
  host->makeKeyAndVisible();
  host->addSubview(std::make_shared<RecordingView>(CGRectMake(0, 0, 390, 844), "host", log));
  auto overlay = std::make_shared<PassThroughWindow>();
  overlay->windowLevel = UIWindowLevelAlert + 100;
  // Shown with setHidden rather than makeKeyAndVisible, so that the host stays the key window, as
  // the end of the test checks.
  overlay->setHidden(false);
  overlay->addSubview(
      std::make_shared<RecordingView>(CGRectMake(300, 65, 70, 70), "indicator", log));

  // The indicator covers x 300 to 370 and y 65 to 135. This touch misses it and falls through to
  // the host, while the one at (335, 100) lands on it.
  auto beside = fingers.down({100, 400});
  fingers.up(beside);
  auto on = fingers.down({335, 100});
  fingers.up(on);
  EXPECT_EQ(log, (std::vector<std::string>{"host began 1", "host ended 1", "indicator began 1",
                                           "indicator ended 1"}));
  EXPECT_EQ(beside->window(), host);
  EXPECT_EQ(on->window(), std::static_pointer_cast<UIWindow>(overlay));
  // The overlay stays above and the host keeps the key status.
  EXPECT_EQ(UIApplication::sharedApplication().windows().back(),
            std::static_pointer_cast<UIWindow>(overlay));
  EXPECT_TRUE(host->isKeyWindow());
}

TEST_F(EventTest, ATouchStaysWithTheViewItBeganOn) {
  std::vector<std::string> log;
  auto window = std::make_shared<UIWindow>();
  window->makeKeyAndVisible();
  window->addSubview(std::make_shared<RecordingView>(CGRectMake(0, 0, 100, 100), "left", log));
  window->addSubview(std::make_shared<RecordingView>(CGRectMake(100, 0, 100, 100), "right", log));
  auto touch = fingers.down({50, 50});
  fingers.move(touch, {150, 50});
  // The finger is now over the right view, yet the location is still given in the left view's
  // coordinates, beyond its width of 100.
  EXPECT_EQ(touch->locationInView(window->subviews()[0].get()), (CGPoint{150, 50}));
  EXPECT_EQ(touch->previousLocationInView(nullptr), (CGPoint{50, 50}));
  fingers.move(touch, {150, 50});  // no move: stationary, nobody is told
  EXPECT_EQ(touch->phase(), UITouchPhase::stationary);
  fingers.cancel(touch);
  // There is no entry from the right view and no second "moved".
  EXPECT_EQ(log, (std::vector<std::string>{"left began 1", "left moved 1", "left cancelled 1"}));
}

TEST_F(EventTest, AControlActsOnTouchUpInsideOnly) {
  auto window = std::make_shared<UIWindow>();
  window->makeKeyAndVisible();
  auto button = std::make_shared<UIControl>(CGRectMake(100, 100, 100, 40));
  window->addSubview(button);
  std::vector<std::string> sent;
  auto note = [&sent](const char* name) {
    return [&sent, name](UIControl&) { sent.push_back(name); };
  };
  button->addTarget(note("down"), UIControlEventTouchDown);
  button->addTarget(note("up inside"), UIControlEventTouchUpInside);
  button->addTarget(note("up outside"), UIControlEventTouchUpOutside);
  button->addTarget(note("exit"), UIControlEventTouchDragExit);
  button->addTarget(note("enter"), UIControlEventTouchDragEnter);
  button->addTarget(note("cancel"), UIControlEventTouchCancel);

  struct Case {
    const char* name;
    std::vector<CGPoint> path;  // down at the first point, moves, up at the last
    bool cancel;
    std::vector<std::string> expected;
  };
  // The button spans x 100 to 200 and y 100 to 140, so y 300 is well outside it and y 130 is back
  // in. A touch that begins at x 50 belongs to the window, and sliding it onto the button sends
  // nothing.
  const Case cases[] = {
      {"tap", {{150, 120}}, false, {"down", "up inside"}},
      {"out and back in",
       {{150, 120}, {150, 300}, {150, 130}},
       false,
       {"down", "exit", "enter", "up inside"}},
      {"released outside", {{150, 120}, {150, 300}}, false, {"down", "exit", "up outside"}},
      {"cancelled", {{150, 120}}, true, {"down", "cancel"}},
      {"began beside the control", {{50, 120}, {150, 120}}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    auto touch = fingers.down(c.path.front());
    // Only the touch that begins beside the button expects no events, so an empty list also means
    // no highlight.
    EXPECT_EQ(button->isHighlighted(), !c.expected.empty());
    // The first point was used by the touch down. The finger lifts wherever the last move left it.
    for (size_t i = 1; i < c.path.size(); ++i) {
      fingers.move(touch, c.path[i]);
    }
    c.cancel ? fingers.cancel(touch) : fingers.up(touch);
    EXPECT_EQ(sent, c.expected);
    // The same button serves every case, so tracking and highlight must both be gone before the
    // next.
    EXPECT_FALSE(button->isTracking());
    EXPECT_FALSE(button->isHighlighted());
  }

  button->setEnabled(false);
  sent.clear();
  auto touch = fingers.down({150, 120});
  fingers.up(touch);
  EXPECT_TRUE(sent.empty());
}

TEST_F(EventTest, ReplacingSendEventSeesEveryEventAndStillDelivers) {
  auto window = std::make_shared<UIWindow>();
  window->makeKeyAndVisible();
  auto button = std::make_shared<UIControl>(CGRectMake(0, 0, 100, 100));
  window->addSubview(button);
  int taps = 0;
  button->addTarget([&taps](UIControl&) { ++taps; }, UIControlEventTouchUpInside);

  // The replacement is a lambda without captures, passed as a plain function, so it can reach the
  // previous implementation and the log only through statics.
  static UIWindow::SendEventImp previous;
  static std::vector<std::string>* seen = nullptr;
  std::vector<std::string> phases;
  seen = &phases;
  ASSERT_TRUE(runtime::MSHookMessageEx(
      runtime::objc_getClass("UIWindow"), "sendEvent:",
      [](UIWindow& w, UIEvent& event) {
        // Delivery comes first and the note after it. Without this call the button would get no
        // touches and taps would stay 0.
        previous(w, event);
        if (seen != nullptr) {
          for (const auto& touch : event.allTouches()) {
            seen->push_back(touch->phase() == UITouchPhase::began   ? "began"
                            : touch->phase() == UITouchPhase::ended ? "ended"
                                                                    : "other");
          }
        }
      },
      &previous));
  auto touch = fingers.down({50, 50});
  fingers.up(touch);
  // The hook is not taken off in this test, so the pointer is cleared before the local vector it
  // refers to goes out of scope.
  seen = nullptr;
  EXPECT_EQ(phases, (std::vector<std::string>{"began", "ended"}));
  EXPECT_EQ(taps, 1);
}

TEST_F(EventTest, AHookFromALibraryWithHiddenSymbolsSeesTheEvents) {
  auto window = std::make_shared<UIWindow>();
  window->makeKeyAndVisible();
  auto button = std::make_shared<UIControl>(CGRectMake(0, 0, 100, 100));
  window->addSubview(button);
  int taps = 0;
  button->addTarget([&taps](UIControl&) { ++taps; }, UIControlEventTouchUpInside);
  ASSERT_TRUE(tarsekProbeHookSendEvent());
  // The count is taken after the hook is in and compared as a difference, so earlier events do not
  // matter. One event for the touch down and one for the lift make 2.
  const int before = tarsekProbeEventsSeen();
  auto touch = fingers.down({50, 50});
  fingers.up(touch);
  EXPECT_EQ(tarsekProbeEventsSeen() - before, 2);
  EXPECT_EQ(taps, 1);
}

TEST_F(EventTest, EachEventCarriesEveryFingerDownInItsPhase) {
  std::vector<std::string> log;
  auto window = std::make_shared<UIWindow>();
  window->makeKeyAndVisible();
  window->addSubview(std::make_shared<RecordingView>(CGRectMake(0, 0, 390, 844), "host", log));
  static UIWindow::SendEventImp previous;
  static std::vector<std::string>* events = nullptr;
  std::vector<std::string> seen;
  events = &seen;
  ASSERT_TRUE(runtime::MSHookMessageEx(
      runtime::objc_getClass("UIWindow"), "sendEvent:",
      [](UIWindow& w, UIEvent& event) {
        previous(w, event);
        if (events == nullptr || event.type() != UIEventType::touches) {
          return;
        }
        std::string phases;
        for (const auto& touch : event.allTouches()) {
          // Indexed by the phase's value, so the letters must keep the order of UITouchPhase:
          // began, moved, stationary, ended, cancelled.
          const char* names[] = {"B", "M", "S", "E", "C"};
          phases += names[static_cast<int>(touch->phase())];
        }
        events->push_back(phases);
      },
      &previous));
  auto first = fingers.down({100, 100});
  auto second = fingers.down({200, 100});
  fingers.move(first, {110, 100});
  auto third = fingers.down({300, 100});
  fingers.up(second);
  fingers.cancel(first);
  fingers.up(third);
  events = nullptr;
  // One string per event, with a letter per finger in the order they went down. When the third
  // lands, the other two are stationary: "SSB". Lifting the second gives "SES", and it is missing
  // from the next event, "CS", where the first is cancelled.
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "SB", "MS", "SSB", "SES", "CS", "E"}));
  // The view hears only about the fingers that changed.
  EXPECT_EQ(
      log, (std::vector<std::string>{"host began 1", "host began 1", "host moved 1", "host began 1",
                                     "host ended 1", "host cancelled 1", "host ended 1"}));
}

TEST_F(EventTest, ATapRecogniserTakesTheTouchFromItsView) {
  std::vector<std::string> log;
  auto window = std::make_shared<UIWindow>();
  window->makeKeyAndVisible();
  auto target = std::make_shared<RecordingView>(CGRectMake(0, 0, 200, 200), "view", log);
  window->addSubview(target);
  std::vector<UIGestureRecognizerState> states;
  // The state is noted inside the action, since the recogniser is back to possible by the time the
  // lift returns.
  auto tap = std::make_shared<UITapGestureRecognizer>(
      [&states](UIGestureRecognizer& r) { states.push_back(r.state()); });
  // On the superview: recognisers of ancestors see the touches too.
  window->addGestureRecognizer(tap);

  auto touch = fingers.down({100, 100});
  EXPECT_EQ(tap->state(), UIGestureRecognizerState::possible);
  fingers.move(touch, {105, 104});  // within the slop
  fingers.up(touch);
  EXPECT_EQ(states, (std::vector<UIGestureRecognizerState>{UIGestureRecognizerStateRecognized}));
  // Recognition comes with the lift, so the view gets a cancel in place of its ending. The small
  // move before it was still delivered.
  EXPECT_EQ(log, (std::vector<std::string>{"view began 1", "view moved 1", "view cancelled 1"}));
  EXPECT_EQ(tap->state(), UIGestureRecognizerState::possible);  // ready for the next

  // Moving too far fails the tap; the view then gets the whole sequence.
  log.clear();
  touch = fingers.down({100, 100});
  // Thirty points is beyond the slop, where the earlier move of about six was not. The tap stays
  // failed while the finger is down.
  fingers.move(touch, {100, 130});
  EXPECT_EQ(tap->state(), UIGestureRecognizerState::failed);
  fingers.up(touch);
  EXPECT_EQ(states.size(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"view began 1", "view moved 1", "view ended 1"}));

  // Two fingers fail a one-finger tap; without cancelling, a recognised tap leaves the view
  // its ending.
  auto two = fingers.down({{50, 50}, {150, 150}});
  fingers.up(two[0]);
  fingers.up(two[1]);
  EXPECT_EQ(states.size(), 1u);
  tap->cancelsTouchesInView = false;
  log.clear();
  touch = fingers.down({100, 100});
  fingers.up(touch);
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"view began 1", "view ended 1"}));

  // A disabled recogniser sees nothing; a two-finger tap needs both fingers.
  tap->enabled = false;
  touch = fingers.down({100, 100});
  fingers.up(touch);
  EXPECT_EQ(states.size(), 2u);
  int twoFingerTaps = 0;
  auto twoFingers = std::make_shared<UITapGestureRecognizer>(
      [&twoFingerTaps](UIGestureRecognizer&) { ++twoFingerTaps; });
  twoFingers->numberOfTouchesRequired = 2;
  // The one-finger tap is disabled by now, so it plays no part in what follows.
  target->addGestureRecognizer(twoFingers);
  touch = fingers.down({100, 100});
  fingers.up(touch);
  EXPECT_EQ(twoFingerTaps, 0);
  two = fingers.down({{50, 50}, {150, 150}});
  fingers.up(two[0]);
  EXPECT_EQ(twoFingerTaps, 0);  // one finger still down
  // The action waits for the last finger to lift and then runs once for the pair.
  fingers.up(two[1]);
  EXPECT_EQ(twoFingerTaps, 1);
}

TEST_F(EventTest, APanRecogniserReportsItsStatesAndTranslation) {
  auto window = std::make_shared<UIWindow>();
  window->makeKeyAndVisible();
  auto container = std::make_shared<UIView>(CGRectMake(0, 0, 390, 844));
  auto handle = std::make_shared<UIView>(CGRectMake(300, 65, 70, 70));
  container->setTransform(CGAffineTransformMakeScale(2, 2));  // translation in its own units
  window->addSubview(container);
  window->addSubview(handle);
  std::vector<std::string> seen;
  auto pan = std::make_shared<UIPanGestureRecognizer>([&](UIGestureRecognizer& r) {
    auto& p = static_cast<UIPanGestureRecognizer&>(r);
    // The same translation is read twice: in the window's units, and in those of the container,
    // whose scale of 2 halves it.
    const CGPoint t = p.translationInView(nullptr);
    const CGPoint scaled = p.translationInView(container.get());
    // Indexed by the state's value, so the order has to match UIGestureRecognizerState.
    const char* names[] = {"possible", "began", "changed", "ended", "cancelled", "failed"};
    seen.push_back(std::string(names[static_cast<int>(r.state())]) + " " +
                   std::to_string(static_cast<int>(t.x)) + "," +
                   std::to_string(static_cast<int>(t.y)) + " /2 " +
                   std::to_string(static_cast<int>(scaled.x)));
  });
  handle->addGestureRecognizer(pan);

  auto touch = fingers.down({335, 100});
  // This is a move of (-5, 3), just under 6 points, and no action runs.
  fingers.move(touch, {330, 103});  // under the threshold: still possible
  EXPECT_EQ(pan->state(), UIGestureRecognizerState::possible);
  fingers.move(touch, {315, 100});
  fingers.move(touch, {235, 140});
  fingers.up(touch);
  // Translation counts from the touch down at (335, 100), not from where the pan was recognised:
  // the move to x 315 gives -20 at once, and (235, 140) gives -100,40. The lift repeats the last
  // value.
  EXPECT_EQ(seen, (std::vector<std::string>{"began -20,0 /2 -10", "changed -100,40 /2 -50",
                                            "ended -100,40 /2 -50"}));
  EXPECT_EQ(pan->state(), UIGestureRecognizerState::possible);

  // Cancelled once begun; a touch that never moved far enough fails without an action.
  seen.clear();
  touch = fingers.down({335, 100});
  fingers.move(touch, {335, 150});
  fingers.cancel(touch);
  // The 50-point move begins the pan and the cancel ends it, which makes two actions.
  ASSERT_EQ(seen.size(), 2u);
  // rfind with position 0 tests for a prefix, so the translation after the state's name is left
  // out of the check.
  EXPECT_EQ(seen[1].rfind("cancelled", 0), 0u) << seen[1];
  seen.clear();
  touch = fingers.down({335, 100});
  fingers.up(touch);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tarsek::platform::uikit
