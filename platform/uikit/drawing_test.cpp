/*
 * Checks the drawing types by what they record rather than by pixels: paths are compared as SVG
 * path text, a rendered image by its list of operations, and fonts by their properties.
 */
#include <gtest/gtest.h>

#include <numbers>

#include "platform/uikit/bezier_path.h"
#include "platform/uikit/font.h"
#include "platform/uikit/image.h"

namespace tarsek::platform::uikit {
namespace {

constexpr double kPi = std::numbers::pi;

TEST(Drawing, PathsBecomeSvgPathData) {
  struct Case {
    const char* name;
    UIBezierPath path;
    const char* expected;
  };
  UIBezierPath lines;
  lines.moveToPoint({10, 20});
  lines.addLineToPoint({30.5, 20});
  // The end point comes first in these calls and the control points after it, while SVG writes the
  // controls first: this line becomes "Q35 25 40 40".
  lines.addQuadCurveToPoint({40, 40}, {35, 25});
  lines.addCurveToPoint({0, 40}, {30, 50}, {10, 50});
  lines.closePath();
  // The arc cases pin the two SVG flags, large-arc then sweep. From angle 0 to a quarter turn with
  // y pointing down, clockwise is the short way (0 1) and anticlockwise the 270-degree way (1 0).
  // The whole circle needs two halves because an SVG arc that ends where it starts draws nothing.
  const Case cases[] = {
      {"lines and curves", lines, "M10 20 L30.5 20 Q35 25 40 40 C30 50 10 50 0 40 Z"},
      // The indicator's ring: a whole turn from the top, clockwise, drawn as two halves.
      {"whole circle from the top",
       UIBezierPath::bezierPathWithArcCenter({35, 35}, 30, -kPi / 2, 3 * kPi / 2, true),
       "M35 5 A30 30 0 0 1 35 65 A30 30 0 0 1 35 5"},
      {"quarter clockwise", UIBezierPath::bezierPathWithArcCenter({0, 0}, 10, 0, kPi / 2, true),
       "M10 0 A10 10 0 0 1 0 10"},
      {"three quarters anticlockwise",
       UIBezierPath::bezierPathWithArcCenter({0, 0}, 10, 0, kPi / 2, false),
       "M10 0 A10 10 0 1 0 0 10"},
      {"rectangle", UIBezierPath::bezierPathWithRect(CGRectMake(1, 2, 3, 4)),
       "M1 2 L4 2 L4 6 L1 6 Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path.svgPathData(), c.expected);
  }
  // An arc after a point is joined to it by a line.
  UIBezierPath joined;
  joined.moveToPoint({0, 0});
  // The arc starts at angle pi, which is (10, 0), so the joining line runs there from the origin.
  // It ends at (30, 0), which becomes the current point.
  joined.addArcWithCenter({20, 0}, 10, kPi, 0, true);
  EXPECT_EQ(joined.svgPathData(), "M0 0 L10 0 A10 10 0 0 1 30 0");
  EXPECT_EQ(joined.currentPoint().x, 30);
}

TEST(Drawing, TheRendererRecordsFillsAndStrokesInTheirColours) {
  UIGraphicsImageRenderer renderer({40, 40});
  // Paths are filled and stroked without naming a context, so they rely on the one that
  // imageWithActions makes current while the closure runs.
  auto image = renderer.imageWithActions([](UIGraphicsImageRendererContext& context) {
    context.setFill(UIColor::whiteColor());
    context.setStroke(UIColor::redColor());
    UIBezierPath box = UIBezierPath::bezierPathWithRoundedRect(CGRectMake(8, 18, 24, 16), 3);
    box.fill();
    UIBezierPath arrow;
    arrow.moveToPoint({20, 4});
    arrow.addLineToPoint({20, 14});
    arrow.lineWidth = 2;
    arrow.lineCapStyle = CGLineCap::round;
    arrow.stroke();
    // A nested image does not draw into this one.
    UIGraphicsImageRenderer({2, 2}).imageWithActions(
        [](UIGraphicsImageRendererContext& inner) { inner.fillRect(CGRectMake(0, 0, 2, 2)); });
  });
  EXPECT_EQ(image->size(), (CGSize{40, 40}));
  // Two operations, the box and the arrow: a third would mean the nested fill had leaked into this
  // image. It is an ASSERT because the lines below index the list.
  ASSERT_EQ(image->operations().size(), 2u);
  EXPECT_EQ(image->operations()[0].mode, DrawingOperation::Mode::fill);
  EXPECT_EQ(image->operations()[0].color, UIColor::whiteColor());
  EXPECT_EQ(image->operations()[1].mode, DrawingOperation::Mode::stroke);
  EXPECT_EQ(image->operations()[1].color, UIColor::redColor());
  EXPECT_EQ(image->operations()[1].path.lineWidth, 2);
  EXPECT_EQ(image->operations()[1].path.svgPathData(), "M20 4 L20 14");
  // Outside a renderer nothing is drawn anywhere.
  UIBezierPath::bezierPathWithRect(CGRectMake(0, 0, 1, 1)).fill();
  EXPECT_EQ(UIGraphicsImageRendererContext::current(), nullptr);
}

TEST(Drawing, FontsByNameExistOnlyForInstalledFaces) {
  EXPECT_EQ(UIFont::fontWithName("Menlo", 12)->pointSize, 12);
  EXPECT_TRUE(UIFont::fontWithName("Menlo-Bold", 12)->bold);
  // An unknown face gives an empty optional, not a substitute font.
  EXPECT_FALSE(UIFont::fontWithName("NoSuchFace", 12).has_value());
  EXPECT_TRUE(UIFont::boldSystemFontOfSize(11).bold);
  // Fonts of equal size still compare unequal when one is bold.
  EXPECT_NE(UIFont::systemFontOfSize(11), UIFont::boldSystemFontOfSize(11));
}

}  // namespace
}  // namespace tarsek::platform::uikit
