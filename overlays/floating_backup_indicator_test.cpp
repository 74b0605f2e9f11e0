#include "overlays/floating_backup_indicator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/uikit/application.h"
#include "platform/uikit/button.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/window.h"

namespace tarsek::ui {
namespace {

namespace testing = platform::uikit::testing;
using testing::byTestId;
using testing::byText;
using uikit::CGPoint;
using uikit::CGRectMake;
using uikit::UIColor;

std::string fixturePath(const char* name) {
  const char* root = std::getenv("TARSEK_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/overlays/testdata/" + name;
}

class FloatingBackupIndicatorTest : public testing::ToolkitTest {
 protected:
  FloatingBackupIndicatorTest() {
    host->setBackgroundColor(UIColor::whiteColor());
    host->makeKeyAndVisible();
    indicator->accessibilityIdentifier = "indicator";
  }
  ~FloatingBackupIndicatorTest() override {
    // The window holds the indicator in its tree and the indicator its window: out of the
    // tree, both go with the test.
    indicator->removeFromSuperview();
  }

  // Shows the indicator and lets the fade and the key hand-back finish.
  void showAndSettle() {
    indicator->showWithTitle("Auto Backup");
    ASSERT_TRUE(tester.settle());
  }

  // One finger from the indicator's centre to `to` (screen points), then up.
  void dragTo(CGPoint to) {
    const CGPoint from = testing::UiTester::screenCentre(*indicator);
    auto finger = tester.touches().down(from);
    for (int step = 1; step <= 4; ++step) {
      tester.touches().move(
          finger, {from.x + (to.x - from.x) * step / 4, from.y + (to.y - from.y) * step / 4});
    }
    tester.touches().up(finger);
  }

  std::shared_ptr<uikit::UIWindow> host = std::make_shared<uikit::UIWindow>();
  std::shared_ptr<FloatingBackupIndicator> indicator = std::make_shared<FloatingBackupIndicator>();
  testing::UiTester tester{clock, runtime};
};

TEST_F(FloatingBackupIndicatorTest, TheFirstShowMatchesItsCheckedInSnapshot) {
  EXPECT_TRUE(indicator->isHidden());
  EXPECT_EQ(indicator->indicatorWindow(), nullptr);
  showAndSettle();
  testing::expectSnapshotMatches(fixturePath("indicator_shown.json"));
  auto* window = indicator->indicatorWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->targetView.lock(), indicator);
  EXPECT_GT(window->windowLevel, uikit::UIWindowLevelAlert);
  EXPECT_EQ(indicator->progressRingLayer()->strokeEnd(), 0);
}

TEST_F(FloatingBackupIndicatorTest, TheIconsAreWhiteVectorDrawings) {
  struct Case {
    const char* name;
    std::shared_ptr<uikit::UIImage> icon;
    uikit::CGFloat strokeWidth;
    size_t fills;
  };
  const Case cases[] = {{"backup", indicator->backupIcon(), 2, 1},
                        {"upload", indicator->uploadIcon(), 2.5, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.icon, nullptr);
    EXPECT_EQ(c.icon->size(), uikit::CGSizeMake(40, 40));
    size_t fills = 0;
    size_t strokes = 0;
    for (const auto& operation : c.icon->operations()) {
      EXPECT_EQ(operation.color, UIColor::whiteColor());
      if (operation.mode == uikit::DrawingOperation::Mode::fill) {
        ++fills;
        continue;
      }
      ++strokes;
      EXPECT_EQ(operation.path.lineWidth, c.strokeWidth);
      EXPECT_EQ(operation.path.lineCapStyle, uikit::CGLineCap::round);
      EXPECT_EQ(operation.path.lineJoinStyle, uikit::CGLineJoin::round);
    }
    EXPECT_EQ(fills, c.fills);
    EXPECT_GE(strokes, 1u);
  }
  // The cloud: one circle of radius 7 between two of radius 5.
  std::vector<uikit::CGFloat> radii;
  for (const auto& operation : indicator->uploadIcon()->operations()) {
    for (const auto& element : operation.path.elements()) {
      if (element.kind == uikit::PathElement::Kind::arc) {
        radii.push_back(element.radius);
      }
    }
  }
  EXPECT_EQ(radii, (std::vector<uikit::CGFloat>{7, 5, 5}));
}

TEST_F(FloatingBackupIndicatorTest, TouchesBesideTheIndicatorReachTheHost) {
  int hostTaps = 0;
  auto button = std::make_shared<uikit::UIButton>(CGRectMake(20, 60, 200, 80));
  button->setTitle("Host", uikit::UIControlStateNormal);
  button->addTarget([&](uikit::UIControl&) { ++hostTaps; }, uikit::UIControlEventTouchUpInside);
  host->addSubview(button);
  // Under the indicator's place: the indicator takes the touch, not this button.
  auto covered = std::make_shared<uikit::UIButton>(CGRectMake(250, 50, 100, 100));
  covered->accessibilityIdentifier = "covered";
  host->addSubview(covered);
  showAndSettle();

  EXPECT_TRUE(tester.tap(byText("Host")));
  EXPECT_EQ(hostTaps, 1);
  // On the indicator the touch stays in its window, on the indicator or one of its parts
  // (whose recognisers are the indicator's); beside it the host is reached.
  for (const CGPoint point : {CGPoint{300, 100}, CGPoint{300, 130}, CGPoint{270, 100}}) {
    auto hit = tester.viewAt(point);
    ASSERT_NE(hit, nullptr);
    EXPECT_TRUE(hit->isDescendantOfView(indicator.get())) << point.x << ", " << point.y;
  }
  EXPECT_EQ(tester.viewAt({255, 55}), covered);
  EXPECT_EQ(tester.viewAt({195, 700}), host);
}

TEST_F(FloatingBackupIndicatorTest, LetGoTheIndicatorSnapsToTheNearerEdgeOutsideTheMiddleThird) {
  // Each drag starts at the first show's place (centre (300, 100) on a 390 × 844 screen).
  struct Case {
    const char* name;
    CGPoint releasedAt;
    CGPoint restsAt;
  };
  const Case cases[] = {
      {"left third", {80, 300}, {45, 300}},
      {"middle third", {195, 400}, {195, 400}},
      {"just left of one third", {125, 400}, {45, 400}},
      {"just right of one third", {135, 400}, {135, 400}},
      {"just left of two thirds", {255, 500}, {255, 500}},
      {"just right of two thirds", {265, 500}, {345, 500}},
      {"past the left and top margins", {-40, 10}, {45, 85}},
      {"past the right and bottom margins", {500, 900}, {345, 799}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dragged = std::make_shared<FloatingBackupIndicator>();
    indicator.swap(dragged);
    dragged->removeFromSuperview();
    dragged.reset();
    showAndSettle();
    ASSERT_EQ(indicator->center(), (CGPoint{300, 100}));
    dragTo(c.releasedAt);
    ASSERT_TRUE(tester.settle());
    EXPECT_EQ(indicator->center(), c.restsAt);
  }
}

TEST_F(FloatingBackupIndicatorTest, TheSnapIsASpringThatMovesOnlyAcross) {
  showAndSettle();
  dragTo({80, 300});
  const auto* move = indicator->layer().animationForKey("position");
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->curve.kind, uikit::AnimationCurve::Kind::spring);
  EXPECT_DOUBLE_EQ(move->curve.damping, 0.7);
  EXPECT_EQ(move->from, uikit::AnimatableValue(CGPoint{80, 300}));
  tester.pump(0.1);
  const CGPoint midway = indicator->presentation().center;
  EXPECT_LT(midway.x, 80);
  EXPECT_DOUBLE_EQ(midway.y, 300);
}

TEST_F(FloatingBackupIndicatorTest, ASecondShowKeepsTheDraggedPlaceAndHideKeepsTheRest) {
  showAndSettle();
  dragTo({195, 400});
  ASSERT_TRUE(tester.settle());
  indicator->updateStatus("", 0.4f);
  indicator->switchToUploadMode();
  indicator->hide();
  ASSERT_TRUE(tester.settle());
  EXPECT_TRUE(indicator->isHidden());
  EXPECT_TRUE(indicator->indicatorWindow()->isHidden());
  EXPECT_TRUE(host->isKeyWindow());

  showAndSettle();
  EXPECT_FALSE(indicator->isHidden());
  EXPECT_EQ(indicator->alpha(), 1);
  EXPECT_EQ(indicator->center(), (CGPoint{195, 400}));
  EXPECT_EQ(indicator->progressLabel()->text, "40%");
  EXPECT_EQ(indicator->iconView()->image, indicator->uploadIcon());
}

TEST_F(FloatingBackupIndicatorTest, AShowRightAfterAHideLeavesTheIndicatorShown) {
  showAndSettle();
  indicator->hide();
  tester.pump(0.1);
  indicator->showWithTitle("again");
  ASSERT_TRUE(tester.settle());
  EXPECT_FALSE(indicator->isHidden());
  EXPECT_FALSE(indicator->indicatorWindow()->isHidden());
  EXPECT_EQ(indicator->alpha(), 1);
}

TEST_F(FloatingBackupIndicatorTest, KeyStatusGoesBackToTheWindowThatHadIt) {
  // The host's first window stays behind a second one that has the keyboard.
  auto sheet = std::make_shared<uikit::UIWindow>();
  auto field = std::make_shared<uikit::UITextField>(CGRectMake(20, 300, 300, 40));
  sheet->addSubview(field);
  sheet->makeKeyAndVisible();
  ASSERT_TRUE(field->becomeFirstResponder());

  indicator->showWithTitle("Auto Backup");
  tester.pump();
  EXPECT_TRUE(indicator->indicatorWindow()->isKeyWindow());
  tester.pump(0.09);
  EXPECT_TRUE(indicator->indicatorWindow()->isKeyWindow());
  tester.pump(0.02);
  EXPECT_TRUE(sheet->isKeyWindow());
  EXPECT_TRUE(field->isFirstResponder());

  // A window the host made key meanwhile keeps it.
  indicator->hide();
  ASSERT_TRUE(tester.settle());
  indicator->showWithTitle("Auto Backup");
  tester.pump(0.05);
  host->makeKeyWindow();
  tester.pump(0.1);
  EXPECT_TRUE(host->isKeyWindow());

  // The window that had it gone by the next show: the first visible window of the host
  // takes it.
  indicator->hide();
  sheet->makeKeyWindow();
  ASSERT_TRUE(tester.settle());
  sheet.reset();
  indicator->showWithTitle("Auto Backup");
  tester.pump(0.2);
  EXPECT_TRUE(host->isKeyWindow());
}

TEST_F(FloatingBackupIndicatorTest, ProgressMovesTheRingAndOutOfRangeShowsTheStatus) {
  showAndSettle();
  indicator->updateStatus("", 0.456f);
  tester.pump(0.15);
  auto& ring = *indicator->progressRingLayer();
  EXPECT_EQ(indicator->progressLabel()->text, "46%");
  EXPECT_FLOAT_EQ(static_cast<float>(ring.strokeEnd()), 0.456f);
  EXPECT_GT(ring.presentationStrokeEnd(), 0);
  EXPECT_LT(ring.presentationStrokeEnd(), ring.strokeEnd());
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(ring.presentationStrokeEnd(), ring.strokeEnd());

  struct Case {
    const char* status;
    float progress;
  };
  const Case outside[] = {{"Đang tải lên...", -1}, {"Xong!", 1.5f}};
  for (const auto& c : outside) {
    SCOPED_TRACE(c.status);
    indicator->updateStatus(c.status, c.progress);
    tester.pump();
    EXPECT_EQ(indicator->progressLabel()->text, c.status);
    EXPECT_FLOAT_EQ(static_cast<float>(ring.strokeEnd()), 0.456f);
    EXPECT_EQ(ring.animationForKey("strokeEnd"), nullptr);
  }
  indicator->updateStatus("", 1);
  tester.pump();
  EXPECT_EQ(indicator->progressLabel()->text, "100%");
}

TEST_F(FloatingBackupIndicatorTest, ModesTurnTheIconAndRecolourRingAndBody) {
  showAndSettle();
  struct Case {
    const char* name;
    void (FloatingBackupIndicator::*switchMode)();
    std::shared_ptr<uikit::UIImage> icon;
    const char* turn;
    UIColor ring;
    UIColor body;
  };
  const Case cases[] = {
      {"upload", &FloatingBackupIndicator::switchToUploadMode, indicator->uploadIcon(),
       "flipFromLeft", UIColor::colorWithRed(0.2, 0.8, 0.4, 1.0),
       UIColor::colorWithRed(0.6, 0.2, 0.8, 0.95)},
      {"backup", &FloatingBackupIndicator::switchToBackupMode, indicator->backupIcon(),
       "flipFromRight", UIColor::colorWithRed(1.0, 0.6, 0.0, 1.0),
       UIColor::colorWithRed(0.15, 0.15, 0.2, 0.95)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UIColor before = *indicator->containerView()->backgroundColor();
    (indicator.get()->*c.switchMode)();
    tester.pump(0.15);
    EXPECT_EQ(indicator->iconView()->image, c.icon);
    const auto* turn = indicator->iconView()->layer().animationForKey("transition");
    ASSERT_NE(turn, nullptr);
    EXPECT_EQ(turn->transition, c.turn);
    EXPECT_EQ(indicator->progressRingLayer()->strokeColor, c.ring);
    EXPECT_EQ(indicator->containerView()->backgroundColor(), c.body);
    const UIColor shown = indicator->containerView()->presentation().backgroundColor;
    EXPECT_NE(shown, before);
    EXPECT_NE(shown, c.body);
    ASSERT_TRUE(tester.settle());
    EXPECT_EQ(indicator->containerView()->presentation().backgroundColor, c.body);
  }
}

TEST_F(FloatingBackupIndicatorTest, ATapCallsTheHandlerAtOnceAndShrinksAndGrows) {
  showAndSettle();
  // Without a handler only the animation plays.
  ASSERT_TRUE(tester.tap(byTestId("indicator")));
  tester.pump(0.1);
  EXPECT_LT(indicator->presentation().transform.a, 1);
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(indicator->transform(), uikit::CGAffineTransformIdentity);

  int taps = 0;
  std::thread driver([&] { indicator->setTapHandler([&] { ++taps; }); });
  driver.join();
  tester.pump();
  ASSERT_TRUE(tester.tap(byTestId("indicator")));
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(indicator->transform(), uikit::CGAffineTransformMakeScale(0.9, 0.9));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(indicator->transform(), uikit::CGAffineTransformIdentity);

  // A drag is no tap.
  dragTo({195, 400});
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(taps, 1);
}

TEST_F(FloatingBackupIndicatorTest, CallsFromAnotherThreadApplyInCallOrder) {
  std::thread driver([indicator = indicator] {
    indicator->showWithTitle("Auto Backup");
    indicator->updateStatus("", 0.3f);
    indicator->updateStatus("Đang tải lên...", -1);
    indicator->switchToUploadMode();
    indicator->switchToBackupMode();
    indicator->switchToUploadMode();
  });
  driver.join();
  EXPECT_EQ(indicator->indicatorWindow(), nullptr);
  ASSERT_TRUE(tester.settle());
  EXPECT_FALSE(indicator->isHidden());
  EXPECT_EQ(indicator->progressLabel()->text, "Đang tải lên...");
  EXPECT_FLOAT_EQ(static_cast<float>(indicator->progressRingLayer()->strokeEnd()), 0.3f);
  EXPECT_EQ(indicator->iconView()->image, indicator->uploadIcon());
}

TEST_F(FloatingBackupIndicatorTest, TheSharedIndicatorIsOneHiddenInstanceMadeOnAnyThread) {
  FloatingBackupIndicator* fromEngine = nullptr;
  std::thread engine([&] { fromEngine = &FloatingBackupIndicator::sharedIndicator(); });
  engine.join();
  auto& shared = FloatingBackupIndicator::sharedIndicator();
  EXPECT_EQ(&shared, fromEngine);
  EXPECT_TRUE(shared.isHidden());
  EXPECT_EQ(shared.progressLabel()->text, "0%");
}

}  // namespace
}  // namespace tarsek::ui
