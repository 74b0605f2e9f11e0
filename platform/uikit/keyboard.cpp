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
  // The look and the keys the view that holds the keyboard asks for.
  if (const UIKeyInput* holder = input(); holder != nullptr) {
    if (holder->keyboardAppearance != UIKeyboardAppearance::defaultAppearance) {
      entry["appearance"] = keyboardAppearanceName(holder->keyboardAppearance);
    }
    if (holder->keyboardType != UIKeyboardType::defaultType) {
      entry["layout"] = keyboardTypeName(holder->keyboardType);
    }
  }
  return entry;
}

UIKeyInput* Keyboard::input() {
  auto& application = UIApplication::sharedApplication();
  if (auto key = application.keyWindow(); key != nullptr) {
    if (auto* found = dynamic_cast<UIKeyInput*>(key->firstResponder()); found != nullptr) {
      return found;
    }
  }
  for (const auto& window : application.windows()) {
    if (auto* found = dynamic_cast<UIKeyInput*>(window->firstResponder());
        !window->isHidden() && found != nullptr) {
      return found;
    }
  }
  return nullptr;
}

UIKeyboardType Keyboard::layout() const {
  const UIKeyInput* holder = visible_ ? input() : nullptr;
  return holder != nullptr ? holder->keyboardType : UIKeyboardType::defaultType;
}

bool Keyboard::hasKey(UIKeyboardType layout, const std::string& character) {
  const bool digit = character.size() == 1 && character[0] >= '0' && character[0] <= '9';
  switch (layout) {
    case UIKeyboardType::numberPad:
    case UIKeyboardType::asciiCapableNumberPad:
      return digit;
    case UIKeyboardType::decimalPad:
      return digit || character == ".";
    case UIKeyboardType::phonePad:
      return digit || character == "+" || character == "*" || character == "#";
    default:
      return !character.empty();
  }
}

bool Keyboard::type(UIKeyInput& input, const std::string& text, bool inRuns) {
  bool all = true;
  std::string run;
  const auto flush = [&] {
    if (!run.empty()) {
      input.insertText(run);
      run.clear();
    }
  };
  for (size_t i = 0; i < text.size();) {
    // One character: a lead byte and the continuation bytes (10xxxxxx) after it.
    size_t length = 1;
    while (i + length < text.size() &&
           (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) {
      ++length;
    }
    const std::string character = text.substr(i, length);
    i += length;
    if (character == "\n" || character == "\b") {
      flush();
      character == "\n" ? input.pressReturn() : input.deleteBackward();
    } else if (hasKey(input.keyboardType, character)) {
      run += character;
      if (!inRuns) {
        flush();
      }
    } else {
      all = false;
    }
  }
  flush();
  return all;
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
