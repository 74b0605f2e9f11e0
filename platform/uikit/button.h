#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/uikit/control.h"
#include "platform/uikit/label.h"

namespace tarsek::platform::uikit {

// The kinds of button, with the platform's values: a custom one shows only what it is given
// (white titles by default), a system one shows its titles in the tint colour and dims them
// while highlighted or disabled.
enum class UIButtonType { custom = 0, system = 1 };

// A control with a title and title colour for each state (normal, highlighted, disabled,
// selected, or a combination); a state with none of its own shows the normal one. Its
// action is the touch-up-inside of `UIControl`; a disabled button sends nothing. Main thread
// only.
class UIButton : public UIControl {
 public:
  explicit UIButton(const CGRect& frame = CGRectZero, UIButtonType type = UIButtonType::custom);
  static std::shared_ptr<UIButton> buttonWithType(UIButtonType type) {
    return std::make_shared<UIButton>(CGRectZero, type);
  }
  std::string className() const override { return "UIButton"; }

  UIButtonType buttonType() const { return type_; }

  void setTitle(std::optional<std::string> title, unsigned long state);
  // The title set for `state`, else the normal one; none when neither was set.
  std::optional<std::string> titleForState(unsigned long state) const;
  void setTitleColor(std::optional<UIColor> color, unsigned long state);
  // The colour set for `state`, else the normal one, else the kind's default for `state`.
  UIColor titleColorForState(unsigned long state) const;

  // What the button shows in its current state.
  std::string currentTitle() const { return titleForState(state()).value_or(""); }
  UIColor currentTitleColor() const { return titleColorForState(state()); }

  // The label that holds the title's font and line settings (`titleLabel()->font = ...`,
  // `adjustsFontSizeToFitWidth` with `minimumScaleFactor` to shrink a long title into the
  // button's width). Its text and colour follow the current state, its frame the button's
  // bounds inside `contentEdgeInsets`. It is
  // not among the subviews: the button's own entry in the snapshot shows what it shows, and finders
  // by text find the button.
  UILabel* titleLabel() const;

  // The room kept free between the button's edges and its title (none by default): the
  // title is laid out, and shrinks when its label asks, within the bounds inset by it.
  UIEdgeInsets contentEdgeInsets = UIEdgeInsetsZero;

  // The system tint the titles of a system button default to.
  UIColor tintColor = UIColor::systemBlueColor();

  std::string accessibilityLabel() const override;
  // The title, its colour and font, the content insets when there are any, the font size
  // shown when the title label shrinks the title to fit (with the factor it may shrink down
  // to), and the title as shortened in its middle when its label shortens it so.
  void addSnapshotFields(nlohmann::ordered_json& entry) const override;

 private:
  // Brings the title label in line with the current state and the bounds inside the content
  // insets.
  void syncTitleLabel() const;

  UIButtonType type_;
  std::map<unsigned long, std::string> titles_;
  std::map<unsigned long, UIColor> titleColors_;
  std::shared_ptr<UILabel> titleLabel_;
};

}  // namespace tarsek::platform::uikit
