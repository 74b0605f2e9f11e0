#include "platform/uikit/alert_controller.h"

#include <algorithm>
#include <any>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/uikit/keyboard.h"
#include "platform/uikit/label.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {

namespace {

constexpr CGFloat kAlertWidth = 270;
constexpr CGFloat kPopoverWidth = 304;
constexpr CGFloat kButtonHeight = 44;
constexpr CGFloat kSheetButtonHeight = 57;
constexpr CGFloat kMargin = 16;
// Kept between an alert and the keyboard, and between it and the edges of the safe area.
constexpr CGFloat kScreenMargin = 8;

// Asked anew at each call and not cached, so a change of idiom takes effect at the next
// presentation.
bool onTablet() {
  return UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiom::pad;
}

// The screen behind an alert: dimmed, taking every touch so that nothing behind is reached.
// It follows the window's size, and `resized` (may be null) then places the box again. It
// holds its alert weakly: a view can outlive its controller (anything that still holds it),
// and a snapshot of it then says nothing of the alert instead of reading a freed one.
class AlertBackdrop : public UIView {
 public:
  AlertBackdrop(const CGRect& frame, std::weak_ptr<const UIAlertController> owner,
                std::function<void()> resized)
      : UIView(frame), owner_(std::move(owner)), resized_(std::move(resized)) {
    autoresizingMask = UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;
  }
  void addSnapshotFields(nlohmann::ordered_json& entry) const override {
    UIView::addSnapshotFields(entry);
    const auto owner = owner_.lock();
    if (owner == nullptr) {
      return;
    }
    entry["alertStyle"] =
        owner->preferredStyle() == UIAlertControllerStyle::alert ? "alert" : "actionSheet";
    entry["alertTitle"] = owner->title();
    if (!owner->message().empty()) {
      entry["message"] = owner->message();
    }
  }

 protected:
  void layoutSubviewsForSizeChange(CGSize oldSize) override {
    UIView::layoutSubviewsForSizeChange(oldSize);
    if (resized_) {
      resized_();
    }
  }

 private:
  std::weak_ptr<const UIAlertController> owner_;
  std::function<void()> resized_;
};

// The top edge of the keyboard while it is up, in the frame it has on the screen as it is
// now (during a turn the keyboard still holds the old screen's frame until it is told).
std::optional<CGFloat> keyboardTopNow() {
  if (!Keyboard::shared().isVisible()) {
    return std::nullopt;
  }
  return Keyboard::frameOnScreen().minY();
}

// Places a centred, wrapping label at *y and moves *y past it with a gap of 4, so successive calls
// stack. A label 20 high placed at y = 20 leaves *y at 44.
std::shared_ptr<UILabel> makeLabel(const std::string& text, UIFont font, UIColor color,
                                   CGFloat width, CGFloat* y) {
  auto label = std::make_shared<UILabel>(CGRectMake(kMargin, *y, width - 2 * kMargin, 0));
  label->text = text;
  label->textColor = color;
  label->font = std::move(font);
  label->numberOfLines = 0;
  label->textAlignment = NSTextAlignment::center;
  // The height depends on how the text wraps in the fixed width, so text, font and numberOfLines
  // have to be set before measuring.
  const CGSize size = label->sizeThatFits({width - 2 * kMargin, 0});
  label->setFrame(CGRectMake(kMargin, *y, width - 2 * kMargin, size.height));
  *y += size.height + 4;
  return label;
}

}  // namespace

// The colours of the box, its texts, its buttons and the screen behind it in one interface
// style, as the platform draws its alerts and action sheets in it, and the keyboard its
// fields take. The platform dims the screen behind with a fifth of black in the light style
// and with about half in the dark one, where a fifth hardly shows on the dark screens.
struct UIAlertController::Palette {
  UIColor box;
  UIColor text;
  UIColor tint;
  UIColor destructive;
  UIColor fieldBackground;
  UIColor separator;
  UIColor dimming;
  UIKeyboardAppearance keyboard;

