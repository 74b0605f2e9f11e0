#pragma once

#include <optional>
#include <string>

#include "platform/uikit/control.h"
#include "platform/uikit/label.h"

namespace tarsek::platform::uikit {

// How the keyboard looks while a view takes its input, with the platform's values.
enum class UIKeyboardAppearance { defaultAppearance = 0, dark = 1, light = 2 };

// Which keys the keyboard offers while a view takes its input, with the platform's values.
// The pads offer only their keys: digits (`numberPad`, `asciiCapableNumberPad`), digits and
// the decimal point (`decimalPad`), digits and "+*#" (`phonePad`); every other type the full
// keyboard.
enum class UIKeyboardType {
  defaultType = 0,
  asciiCapable = 1,
  numbersAndPunctuation = 2,
  URL = 3,
  numberPad = 4,
  phonePad = 5,
  namePhonePad = 6,
  emailAddress = 7,
  decimalPad = 8,
  twitter = 9,
  webSearch = 10,
  asciiCapableNumberPad = 11,
};

// Typing into a view that takes the keyboard's input, as the keyboard does it. Main thread,
// while the view is the first responder.
class UIKeyInput {
 public:
  virtual ~UIKeyInput() = default;
  // The keyboard's look and its keys while this view holds it (the snapshot's keyboard
  // shows both).
  UIKeyboardAppearance keyboardAppearance = UIKeyboardAppearance::defaultAppearance;
  UIKeyboardType keyboardType = UIKeyboardType::defaultType;
  virtual bool hasText() const = 0;
  // Adds `text` (UTF-8) where the caret is, at the end here.
  virtual void insertText(const std::string& text) = 0;
  // Removes the last character (a whole UTF-8 sequence).
  virtual void deleteBackward() = 0;
  // The keyboard's return key.
  virtual void pressReturn() = 0;
};

// The label of the keyboard's return key, with the platform's values.
enum class UIReturnKeyType {
  defaultKey = 0,
  go = 1,
  google = 2,
  join = 3,
  next = 4,
  route = 5,
  search = 6,
  send = 7,
  yahoo = 8,
  done = 9,
  emergencyCall = 10,
  continueKey = 11,
};

enum class UITextBorderStyle { none = 0, line = 1, bezel = 2, roundedRect = 3 };

class UITextField;

// What a text field asks and tells while it is edited; every answer defaults to yes. Main
// thread. The field does not keep its delegate alive.
class UITextFieldDelegate {
 public:
  virtual ~UITextFieldDelegate() = default;
  virtual bool textFieldShouldBeginEditing(UITextField& field) {
    (void)field;
    return true;
  }
  virtual void textFieldDidBeginEditing(UITextField& field) { (void)field; }
  virtual bool textFieldShouldEndEditing(UITextField& field) {
    (void)field;
    return true;
  }
  virtual void textFieldDidEndEditing(UITextField& field) { (void)field; }
  // Asked before `replacement` takes the place of the bytes [location, location + length)
  // of the text; false leaves the text as it is.
  virtual bool shouldChangeCharactersInRange(UITextField& field, size_t location, size_t length,
                                             const std::string& replacement) {
    (void)field, (void)location, (void)length, (void)replacement;
    return true;
  }
  // Asked when the return key is pressed; false ignores the key.
  virtual bool textFieldShouldReturn(UITextField& field) {
    (void)field;
    return true;
  }
};

// One line of editable text. A tap makes it the first responder (it begins editing, sending
// editing-did-begin); what is typed changes `text` and sends editing-changed; the return key
// sends editing-did-end-on-exit and, when some target listens to that, ends the editing;
// resigning sends editing-did-end. With `secureTextEntry` it shows a dot for each character
// and finders cannot read its text. A disabled field does not begin editing. Main thread
// only.
class UITextField : public UIControl, public UIKeyInput {
 public:
  explicit UITextField(const CGRect& frame = CGRectZero);
  std::string className() const override { return "UITextField"; }

  std::string text;
  std::string placeholder;
  // The placeholder's colour, as an attributed placeholder gives it on the platform; the
  // platform's placeholder grey when none.
  std::optional<UIColor> placeholderColor;
  UIFont font = UIFont::systemFontOfSize(17);
  UIColor textColor = UIColor::blackColor();
  NSTextAlignment textAlignment = NSTextAlignment::natural;
  UITextBorderStyle borderStyle = UITextBorderStyle::none;
  bool secureTextEntry = false;
  UIReturnKeyType returnKeyType = UIReturnKeyType::defaultKey;
  UITextFieldDelegate* delegate = nullptr;  // may be null

  bool isEditing() const { return isFirstResponder(); }
  // What the field shows: the text, dots in its place when secure, or nothing when empty
  // (the placeholder shows then).
  std::string displayedText() const;

  bool hasText() const override { return !text.empty(); }
  void insertText(const std::string& text) override;
  void deleteBackward() override;
  void pressReturn() override;

  bool canBecomeFirstResponder() const override { return isEnabled(); }
  // The text, else the placeholder; a secure field never answers its text.
  std::string accessibilityLabel() const override;
  void addSnapshotFields(nlohmann::ordered_json& entry) const override;

 protected:
  void trackingEnded(bool inside) override;
  bool shouldBecomeFirstResponder() override;
  bool shouldResignFirstResponder(bool forced) override;
  void didBecomeFirstResponder() override;
  void didResignFirstResponder() override;

 private:
  void replace(size_t location, size_t length, const std::string& replacement);
};

// The byte length of the last UTF-8 character of `text`; 0 when it is empty.
size_t lastCharacterLength(const std::string& text);
// The name the snapshot gives a return key ("done", "next", "default", ...).
std::string returnKeyName(UIReturnKeyType type);
// The name the snapshot gives a keyboard type ("numberPad", "default", ...), and a look
// ("dark", "light", "default").
std::string keyboardTypeName(UIKeyboardType type);
std::string keyboardAppearanceName(UIKeyboardAppearance appearance);
// Adds the keyboard fields of `input` that differ from the defaults to a snapshot entry.
void addKeyboardSnapshotFields(const UIKeyInput& input, nlohmann::ordered_json& entry);

}  // namespace tarsek::platform::uikit
