#include "platform/uikit/keyboard.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "platform/uikit/screen.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {
namespace {

using testing::byTestId;

// One notification as received: its name and the parts of its userInfo that the tests compare.
struct Heard {
  std::string name;
  CGRect begin;
  CGRect end;
  double duration = 0;
};

// Holds a window with two text fields and listens to four notifications. The two "change frame"
// notifications are not observed, so they never appear in the expected lists.
class KeyboardTest : public testing::ToolkitTest {
 protected:
  KeyboardTest() {
    for (const char* name : {UIKeyboardWillShowNotification, UIKeyboardDidShowNotification,
                             UIKeyboardWillHideNotification, UIKeyboardDidHideNotification}) {
      // `at` throws when a key is missing and `any_cast` when the stored type differs, so a change
      // to the userInfo's keys or types fails these tests too.
      tokens.push_back(notifications.addObserver(name, [this](const Notification& n) {
        heard.push_back(
            {n.name, std::any_cast<CGRect>(n.userInfo.at(UIKeyboardFrameBeginUserInfoKey)),
             std::any_cast<CGRect>(n.userInfo.at(UIKeyboardFrameEndUserInfoKey)),
             std::any_cast<double>(n.userInfo.at(UIKeyboardAnimationDurationUserInfoKey))});
      }));
    }
    // The comparison with `&second` counts as 0 or 1, which puts the first field at y = 100 and
    // the second at y = 150, so they do not overlap and can be tapped separately.
    for (auto* field : {&first, &second}) {
      *field =
          std::make_shared<UITextField>(CGRectMake(20, 100 + 50 * (field == &second), 200, 40));
      window->addSubview(*field);
    }
    first->accessibilityIdentifier = "first";
    second->accessibilityIdentifier = "second";
    window->makeKeyAndVisible();
  }
  ~KeyboardTest() override {
    // The observers capture `this` and write to `heard`, so they must be gone before the fixture's
    // members are destroyed.
    for (auto token : tokens) {
      notifications.removeObserver(token);
    }
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : heard) {
      out.push_back(h.name);
    }
    return out;
  }

  std::vector<Heard> heard;
  std::vector<NotificationCenter::Token> tokens;
  std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>();
  std::shared_ptr<UITextField> first;
  std::shared_ptr<UITextField> second;
  testing::UiTester tester{clock, runtime};
};

TEST_F(KeyboardTest, ItComesUpAlongTheBottomOfEachKindOfScreenAndTellsItsFrame) {
  struct Case {
    UIUserInterfaceIdiom idiom;
    UIDeviceOrientation orientation;
    CGRect frame;
  };
  // The y values are the screen height less the keyboard height: 844 - 336 = 508 and 390 - 209 =
  // 181 on the phone, 1180 - 313 = 867 and 820 - 398 = 422 on the pad.
  const Case cases[] = {
      {UIUserInterfaceIdiom::phone, UIDeviceOrientation::portrait, CGRectMake(0, 508, 390, 336)},
      {UIUserInterfaceIdiom::phone, UIDeviceOrientation::landscapeLeft,
       CGRectMake(0, 181, 844, 209)},
      {UIUserInterfaceIdiom::pad, UIDeviceOrientation::portrait, CGRectMake(0, 867, 820, 313)},
      {UIUserInterfaceIdiom::pad, UIDeviceOrientation::landscapeRight,
       CGRectMake(0, 422, 1180, 398)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.size.width);
    UIDevice::currentDevice().setUserInterfaceIdiom(c.idiom);
    UIDevice::currentDevice().setOrientation(c.orientation);
    // Also drops the hide notifications left by the previous round.
    heard.clear();
    ASSERT_TRUE(tester.tap(byTestId("first")));
    tester.pump(0);
    EXPECT_TRUE(Keyboard::shared().isVisible());
    EXPECT_EQ(Keyboard::shared().frame(), c.frame);
    ASSERT_EQ(names(), std::vector<std::string>{UIKeyboardWillShowNotification});
    EXPECT_EQ(heard[0].end, c.frame);
    // The move starts with the keyboard's top edge at the bottom of the screen.
    EXPECT_EQ(heard[0].begin.origin.y, UIScreen::mainScreen().bounds().size.height);
    EXPECT_EQ(heard[0].duration, Keyboard::kAnimationDuration);
    const auto shown = screenSnapshot()["system"]["keyboard"];
    EXPECT_EQ(shown["frame"],
              nlohmann::ordered_json::array(
                  {c.frame.origin.x, c.frame.origin.y, c.frame.size.width, c.frame.size.height}));
    EXPECT_EQ(shown["moving"], true);
    // "did show" once the move has taken its time on the clock, not before.
    tester.pump(0.2);
    EXPECT_EQ(heard.size(), 1u);
    // 0.2 + 0.05 reaches the 0.25 s of the animation, so the ending is now due.
    tester.pump(0.05);
    EXPECT_EQ(names(), (std::vector<std::string>{UIKeyboardWillShowNotification,
                                                 UIKeyboardDidShowNotification}));
    EXPECT_FALSE(screenSnapshot()["system"]["keyboard"].contains("moving"));
    // The next round needs the keyboard down, since a show is posted only when it comes up or
    // changes its frame.
    ASSERT_TRUE(first->resignFirstResponder());
    ASSERT_TRUE(tester.settle());
  }
}