  static Palette of(UIUserInterfaceStyle style) {
    if (style == UIUserInterfaceStyle::dark) {
      return {UIColor::colorWithRed(44.0 / 255, 44.0 / 255, 46.0 / 255, 1),
              UIColor::whiteColor(),
              UIColor::colorWithRed(10.0 / 255, 132.0 / 255, 1, 1),
              UIColor::colorWithRed(1, 69.0 / 255, 58.0 / 255, 1),
              UIColor::colorWithRed(28.0 / 255, 28.0 / 255, 30.0 / 255, 1),
              UIColor::colorWithRed(84.0 / 255, 84.0 / 255, 88.0 / 255, 0.6),
              UIColor::colorWithWhite(0, 0.48),
              UIKeyboardAppearance::dark};
    }
    return {UIColor::colorWithWhite(0.97, 1),
            UIColor::blackColor(),
            UIColor::systemBlueColor(),
            UIColor::systemRedColor(),
            UIColor::whiteColor(),
            UIColor::colorWithRed(60.0 / 255, 60.0 / 255, 67.0 / 255, 0.29),
            UIColor::colorWithWhite(0, 0.2),
            UIKeyboardAppearance::defaultAppearance};
  }
};

std::shared_ptr<UIAlertController> UIAlertController::alertControllerWithTitle(
    std::string title, std::string message, UIAlertControllerStyle preferredStyle) {
  return std::make_shared<UIAlertController>(std::move(title), std::move(message), preferredStyle);
}

UIAlertController::UIAlertController(std::string title, std::string message,
                                     UIAlertControllerStyle style)
    : message_(std::move(message)), style_(style) {
  setTitle(std::move(title));
  // The alert covers the screen with its backdrop; the presenter stays on screen behind.
  modalPresentationStyle = UIModalPresentationStyle::overFullScreen;
}

UIAlertController::~UIAlertController() {
  stopFollowingKeyboard();
}

// Refuses null as well as a second cancel action, so later code can use the stored pointers
// unchecked. loadView relies on the single cancel too: it has one slot for it, and another would
// overwrite the first.
bool UIAlertController::addAction(const std::shared_ptr<UIAlertAction>& action) {
  if (action == nullptr) {
    return false;
  }
  if (action->style == UIAlertActionStyle::cancel &&
      std::any_of(actions_.begin(), actions_.end(),
                  [](const auto& a) { return a->style == UIAlertActionStyle::cancel; })) {
    return false;
  }
  actions_.push_back(action);
  return true;
}

// The handler runs here, long before layout. What it sets for frame, text colour or background is
// replaced in loadView, while its placeholder, font and border stay.
bool UIAlertController::addTextFieldWithConfigurationHandler(
    const std::function<void(UITextField&)>& configure) {
  if (style_ != UIAlertControllerStyle::alert) {
    return false;
  }
  auto field = std::make_shared<UITextField>();
  field->borderStyle = UITextBorderStyle::line;
  field->font = UIFont::systemFontOfSize(13);
  if (configure) {
    configure(*field);
  }
  textFields_.push_back(std::move(field));
  return true;
}

// A non-null result doubles as the test for popover layout in loadView. The pointer is to a
// member, so it is valid only as long as the controller.
UIPopoverPresentationController* UIAlertController::popoverPresentationController() {
  return style_ == UIAlertControllerStyle::actionSheet && onTablet() ? &popover_ : nullptr;
}

bool UIAlertController::canBePresented() const {
  // A tablet shows an action sheet as a popover, which needs somewhere to point.
  return !(style_ == UIAlertControllerStyle::actionSheet && onTablet() && !popover_.hasAnchor());
}

// Matches by address, not by title, so two actions with the same title still find their own
// buttons.
std::shared_ptr<UIButton> UIAlertController::buttonForAction(const UIAlertAction& action) const {
  for (const auto& [shown, button] : buttons_) {
    if (shown == &action) {
      return button;
    }
  }
  return nullptr;
}

