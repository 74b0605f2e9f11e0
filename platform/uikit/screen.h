#pragma once

#include <string>

#include "platform/uikit/geometry.h"

namespace tarsek::platform::uikit {

enum class UIUserInterfaceIdiom { phone, pad };

enum class UIDeviceOrientation {
  unknown,
  portrait,
  portraitUpsideDown,
  landscapeLeft,
  landscapeRight,
  faceUp,
  faceDown,
};

inline constexpr char UIDeviceOrientationDidChangeNotification[] =
    "UIDeviceOrientationDidChangeNotification";

// The device's screen: its bounds in points (in the current interface orientation, as the
// platform gives them), scale and the safe-area insets of a full-screen window. Phone: 390 ×
// 844 points; tablet: 820 × 1180. Main thread only.
class UIScreen {
 public:
  static UIScreen& mainScreen();

  CGRect bounds() const;
  CGFloat scale() const;
  UIEdgeInsets safeAreaInsets() const;

 private:
  friend class UIDevice;
  UIScreen() = default;
};

// The device: its kind and orientation. The simulated device (or a test) sets both; a change
// of orientation gives windows that cover the screen the new screen bounds and posts
// `UIDeviceOrientationDidChangeNotification` (object: none) to the toolkit's notification
// centre. Main thread only.
class UIDevice {
 public:
  static UIDevice& currentDevice();

  UIUserInterfaceIdiom userInterfaceIdiom() const { return idiom_; }
  UIDeviceOrientation orientation() const { return orientation_; }
  // "iPhone" or "iPad".
  std::string model() const;

  // For the simulated device and tests: the kind of device (the screen changes with it; the
  // orientation goes back to portrait) and its turning.
  void setUserInterfaceIdiom(UIUserInterfaceIdiom idiom);
  void setOrientation(UIDeviceOrientation orientation);

  bool isLandscape() const {
    return orientation_ == UIDeviceOrientation::landscapeLeft ||
           orientation_ == UIDeviceOrientation::landscapeRight;
  }

 private:
  UIDevice() = default;
  void applyScreenChange(const CGRect& oldBounds);

  UIUserInterfaceIdiom idiom_ = UIUserInterfaceIdiom::phone;
  UIDeviceOrientation orientation_ = UIDeviceOrientation::portrait;
};

}  // namespace tarsek::platform::uikit
