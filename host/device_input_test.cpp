// The device's input on a toolkit of its own: fingers as a pointer device reports them,
// the wheel over scroll views, typing into the first responder.
#include "host/device_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_startup.h"
#include "platform/uikit/application.h"
#include "platform/uikit/scroll_view.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/view.h"
#include "platform/uikit/window.h"

namespace tarsek::host {
namespace {

namespace uikit = platform::uikit;
using uikit::UITouchPhase;

// Writes down, for every event it is sent, the phases of all its touches.
class RecordingWindow : public uikit::UIWindow {
 public:
  std::vector<std::string> events;
  void touchesBegan(const uikit::TouchSet&, uikit::UIEvent* event) override { note(event); }
  void touchesMoved(const uikit::TouchSet&, uikit::UIEvent* event) override { note(event); }
  void touchesEnded(const uikit::TouchSet&, uikit::UIEvent* event) override { note(event); }
  void touchesCancelled(const uikit::TouchSet&, uikit::UIEvent* event) override { note(event); }

 private:
  void note(uikit::UIEvent* event) {
    static const char* kNames[] = {"began", "moved", "stationary", "ended", "cancelled"};
    std::string line;
    for (const auto& touch : event->allTouches()) {
      line += std::string(line.empty() ? "" : " ") + kNames[static_cast<int>(touch->phase())];
    }
    if (events.empty() || events.back() != line) {
      events.push_back(line);
    }
  }
};

class DeviceInputTest : public uikit::testing::ToolkitTest {
 protected:
  DeviceInputTest() {
    window->makeKeyAndVisible();
    uikit::UIApplication::sharedApplication().launch();
  }
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  DeviceTouches touches{clock};
};

TEST_F(DeviceInputTest, FingersBecomeOneEventPerChangeWithEveryFingerThatIsDown) {
  std::string error;
  ASSERT_TRUE(touches.apply(UITouchPhase::began, {{1, {100, 100}}, {2, {200, 100}}}, &error));
  ASSERT_TRUE(touches.apply(UITouchPhase::moved, {{2, {220, 140}}}, &error));
  ASSERT_TRUE(touches.apply(UITouchPhase::began, {{3, {300, 300}}}, &error));
  ASSERT_TRUE(touches.apply(UITouchPhase::ended, {{1, {100, 100}}, {3, {300, 300}}}, &error));
  EXPECT_EQ(touches.down(), 1u);
  ASSERT_TRUE(touches.apply(UITouchPhase::cancelled, {{2, {220, 140}}}, &error));
  EXPECT_EQ(window->events, (std::vector<std::string>{"began began", "stationary moved",
                                                      "stationary stationary began",
                                                      "ended stationary ended", "cancelled"}));

  struct Refused {
    const char* name;
    UITouchPhase phase;
    std::vector<DeviceTouches::Contact> contacts;
  };
  ASSERT_TRUE(touches.apply(UITouchPhase::began, {{7, {10, 10}}}, &error));
  const Refused refused[] = {
      {"a finger already down", UITouchPhase::began, {{7, {10, 10}}}},
      {"a finger that is not down", UITouchPhase::moved, {{8, {10, 10}}}},
      {"a finger given twice", UITouchPhase::began, {{9, {1, 1}}, {9, {2, 2}}}},
      {"no finger", UITouchPhase::ended, {}},
      {"the stationary phase", UITouchPhase::stationary, {{7, {10, 10}}}},
  };
  const size_t before = window->events.size();
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    error.clear();
    EXPECT_FALSE(touches.apply(r.phase, r.contacts, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(window->events.size(), before);
  EXPECT_EQ(touches.down(), 1u);

  // Leaving for the background loses the finger: it is cancelled, and none is taken.
  uikit::UIApplication::sharedApplication().enterBackground();
  EXPECT_FALSE(touches.apply(UITouchPhase::began, {{10, {5, 5}}}, &error));
  EXPECT_EQ(window->events.back(), "cancelled");
  EXPECT_EQ(touches.down(), 0u);
  uikit::UIApplication::sharedApplication().enterForeground();
}

TEST_F(DeviceInputTest, TheWheelScrollsTheScrollViewUnderThePointWithinItsContent) {
  auto scroll = std::make_shared<uikit::UIScrollView>(uikit::CGRectMake(0, 100, 390, 400));
  scroll->setContentSize({390, 1000});
  auto row = std::make_shared<uikit::UIView>(uikit::CGRectMake(0, 0, 390, 44));
  scroll->addSubview(row);
  window->addSubview(scroll);
  struct Case {
    uikit::CGPoint at;
    double dy;
    bool scrolls;
    double offset;
  };
  const Case cases[] = {
      {{195, 120}, 250, true, 250},    // on a view inside it
      {{195, 300}, 10000, true, 600},  // clamped to the content's end
      {{195, 300}, -700, true, 0},     // and to its start
      {{195, 50}, 100, false, 0},      // above it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dy);
    EXPECT_EQ(scrollAt(c.at, {0, c.dy}), c.scrolls);
    EXPECT_EQ(scroll->contentOffset().y, c.offset);
  }
  scroll->scrollEnabled = false;
  EXPECT_FALSE(scrollAt({195, 300}, {0, 100}));
}

TEST_F(DeviceInputTest, TypingGoesToTheFirstResponderWithTheReturnAndDeleteKeys) {
  EXPECT_FALSE(typeIntoFirstResponder("lost"));
  auto field = std::make_shared<uikit::UITextField>(uikit::CGRectMake(10, 100, 300, 36));
  window->addSubview(field);
  struct CountsReturns : uikit::UITextFieldDelegate {
    int returns = 0;
    bool textFieldShouldReturn(uikit::UITextField&) override {
      ++returns;
      return true;
    }
  } delegate;
  field->delegate = &delegate;
  ASSERT_TRUE(field->becomeFirstResponder());
  EXPECT_TRUE(typeIntoFirstResponder("Chợx\b sáng\n"));
  EXPECT_EQ(field->text, "Chợ sáng");
  EXPECT_EQ(delegate.returns, 1);
  // Through a number pad only digits arrive; its delete and return keys still work.
  field->text.clear();
  field->keyboardType = uikit::UIKeyboardType::numberPad;
  EXPECT_TRUE(typeIntoFirstResponder("1a2\b3 4\n"));
  EXPECT_EQ(field->text, "134");
  EXPECT_EQ(delegate.returns, 2);
  field->delegate = nullptr;
}

}  // namespace
}  // namespace tarsek::host
