#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/uikit/geometry.h"
#include "platform/uikit/text_field.h"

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
// kind of device and the orientation. Its keys are those of the layout that the view holding
// it asks for (`keyboardType`): typing through them (`type`) reaches that view only with
// characters the layout has a key for, as a person can type no letter on a number pad; a
// view's own `insertText` (a paste, the application's code) takes anything. Main thread only.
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
  // visible, with "moving": true until the move has ended, "appearance" ("dark" or
  // "light") when the view that holds it asks for one and "layout" (`keyboardTypeName`)
  // when that view asks for other keys than the default ones; null when down.
  nlohmann::ordered_json snapshot() const;
  // The view that takes what is typed: the first responder of the key window, else of the
  // first shown window that has one, when it takes typing; null when none does.
  static UIKeyInput* input();
  // The layout in use: the one the view holding the keyboard asks for; the default one
  // when no view holds it.
  UIKeyboardType layout() const;
  // Whether the keys of `layout` include one that types `character` (one UTF-8 character).
  static bool hasKey(UIKeyboardType layout, const std::string& character);
  // Types `text` into `input` through the keys of the layout it asks for: "\n" is the
  // return key and "\b" the delete key, which every layout has; a character (a whole UTF-8
  // sequence) the layout has no key for is not typed. Each character is one insertion, as
  // one key press is; `inRuns` inserts the characters between two keys in one go, as a
  // paste or an input method's text arrives. False when some character was not typed.
  static bool type(UIKeyInput& input, const std::string& text, bool inRuns = false);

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
