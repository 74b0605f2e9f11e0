#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "platform/uikit/geometry.h"

namespace tarsek::platform::uikit {

class UIView;
class UIWindow;

// The keyboard's notifications and the keys of their userInfo, as the platform spells them.
// Posted to the toolkit's notification centre with no object. userInfo holds the frames at
// the start and the end of the move (`CGRect`, screen points), the move's duration (`double`,
// seconds) and its curve (`long`, 7 as on the platform).
inline constexpr char UIKeyboardWillShowNotification[] = "UIKeyboardWillShowNotification";
inline constexpr char UIKeyboardDidShowNotification[] = "UIKeyboardDidShowNotification";
inline constexpr char UIKeyboardWillHideNotification[] = "UIKeyboardWillHideNotification";
inline constexpr char UIKeyboardDidHideNotification[] = "UIKeyboardDidHideNotification";
inline constexpr char UIKeyboardWillChangeFrameNotification[] =
    "UIKeyboardWillChangeFrameNotification";
inline constexpr char UIKeyboardDidChangeFrameNotification[] =
    "UIKeyboardDidChangeFrameNotification";
inline constexpr char UIKeyboardFrameBeginUserInfoKey[] = "UIKeyboardFrameBeginUserInfoKey";
inline constexpr char UIKeyboardFrameEndUserInfoKey[] = "UIKeyboardFrameEndUserInfoKey";
inline constexpr char UIKeyboardAnimationDurationUserInfoKey[] =
    "UIKeyboardAnimationDurationUserInfoKey";
inline constexpr char UIKeyboardAnimationCurveUserInfoKey[] = "UIKeyboardAnimationCurveUserInfoKey";

// The device's on-screen keyboard. It comes up when a view (a text field or text view) of a
// window becomes the first responder, and goes down when no window has one any more; moving
// the first responder from one view to another leaves it up. Coming up posts "will show"
// and "will change frame" at once and "did show" and "did change frame" when the move has
// taken `kAnimationDuration` on the toolkit's clock; going down the same with "hide". When
// the screen turns while it is up, it takes the new screen's frame (the same notifications,
// as a show). It lies along the bottom of the screen, the full width, with a height for the
// kind of device and the orientation. Main thread only.
class Keyboard {
 public:
  static constexpr double kAnimationDuration = 0.25;
  static constexpr long kAnimationCurve = 7;

  static Keyboard& shared();

  // Up, or on its way up.
  bool isVisible() const { return visible_; }
  // Its frame on screen while it is visible; the frame it would have, just below the
  // screen, while it is not.
  CGRect frame() const;
  // The frame it has when up on the current screen.
  static CGRect frameOnScreen();
  // The "keyboard" entry of the snapshot's "system" object: {"frame": [...]} while
  // visible, with "moving": true until the move has ended and "appearance" ("dark" or
  // "light") when the view that holds it asks for one; null when down.
  nlohmann::ordered_json snapshot() const;

  // For views and windows: the first responder of some window changed, or a window with
  // one is going away (`leaving`, whose first responder no longer counts).
  void responderChanged(const UIWindow* leaving = nullptr);
  // For the device: the screen's bounds changed.
  void screenChanged();
  // Down at once, with no notifications. For test set-up and tear-down.
  void reset();

 private:
  Keyboard() = default;
  void move(bool visible, CGRect begin, CGRect end);

  bool visible_ = false;
  bool moving_ = false;
  CGRect frame_ = CGRectZero;
  uint64_t generation_ = 0;
};

}  // namespace tarsek::platform::uikit
