/*
 * Derives the on-screen keyboard's state from the windows' first responders and announces its
 * moves by notification. `responderChanged` and `screenChanged` decide whether something has to
 * change and hand the start and end frames to `move`, which updates the state, posts the "will"
 * notifications at once and queues the "did" ones. `visible_` flips when a move starts, not when
 * it ends; `moving_` covers the time between. `generation_` ties a queued ending to the move that
 * queued it.
 */
#include "platform/uikit/keyboard.h"

#include <nlohmann/json.hpp>

#include "platform/uikit/application.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {

namespace {

// The keyboard's height, suggestion bar and home-indicator strip included.
CGFloat keyboardHeight() {
  const auto& device = UIDevice::currentDevice();
  const bool pad = device.userInterfaceIdiom() == UIUserInterfaceIdiom::pad;
  if (device.isLandscape()) {
    return pad ? 398 : 209;
  }
  return pad ? 313 : 336;
}

// `leaving` is skipped because it may still be in the application's list with its first responder
// set. With null, every listed window counts.
bool someWindowHasAFirstResponder(const UIWindow* leaving) {
  for (const auto& window : UIApplication::sharedApplication().windows()) {
    if (window.get() != leaving && window->firstResponder() != nullptr) {
      return true;
    }
  }
  return false;
}

// Keeps x and size and puts the top edge at the screen's bottom edge, so the keyboard is just out
// of sight.
CGRect belowTheScreen(const CGRect& frame) {
  const CGRect screen = UIScreen::mainScreen().bounds();
  return CGRectMake(frame.origin.x, screen.size.height, frame.size.width, frame.size.height);
}

}  // namespace

Keyboard& Keyboard::shared() {
  static Keyboard* keyboard = new Keyboard;  // process lifetime
  return *keyboard;
}

CGRect Keyboard::frameOnScreen() {
  const CGRect screen = UIScreen::mainScreen().bounds();
  const CGFloat height = keyboardHeight();
  return CGRectMake(0, screen.size.height - height, screen.size.width, height);
}

CGRect Keyboard::frame() const {
  // `frame_` is the zero rectangle while the keyboard is down, so the hidden frame is computed
  // afresh from the current screen.
  return visible_ ? frame_ : belowTheScreen(frameOnScreen());
}

nlohmann::ordered_json Keyboard::snapshot() const {
  if (!visible_) {
    return nullptr;
  }
  nlohmann::ordered_json entry;
  entry["frame"] = {snapshotPoints(frame_.origin.x), snapshotPoints(frame_.origin.y),
                    snapshotPoints(frame_.size.width), snapshotPoints(frame_.size.height)};
  if (moving_) {
    entry["moving"] = true;
  }
  // The look the view that holds the keyboard asks for.
  for (const auto& window : UIApplication::sharedApplication().windows()) {
    // A responder that takes no key input, or asks for the default look, adds nothing. If several
    // windows qualify, the last one in the list decides.
    if (const auto* input = dynamic_cast<const UIKeyInput*>(window->firstResponder());
        input != nullptr && input->keyboardAppearance != UIKeyboardAppearance::defaultAppearance) {
      entry["appearance"] =
          input->keyboardAppearance == UIKeyboardAppearance::dark ? "dark" : "light";
    }
  }
  return entry;
}

void Keyboard::responderChanged(const UIWindow* leaving) {
  const bool wanted = someWindowHasAFirstResponder(leaving);
  // Passing the first responder from one field to another ends here, with no move and no
  // notifications.
  if (wanted == visible_) {
    return;
  }
  const CGRect up = frameOnScreen();
  if (wanted) {
    move(true, belowTheScreen(up), up);
  } else {
    move(false, frame_, belowTheScreen(frame_));
  }
}

void Keyboard::screenChanged() {
  if (!visible_) {
    return;
  }
  const CGRect up = frameOnScreen();
  if (up != frame_) {
    move(true, frame_, up);
  }
}

void Keyboard::reset() {
  visible_ = false;
  moving_ = false;
  frame_ = CGRectZero;
  ++generation_;  // a "did" notification still to come is dropped
}

// The frames are taken by value: callers pass `frame_` itself as `begin`, and it is overwritten
// below before `begin` is used.
void Keyboard::move(bool visible, CGRect begin, CGRect end) {
  // The state is set before anything is posted, so observers that ask the keyboard already get the
  // new answer.
  visible_ = visible;
  moving_ = true;
  frame_ = visible ? end : CGRectZero;
  const uint64_t generation = ++generation_;
  const UserInfo info = {{UIKeyboardFrameBeginUserInfoKey, begin},
                         {UIKeyboardFrameEndUserInfoKey, end},
                         {UIKeyboardAnimationDurationUserInfoKey, kAnimationDuration},
                         {UIKeyboardAnimationCurveUserInfoKey, kAnimationCurve}};
  auto& center = toolkitNotificationCenter();
  center.postNotificationName(UIKeyboardWillChangeFrameNotification, {}, info);
  center.postNotificationName(
      visible ? UIKeyboardWillShowNotification : UIKeyboardWillHideNotification, {}, info);
  auto& runtime = toolkitRuntime();
  runtime.after(
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(kAnimationDuration)),
      runtime.mainQueue(), [this, generation, visible, info] {
        // A newer move replaced this one; it tells its own end.
        if (generation != generation_) {
          // For example, a hide 0.1 s into a show raises the generation; when the show's 0.25 s
          // are over its callback stops here and no "did show" is posted.
          return;
        }
        moving_ = false;
        auto& centre = toolkitNotificationCenter();
        centre.postNotificationName(
            visible ? UIKeyboardDidShowNotification : UIKeyboardDidHideNotification, {}, info);
        centre.postNotificationName(UIKeyboardDidChangeFrameNotification, {}, info);
      });
}

}  // namespace tarsek::platform::uikit