void UIAlertController::viewWillAppear(bool animated) {
  UIViewController::viewWillAppear(animated);
  if (style_ != UIAlertControllerStyle::alert || center_ != nullptr) {
    return;
  }
  center_ = &toolkitNotificationCenter();
  std::weak_ptr<UIAlertController> weak =
      std::static_pointer_cast<UIAlertController>(shared_from_this());
  // The box moves with the keyboard, over the keyboard's own duration, to the place its end
  // frame leaves.
  keyboardObserver_ = center_->addObserver(
      UIKeyboardWillChangeFrameNotification, [weak](const Notification& notification) {
        auto self = weak.lock();
        if (self == nullptr) {
          return;
        }
        // Anyone may post the name: a post without the keyboard's frame or duration places
        // the box for the keyboard as it is, at once.
        const auto& info = notification.userInfo;
        const auto endEntry = info.find(UIKeyboardFrameEndUserInfoKey);
        const auto durationEntry = info.find(UIKeyboardAnimationDurationUserInfoKey);
        const CGRect* end =
            endEntry != info.end() ? std::any_cast<CGRect>(&endEntry->second) : nullptr;
        const double* duration =
            durationEntry != info.end() ? std::any_cast<double>(&durationEntry->second) : nullptr;
        std::optional<CGFloat> top = keyboardTopNow();
        if (end != nullptr && top.has_value()) {
          top = end->minY();
        }
        UIView::animateWithDuration(
            duration != nullptr && *duration > 0 ? *duration : 0, 0,
            UIViewAnimationOptionBeginFromCurrentState, [self, top] { self->layoutAlert(top); },
            nullptr);
      });
  // The keyboard may have come or gone since the view was loaded.
  layoutAlert(keyboardTopNow());
}

void UIAlertController::viewDidAppear(bool animated) {
  UIViewController::viewDidAppear(animated);
  // An alert whose action was chosen before it appeared is already leaving, so it must not bring
  // up the keyboard.
  if (!textFields_.empty() && !chosen_) {
    textFields_.front()->becomeFirstResponder();
  }
}

void UIAlertController::viewDidDisappear(bool animated) {
  UIViewController::viewDidDisappear(animated);
  stopFollowingKeyboard();
}

void UIAlertController::stopFollowingKeyboard() {
  if (center_ != nullptr) {
    center_->removeObserver(keyboardObserver_);
    center_ = nullptr;
  }
}

void UIAlertController::layoutAlert(std::optional<CGFloat> keyboardTop) {
  if (box_ == nullptr || style_ != UIAlertControllerStyle::alert) {
    return;
  }
  const CGRect screen = UIScreen::mainScreen().bounds();
  const UIEdgeInsets safe = UIScreen::mainScreen().safeAreaInsets();
  const CGFloat width = box_->frame().size.width;
  // The space the box may take: inside the safe area and, while the keyboard is up, above it.
  const bool keyboardUp = keyboardTop.has_value() && *keyboardTop < screen.size.height;
  CGFloat top = safe.top;
  CGFloat bottom = screen.size.height - safe.bottom;
  if (keyboardUp) {
    bottom = std::min(bottom, *keyboardTop);
  }
  // The margins go before the fields and buttons do.
  const CGFloat margin =
      bottom - top - 2 * kScreenMargin >= belowHeight_ ? kScreenMargin : CGFloat{0};
  top += margin;
  bottom -= margin;
  const CGFloat room = std::max<CGFloat>(0, bottom - top);
  // The fields and buttons keep their heights; the text gives up what does not fit, and
  // scrolls within what is left.
  const CGFloat text = std::max<CGFloat>(0, std::min(textHeight_, room - belowHeight_));
  const CGFloat height = text + belowHeight_;
  // Centred above the keyboard while it is up, else on the screen; never above the top of
  // the space, even when the fields and buttons alone do not fit.
  CGFloat y = keyboardUp ? top + (room - height) / 2 : (screen.size.height - height) / 2;
  y = std::max(top, std::min(y, bottom - height));

  textArea_->setFrame(CGRectMake(0, 0, width, text));
  textArea_->setContentSize({width, textHeight_});
  const CGPoint offset = textArea_->contentOffset();
  textArea_->setContentOffset({0, std::min(offset.y, textArea_->maximumContentOffset().y)});
  for (const auto& [view, frame] : below_) {
    view->setFrame(CGRectOffset(frame, 0, text));
  }
  box_->setFrame(CGRectMake((screen.size.width - width) / 2, y, width, height));
}

