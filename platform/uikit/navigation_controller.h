#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/button.h"
#include "platform/uikit/label.h"
#include "platform/uikit/view_controller.h"

namespace tarsek::platform::uikit {

class UINavigationController;

// The bar at the top of a navigation controller: the top controller's title in the middle,
// its left item or a back button (the title of the controller below, "Back" when that has
// none) on the left, its right items on the right, each a system button that runs its
// item's action. The items keep inside the screen's left and right safe-area insets; the
// title is centred in the room they leave and shortened with "…" when it does not fit.
// Rebuilt when the stack or the top's navigation item changes; laid out again whenever its
// size changes. Main thread only.
class UINavigationBar : public UIView {
 public:
  explicit UINavigationBar(UINavigationController& owner);
  std::string className() const override { return "UINavigationBar"; }

  std::optional<UIColor> barTintColor;  // the bar's background; a light grey when none
  std::optional<UIColor> tintColor;     // the buttons' titles; the system blue when none

  // Lays the bar out again from the top controller's navigation item. Call after changing
  // the items of the controller on top.
  void refresh();
  UILabel* titleLabel() const { return title_.get(); }

  void addSnapshotFields(nlohmann::ordered_json& entry) const override;

 protected:
  void layoutSubviewsForSizeChange(CGSize oldSize) override;

 private:
  std::shared_ptr<UIButton> makeButton(const std::shared_ptr<UIBarButtonItem>& item);
  // Places the buttons made by `refresh` and the title in the bounds as they are now.
  void layoutItems();

  UINavigationController& owner_;
  std::shared_ptr<UILabel> title_;
  std::shared_ptr<UIBarButtonItem> backItem_;
  std::shared_ptr<UIButton> leftButton_;
  std::vector<std::shared_ptr<UIButton>> rightButtons_;  // right to left
};

// A stack of controllers of which the top one shows, below a navigation bar. Pushing and
// popping run the appearance of the controllers that come and go (the old top disappears,
// the new one appears) with a slide when animated; the new top's `viewDidAppear:` and the
// old one's `viewDidDisappear:` come on the main queue once it is done. The bar lies at the
// screen's top safe-area inset (below the status bar or the sensor housing; at the top edge
// where neither is, as on a phone turned sideways) and the top controller's view fills the
// rest; both are laid out again whenever the controller's view changes size, as when the
// device turns. Main thread only.
class UINavigationController : public UIViewController {
 public:
  explicit UINavigationController(std::shared_ptr<UIViewController> root = nullptr);
  std::string className() const override { return "UINavigationController"; }

  const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const { return stack_; }
  void setViewControllers(std::vector<std::shared_ptr<UIViewController>> controllers,
                          bool animated);
  UIViewController* topViewController() const {
    return stack_.empty() ? nullptr : stack_.back().get();
  }
  // The top one, or what it (or this) presents.
  UIViewController* visibleViewController() const;

  // Ignored for a controller already in a stack.
  void pushViewController(const std::shared_ptr<UIViewController>& controller, bool animated);
  // The popped controller; null when only the root is left.
  std::shared_ptr<UIViewController> popViewControllerAnimated(bool animated);
  std::vector<std::shared_ptr<UIViewController>> popToRootViewControllerAnimated(bool animated);

  UINavigationBar* navigationBar();
  bool isNavigationBarHidden() const { return barHidden_; }
  void setNavigationBarHidden(bool hidden, bool animated = false);

  // The orientations of the top controller.
  unsigned long supportedInterfaceOrientations() const override;

 protected:
  void loadView() override;
  std::vector<UIViewController*> childrenForAppearance() const override;

 private:
  class ContainerView;
  CGRect contentFrame() const;
  // Puts the bar below the top safe-area inset, across the view, and the top controller's
  // view below it.
  void layoutBarAndContent();
  // Moves from `from` (may be null) to the current top, sliding from `direction` (1: from
  // the right, -1: from the left, 0: no slide).
  void transition(const std::shared_ptr<UIViewController>& from, bool animated, int direction);
  void adopt(const std::shared_ptr<UIViewController>& controller);

  std::vector<std::shared_ptr<UIViewController>> stack_;
  std::shared_ptr<UINavigationBar> bar_;
  bool barHidden_ = false;
};

}  // namespace tarsek::platform::uikit
