#pragma once

#include <string>

#include "platform/uikit/text_field.h"
#include "platform/uikit/view.h"

namespace tarsek::platform::uikit {

class UITextView;

// What a text view tells while it is edited. Main thread; not kept alive by the view.
class UITextViewDelegate {
 public:
  virtual ~UITextViewDelegate() = default;
  virtual void textViewDidBeginEditing(UITextView& view) { (void)view; }
  virtual void textViewDidChange(UITextView& view) { (void)view; }
  virtual void textViewDidEndEditing(UITextView& view) { (void)view; }
};

// Text in many lines, editable (a tap makes it the first responder; the return key starts a
// new line) unless `editable` is false. Main thread only.
class UITextView : public UIView, public UIKeyInput {
 public:
  explicit UITextView(const CGRect& frame = CGRectZero);
  std::string className() const override { return "UITextView"; }

  std::string text;
  UIFont font = UIFont::systemFontOfSize(12);
  UIColor textColor = UIColor::blackColor();
  NSTextAlignment textAlignment = NSTextAlignment::natural;
  bool editable = true;
  UITextViewDelegate* delegate = nullptr;  // may be null

  bool hasText() const override { return !text.empty(); }
  void insertText(const std::string& text) override;
  void deleteBackward() override;
  void pressReturn() override { insertText("\n"); }

  bool canBecomeFirstResponder() const override { return editable; }
  std::string accessibilityLabel() const override { return text; }
  void addSnapshotFields(nlohmann::ordered_json& entry) const override;
  void touchesEnded(const TouchSet& touches, UIEvent* event) override;

 protected:
  void didBecomeFirstResponder() override;
  void didResignFirstResponder() override;
};

}  // namespace tarsek::platform::uikit