void UIAlertController::chooseAction(const std::shared_ptr<UIAlertAction>& action) {
  // An action that was never added to this alert is ignored too, as are null and disabled ones.
  // None of these sets chosen_, so a valid choice can still follow.
  if (chosen_ || action == nullptr || !action->enabled ||
      std::find(actions_.begin(), actions_.end(), action) == actions_.end()) {
    return;
  }
  // Set before the dismissal starts, because a second tap or call can arrive while the alert is
  // still animating away.
  chosen_ = true;
  // The completion holds the controller and the action, so both live until the handler has run
  // even if the presenter lets go of the alert first.
  auto self = std::static_pointer_cast<UIAlertController>(shared_from_this());
  dismissViewControllerAnimated(true, [self, action] {
    if (action->handler) {
      action->handler(*action);
    }
  });
}

void UIAlertController::loadView() {
  // The style the alert resolves to, its own or its presenter's: the view is loaded as it is
  // presented, so the presenter is known by now.
  const Palette palette = Palette::of(userInterfaceStyle());
  loadBackdropAndBox(palette);
  const CGFloat width = box_->frame().size.width;
  addTitleAndMessage(palette, width);
  // What lies below the text, measured from its end.
  CGFloat y = addFields(palette, width);
  if (textHeight_ + y > 0) {
    y += 16;
  }
  const std::vector<std::shared_ptr<UIAlertAction>> order = actionsInOrder();
  belowHeight_ = addButtons(order, palette, width, y);
  chooseOnReturn(order);
  if (style_ == UIAlertControllerStyle::alert) {
    layoutAlert(keyboardTopNow());
  } else {
    placeSheet();
  }
}

void UIAlertController::loadBackdropAndBox(const Palette& palette) {
  const CGRect screen = UIScreen::mainScreen().bounds();
  const bool alert = style_ == UIAlertControllerStyle::alert;
  const std::weak_ptr<UIAlertController> weak =
      std::static_pointer_cast<UIAlertController>(shared_from_this());
  std::function<void()> resized;
  if (alert) {
    resized = [weak] {
      if (auto self = weak.lock()) {
        self->layoutAlert(keyboardTopNow());
      }
    };
  }
  auto backdrop = std::make_shared<AlertBackdrop>(screen, weak, std::move(resized));
  const bool popover = popoverPresentationController() != nullptr;
  backdrop->setBackgroundColor(popover ? UIColor::clearColor() : palette.dimming);
  setView(backdrop);

  const CGFloat width = alert ? kAlertWidth : popover ? kPopoverWidth : screen.size.width - 16;
  box_ = std::make_shared<UIView>(CGRectMake(0, 0, width, 0));
  box_->accessibilityIdentifier = "alert";
  box_->setBackgroundColor(palette.box);
  box_->layer().cornerRadius = 14;
  box_->setClipsToBounds(true);
  backdrop->addSubview(box_);
}

