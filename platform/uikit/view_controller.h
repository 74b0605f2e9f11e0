#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/view.h"

namespace tarsek::platform::uikit {

class UINavigationController;
class UIWindow;

// How a presented controller covers its presenter, with the platform's values. On a phone
// the sheets and popovers cover the screen below the status bar with the presenter still
// showing behind; on a tablet a form sheet is a centred box, a popover a box at its anchor.
enum class UIModalPresentationStyle {
  fullScreen = 0,
  pageSheet = 1,
  formSheet = 2,
  currentContext = 3,
  custom = 4,
  overFullScreen = 5,
  overCurrentContext = 6,
  popover = 7,
  none = -1,
  automatic = -2,
};

enum class UIUserInterfaceStyle { unspecified = 0, light = 1, dark = 2 };

// The orientations a controller accepts, with the platform's values; a set of flags.
enum UIInterfaceOrientationMask : unsigned long {
  UIInterfaceOrientationMaskPortrait = 1 << 1,
  UIInterfaceOrientationMaskPortraitUpsideDown = 1 << 2,
  UIInterfaceOrientationMaskLandscapeRight = 1 << 3,
  UIInterfaceOrientationMaskLandscapeLeft = 1 << 4,
  UIInterfaceOrientationMaskLandscape = (1 << 3) | (1 << 4),
  UIInterfaceOrientationMaskAll = (1 << 1) | (1 << 2) | (1 << 3) | (1 << 4),
  UIInterfaceOrientationMaskAllButUpsideDown = (1 << 1) | (1 << 3) | (1 << 4),
};

enum class UIBarButtonItemStyle { plain = 0, done = 2 };
enum class UIBarButtonSystemItem { done = 0, cancel = 1, edit = 2, save = 3, add = 4, close = 24 };

// A button of a navigation bar: a title (or a system item's), a style, enabled, and the
// action a tap on it runs. Shared by pointer. Main thread only.
class UIBarButtonItem {
 public:
  using Action = std::function<void(UIBarButtonItem& item)>;
  UIBarButtonItem(std::string titleText, UIBarButtonItemStyle itemStyle, Action onTap)
      : title(std::move(titleText)), style(itemStyle), action(std::move(onTap)) {}
  // The system item's title ("Done", "Cancel", "Edit", "Save", "+", "✕"); done is bold.
  UIBarButtonItem(UIBarButtonSystemItem item, Action onTap);

  std::string title;
  UIBarButtonItemStyle style = UIBarButtonItemStyle::plain;
  Action action;  // may be null
  bool enabled = true;
  std::optional<UIColor> tintColor;
  std::string accessibilityIdentifier;
  // The button that shows the item in a navigation bar now (set by the bar; popovers point
  // at it); empty while no bar shows it.
  std::weak_ptr<UIView> buttonView;
};

// What a controller shows in a navigation bar while it is on top. Main thread only.
struct UINavigationItem {
  std::string title;
  std::shared_ptr<UIBarButtonItem> leftBarButtonItem;  // replaces the back button; may be null
  std::vector<std::shared_ptr<UIBarButtonItem>> rightBarButtonItems;  // right to left
  bool hidesBackButton = false;
  // What the back button of the controller above this one says; the title when empty.
  std::string backButtonTitle;

  std::shared_ptr<UIBarButtonItem> rightBarButtonItem() const {
    return rightBarButtonItems.empty() ? nullptr : rightBarButtonItems.front();
  }
  void setRightBarButtonItem(std::shared_ptr<UIBarButtonItem> item) {
    rightBarButtonItems.clear();
    if (item != nullptr) {
      rightBarButtonItems.push_back(std::move(item));
    }
  }
};

// Where a controller stands in its appearance.
enum class UIAppearanceState { disappeared, appearing, appeared, disappearing };

// Manages one screen's view, as the platform's view controllers do: the view is made on
// first use (`loadView`, then `viewDidLoad` once); `viewWillAppear:` and `viewDidAppear:`
// come each time it goes on screen (as a window's root, on top of a navigation stack, or
// presented), `viewWillDisappear:` and `viewDidDisappear:` each time it leaves. It presents
// other controllers modally and dismisses them. Controllers are shared by pointer
// (`std::make_shared`); a window keeps its root alive, a navigation controller its stack, a
// presenter what it presents. Main thread only.
class UIViewController : public UIResponder, public std::enable_shared_from_this<UIViewController> {
 public:
  UIViewController() = default;
  ~UIViewController() override;
  UIViewController(const UIViewController&) = delete;
  UIViewController& operator=(const UIViewController&) = delete;

  // The class name as the snapshot shows it; subclasses may return their own.
  virtual std::string className() const { return "UIViewController"; }

