#include "platform/uikit/scroll_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/uikit/button.h"
#include "platform/uikit/keyboard.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {
namespace {

using testing::byTestId;

class DragRecorder : public UIScrollViewDelegate {
 public:
  void scrollViewDidScroll(UIScrollView&) override { ++scrolls; }
  void scrollViewWillBeginDragging(UIScrollView& view) override {
    told.push_back("begin");
    EXPECT_TRUE(view.isDragging());
  }
  void scrollViewDidEndDragging(UIScrollView& view, bool decelerate) override {
    told.push_back(decelerate ? "end decelerating" : "end");
    EXPECT_FALSE(view.isDragging());
  }
  std::vector<std::string> told;
  int scrolls = 0;
};

class ScrollViewTest : public testing::ToolkitTest {
 protected:
  ScrollViewTest() {
    scroll->accessibilityIdentifier = "scroll";
    scroll->setContentSize({390, 1000});
    scroll->delegate = &recorder;
    button->setTitle(std::string("Xoá"), UIControlStateNormal);
    button->accessibilityIdentifier = "button";
    button->setFrame(CGRectMake(20, 300, 200, 44));
    button->addTarget([this](UIControl&) { ++pressed; }, UIControlEventTouchUpInside);
    button->addTarget([this](UIControl&) { ++cancelled; }, UIControlEventTouchCancel);
    field->accessibilityIdentifier = "field";
    scroll->addSubview(button);
    scroll->addSubview(field);
    window->addSubview(scroll);
    window->makeKeyAndVisible();
  }

  DragRecorder recorder;
  int pressed = 0;
  int cancelled = 0;
  std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>();
  std::shared_ptr<UIScrollView> scroll =
      std::make_shared<UIScrollView>(CGRectMake(0, 100, 390, 400));
  std::shared_ptr<UIButton> button = UIButton::buttonWithType(UIButtonType::system);
  std::shared_ptr<UITextField> field = std::make_shared<UITextField>(CGRectMake(20, 20, 300, 40));
  testing::UiTester tester{clock, runtime};
};

TEST_F(ScrollViewTest, OneFingerDraggingMovesTheContentWithItClampedToTheContent) {
  struct Step {
    CGPoint by;
    CGFloat offset;
  };
  // Each drag starts where the last one left the content.
  const Step steps[] = {
      {{0, -120}, 120},   // up by as much as the finger went
      {{0, -1000}, 600},  // held at the end of the content (1000 less the 400 shown)
      {{0, 250}, 350},    // back down
      {{-150, 5}, 350},   // sideways over content that is no wider: no scroll
      {{0, 5000}, 0},     // held at the top
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.offset);
    ASSERT_TRUE(tester.drag(byTestId("scroll"), step.by, 10));
    EXPECT_EQ(scroll->contentOffset(), (CGPoint{0, step.offset}));
    EXPECT_FALSE(scroll->isDragging());
  }
  EXPECT_EQ(recorder.told, (std::vector<std::string>{"begin", "end", "begin", "end", "begin", "end",
                                                     "begin", "end"}));
  EXPECT_GT(recorder.scrolls, 4);

  // Less than the threshold moves nothing; with scrolling off a drag moves nothing either.
  ASSERT_TRUE(tester.drag(byTestId("scroll"), {0, -8}));
  scroll->scrollEnabled = false;
  ASSERT_TRUE(tester.drag(byTestId("scroll"), {0, -200}));
  EXPECT_EQ(scroll->contentOffset(), (CGPoint{0, 0}));
  EXPECT_EQ(recorder.told.size(), 8u);
}

TEST_F(ScrollViewTest, ADragThatBeginsOnAButtonScrollsAndCancelsTheButtonWhileATapPressesIt) {
  ASSERT_TRUE(tester.drag(byTestId("button"), {0, -100}));
  EXPECT_EQ(scroll->contentOffset(), (CGPoint{0, 100}));
  EXPECT_EQ(pressed, 0);
  EXPECT_EQ(cancelled, 1);
  ASSERT_TRUE(tester.tap(byTestId("button")));
  EXPECT_EQ(pressed, 1);
}

TEST_F(ScrollViewTest, ADragEndsTheEditingOnlyWhenTheScrollViewDismissesTheKeyboardOnDrag) {
  ASSERT_TRUE(tester.tap(byTestId("field")));
  ASSERT_TRUE(tester.settle());
  ASSERT_TRUE(Keyboard::shared().isVisible());
  ASSERT_TRUE(tester.drag(byTestId("scroll"), {0, -50}));
  EXPECT_TRUE(field->isFirstResponder());
  scroll->keyboardDismissMode = UIScrollViewKeyboardDismissMode::onDrag;
  ASSERT_TRUE(tester.drag(byTestId("scroll"), {0, 50}));
  EXPECT_FALSE(field->isFirstResponder());
  EXPECT_FALSE(Keyboard::shared().isVisible());
}

}  // namespace
}  // namespace tarsek::platform::uikit
