/*
 * Builds paths as a list of elements and turns them into SVG path text or hands them to the
 * current image context. The ready-made shapes use the same move, line, curve and arc calls as any
 * caller, and these keep `current_`, the pen, and `subpathStart_` in step with the list. Arcs are
 * stored by centre and angles as given; `sweep` works out their extent both when the pen moves and
 * when text is written, so the two agree on the end point.
 */
#include "platform/uikit/bezier_path.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "platform/uikit/image.h"

namespace tarsek::platform::uikit {

namespace {

constexpr CGFloat kTwoPi = 2 * std::numbers::pi;

// Angles are in radians from the positive x axis. With y pointing down they grow clockwise on
// screen: centre (0, 0), radius 10 and angle π/2 give (0, 10), the lowest point.
CGPoint pointOnCircle(CGPoint center, CGFloat radius, CGFloat angle) {
  return {center.x + radius * std::cos(angle), center.y + radius * std::sin(angle)};
}

// The swept angle of an arc, positive, in (0, 2π]; 0 for an arc of no length.
CGFloat sweep(const PathElement& arc) {
  CGFloat delta = arc.clockwise ? arc.endAngle - arc.startAngle : arc.startAngle - arc.endAngle;
  if (delta == 0) {
    return 0;
  }
  // Has to come before the `fmod`, which would turn exactly one full turn into 0 and make the
  // circle vanish.
  if (std::fabs(delta) >= kTwoPi) {
    return kTwoPi;
  }
  delta = std::fmod(delta, kTwoPi);
  // A negative delta means that the end lies behind the start in the drawing direction, so the arc
  // goes the long way round: clockwise from π/2 to 0 is -π/2 + 2π = 3π/2.
  return delta < 0 ? delta + kTwoPi : delta;
}

std::string number(CGFloat value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string out(text);
  // "5.00" reads as "5" and "-0.00" as "0", so equal shapes give equal text.
  while (!out.empty() && out.back() == '0') {
    // Stops at the decimal point, so a whole number keeps its own zeros: "100.00" becomes "100."
    // here and "100" below.
    out.pop_back();
  }
  if (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  return out == "-0" ? "0" : out;
}

std::string point(CGPoint p) {
  return number(p.x) + " " + number(p.y);
}

}  // namespace

UIBezierPath UIBezierPath::bezierPathWithRect(const CGRect& rect) {
  UIBezierPath path;
  path.moveToPoint({rect.minX(), rect.minY()});
  path.addLineToPoint({rect.maxX(), rect.minY()});
  path.addLineToPoint({rect.maxX(), rect.maxY()});
  path.addLineToPoint({rect.minX(), rect.maxY()});
  // Closing draws the fourth side, so three lines are enough, and the pen returns to the first
  // corner.
  path.closePath();
  return path;
}

UIBezierPath UIBezierPath::bezierPathWithOvalInRect(const CGRect& rect) {
  // Four cubic quarters, the usual approximation of an ellipse.
  constexpr CGFloat kKappa = 0.5522847498;
  const CGFloat rx = rect.width() / 2;
  const CGFloat ry = rect.height() / 2;
  const CGPoint c{rect.midX(), rect.midY()};
  UIBezierPath path;
  path.moveToPoint({c.x + rx, c.y});
  // Each quarter's control points lie on the tangents at its two ends, `kKappa` of the radius
  // away. With centre (0, 0) and both radii 10, this one runs from (10, 0) to (0, 10) by way of
  // about (10, 5.52) and (5.52, 10).
  path.addCurveToPoint({c.x, c.y + ry}, {c.x + rx, c.y + ry * kKappa},
                       {c.x + rx * kKappa, c.y + ry});
  path.addCurveToPoint({c.x - rx, c.y}, {c.x - rx * kKappa, c.y + ry},
                       {c.x - rx, c.y + ry * kKappa});
  path.addCurveToPoint({c.x, c.y - ry}, {c.x - rx, c.y - ry * kKappa},
                       {c.x - rx * kKappa, c.y - ry});
  path.addCurveToPoint({c.x + rx, c.y}, {c.x + rx * kKappa, c.y - ry},
                       {c.x + rx, c.y - ry * kKappa});
  path.closePath();
  return path;
}

UIBezierPath UIBezierPath::bezierPathWithRoundedRect(const CGRect& rect, CGFloat cornerRadius) {
  // Half the shorter side is the largest radius at which two corners still fit: a rectangle of 100
  // by 40 with radius 30 gets 20. A negative radius becomes 0, which gives square corners.
  const CGFloat r =
      std::fmax(0, std::fmin(cornerRadius, std::fmin(rect.width(), rect.height()) / 2));
  constexpr CGFloat kHalfPi = std::numbers::pi / 2;
  UIBezierPath path;
  path.moveToPoint({rect.minX() + r, rect.minY()});
  path.addLineToPoint({rect.maxX() - r, rect.minY()});
  // The corners follow clockwise from the top right, a quarter turn each: -π/2 to 0, on to π/2, π
  // and 3π/2. Each line ends where the next arc starts.
  path.addArcWithCenter({rect.maxX() - r, rect.minY() + r}, r, -kHalfPi, 0, true);
  path.addLineToPoint({rect.maxX(), rect.maxY() - r});
  path.addArcWithCenter({rect.maxX() - r, rect.maxY() - r}, r, 0, kHalfPi, true);
  path.addLineToPoint({rect.minX() + r, rect.maxY()});
  path.addArcWithCenter({rect.minX() + r, rect.maxY() - r}, r, kHalfPi, 2 * kHalfPi, true);
  path.addLineToPoint({rect.minX(), rect.minY() + r});
  path.addArcWithCenter({rect.minX() + r, rect.minY() + r}, r, 2 * kHalfPi, 3 * kHalfPi, true);
  path.closePath();
  return path;
}

UIBezierPath UIBezierPath::bezierPathWithArcCenter(CGPoint center, CGFloat radius,
                                                   CGFloat startAngle, CGFloat endAngle,
                                                   bool clockwise) {
  UIBezierPath path;
  // The path is still empty, so the arc begins with a move to its own start, not with a line.
  path.addArcWithCenter(center, radius, startAngle, endAngle, clockwise);
  return path;
}

void UIBezierPath::moveToPoint(CGPoint p) {
  PathElement element;
  element.kind = PathElement::Kind::moveTo;
  element.point = p;
  elements_.push_back(element);
  // A move opens a new subpath, so a later `closePath` comes back to this point.
  current_ = subpathStart_ = p;
}

// The caller must have opened a subpath with `moveToPoint`; of the drawing calls, only
// `addArcWithCenter` does so itself.
void UIBezierPath::addLineToPoint(CGPoint p) {
  PathElement element;
  element.kind = PathElement::Kind::lineTo;
  element.point = p;
  elements_.push_back(element);
  current_ = p;
}

void UIBezierPath::addQuadCurveToPoint(CGPoint p, CGPoint control) {
  PathElement element;
  element.kind = PathElement::Kind::quadCurveTo;
  element.point = p;
  // The single control point goes into `control1`, the one that `svgPathData` reads for this kind.
  element.control1 = control;
  elements_.push_back(element);
  current_ = p;
}

void UIBezierPath::addCurveToPoint(CGPoint p, CGPoint control1, CGPoint control2) {
  PathElement element;
  element.kind = PathElement::Kind::curveTo;
  element.point = p;
  element.control1 = control1;
  element.control2 = control2;
  elements_.push_back(element);
  current_ = p;
}

void UIBezierPath::addArcWithCenter(CGPoint center, CGFloat radius, CGFloat startAngle,
                                    CGFloat endAngle, bool clockwise) {
  const CGPoint start = pointOnCircle(center, radius, startAngle);
  // An arc that opens the path moves to its start; a later one is joined to the pen by a straight
  // line, unless the pen is there already.
  if (elements_.empty()) {
    moveToPoint(start);
  } else if (current_ != start) {
    addLineToPoint(start);
  }
  PathElement element;
  element.kind = PathElement::Kind::arc;
  // For an arc `point` is the centre, not the end point as for lines and curves, so readers of the
  // list must look at the kind first.
  element.point = center;
  element.radius = radius;
  element.startAngle = startAngle;
  element.endAngle = endAngle;
  element.clockwise = clockwise;
  elements_.push_back(element);
  const CGFloat swept = sweep(element);
  // Reckoned from the swept angle, not from `endAngle`, because more than a turn is cut to one:
  // from 0 to 3π the pen ends at 2π, back at the start, not at π.
  current_ = pointOnCircle(center, radius, startAngle + (clockwise ? swept : -swept));
}

void UIBezierPath::closePath() {
  PathElement element;
  element.kind = PathElement::Kind::close;
  elements_.push_back(element);
  // Drawing that goes on after a close without a new move starts from here.
  current_ = subpathStart_;
}

void UIBezierPath::appendPath(const UIBezierPath& other) {
  elements_.insert(elements_.end(), other.elements_.begin(), other.elements_.end());
  // An empty path has no pen position worth taking over, so this path's own stays. The elements
  // are copied without a line to join the two paths.
  if (!other.elements_.empty()) {
    current_ = other.current_;
    subpathStart_ = other.subpathStart_;
  }
}

std::string UIBezierPath::svgPathData() const {
  std::string out;
  auto add = [&out](const std::string& part) {
    if (!out.empty()) {
      out += ' ';
    }
    out += part;
  };
  for (const auto& e : elements_) {
    switch (e.kind) {
      case PathElement::Kind::moveTo:
        add("M" + point(e.point));
        break;
      case PathElement::Kind::lineTo:
        add("L" + point(e.point));
        break;
      case PathElement::Kind::quadCurveTo:
        add("Q" + point(e.control1) + " " + point(e.point));
        break;
      case PathElement::Kind::curveTo:
        add("C" + point(e.control1) + " " + point(e.control2) + " " + point(e.point));
        break;
      case PathElement::Kind::arc: {
        // SVG draws an arc from the current point, so only its end is written; the start is
        // already in the text from the move or line before it. An arc of no length adds nothing.
        const CGFloat swept = sweep(e);
        const CGFloat direction = e.clockwise ? 1 : -1;
        const std::string flags = e.clockwise ? " 0 0 1 " : " 0 0 0 ";
        const std::string radii = "A" + number(e.radius) + " " + number(e.radius);
        if (swept >= kTwoPi) {
          // SVG cannot draw a whole circle as one arc: two halves.
          const CGFloat half = e.startAngle + direction * std::numbers::pi;
          add(radii + flags + point(pointOnCircle(e.point, e.radius, half)));
          // Ends at the start angle itself, so the second half closes the circle.
          add(radii + flags + point(pointOnCircle(e.point, e.radius, e.startAngle)));
        } else if (swept > 0) {
          // Two arcs of the same radius and direction join the same two points, and the middle
          // flag picks the larger. Clockwise, a sweep of 3π/2 gives " 0 1 1 " and one of π/2 gives
          // " 0 0 1 ".
          const std::string large = swept > std::numbers::pi ? " 0 1 " : " 0 0 ";
          add(radii + large + (e.clockwise ? "1 " : "0 ") +
              point(pointOnCircle(e.point, e.radius, e.startAngle + direction * swept)));
        }
        break;
      }
      case PathElement::Kind::close:
        add("Z");
        break;
    }
  }
  return out;
}

void UIBezierPath::fill() const {
  // With no current context the call does nothing.
  if (auto* context = UIGraphicsImageRendererContext::current()) {
    context->record(*this, DrawingOperation::Mode::fill);
  }
}

void UIBezierPath::stroke() const {
  if (auto* context = UIGraphicsImageRendererContext::current()) {
    context->record(*this, DrawingOperation::Mode::stroke);
  }
}

}  // namespace tarsek::platform::uikit
