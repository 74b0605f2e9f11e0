#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.h"
#include "platform/uikit/button.h"
#include "platform/uikit/popover_presentation_controller.h"
#include "platform/uikit/scroll_view.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/view_controller.h"

namespace tarsek::platform::uikit {

enum class UIAlertControllerStyle { actionSheet = 0, alert = 1 };
enum class UIAlertActionStyle { defaultStyle = 0, cancel = 1, destructive = 2 };

// One choice of an alert: a title, a style (destructive ones show red, the cancel one
// bold), enabled, and the handler (may be null) that runs once the alert has gone. Shared by
// pointer. Main thread only.
class UIAlertAction {
 public:
  using Handler = std::function<void(UIAlertAction& action)>;
  static std::shared_ptr<UIAlertAction> actionWithTitle(std::string title, UIAlertActionStyle style,
                                                        Handler handler) {
    return std::make_shared<UIAlertAction>(std::move(title), style, std::move(handler));
  }
  UIAlertAction(std::string titleText, UIAlertActionStyle actionStyle, Handler onChoose)
      : title(std::move(titleText)), style(actionStyle), handler(std::move(onChoose)) {}

  const std::string title;
  const UIAlertActionStyle style;
  Handler handler;
  bool enabled = true;
  // The colour of the button's title in place of the style's; the style's when none.
  std::optional<UIColor> titleTextColor;
};

// An alert (a box in the middle of the screen, over a dimmed one, with text fields if it
// has them) or an action sheet (a list at the bottom of a phone's screen; a popover at its
// anchor on a tablet). Presented as any controller is; once it is on screen its first text
// field (if it has one) becomes the first responder, bringing the keyboard up. An alert is
// centred on the screen, or, while the keyboard is up, in the space above it, moving with
// the keyboard (over its duration) and with the screen's size; when it is taller than that
// space its title and message scroll in a shorter area, so that its fields and buttons still
// show, and it never goes above the safe area. A tap on an enabled action's button dismisses
// it and then runs that action's handler, once; the return key of a field chooses the
// preferred action, or the only action other than the cancel one. Main thread only.
class UIAlertController : public UIViewController {
 public:
  static std::shared_ptr<UIAlertController> alertControllerWithTitle(
      std::string title, std::string message, UIAlertControllerStyle preferredStyle);
  UIAlertController(std::string title, std::string message, UIAlertControllerStyle style);
  ~UIAlertController() override;
  std::string className() const override { return "UIAlertController"; }

  const std::string& message() const { return message_; }
  UIAlertControllerStyle preferredStyle() const { return style_; }

  // Adds an action; a second cancel action is refused (false), as the platform refuses it.
  // Actions added after the view loaded do not show.
  bool addAction(const std::shared_ptr<UIAlertAction>& action);
  const std::vector<std::shared_ptr<UIAlertAction>>& actions() const { return actions_; }
  // The action shown in bold in place of the cancel one; null when none.
  std::shared_ptr<UIAlertAction> preferredAction;

  // Adds a text field to an alert (not to an action sheet: false), after `configure` (may be
  // null) has set it up.
  bool addTextFieldWithConfigurationHandler(const std::function<void(UITextField&)>& configure);
  const std::vector<std::shared_ptr<UITextField>>& textFields() const { return textFields_; }

  // The anchor of an action sheet on a tablet; null for an alert and on a phone.
  UIPopoverPresentationController* popoverPresentationController();

  // Chooses `action` as a tap on its button does: dismisses the alert, then runs the
  // handler once. A disabled action, or one after the first choice, does nothing.
  void chooseAction(const std::shared_ptr<UIAlertAction>& action);
  // The button that shows `action`; null before the view loads.
  std::shared_ptr<UIButton> buttonForAction(const UIAlertAction& action) const;

 protected:
  void loadView() override;
  bool canBePresented() const override;
  // An alert follows the keyboard while it is on screen.
  void viewWillAppear(bool animated) override;
  // Its first text field takes the keyboard once the alert is on screen.
  void viewDidAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;

 private:
  struct Palette;
  // The parts of `loadView`: the dimmed screen and the box on it, the title and the message,
  // the fields and the buttons with the hairlines between them (each below the text, from
  // `y`, returning where they end), what the return key of a field chooses, and the place
  // of an action sheet.
  void loadBackdropAndBox(const Palette& palette);
  void addTitleAndMessage(const Palette& palette, CGFloat width);
  CGFloat addFields(const Palette& palette, CGFloat width);
  CGFloat addButtons(const std::vector<std::shared_ptr<UIAlertAction>>& order,
                     const Palette& palette, CGFloat width, CGFloat y);
  std::shared_ptr<UIButton> makeButton(const std::shared_ptr<UIAlertAction>& shown,
                                       const Palette& palette, bool alert);
  void chooseOnReturn(const std::vector<std::shared_ptr<UIAlertAction>>& order);
  void placeSheet();
  // The actions in the order their buttons show; whether two of them show side by side.
  std::vector<std::shared_ptr<UIAlertAction>> actionsInOrder() const;
  bool showsPair() const;
  // Places an alert's box and what is in it for a keyboard whose top edge is at
  // `keyboardTop` (screen points; none: the keyboard is down).
  void layoutAlert(std::optional<CGFloat> keyboardTop);
  void stopFollowingKeyboard();

  std::string message_;
  UIAlertControllerStyle style_;
  std::vector<std::shared_ptr<UIAlertAction>> actions_;
  std::vector<std::shared_ptr<UITextField>> textFields_;
  std::vector<std::pair<UIAlertAction*, std::shared_ptr<UIButton>>> buttons_;
  UIPopoverPresentationController popover_;
  bool chosen_ = false;

  // An alert's parts as loadView measured them: the box, the scrolling area of its title
  // and message, the height of that text, and the fields and buttons below it with their
  // frames measured from the end of the text (`belowHeight` in all).
  std::shared_ptr<UIView> box_;
  std::shared_ptr<UIScrollView> textArea_;
  CGFloat textHeight_ = 0;
  CGFloat belowHeight_ = 0;
  std::vector<std::pair<std::shared_ptr<UIView>, CGRect>> below_;
  NotificationCenter* center_ = nullptr;
  NotificationCenter::Token keyboardObserver_ = 0;
};

}  // namespace tarsek::platform::uikit
