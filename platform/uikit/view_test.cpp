/*
 * Checks the geometry and tree rules of views: how frame, bounds, centre and transform determine
 * one another, how points convert between views, how subviews and layers stay in the same order,
 * how tags are searched and how resizing spreads to subviews. The trees are built by hand and read
 * back directly after each change, with no time to advance. Several tests carry state from one
 * step to the next, so an expected value often depends on the changes above it.
 */
#include "platform/uikit/view.h"

#include <gtest/gtest.h>

#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {
namespace {

class ViewTest : public testing::ToolkitTest {};

TEST_F(ViewTest, FrameBoundsCentreAndTransformFollowEachOther) {
  auto view = std::make_shared<UIView>(CGRectMake(10, 20, 100, 50));
  // The centre is the origin plus half the size: 10 + 50 and 20 + 25. Moving it to (100, 100)
  // shifts the frame's origin to (50, 75) and keeps the size.
  EXPECT_EQ(view->center(), (CGPoint{60, 45}));
  EXPECT_EQ(view->bounds(), CGRectMake(0, 0, 100, 50));
  view->setCenter({100, 100});
  EXPECT_EQ(view->frame(), CGRectMake(50, 75, 100, 50));
  // A scale about the centre grows the frame, not the bounds.
  view->setTransform(CGAffineTransformMakeScale(2, 2));
  EXPECT_EQ(view->frame(), CGRectMake(0, 50, 200, 100));
  EXPECT_EQ(view->bounds(), CGRectMake(0, 0, 100, 50));
  // The transform is undone first so the frame is unscaled again. The new 40 by 40 bounds then sit
  // around the centre at (100, 100), giving an origin of 80.
  view->setTransform(CGAffineTransformIdentity);
  view->setBounds(CGRectMake(0, 0, 40, 40));
  EXPECT_EQ(view->frame(), CGRectMake(80, 80, 40, 40));  // the centre stays
}

TEST_F(ViewTest, PointsConvertThroughOffsetsScrolledBoundsAndTransforms) {
  auto window = std::make_shared<UIWindow>();
  auto outer = std::make_shared<UIView>(CGRectMake(100, 200, 100, 100));
  auto inner = std::make_shared<UIView>(CGRectMake(10, 10, 20, 20));
  window->addSubview(outer);
  outer->addSubview(inner);
  // Null stands for the window's coordinates here. Each level adds its offset: 5 + 10 + 100 = 115
  // and 5 + 10 + 200 = 215.
  EXPECT_EQ(inner->convertPointToView({5, 5}, nullptr), (CGPoint{115, 215}));
  EXPECT_EQ(inner->convertPointFromView({115, 215}, nullptr), (CGPoint{5, 5}));
  EXPECT_EQ(inner->convertPointToView({5, 5}, outer.get()), (CGPoint{15, 15}));
  // Scrolling the outer view (its bounds origin) moves what it holds the other way.
  outer->setBounds(CGRectMake(0, 50, 100, 100));
  // The bounds origin is subtracted on the way out: 0 + 10 - 50 + 200 = 160 vertically, while x
  // stays at 110.
  EXPECT_EQ(inner->convertPointToView({0, 0}, nullptr), (CGPoint{110, 160}));
  // Scaling the outer view by 2 about its centre (150, 250).
  outer->setBounds(CGRectMake(0, 0, 100, 100));
  outer->setTransform(CGAffineTransformMakeScale(2, 2));
  // Unscaled, the inner origin is at (110, 210), which is 40 left of and above the centre. Doubled
  // that is 80, giving (70, 170).
  EXPECT_EQ(inner->convertPointToView({0, 0}, nullptr), (CGPoint{70, 170}));
  EXPECT_EQ(inner->convertRectToView(inner->bounds(), nullptr), CGRectMake(70, 170, 40, 40));
  EXPECT_EQ(inner->window(), window.get());
}

// A layer with no view lies among the views' layers, so positions in the two lists differ.
// Reordering has to place a view's layer by its sibling's layer, not by the subview index.
TEST_F(ViewTest, SubviewOrderMovesTheLayersWithTheViews) {
  auto root = std::make_shared<UIView>(CGRectMake(0, 0, 100, 100));
  auto a = std::make_shared<UIView>();
  auto b = std::make_shared<UIView>();
  auto c = std::make_shared<UIView>();
  root->addSubview(a);
  auto ring = CAShapeLayer::layer();
  root->layer().addSublayer(ring);  // a plain layer between the views
  root->addSubview(b);
  root->insertSubview(c, 0);
  // Reads the layers afresh at each call, so one helper serves after every change.
  auto order = [&] {
    std::vector<CALayer*> layers;
    for (const auto& layer : root->layer().sublayers()) {
      layers.push_back(layer.get());
    }
    return layers;
  };
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{c, a, b}));
  EXPECT_EQ(order(), (std::vector<CALayer*>{&c->layer(), &a->layer(), ring.get(), &b->layer()}));
  // Bringing c forward gives a, b, c; sending b back gives b, a, c. The ring isn't moved and stays
  // just above a's layer.
  root->bringSubviewToFront(c.get());
  root->sendSubviewToBack(b.get());
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{b, a, c}));
  EXPECT_EQ(order(), (std::vector<CALayer*>{&b->layer(), &a->layer(), ring.get(), &c->layer()}));
  // Inserted above a sibling, the layer goes just above the sibling's layer.
  root->insertSubviewAbove(b, a.get());
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{a, b, c}));
  EXPECT_EQ(order(), (std::vector<CALayer*>{&a->layer(), &b->layer(), ring.get(), &c->layer()}));
  // Adding to another superview moves the view; removing lets it go.
  auto other = std::make_shared<UIView>();
  other->addSubview(a);
  EXPECT_EQ(a->superview(), other.get());
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{b, c}));
  c->removeFromSuperview();
  EXPECT_EQ(c->superview(), nullptr);
  EXPECT_EQ(c->layer().superlayer(), nullptr);
  EXPECT_EQ(order(), (std::vector<CALayer*>{&b->layer(), ring.get()}));
  // A view never holds an ancestor.
  b->addSubview(root);
  // The view b is still inside the root, so the request is refused. Accepting it would make a loop
  // of views owning each other, with no top to the superview chain.
  EXPECT_EQ(root->superview(), nullptr);
}

