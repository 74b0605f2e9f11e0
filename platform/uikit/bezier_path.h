#pragma once

#include <string>
#include <vector>

#include "platform/uikit/geometry.h"

namespace tarsek::platform::uikit {

enum class CGLineCap { butt, round, square };
enum class CGLineJoin { miter, round, bevel };

// One step of a path.
struct PathElement {
  enum class Kind { moveTo, lineTo, quadCurveTo, curveTo, arc, close };
  Kind kind = Kind::moveTo;
  CGPoint point;           // the end point (for an arc: its centre)
  CGPoint control1;        // curves
  CGPoint control2;        // cubic curves
  CGFloat radius = 0;      // arc
  CGFloat startAngle = 0;  // arc, radians, 0 along +x, growing clockwise on screen
  CGFloat endAngle = 0;    // arc
  bool clockwise = true;   // arc
  friend bool operator==(const PathElement&, const PathElement&) = default;
};

// A vector path of lines, arcs and curves, with the stroke settings that drawing it uses. A
// value type (the platform's path object copied on assignment).
class UIBezierPath {
 public:
  UIBezierPath() = default;

  static UIBezierPath bezierPathWithRect(const CGRect& rect);
  static UIBezierPath bezierPathWithOvalInRect(const CGRect& rect);
  static UIBezierPath bezierPathWithRoundedRect(const CGRect& rect, CGFloat cornerRadius);
  static UIBezierPath bezierPathWithArcCenter(CGPoint center, CGFloat radius, CGFloat startAngle,
                                              CGFloat endAngle, bool clockwise);

  void moveToPoint(CGPoint point);
  void addLineToPoint(CGPoint point);
  void addQuadCurveToPoint(CGPoint point, CGPoint control);
  void addCurveToPoint(CGPoint point, CGPoint control1, CGPoint control2);
  // An arc of the circle around `center`; a line joins it to the current point, if any.
  void addArcWithCenter(CGPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle,
                        bool clockwise);
  void closePath();
  void appendPath(const UIBezierPath& other);

  bool isEmpty() const { return elements_.empty(); }
  // Where the next element starts; (0, 0) for an empty path.
  CGPoint currentPoint() const { return current_; }
  const std::vector<PathElement>& elements() const { return elements_; }

  CGFloat lineWidth = 1;
  CGLineCap lineCapStyle = CGLineCap::butt;
  CGLineJoin lineJoinStyle = CGLineJoin::miter;

  // The path as SVG path data ("M35 5 A30 30 0 0 1 ..."), numbers at two decimals; what the
  // device's page draws and snapshots compare.
  std::string svgPathData() const;

  // Fills or strokes the path, in the current colours, into the image being drawn by a
  // `UIGraphicsImageRenderer`. Outside a renderer's actions nothing is drawn. Main thread.
  void fill() const;
  void stroke() const;

  friend bool operator==(const UIBezierPath&, const UIBezierPath&) = default;

 private:
  std::vector<PathElement> elements_;
  CGPoint current_;
  CGPoint subpathStart_;
};

}  // namespace tarsek::platform::uikit
