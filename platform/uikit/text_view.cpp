#include "platform/uikit/text_view.h"

#include <nlohmann/json.hpp>

#include "platform/uikit/snapshot.h"

namespace tarsek::platform::uikit {

UITextView::UITextView(const CGRect& frame) : UIView(frame) {}

void UITextView::insertText(const std::string& typed) {
  if (!isFirstResponder()) {
    return;
  }
  text += typed;
  if (delegate != nullptr) {
    delegate->textViewDidChange(*this);
  }
}

void UITextView::deleteBackward() {
  const size_t length = lastCharacterLength(text);
  if (!isFirstResponder() || length == 0) {
    return;
  }
  text.erase(text.size() - length);
  if (delegate != nullptr) {
    delegate->textViewDidChange(*this);
  }
}

void UITextView::touchesEnded(const TouchSet& touches, UIEvent* event) {
  // A tap that lifts inside the view puts the caret in it.
  if (!touches.empty() && pointInside(touches.front()->locationInView(this), event)) {
    becomeFirstResponder();
  }
}

void UITextView::didBecomeFirstResponder() {
  if (delegate != nullptr) {
    delegate->textViewDidBeginEditing(*this);
  }
}

void UITextView::didResignFirstResponder() {
  if (delegate != nullptr) {
    delegate->textViewDidEndEditing(*this);
  }
}

void UITextView::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIView::addSnapshotFields(entry);
  entry["text"] = text;
  entry["font"] = snapshotFont(font);
  entry["textColor"] = snapshotColor(textColor);
  if (!editable) {
    entry["editable"] = false;
  }
  addKeyboardSnapshotFields(*this, entry);
  if (isFirstResponder()) {
    entry["editing"] = true;
  }
}

}  // namespace tarsek::platform::uikit
