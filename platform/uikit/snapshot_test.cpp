#include "platform/uikit/snapshot.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <numbers>

#include "platform/uikit/application.h"
#include "platform/uikit/control.h"
#include "platform/uikit/gesture_recognizer.h"
#include "platform/uikit/label.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {
namespace {

using testing::byTag;
using testing::byTestId;
using testing::byType;
using testing::descendant;

class SnapshotTest : public testing::ToolkitTest {
 protected:
  testing::UiTester tester{clock, runtime};
};

std::string fixturePath(const char* name) {
  const char* root = std::getenv("TARSEK_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/platform/uikit/testdata/" + name;
}

TEST_F(SnapshotTest, ASmallScreenMatchesItsCheckedInSnapshot) {
  auto host = std::make_shared<UIWindow>();
  host->setBackgroundColor(UIColor::blackColor());
  host->makeKeyAndVisible();
  auto banner = std::make_shared<UIView>(CGRectMake(0, -80, 390, 80));
  banner->tag = 8888;
  banner->setBackgroundColor(UIColor::colorWithRed(0.9, 0.3, 0.3, 1.0));
  host->addSubview(banner);
  auto close = std::make_shared<UIControl>(CGRectMake(320, 0, 70, 80));
  close->accessibilityIdentifier = "close";
  close->setAccessibilityLabel("✕");
  banner->addSubview(close);
  auto hiddenView = std::make_shared<UIView>(CGRectMake(10, 10, 10, 10));
  hiddenView->setHidden(true);
  hiddenView->userInteractionEnabled = false;
  host->addSubview(hiddenView);

  auto overlay = std::make_shared<UIWindow>();
  overlay->windowLevel = UIWindowLevelAlert + 100;
  overlay->setHidden(false);
  auto indicator = std::make_shared<UIView>(CGRectMake(300, 65, 70, 70));
  indicator->accessibilityIdentifier = "indicator";
  overlay->addSubview(indicator);
  auto body = std::make_shared<UIView>(CGRectMake(5, 5, 60, 60));
  body->setBackgroundColor(UIColor::colorWithRed(0.15, 0.15, 0.2, 0.95));
  body->layer().cornerRadius = 30;
  body->layer().shadowOpacity = 0.3f;
  body->layer().shadowOffset = {0, 4};
  body->layer().shadowRadius = 8;
  indicator->addSubview(body);
  auto ring = CAShapeLayer::layer();
  ring->path = UIBezierPath::bezierPathWithArcCenter({35, 35}, 30, -std::numbers::pi / 2,
                                                     3 * std::numbers::pi / 2, true);
  ring->fillColor.reset();
  ring->strokeColor = UIColor::colorWithRed(1.0, 0.6, 0.0, 1.0);
  ring->lineWidth = 5;
  ring->lineCap = kCALineCapRound;
  ring->setStrokeEnd(0);
  ring->setFrame(indicator->bounds());
  indicator->layer().addSublayer(ring);
  auto hiddenWindow = std::make_shared<UIWindow>();
  hiddenWindow->windowLevel = UIWindowLevelAlert + 1;

  // Caught mid-way: the banner sliding in on a spring, the ring growing, the indicator
  // shrinking under a tap.
  UIView::animateWithDuration(
      0.5, 0, 0.8, 0.5, UIViewAnimationOptionCurveEaseOut,
      [&] { banner->setFrame(CGRectMake(0, host->safeAreaInsets().top, 390, 80)); }, nullptr);
  auto grow = CABasicAnimation::animationWithKeyPath("strokeEnd");
  grow.fromValue = CGFloat{0};
  grow.toValue = CGFloat{0.456};
  grow.duration = 0.3;
  grow.timingFunction =
      CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseInEaseOut);
  ring->addAnimation(grow, "strokeEnd");
  ring->setStrokeEnd(0.456);
  UIView::animateWithDuration(
      0.1, [&] { indicator->setTransform(CGAffineTransformMakeScale(0.9, 0.9)); });
  tester.pump(0.05);
  testing::expectSnapshotMatches(fixturePath("small_screen.json"));

  // At rest, everything shows its model values and no animation is listed.
  ASSERT_TRUE(tester.settle());
  const auto settled = screenSnapshot();
  const auto& bannerEntry = settled["windows"][0]["children"][0];
  EXPECT_EQ(bannerEntry["tag"], 8888);
  EXPECT_EQ(bannerEntry["frame"], nlohmann::ordered_json::parse("[0, 47, 390, 80]"));
  EXPECT_FALSE(bannerEntry.contains("animations"));
  // Windows back to front: the host, the hidden one at alert level + 1, the overlay.
  EXPECT_EQ(settled["windows"][1]["hidden"], true);
  EXPECT_EQ(settled["windows"][2]["children"][0]["children"][1]["strokeEnd"], 0.456);
  EXPECT_EQ(settled["windows"][2]["children"][0]["transform"][0], 0.9);  // the model value
}

TEST_F(SnapshotTest, TextThatIsNotUtf8IsWrittenWithReplacementCharactersAndNeverThrows) {
  auto host = std::make_shared<UIWindow>();
  host->makeKeyAndVisible();
  auto label = std::make_shared<UILabel>(CGRectMake(0, 0, 200, 20));
  host->addSubview(label);
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},  // valid: kept as it is
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                     // a byte no UTF-8 has
      {"cut \xE1\xBA", "cut \xEF\xBF\xBD"},      // a sequence cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    label->text = c.text;
    for (int indent : {-1, 2}) {
      std::string text;
      ASSERT_NO_THROW(text = snapshotText(screenSnapshot(), indent));
      const auto parsed = nlohmann::json::parse(text);
      ASSERT_EQ(parsed["windows"][0]["children"][0]["text"], c.written);
    }
  }
}