TEST_F(KeyboardTest, MovingBetweenFieldsKeepsItUpAndTheLastResignationTakesItDown) {
  ASSERT_TRUE(tester.tap(byTestId("first")));
  ASSERT_TRUE(tester.settle());
  // Kept to check later that the hide starts from the frame the keyboard had while up.
  const CGRect up = Keyboard::shared().frame();
  ASSERT_TRUE(tester.tap(byTestId("second")));
  ASSERT_TRUE(tester.settle());
  EXPECT_TRUE(second->isFirstResponder());
  EXPECT_EQ(names(), (std::vector<std::string>{UIKeyboardWillShowNotification,
                                               UIKeyboardDidShowNotification}));
  // The second field asks for a dark keyboard, which the device shows.
  EXPECT_FALSE(screenSnapshot()["system"]["keyboard"].contains("appearance"));
  // Set while the field is already first responder: the snapshot reads the appearance when it is
  // taken, so no keyboard move is needed.
  second->keyboardAppearance = UIKeyboardAppearance::dark;
  EXPECT_EQ(screenSnapshot()["system"]["keyboard"]["appearance"], "dark");
  heard.clear();
  window->endEditing(true);
  tester.pump(0);
  EXPECT_FALSE(Keyboard::shared().isVisible());
  // The entry is gone as soon as the hide starts, although "did hide" is still to come.
  EXPECT_FALSE(screenSnapshot()["system"].contains("keyboard"));
  ASSERT_TRUE(tester.settle());
  ASSERT_EQ(names(), (std::vector<std::string>{UIKeyboardWillHideNotification,
                                               UIKeyboardDidHideNotification}));
  EXPECT_EQ(heard[0].begin, up);
  // 844 is the height of the phone's portrait screen, so the keyboard ends just below it.
  EXPECT_EQ(heard[0].end.origin.y, 844);
}

TEST_F(KeyboardTest, ItTypesOnlyTheKeysOfTheLayoutTheViewHoldingItAsksFor) {
  struct Case {
    UIKeyboardType type;
    const char* layout;  // in the snapshot; null for the default one
    const char* shown;   // of "a1.+#é2" typed
  };
  const Case cases[] = {
      {UIKeyboardType::defaultType, nullptr, "a1.+#é2"},
      {UIKeyboardType::emailAddress, "emailAddress", "a1.+#é2"},
      {UIKeyboardType::numberPad, "numberPad", "12"},
      {UIKeyboardType::asciiCapableNumberPad, "asciiCapableNumberPad", "12"},
      {UIKeyboardType::decimalPad, "decimalPad", "1.2"},
      {UIKeyboardType::phonePad, "phonePad", "1+#2"},
  };
  const std::string typed = "a1.+#é2";
  for (const Case& c : cases) {
    SCOPED_TRACE(keyboardTypeName(c.type));
    first->text.clear();
    first->keyboardType = c.type;
    EXPECT_EQ(Keyboard::shared().layout(), UIKeyboardType::defaultType);  // down: no layout
    ASSERT_TRUE(tester.type(byTestId("first"), typed));
    EXPECT_EQ(first->text, c.shown);
    EXPECT_EQ(Keyboard::shared().layout(), c.type);
    const auto keyboard = screenSnapshot()["system"]["keyboard"];
    if (c.layout != nullptr) {
      EXPECT_EQ(keyboard["layout"], c.layout);
    } else {
      EXPECT_FALSE(keyboard.contains("layout"));
    }
    // The device's input, in runs, goes through the same keys and says what it dropped;
    // the delete and return keys are on every layout.
    first->text.clear();
    EXPECT_EQ(Keyboard::type(*first, typed + "\b", /*inRuns=*/true), c.shown == typed);
    EXPECT_EQ(first->text, std::string(c.shown).substr(0, std::string(c.shown).size() - 1));
    // What the application or a paste inserts is not the keyboard's to refuse.
    first->insertText("x");
    EXPECT_EQ(first->text.back(), 'x');
    EXPECT_TRUE(Keyboard::type(*first, "\n"));
    ASSERT_TRUE(first->resignFirstResponder());
    ASSERT_TRUE(tester.settle());
  }
}

TEST_F(KeyboardTest, AFieldLeavingItsWindowOrTheWindowGoingTakesItDown) {
  ASSERT_TRUE(first->becomeFirstResponder());
  ASSERT_TRUE(tester.settle());
  first->removeFromSuperview();
  EXPECT_FALSE(Keyboard::shared().isVisible());

  // No time has passed since the hide began, so this show replaces it and the pending "did hide"
  // is dropped.
  ASSERT_TRUE(second->becomeFirstResponder());
  EXPECT_TRUE(Keyboard::shared().isVisible());
  ASSERT_TRUE(tester.settle());
  heard.clear();
  // Gives up the fixture's own reference to the field first, so that the window goes while its
  // field is still first responder.
  second.reset();
  window.reset();
  EXPECT_FALSE(Keyboard::shared().isVisible());
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(names(), (std::vector<std::string>{UIKeyboardWillHideNotification,
                                               UIKeyboardDidHideNotification}));
}

TEST_F(KeyboardTest, TurningTheScreenWhileItIsUpGivesItTheNewFrame) {
  ASSERT_TRUE(first->becomeFirstResponder());
  ASSERT_TRUE(tester.settle());
  heard.clear();
  UIDevice::currentDevice().setOrientation(UIDeviceOrientation::landscapeLeft);
  ASSERT_TRUE(tester.settle());
  // A turn is reported as a second show with no hide before it; the begin frame is the portrait
  // one, not a place below the screen.
  ASSERT_EQ(names(), (std::vector<std::string>{UIKeyboardWillShowNotification,
                                               UIKeyboardDidShowNotification}));
  EXPECT_EQ(heard[0].begin, CGRectMake(0, 508, 390, 336));
  EXPECT_EQ(heard[0].end, CGRectMake(0, 181, 844, 209));
  EXPECT_EQ(Keyboard::shared().frame(), CGRectMake(0, 181, 844, 209));
}

}  // namespace
}  // namespace tarsek::platform::uikit
