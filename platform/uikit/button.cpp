#include "platform/uikit/button.h"

#include <nlohmann/json.hpp>

#include "platform/uikit/snapshot.h"

namespace tarsek::platform::uikit {

UIButton::UIButton(const CGRect& frame, UIButtonType type)
    : UIControl(frame), type_(type), titleLabel_(std::make_shared<UILabel>()) {
  titleLabel_->textAlignment = NSTextAlignment::center;
  titleLabel_->font = UIFont::systemFontOfSize(type == UIButtonType::system ? 15 : 18);
}

void UIButton::setTitle(std::optional<std::string> title, unsigned long state) {
  if (title.has_value()) {
    titles_[state] = std::move(*title);
  } else {
    titles_.erase(state);
  }
}

std::optional<std::string> UIButton::titleForState(unsigned long state) const {
  // The key must match exactly: a disabled and selected button looks up 2 | 4 = 6, so titles set
  // for 2 or for 4 alone are passed over and the normal one is used.
  if (auto it = titles_.find(state); it != titles_.end()) {
    return it->second;
  }
  if (auto it = titles_.find(UIControlStateNormal); it != titles_.end()) {
    return it->second;
  }
  return std::nullopt;
}

void UIButton::setTitleColor(std::optional<UIColor> color, unsigned long state) {
  if (color.has_value()) {
    titleColors_[state] = *color;
  } else {
    titleColors_.erase(state);
  }
}

UIColor UIButton::titleColorForState(unsigned long state) const {
  if (auto it = titleColors_.find(state); it != titleColors_.end()) {
    return it->second;
  }
  if (auto it = titleColors_.find(UIControlStateNormal); it != titleColors_.end()) {
    // A system button dims the colour it was given while highlighted or disabled.
    if (type_ == UIButtonType::system && (state & UIControlStateDisabled) != 0) {
      // Disabled is tested first, so it wins when both flags are set; a given colour of alpha 0.8
      // comes out at 0.28.
      return it->second.colorWithAlphaComponent(it->second.alpha * 0.35);
    }
    if (type_ == UIButtonType::system && (state & UIControlStateHighlighted) != 0) {
      return it->second.colorWithAlphaComponent(it->second.alpha * 0.2);
    }
    return it->second;
  }
  if (type_ == UIButtonType::custom) {
    return UIColor::whiteColor();
  }
  if ((state & UIControlStateDisabled) != 0) {
    return UIColor::systemGrayColor().colorWithAlphaComponent(0.5);
  }
  if ((state & UIControlStateHighlighted) != 0) {
    return tintColor.colorWithAlphaComponent(0.2);
  }
  return tintColor;
}

// Const because it changes the label behind the pointer and not the button's own members, so const
// readers such as addSnapshotFields() can call it.
void UIButton::syncTitleLabel() const {
  titleLabel_->text = currentTitle();
  titleLabel_->textColor = currentTitleColor();
  // The title is laid out across the button inside its insets, so that shrinking measures
  // that room.
  if (const CGRect b = UIEdgeInsetsInsetRect(bounds(), contentEdgeInsets);
      titleLabel_->frame() != b) {
    // A mere read can lead here, so the new frame must not join an animation that is under way.
    UIView::performWithoutAnimation([this, b] { titleLabel_->setFrame(b); });
  }
}

UILabel* UIButton::titleLabel() const {
  syncTitleLabel();
  return titleLabel_.get();
}

std::string UIButton::accessibilityLabel() const {
  const std::string own = UIView::accessibilityLabel();
  return own.empty() ? currentTitle() : own;
}

void UIButton::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIView::addSnapshotFields(entry);
  entry["title"] = currentTitle();
  entry["titleColor"] = snapshotColor(currentTitleColor());
  entry["font"] = snapshotFont(titleLabel_->font);
  if (contentEdgeInsets != UIEdgeInsetsZero) {
    entry["contentInsets"] = nlohmann::ordered_json::array(
        {snapshotPoints(contentEdgeInsets.top), snapshotPoints(contentEdgeInsets.left),
         snapshotPoints(contentEdgeInsets.bottom), snapshotPoints(contentEdgeInsets.right)});
  }
  syncTitleLabel();
  const UIFont shown = titleLabel_->displayedFont();
  if (shown.pointSize != titleLabel_->font.pointSize) {
    entry["shownFontSize"] = snapshotPoints(shown.pointSize);
  }
  if (titleLabel_->shrinksToFit()) {
    entry["minimumScaleFactor"] = titleLabel_->minimumScaleFactor;
  }
  if (titleLabel_->lineBreakMode == NSLineBreakMode::byTruncatingMiddle) {
    entry["lineBreak"] = "middle";
    if (const auto lines = titleLabel_->displayedLines();
        titleLabel_->isTruncated() && lines.size() == 1) {
      entry["shownTitle"] = lines.front();
    }
  }
  if (!isEnabled()) {
    entry["enabled"] = false;
  }
  if (isHighlighted()) {
    entry["highlighted"] = true;
  }
  if (isSelected()) {
    entry["selected"] = true;
  }
}

}  // namespace tarsek::platform::uikit