TEST_F(SnapshotTest, TheTesterTapsOnlyWhatWouldReceiveTheTouch) {
  auto window = std::make_shared<UIWindow>();
  window->makeKeyAndVisible();
  auto button = std::make_shared<UIControl>(CGRectMake(100, 100, 100, 40));
  button->accessibilityIdentifier = "button";
  int taps = 0;
  button->addTarget([&taps](UIControl&) { ++taps; }, UIControlEventTouchUpInside);
  window->addSubview(button);
  EXPECT_TRUE(tester.tap(byTestId("button")));
  EXPECT_EQ(taps, 1);

  auto cover = std::make_shared<UIView>(CGRectMake(0, 0, 390, 300));
  cover->accessibilityIdentifier = "cover";
  window->addSubview(cover);
  EXPECT_NONFATAL_FAILURE(tester.tap(byTestId("button")), "would go to UIView \"cover\"");
  cover->userInteractionEnabled = false;  // now touches go through it
  EXPECT_TRUE(tester.tap(byTestId("button")));
  EXPECT_EQ(taps, 2);
  button->setHidden(true);
  EXPECT_NONFATAL_FAILURE(tester.tap(byTestId("button")), "would go to UIWindow");
  button->setHidden(false);
  button->setCenter({500, 120});  // off the screen
  EXPECT_NONFATAL_FAILURE(tester.tap(byTestId("button")), "would go to nothing");
  EXPECT_EQ(taps, 2);

  auto second = std::make_shared<UIControl>(CGRectMake(0, 400, 10, 10));
  window->addSubview(second);
  EXPECT_EQ(tester.findAll(byType<UIControl>("UIControl")).size(), 2u);
  EXPECT_NONFATAL_FAILURE(tester.one(byType<UIControl>("UIControl")), "found 2");
  EXPECT_NONFATAL_FAILURE(tester.one(byTag(99)), "found 0");
  second->tag = 99;
  EXPECT_EQ(tester.one(descendant(byType<UIWindow>("UIWindow"), byTag(99))), second);
}