  // The view, loaded on first use.
  std::shared_ptr<UIView> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  std::shared_ptr<UIView> viewIfLoaded() const { return view_; }

  // Setting the title sets the navigation item's title too.
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  UINavigationItem& navigationItem() { return navigationItem_; }

  // The navigation controller this controller is in (itself or an ancestor's); null if none.
  UINavigationController* navigationController() const;
  UIViewController* parentViewController() const { return parent_; }
  const std::vector<std::shared_ptr<UIViewController>>& childViewControllers() const {
    return children_;
  }

  // Presents `controller` over this one's screen in its `modalPresentationStyle`, loading
  // its view and running its appearance; `completion` (may be null) runs on the main queue
  // once it is on screen (after the slide up when `animated`). A controller presents one at
  // a time: while this one presents, or while `controller` is already presented, or when
  // this one is not on screen, or while this one is being dismissed (its dismissal would drop
  // the new controller and leave its view on the window), or when `controller` cannot be
  // presented as it is (an action sheet with no anchor on a tablet), nothing happens and
  // `completion` does not run. A full-screen presentation's view follows the window's size
  // when the device turns.
  void presentViewController(const std::shared_ptr<UIViewController>& controller, bool animated,
                             std::function<void()> completion);
  // Dismisses what this controller presents, with everything that presents above it; sent
  // to a presented controller that presents nothing, dismisses that one. `completion` (may
  // be null) runs on the main queue once it is gone; when nothing is to be dismissed it
  // runs too.
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion);
  std::shared_ptr<UIViewController> presentedViewController() const { return presented_; }
  UIViewController* presentingViewController() const;
  bool isBeingPresented() const { return beingPresented_; }
  bool isBeingDismissed() const { return beingDismissed_; }

  UIModalPresentationStyle modalPresentationStyle = UIModalPresentationStyle::automatic;
  // The style the presentation uses: automatic is a page sheet, a popover or form sheet on
  // a phone is a page sheet too.
  UIModalPresentationStyle effectivePresentationStyle() const;

  // The appearance this controller asks for; unspecified follows its parent, presenter or
  // window, and light at the end.
  UIUserInterfaceStyle overrideUserInterfaceStyle = UIUserInterfaceStyle::unspecified;
  UIUserInterfaceStyle userInterfaceStyle() const;

  // The orientations this controller accepts: all but upside down on a phone, all on a
  // tablet, unless a subclass answers otherwise.
  virtual unsigned long supportedInterfaceOrientations() const;
  virtual bool shouldAutorotate() const { return true; }

  UIAppearanceState appearanceState() const { return appearance_; }
  // Runs the will-appear or will-disappear step of an appearance (and of the children's);
  // `endAppearanceTransition` runs the matching did step. A step that would repeat the
  // state the controller is in already does nothing.
  void beginAppearanceTransition(bool isAppearing, bool animated);
  void endAppearanceTransition();

  void addChildViewController(const std::shared_ptr<UIViewController>& child);
  void removeFromParentViewController();

  // Past the view: the view's superview.
  UIResponder* nextResponder() const override;

 protected:
  // Makes the view: a plain one the size of the screen, white. Override to make another.
  virtual void loadView();
  void setView(std::shared_ptr<UIView> view);
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool animated) { (void)animated; }
  virtual void viewDidAppear(bool animated) { (void)animated; }
  virtual void viewWillDisappear(bool animated) { (void)animated; }
  virtual void viewDidDisappear(bool animated) { (void)animated; }
  // Asked before this controller is presented; false refuses the presentation.
  virtual bool canBePresented() const { return true; }
  // Children that appear and disappear with this controller (a navigation controller's top).
  // All the children unless a subclass says otherwise.
  virtual std::vector<UIViewController*> childrenForAppearance() const;

 private:
  friend class UIAlertController;
  // Where a presented controller's view goes on the presenter's screen.
  CGRect presentedFrame(UIModalPresentationStyle style, const UIWindow& window) const;
  void finishDismissal(const std::shared_ptr<UIViewController>& gone, bool animated,
                       std::function<void()> completion);

  std::shared_ptr<UIView> view_;
  std::string title_;
  UINavigationItem navigationItem_;
  UIViewController* parent_ = nullptr;
  std::vector<std::shared_ptr<UIViewController>> children_;
  std::shared_ptr<UIViewController> presented_;
  std::weak_ptr<UIViewController> presenting_;
  UIAppearanceState appearance_ = UIAppearanceState::disappeared;
  bool appearanceAnimated_ = false;
  bool beingPresented_ = false;
  bool beingDismissed_ = false;
};

}  // namespace tarsek::platform::uikit
