/*
 * Does plane geometry on doubles: inline functions build points, sizes, rectangles, insets and
 * affine maps as new values and leave their arguments unchanged. A rectangle may be stored with a
 * negative width or height; containment and inset read it through accessors that sort the edges,
 * while offset and edge insets use the stored fields. Scaling and translating a map both go
 * through concatenation, where operand order decides which step a point meets first.
 */
#pragma once

#include <cmath>

namespace tarsek::platform::uikit {

// Screen geometry in points, as the platform's graphics types: value types, origin at the top
// left, y growing downwards.
using CGFloat = double;

struct CGPoint {
  CGFloat x = 0;
  CGFloat y = 0;
  friend bool operator==(const CGPoint&, const CGPoint&) = default;
};

struct CGSize {
  CGFloat width = 0;
  CGFloat height = 0;
  friend bool operator==(const CGSize&, const CGSize&) = default;
};

struct CGRect {
  CGPoint origin;
  CGSize size;
  friend bool operator==(const CGRect&, const CGRect&) = default;

  // A negative width extends to the left of the origin: with origin.x 10 and width -4, minX is 6,
  // maxX 10, midX 8 and width() 4, while size.width stays -4.
  CGFloat minX() const { return std::fmin(origin.x, origin.x + size.width); }
  CGFloat maxX() const { return std::fmax(origin.x, origin.x + size.width); }
  CGFloat minY() const { return std::fmin(origin.y, origin.y + size.height); }
  CGFloat maxY() const { return std::fmax(origin.y, origin.y + size.height); }
  CGFloat midX() const { return origin.x + size.width / 2; }
  CGFloat midY() const { return origin.y + size.height / 2; }
  CGFloat width() const { return std::fabs(size.width); }
  CGFloat height() const { return std::fabs(size.height); }
};

inline constexpr CGPoint CGPointZero{};
inline constexpr CGSize CGSizeZero{};
inline constexpr CGRect CGRectZero{};

inline CGPoint CGPointMake(CGFloat x, CGFloat y) {
  return {x, y};
}
inline CGSize CGSizeMake(CGFloat width, CGFloat height) {
  return {width, height};
}
inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
  return {{x, y}, {width, height}};
}
// True when `point` lies in `rect`: the minimum edges belong to it, the maximum edges do not.
inline bool CGRectContainsPoint(const CGRect& rect, CGPoint point) {
  // With half-open edges, side by side rectangles never both claim a point on their shared edge,
  // and a rectangle of zero width or height contains no point.
  return point.x >= rect.minX() && point.x < rect.maxX() && point.y >= rect.minY() &&
         point.y < rect.maxY();
}
// `rect` grown (negative values) or shrunk (positive values) on every side.
inline CGRect CGRectOffset(const CGRect& rect, CGFloat dx, CGFloat dy) {
  return CGRectMake(rect.origin.x + dx, rect.origin.y + dy, rect.size.width, rect.size.height);
}
inline CGRect CGRectInset(const CGRect& rect, CGFloat dx, CGFloat dy) {
  // A negative size comes out normalised. The inset is taken from both sides: x 0, width 100 and
  // dx 10 give x 10, width 80.
  return CGRectMake(rect.minX() + dx, rect.minY() + dy, rect.width() - 2 * dx,
                    rect.height() - 2 * dy);
}

// Distances from the four edges of a rectangle inwards.
struct UIEdgeInsets {
  CGFloat top = 0;
  CGFloat left = 0;
  CGFloat bottom = 0;
  CGFloat right = 0;
  friend bool operator==(const UIEdgeInsets&, const UIEdgeInsets&) = default;
};

inline constexpr UIEdgeInsets UIEdgeInsetsZero{};

inline UIEdgeInsets UIEdgeInsetsMake(CGFloat top, CGFloat left, CGFloat bottom, CGFloat right) {
  return {top, left, bottom, right};
}
inline CGRect UIEdgeInsetsInsetRect(const CGRect& rect, const UIEdgeInsets& insets) {
  // Works on the stored origin and size, so it expects a size that is not negative; negative
  // insets enlarge the rectangle.
  return CGRectMake(rect.origin.x + insets.left, rect.origin.y + insets.top,
                    rect.size.width - insets.left - insets.right,
                    rect.size.height - insets.top - insets.bottom);
}

// An affine map: x' = a x + c y + tx, y' = b x + d y + ty.
struct CGAffineTransform {
  CGFloat a = 1;
  CGFloat b = 0;
  CGFloat c = 0;
  CGFloat d = 1;
  CGFloat tx = 0;
  CGFloat ty = 0;
  friend bool operator==(const CGAffineTransform&, const CGAffineTransform&) = default;
};

inline constexpr CGAffineTransform CGAffineTransformIdentity{};

inline CGAffineTransform CGAffineTransformMakeScale(CGFloat sx, CGFloat sy) {
  return {sx, 0, 0, sy, 0, 0};
}
inline CGAffineTransform CGAffineTransformMakeTranslation(CGFloat tx, CGFloat ty) {
  return {1, 0, 0, 1, tx, ty};
}
inline CGAffineTransform CGAffineTransformMakeRotation(CGFloat angle) {
  // The angle is in radians. With y growing downwards, a positive angle turns clockwise on screen:
  // a quarter turn takes (1, 0) to about (0, 1).
  return {std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0, 0};
}
// `t1` followed by `t2`.
inline CGAffineTransform CGAffineTransformConcat(const CGAffineTransform& t1,
                                                 const CGAffineTransform& t2) {
  // The order matters. Scaling by 2 and then moving by 10 takes x = 3 to 16; moving first takes it
  // to 26, because t1's translation also passes through t2.
  return {t1.a * t2.a + t1.b * t2.c,           t1.a * t2.b + t1.b * t2.d,
          t1.c * t2.a + t1.d * t2.c,           t1.c * t2.b + t1.d * t2.d,
          t1.tx * t2.a + t1.ty * t2.c + t2.tx, t1.tx * t2.b + t1.ty * t2.d + t2.ty};
}
inline CGAffineTransform CGAffineTransformScale(const CGAffineTransform& t, CGFloat sx,
                                                CGFloat sy) {
  // The scale is applied before `t`, so the translation already in `t` is not scaled.
  return CGAffineTransformConcat(CGAffineTransformMakeScale(sx, sy), t);
}
inline CGAffineTransform CGAffineTransformTranslate(const CGAffineTransform& t, CGFloat tx,
                                                    CGFloat ty) {
  // The move is applied before `t`, so its distance is scaled and turned by `t`.
  return CGAffineTransformConcat(CGAffineTransformMakeTranslation(tx, ty), t);
}
inline bool CGAffineTransformIsIdentity(const CGAffineTransform& t) {
  // The comparison is exact, so a map that is off by a rounding error does not count as identity.
  return t == CGAffineTransformIdentity;
}
// The inverse map; `t` itself when it cannot be inverted, as the platform answers.
inline CGAffineTransform CGAffineTransformInvert(const CGAffineTransform& t) {
  const CGFloat det = t.a * t.d - t.b * t.c;
  if (det == 0) {
    return t;
  }
  // For a scale of 2 with tx 10, det is 4, the new a is 0.5 and the new tx is -5, which takes 16
  // back to 3.
  return {t.d / det,
          -t.b / det,
          -t.c / det,
          t.a / det,
          (t.c * t.ty - t.d * t.tx) / det,
          (t.b * t.tx - t.a * t.ty) / det};
}
inline CGPoint CGPointApplyAffineTransform(CGPoint p, const CGAffineTransform& t) {
  return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

}  // namespace tarsek::platform::uikit