void UIAlertController::addTitleAndMessage(const Palette& palette, CGFloat width) {
  const bool alert = style_ == UIAlertControllerStyle::alert;
  // The title and the message, in an area that scrolls when the box has to be shorter.
  textArea_ = std::make_shared<UIScrollView>(CGRectMake(0, 0, width, 0));
  box_->addSubview(textArea_);
  CGFloat y = title().empty() && message_.empty() ? 0 : 20;
  if (!title().empty()) {
    textArea_->addSubview(
        makeLabel(title(), UIFont::boldSystemFontOfSize(alert ? 17 : 13), palette.text, width, &y));
  }
  if (!message_.empty()) {
    textArea_->addSubview(
        makeLabel(message_, UIFont::systemFontOfSize(13), palette.text, width, &y));
  }
  textHeight_ = y;
}

CGFloat UIAlertController::addFields(const Palette& palette, CGFloat width) {
  CGFloat y = 0;
  for (const auto& field : textFields_) {
    y += 4;
    below_.emplace_back(field, CGRectMake(kMargin, y, width - 2 * kMargin, 28));
    field->textColor = palette.text;
    field->setBackgroundColor(palette.fieldBackground);
    // The keyboard takes the alert's look unless the field asked for one of its own.
    if (field->keyboardAppearance == UIKeyboardAppearance::defaultAppearance) {
      field->keyboardAppearance = palette.keyboard;
    }
    box_->addSubview(field);
    y += 28;
  }
  return y;
}

std::vector<std::shared_ptr<UIAlertAction>> UIAlertController::actionsInOrder() const {
  // The cancel action comes last in a list, first (on the left) in a pair.
  std::vector<std::shared_ptr<UIAlertAction>> order;
  std::shared_ptr<UIAlertAction> cancel;
  for (const auto& action : actions_) {
    (action->style == UIAlertActionStyle::cancel ? cancel : order.emplace_back()) = action;
  }
  if (cancel != nullptr) {
    showsPair() ? (void)order.insert(order.begin(), cancel) : order.push_back(cancel);
  }
  return order;
}

bool UIAlertController::showsPair() const {
  return style_ == UIAlertControllerStyle::alert && actions_.size() == 2 && textFields_.size() <= 2;
}

CGFloat UIAlertController::addButtons(const std::vector<std::shared_ptr<UIAlertAction>>& order,
                                      const Palette& palette, CGFloat width, CGFloat y) {
  const bool alert = style_ == UIAlertControllerStyle::alert;
  const bool pair = showsPair();
  const CGFloat height = alert ? kButtonHeight : kSheetButtonHeight;
  // Hairlines, one device pixel thick, part the buttons from what is above them and from
  // each other, drawn over their edges.
  const CGFloat hairline = 1 / UIScreen::mainScreen().scale();
  std::vector<std::pair<std::shared_ptr<UIView>, CGRect>> lines;
  const auto addLine = [&](const CGRect& frame) {
    auto line = std::make_shared<UIView>();
    line->accessibilityIdentifier = "alert.separator";
    line->setBackgroundColor(palette.separator);
    line->userInteractionEnabled = false;  // a tap on the edge is the button's
    lines.emplace_back(std::move(line), frame);
  };
  for (size_t i = 0; i < order.size(); ++i) {
    const CGRect frame = pair ? CGRectMake(i == 0 ? 0 : width / 2, y, width / 2, height)
                              : CGRectMake(0, y, width, height);
    auto button = makeButton(order[i], palette, alert);
    below_.emplace_back(button, frame);
    box_->addSubview(button);
    buttons_.emplace_back(order[i].get(), button);
    // Nothing above the first button of an action sheet without title and message.
    if (i > 0 && pair) {
      addLine(CGRectMake(width / 2, y, hairline, height));
    } else if (i > 0 || y > 0) {
      addLine(CGRectMake(0, y, width, hairline));
    }
    if (!pair) {
      y += height;
    }
  }
  if (pair) {
    y += height;
  }
  for (auto& [line, frame] : lines) {
    box_->addSubview(line);
    below_.emplace_back(std::move(line), frame);
  }
  return y;
}

