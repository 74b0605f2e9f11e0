#pragma once

#include "platform/uikit/geometry.h"

namespace tarsek::platform::uikit {

// A colour as red, green, blue and alpha components from 0 to 1 (sRGB). A value type: two
// colours with the same components are the same colour.
struct UIColor {
  CGFloat red = 0;
  CGFloat green = 0;
  CGFloat blue = 0;
  CGFloat alpha = 0;
  friend bool operator==(const UIColor&, const UIColor&) = default;

  static UIColor colorWithRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
    return {red, green, blue, alpha};
  }
  // A grey of brightness `white`.
  static UIColor colorWithWhite(CGFloat white, CGFloat alpha) {
    return {white, white, white, alpha};
  }
  UIColor colorWithAlphaComponent(CGFloat newAlpha) const { return {red, green, blue, newAlpha}; }

  // The fixed colours, with the components the platform documents.
  static UIColor blackColor() { return {0, 0, 0, 1}; }
  static UIColor whiteColor() { return {1, 1, 1, 1}; }
  static UIColor clearColor() { return {0, 0, 0, 0}; }
  static UIColor grayColor() { return {0.5, 0.5, 0.5, 1}; }
  static UIColor lightGrayColor() { return {2.0 / 3, 2.0 / 3, 2.0 / 3, 1}; }
  static UIColor darkGrayColor() { return {1.0 / 3, 1.0 / 3, 1.0 / 3, 1}; }
  static UIColor redColor() { return {1, 0, 0, 1}; }
  static UIColor greenColor() { return {0, 1, 0, 1}; }
  static UIColor blueColor() { return {0, 0, 1, 1}; }
  static UIColor orangeColor() { return {1, 0.5, 0, 1}; }
  // The system tints (their light-appearance values).
  static UIColor systemBlueColor() { return {0, 122.0 / 255, 1, 1}; }
  static UIColor systemGreenColor() { return {52.0 / 255, 199.0 / 255, 89.0 / 255, 1}; }
  static UIColor systemRedColor() { return {1, 59.0 / 255, 48.0 / 255, 1}; }
  static UIColor systemOrangeColor() { return {1, 149.0 / 255, 0, 1}; }
  static UIColor systemGrayColor() { return {142.0 / 255, 142.0 / 255, 147.0 / 255, 1}; }
};

}  // namespace tarsek::platform::uikit