TEST_F(ViewTest, ViewWithTagSearchesDepthFirstFromTheViewItself) {
  auto root = std::make_shared<UIView>();
  auto first = std::make_shared<UIView>();
  auto deep = std::make_shared<UIView>();
  auto second = std::make_shared<UIView>();
  deep->tag = 8888;
  second->tag = 8888;
  first->addSubview(deep);
  root->addSubview(first);
  root->addSubview(second);
  // The nested view wins although the other match is a direct child, because the first subview's
  // whole branch is searched before its sibling.
  EXPECT_EQ(root->viewWithTag(8888), deep.get());
  EXPECT_EQ(root->viewWithTag(7), nullptr);
  // Zero matches the root itself, whose tag was never set, before any subview is looked at.
  EXPECT_EQ(root->viewWithTag(0), root.get());
  deep->removeFromSuperview();
  EXPECT_EQ(root->viewWithTag(8888), second.get());
}

TEST_F(ViewTest, AutoresizingSpreadsTheSizeChangeOverTheFlexibleParts) {
  struct Case {
    const char* name;
    unsigned mask;
    CGRect expected;  // of a 100 × 40 subview at (20, 30) after the superview grows by 100 × 60
  };
  // The child's margins are 20 left, 80 right, 30 top and 130 bottom. A single flexible part on an
  // axis takes the whole change, so the left margin grows from 20 to 120. Two share it by their
  // old sizes: the top gets 60 × 30 / 160 = 11.25, so y becomes 41.25.
  const Case cases[] = {
      {"none", UIViewAutoresizingNone, CGRectMake(20, 30, 100, 40)},
      {"width", UIViewAutoresizingFlexibleWidth, CGRectMake(20, 30, 200, 40)},
      {"left margin", UIViewAutoresizingFlexibleLeftMargin, CGRectMake(120, 30, 100, 40)},
      {"width and height", UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight,
       CGRectMake(20, 30, 200, 100)},
      {"top and bottom margins",
       UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin,
       // margins 30 and 130 share 60 as 30:130
       CGRectMake(20, 30 + 60.0 * 30 / 160, 100, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = std::make_shared<UIView>(CGRectMake(0, 0, 200, 200));
    auto child = std::make_shared<UIView>(CGRectMake(20, 30, 100, 40));
    child->autoresizingMask = c.mask;
    parent->addSubview(child);
    // The mask acts when the superview's size changes, so the child must already be in place with
    // its mask set.
    parent->setFrame(CGRectMake(0, 0, 300, 260));
    EXPECT_EQ(child->frame(), c.expected);
  }
}

}  // namespace
}  // namespace tarsek::platform::uikit
