/*
 * Starts animations through the view and layer interface, moves the fixture's clock with `pump`,
 * and compares model values, presentation values and completions at chosen moments. Model values
 * are expected to change at once, while the presentation follows the clock. Completions are
 * collected in vectors, so their order and number are checked as well as their flags. `pump(0)`
 * lets no time pass and serves to run work already queued on the main queue.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/uikit/layer.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/view.h"

namespace tarsek::platform::uikit {
namespace {

class AnimationTest : public testing::ToolkitTest {};

TEST_F(AnimationTest, ModelValuesChangeAtOnceAndThePresentationMovesWithTheClock) {
  auto view = std::make_shared<UIView>(CGRectMake(0, 0, 100, 100));
  std::vector<bool> completions;
  UIView::animateWithDuration(
      1.0, 0.0, UIViewAnimationOptionCurveLinear,
      [&] {
        view->setAlpha(0);
        view->setCenter({150, 50});
      },
      [&](bool finished) { completions.push_back(finished); });
  EXPECT_EQ(view->alpha(), 0);
  EXPECT_EQ(view->center(), (CGPoint{150, 50}));
  EXPECT_DOUBLE_EQ(view->presentation().alpha, 1);
  // A quarter of the way on the linear curve: alpha 1 - 0.25 = 0.75, centre x 50 + 0.25 * 100 =
  // 75, and the frame's left edge 75 - 50 = 25, half the unchanged width of 100 to the left.
  pump(0.25);
  EXPECT_NEAR(view->presentation().alpha, 0.75, 1e-6);
  EXPECT_NEAR(view->presentation().center.x, 75, 1e-6);
  EXPECT_NEAR(view->presentation().frame.origin.x, 25, 1e-6);
  EXPECT_TRUE(completions.empty());
  // 0.99 s in total, just short of the end, so the completion must still be waiting; the next 0.01
  // s reaches the full second.
  pump(0.74);
  EXPECT_TRUE(completions.empty());
  pump(0.01);
  EXPECT_EQ(completions, (std::vector<bool>{true}));
  EXPECT_DOUBLE_EQ(view->presentation().alpha, 0);
  // A finished animation must be gone from the layer, not merely show its last value.
  EXPECT_TRUE(view->layer().animationKeys().empty());
}

TEST_F(AnimationTest, DelaysCurvesAndSpringsShapeThePresentation) {
  struct Case {
    const char* name;
    std::function<void(const std::function<void()>&)> animate;
    double at;        // seconds after the start
    double expected;  // presentation x of a centre moving from 0 to 100
    // A negative tolerance marks a row that is checked as past 100 instead of near `expected`.
    double tolerance;
  };
  const Case cases[] = {
      {"delay holds the old value",
       [](const auto& block) {
         // At 0.4 s the delay of 0.5 s has not run out, so the centre must still show its old x of
         // 0.
         UIView::animateWithDuration(1, 0.5, UIViewAnimationOptionCurveLinear, block, nullptr);
       },
       0.4, 0, 1e-9},
      {"linear after the delay",
       [](const auto& block) {
         // 1.0 s less the 0.5 s delay is half of the duration, hence half of the distance.
         UIView::animateWithDuration(1, 0.5, UIViewAnimationOptionCurveLinear, block, nullptr);
       },
       1.0, 50, 1e-6},
      {"ease in starts slowly",
       [](const auto& block) {
         UIView::animateWithDuration(1, 0, UIViewAnimationOptionCurveEaseIn, block, nullptr);
       },
       0.5, 31.5, 0.5},
      {"ease out starts fast",
       [](const auto& block) {
         // Ease out mirrors ease in, so at half time the two expected values add up to the whole
         // distance: 31.5 + 68.5 = 100.
         UIView::animateWithDuration(1, 0, UIViewAnimationOptionCurveEaseOut, block, nullptr);
       },
       0.5, 68.5, 0.5},
      {"ease in and out is symmetric",
       [](const auto& block) { UIView::animateWithDuration(1, block); }, 0.5, 50, 1e-6},
      {"an underdamped spring overshoots",
       [](const auto& block) {
         // A damping ratio of 0.3, well below 1, lets the spring swing past its target before it
         // settles.
         UIView::animateWithDuration(0.3, 0, 0.3, 0.5, UIViewAnimationOptionCurveEaseOut, block,
                                     nullptr);
       },
       0.045, 100, -1},  // near its first peak; checked below as past 100
      {"a spring is at rest at its end",
       [](const auto& block) { UIView::animateWithDuration(0.3, 0, 0.7, 0.5, 0, block, nullptr); },
       0.3, 100, 1e-9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame starts at x -50 with a width of 100, which puts the centre at x 0; the move to 100
    // then makes the presentation's x read as a percentage of the distance.
    auto view = std::make_shared<UIView>(CGRectMake(-50, 0, 100, 100));
    c.animate([&] { view->setCenter({100, 50}); });
    pump(c.at);
    const double x = view->presentation().center.x;
    if (c.tolerance < 0) {
      EXPECT_GT(x, 100);
    } else {
      EXPECT_NEAR(x, c.expected, c.tolerance);
    }
    // Longer than the slowest row, 0.5 s of delay and 1 s of movement, so no animation is left
    // under way when the next row starts.
    pump(2);
  }
}

TEST_F(AnimationTest, ANewerAnimationOfThePropertyEndsTheOlderWithFalse) {
  auto view = std::make_shared<UIView>(CGRectMake(0, 0, 10, 10));
  std::vector<std::string> order;
  UIView::animateWithDuration(
      1.0, [&] { view->setAlpha(0); },
      [&](bool f) { order.push_back(f ? "first true" : "first false"); });
  pump(0.5);
  UIView::animateWithDuration(
      1.0, [&] { view->setAlpha(1); },
      [&](bool f) { order.push_back(f ? "second true" : "second false"); });
  EXPECT_TRUE(order.empty());  // never from inside the call
  pump(0);
  EXPECT_EQ(order, (std::vector<std::string>{"first false"}));
  // The second starts where the first had got to.
  EXPECT_NEAR(view->presentation().alpha, 0.5, 1e-6);
  // The clock is now at 1.5 s, past the end the first animation would have had, so a second call
  // of its completion would show up in `order`.
  pump(1.0);
  EXPECT_EQ(order, (std::vector<std::string>{"first false", "second true"}));

  // An animation of another property leaves the first alone.
  order.clear();
  UIView::animateWithDuration(
      1.0, [&] { view->setAlpha(0.5); },
      [&](bool f) { order.push_back(f ? "alpha true" : "alpha false"); });
  UIView::animateWithDuration(
      0.5,
      [&] {
        view->setCenter({40, 40});
      },
      [&](bool f) { order.push_back(f ? "centre true" : "centre false"); });
  // The alpha animation starts first but ends last. One pump covers both ends, and the completions
  // must still come in the order of ending: the centre at 0.5 s, alpha at 1.0 s.
  pump(1.0);
  EXPECT_EQ(order, (std::vector<std::string>{"centre true", "alpha true"}));
}

TEST_F(AnimationTest, ABlockWithNothingToAnimateCompletesOnTheNextPassOfTheMainQueue) {
  auto view = std::make_shared<UIView>(CGRectMake(0, 0, 10, 10));
  std::vector<std::string> order;
  UIView::animateWithDuration(
      0, [&] { view->setAlpha(0.2); },
      [&](bool f) { order.push_back(f ? "zero duration true" : "zero duration false"); });
  // Alpha is 0.2 already, so this block sets the value the view has and there is no distance to
  // cover, in spite of its duration of 1 s.
  UIView::animateWithDuration(
      1, [&] { view->setAlpha(0.2); },
      [&](bool f) { order.push_back(f ? "unchanged true" : "unchanged false"); });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(view->presentation().alpha, view->alpha());
  pump(0);
  EXPECT_EQ(order, (std::vector<std::string>{"zero duration true", "unchanged true"}));
  // Changes outside a block, or in a block run without animation, show at once.
  UIView::animateWithDuration(
      1, [&] { UIView::performWithoutAnimation([&] { view->setAlpha(0.9); }); });
  EXPECT_FLOAT_EQ(view->presentation().alpha, 0.9);
}

TEST_F(AnimationTest, ATransitionChangesTheContentAtOnceAndShowsTheTurn) {
  auto icon = std::make_shared<UIView>(CGRectMake(20, 17, 30, 30));
  std::vector<bool> completions;
  UIView::transitionWithView(
      icon, 0.3, UIViewAnimationOptionTransitionFlipFromLeft, [&] { icon->tag = 2; },
      [&](bool f) { completions.push_back(f); });
  EXPECT_EQ(icon->tag, 2);
  pump(0.15);
  // A transition is found under the fixed key "transition", so a second one on the same view takes
  // the place of the first.
  const LayerAnimation* turn = icon->layer().animationForKey("transition");
  ASSERT_NE(turn, nullptr);
  EXPECT_EQ(turn->transition, "flipFromLeft");
  EXPECT_NEAR(turn->timeFraction(clock.uptime()), 0.5, 1e-6);
  // Turned back the other way before the end: the first ends with false.
  UIView::transitionWithView(icon, 0.3, UIViewAnimationOptionTransitionFlipFromRight, nullptr,
                             [&](bool f) { completions.push_back(f); });
  pump(0);
  EXPECT_EQ(completions, (std::vector<bool>{false}));
  EXPECT_EQ(icon->layer().animationForKey("transition")->transition, "flipFromRight");
  // Measured from the start of the second turn: it gets its full 0.3 s, although the first was cut
  // short at 0.15 s.
  pump(0.3);
  EXPECT_EQ(completions, (std::vector<bool>{false, true}));
  EXPECT_EQ(icon->layer().animationForKey("transition"), nullptr);
}

TEST_F(AnimationTest, LayerAnimationsRunByKeyAndRepeat) {
  auto ring = CAShapeLayer::layer();
  ring->setStrokeEnd(0.2);
  auto grow = CABasicAnimation::animationWithKeyPath("strokeEnd");
  grow.fromValue = CGFloat{0.2};
  grow.toValue = CGFloat{0.6};
  grow.duration = 0.3;
  grow.timingFunction = CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionLinear);
  ring->addAnimation(grow, "strokeEnd");
  // The model is moved to the end value while the animation runs. Once the animation is gone the
  // layer shows its model value, so without this line the stroke would drop back to 0.2.
  ring->setStrokeEnd(0.6);
  EXPECT_NEAR(ring->presentationStrokeEnd(), 0.2, 1e-9);
  // Half of the 0.3 s: 0.2 + 0.5 * (0.6 - 0.2) = 0.4.
  pump(0.15);
  EXPECT_NEAR(ring->presentationStrokeEnd(), 0.4, 1e-6);
  pump(0.15);
  EXPECT_EQ(ring->animationForKey("strokeEnd"), nullptr);
  EXPECT_DOUBLE_EQ(ring->presentationStrokeEnd(), 0.6);

  auto spin = CABasicAnimation::animationWithKeyPath("transform.rotation.z");
  spin.fromValue = CGFloat{0};
  spin.toValue = CGFloat{2 * std::numbers::pi};
  spin.duration = 1;
  spin.repeatCount = 2;
  // The key "spin" is separate from the key path "transform.rotation.z"; looking up and removing
  // go by the key.
  ring->addAnimation(spin, "spin");
  pump(1.25);  // a quarter into the second turn
  // A quarter of 2π is a rotation by π/2, whose cosine 0 stands in `a` and sine 1 in `b`.
  const CGAffineTransform t = ring->presentationTransform();
  EXPECT_NEAR(t.a, 0, 1e-6);
  EXPECT_NEAR(t.b, 1, 1e-6);
  ASSERT_NE(ring->animationForKey("spin"), nullptr);
  EXPECT_NEAR(ring->animationForKey("spin")->timeFraction(clock.uptime()), 0.25, 1e-6);
  // 1.25 s + 0.75 s = 2 s, the end of both turns. The model transform was not touched, so the
  // identity shows again.
  pump(0.75);
  EXPECT_TRUE(ring->animationKeys().empty());
  EXPECT_TRUE(CGAffineTransformIsIdentity(ring->presentationTransform()));

  spin.repeatCount = HUGE_VALF;
  ring->addAnimation(spin, "spin");
  // Endless repetition has no last turn to finish, so after 100 turns the entry is still there and
  // goes only when it is removed by key.
  pump(100);
  EXPECT_EQ(ring->animationKeys(), (std::vector<std::string>{"spin"}));
  ring->removeAnimationForKey("spin");
  EXPECT_TRUE(ring->animationKeys().empty());
}

}  // namespace
}  // namespace tarsek::platform::uikit