std::shared_ptr<UIButton> UIAlertController::makeButton(const std::shared_ptr<UIAlertAction>& shown,
                                                        const Palette& palette, bool alert) {
  const UIAlertAction& action = *shown;
  auto button = UIButton::buttonWithType(UIButtonType::system);
  button->setTitle(action.title, UIControlStateNormal);
  button->tintColor = palette.tint;
  if (action.style == UIAlertActionStyle::destructive) {
    button->setTitleColor(palette.destructive, UIControlStateNormal);
  }
  if (action.titleTextColor) {
    button->setTitleColor(*action.titleTextColor, UIControlStateNormal);
  }
  const bool bold = preferredAction != nullptr ? &action == preferredAction.get()
                                               : action.style == UIAlertActionStyle::cancel;
  button->titleLabel()->font = bold ? UIFont::boldSystemFontOfSize(alert ? 17 : 20)
                                    : UIFont::systemFontOfSize(alert ? 17 : 20);
  // A title too long for its button loses its middle, keeping how it begins and ends (a
  // name's last part, a size after it) in view, within the box's margins.
  button->titleLabel()->lineBreakMode = NSLineBreakMode::byTruncatingMiddle;
  button->contentEdgeInsets = UIEdgeInsetsMake(0, kMargin, 0, kMargin);
  button->setEnabled(action.enabled);
  button->setBackgroundColor(palette.box);
  std::weak_ptr<UIAlertController> weak =
      std::static_pointer_cast<UIAlertController>(shared_from_this());
  std::weak_ptr<UIAlertAction> weakAction = shown;
  button->addTarget(
      [weak, weakAction](UIControl&) {
        auto owner = weak.lock();
        auto chosen = weakAction.lock();
        if (owner != nullptr && chosen != nullptr) {
          owner->chooseAction(chosen);
        }
      },
      UIControlEventTouchUpInside);
  return button;
}

void UIAlertController::chooseOnReturn(const std::vector<std::shared_ptr<UIAlertAction>>& order) {
  // The return key of a field chooses the preferred action, or else the one action that is
  // not the cancel one; with no such action it does nothing.
  std::shared_ptr<UIAlertAction> onReturn = preferredAction;
  if (onReturn == nullptr) {
    std::vector<std::shared_ptr<UIAlertAction>> others;
    std::copy_if(order.begin(), order.end(), std::back_inserter(others),
                 [](const auto& action) { return action->style != UIAlertActionStyle::cancel; });
    if (others.size() == 1) {
      onReturn = others.front();
    }
  }
  if (onReturn == nullptr) {
    return;
  }
  std::weak_ptr<UIAlertController> weak =
      std::static_pointer_cast<UIAlertController>(shared_from_this());
  std::weak_ptr<UIAlertAction> weakAction = onReturn;
  for (const auto& field : textFields_) {
    field->addTarget(
        [weak, weakAction](UIControl&) {
          auto owner = weak.lock();
          auto chosen = weakAction.lock();
          if (owner != nullptr && chosen != nullptr) {
            owner->chooseAction(chosen);
          }
        },
        UIControlEventEditingDidEndOnExit);
  }
}

void UIAlertController::placeSheet() {
  // An action sheet has no fields: it stays whole where it is placed, keyboard or not.
  const CGRect screen = UIScreen::mainScreen().bounds();
  const UIEdgeInsets safe = UIScreen::mainScreen().safeAreaInsets();
  const CGFloat width = box_->frame().size.width;
  textArea_->setFrame(CGRectMake(0, 0, width, textHeight_));
  textArea_->setContentSize({width, textHeight_});
  for (const auto& [view, frame] : below_) {
    view->setFrame(CGRectOffset(frame, 0, textHeight_));
  }
  CGRect frame = CGRectMake(0, 0, width, textHeight_ + belowHeight_);
  if (popoverPresentationController() == nullptr) {
    frame.origin = {8, screen.size.height - safe.bottom - 8 - frame.size.height};
  } else {
    frame = popover_.placeBox(frame.size);
  }
  box_->setFrame(frame);
}

}  // namespace tarsek::platform::uikit