TEST_F(SnapshotTest, ALayersDepthDecidesWhatIsDrawnOnTopAndWhatATouchReaches) {
  auto window = std::make_shared<UIWindow>();
  window->makeKeyAndVisible();
  auto panel = std::make_shared<UIControl>(CGRectMake(20, 300, 350, 130));
  panel->accessibilityIdentifier = "panel";
  int taps = 0;
  panel->addTarget([&taps](UIControl&) { ++taps; }, UIControlEventTouchUpInside);
  window->addSubview(panel);
  // Added later, over the panel's middle.
  auto spinner = std::make_shared<UIView>(CGRectMake(170, 340, 50, 50));
  spinner->accessibilityIdentifier = "spinner";
  window->addSubview(spinner);
  auto later = std::make_shared<UIView>(CGRectMake(0, 0, 10, 10));
  later->accessibilityIdentifier = "later";
  window->addSubview(later);
  const auto drawn = [&] {
    std::vector<std::string> ids;
    const auto snapshot = screenSnapshot();
    for (const auto& entry : snapshot["windows"]) {
      if (entry.value("key", false)) {
        for (const auto& child : entry["children"]) {
          ids.push_back(child["id"].get<std::string>());
        }
      }
    }
    return ids;
  };
  EXPECT_EQ(drawn(), (std::vector<std::string>{"panel", "spinner", "later"}));
  EXPECT_NONFATAL_FAILURE(tester.tap(byTestId("panel")), "would go to UIView \"spinner\"");

  panel->layer().zPosition = 1000;
  EXPECT_EQ(drawn(), (std::vector<std::string>{"spinner", "later", "panel"}));
  EXPECT_EQ(screenSnapshot()["windows"].back()["children"][2]["zPosition"], 1000);
  EXPECT_EQ(window->hitTest({195, 365}, nullptr), panel);
  EXPECT_TRUE(tester.tap(byTestId("panel")));
  EXPECT_EQ(taps, 1);
  // Equal depths keep the order of the list.
  spinner->layer().zPosition = 1000;
  EXPECT_EQ(drawn(), (std::vector<std::string>{"later", "panel", "spinner"}));
  EXPECT_EQ(window->hitTest({195, 365}, nullptr), spinner);
}

TEST_F(SnapshotTest, TheTesterDragsAndWaitsForTheClock) {
  auto window = std::make_shared<UIWindow>();
  window->makeKeyAndVisible();
  auto handle = std::make_shared<UIView>(CGRectMake(300, 65, 70, 70));
  handle->accessibilityIdentifier = "handle";
  window->addSubview(handle);
  CGPoint start;
  auto pan = std::make_shared<UIPanGestureRecognizer>([&](UIGestureRecognizer& r) {
    auto& p = static_cast<UIPanGestureRecognizer&>(r);
    if (r.state() == UIGestureRecognizerState::began) {
      start = handle->center();
    }
    const CGPoint t = p.translationInView(handle->superview());
    handle->setCenter({start.x + t.x, start.y + t.y});
    if (r.state() == UIGestureRecognizerState::ended) {
      UIView::animateWithDuration(0.3, [&] { handle->setCenter({45, handle->center().y}); });
    }
  });
  handle->addGestureRecognizer(pan);
  ASSERT_TRUE(tester.drag(byTestId("handle"), {-250, 100}));
  EXPECT_EQ(handle->center(), (CGPoint{45, 200}));
  EXPECT_NEAR(handle->presentation().center.x, 85, 1e-6);  // where the finger let go
  EXPECT_TRUE(tester.advanceUntil([&] { return handle->presentation().center.x < 50; }, 1));
  EXPECT_TRUE(tester.settle());
  EXPECT_EQ(handle->presentation().center, (CGPoint{45, 200}));

  // Something that never stops is named when settling gives up.
  auto spin = CABasicAnimation::animationWithKeyPath("transform.rotation.z");
  spin.toValue = CGFloat{6.28};
  spin.repeatCount = HUGE_VALF;
  handle->layer().addAnimation(spin, "spin");
  EXPECT_NONFATAL_FAILURE(tester.settle(0.1, 1), "UIView \"handle\" animating spin");
}

}  // namespace
}  // namespace tarsek::platform::uikit
