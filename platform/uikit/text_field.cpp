#include "platform/uikit/text_field.h"

#include <nlohmann/json.hpp>

#include "platform/uikit/snapshot.h"

namespace tarsek::platform::uikit {

size_t lastCharacterLength(const std::string& text) {
  if (text.empty()) {
    return 0;
  }
  size_t start = text.size() - 1;
  // Continuation bytes are 10xxxxxx; step back to the byte that starts the character.
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return text.size() - start;
}

std::string returnKeyName(UIReturnKeyType type) {
  static const char* const kNames[] = {"default", "go",    "google",        "join",
                                       "next",    "route", "search",        "send",
                                       "yahoo",   "done",  "emergencyCall", "continue"};
  return kNames[static_cast<int>(type)];
}

std::string keyboardTypeName(UIKeyboardType type) {
  static const char* const kNames[] = {"default",      "asciiCapable", "numbersAndPunctuation",
                                       "URL",          "numberPad",    "phonePad",
                                       "namePhonePad", "emailAddress", "decimalPad",
                                       "twitter",      "webSearch",    "asciiCapableNumberPad"};
  return kNames[static_cast<int>(type)];
}

std::string keyboardAppearanceName(UIKeyboardAppearance appearance) {
  static const char* const kNames[] = {"default", "dark", "light"};
  return kNames[static_cast<int>(appearance)];
}

void addKeyboardSnapshotFields(const UIKeyInput& input, nlohmann::ordered_json& entry) {
  if (input.keyboardType != UIKeyboardType::defaultType) {
    entry["keyboardType"] = keyboardTypeName(input.keyboardType);
  }
  if (input.keyboardAppearance != UIKeyboardAppearance::defaultAppearance) {
    entry["keyboardAppearance"] = keyboardAppearanceName(input.keyboardAppearance);
  }
}

UITextField::UITextField(const CGRect& frame) : UIControl(frame) {}

std::string UITextField::displayedText() const {
  if (!secureTextEntry) {
    return text;
  }
  std::string dots;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      dots += "•";
    }
  }
  return dots;
}

void UITextField::replace(size_t location, size_t length, const std::string& replacement) {
  if (!isEditing()) {
    return;
  }
  if (delegate != nullptr &&
      !delegate->shouldChangeCharactersInRange(*this, location, length, replacement)) {
    return;
  }
  text.replace(location, length, replacement);
  sendActionsForControlEvents(UIControlEventEditingChanged);
}

void UITextField::insertText(const std::string& typed) {
  replace(text.size(), 0, typed);
}

void UITextField::deleteBackward() {
  const size_t length = lastCharacterLength(text);
  if (length > 0) {
    replace(text.size() - length, length, "");
  }
}

void UITextField::pressReturn() {
  if (!isEditing() || (delegate != nullptr && !delegate->textFieldShouldReturn(*this))) {
    return;
  }
  auto self = shared_from_this();  // an action may remove the field
  sendActionsForControlEvents(UIControlEventEditingDidEndOnExit);
  // The platform ends the editing on the return key only for a field whose owner asked to
  // hear of it.
  if ((allControlEvents() & UIControlEventEditingDidEndOnExit) != 0) {
    resignFirstResponder();
  }
}

void UITextField::trackingEnded(bool inside) {
  if (inside) {
    becomeFirstResponder();
  }
}

bool UITextField::shouldBecomeFirstResponder() {
  return delegate == nullptr || delegate->textFieldShouldBeginEditing(*this);
}

bool UITextField::shouldResignFirstResponder(bool forced) {
  const bool allowed = delegate == nullptr || delegate->textFieldShouldEndEditing(*this);
  return allowed || forced;
}

void UITextField::didBecomeFirstResponder() {
  sendActionsForControlEvents(UIControlEventEditingDidBegin);
  if (delegate != nullptr) {
    delegate->textFieldDidBeginEditing(*this);
  }
}

void UITextField::didResignFirstResponder() {
  sendActionsForControlEvents(UIControlEventEditingDidEnd);
  if (delegate != nullptr) {
    delegate->textFieldDidEndEditing(*this);
  }
}

std::string UITextField::accessibilityLabel() const {
  const std::string own = UIView::accessibilityLabel();
  if (!own.empty()) {
    return own;
  }
  return text.empty() || secureTextEntry ? placeholder : text;
}

void UITextField::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIView::addSnapshotFields(entry);
  entry["text"] = displayedText();
  if (!placeholder.empty()) {
    entry["placeholder"] = placeholder;
  }
  if (placeholderColor.has_value()) {
    entry["placeholderColor"] = snapshotColor(*placeholderColor);
  }
  entry["font"] = snapshotFont(font);
  entry["textColor"] = snapshotColor(textColor);
  if (textAlignment != NSTextAlignment::natural && textAlignment != NSTextAlignment::left) {
    static const char* const kNames[] = {"left", "center", "right", "justified", "natural"};
    entry["alignment"] = kNames[static_cast<int>(textAlignment)];
  }
  if (borderStyle != UITextBorderStyle::none) {
    static const char* const kBorders[] = {"none", "line", "bezel", "roundedRect"};
    entry["borderStyle"] = kBorders[static_cast<int>(borderStyle)];
  }
  if (secureTextEntry) {
    entry["secure"] = true;
  }
  if (returnKeyType != UIReturnKeyType::defaultKey) {
    entry["returnKey"] = returnKeyName(returnKeyType);
  }
  addKeyboardSnapshotFields(*this, entry);
  if (!isEnabled()) {
    entry["enabled"] = false;
  }
  if (isEditing()) {
    entry["editing"] = true;
  }
}

}  // namespace tarsek::platform::uikit
