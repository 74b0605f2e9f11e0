#include "platform/uikit/navigation_controller.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/uikit/screen.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {

namespace {
constexpr CGFloat kBarHeight = 44;
constexpr CGFloat kBarMargin = 8;
constexpr double kSlideSeconds = 0.35;
}  // namespace

UINavigationBar::UINavigationBar(UINavigationController& owner)
    : owner_(owner), title_(std::make_shared<UILabel>()) {
  title_->font = UIFont::boldSystemFontOfSize(17);
  title_->textAlignment = NSTextAlignment::center;
  title_->adjustsFontSizeToFitWidth = true;
  title_->minimumScaleFactor = 0.7;
}

std::shared_ptr<UIButton> UINavigationBar::makeButton(
    const std::shared_ptr<UIBarButtonItem>& item) {
  auto button = UIButton::buttonWithType(UIButtonType::system);
  button->setTitle(item->title, UIControlStateNormal);
  if (item->tintColor.has_value() || tintColor.has_value()) {
    button->setTitleColor(item->tintColor.has_value() ? item->tintColor : tintColor,
                          UIControlStateNormal);
  }
  button->titleLabel()->font = item->style == UIBarButtonItemStyle::done
                                   ? UIFont::boldSystemFontOfSize(17)
                                   : UIFont::systemFontOfSize(17);
  button->setEnabled(item->enabled);
  button->accessibilityIdentifier = item->accessibilityIdentifier;
  item->buttonView = button;
  // The item is kept by its navigation item; the button holds it weakly so that a
  // replaced item goes.
  std::weak_ptr<UIBarButtonItem> weak = item;
  button->addTarget(
      [weak](UIControl&) {
        if (auto held = weak.lock(); held != nullptr && held->action) {
          held->action(*held);
        }
      },
      UIControlEventTouchUpInside);
  const CGFloat width = button->titleLabel()->font.widthOfText(item->title) + 2 * kBarMargin;
  button->setFrame(CGRectMake(0, 0, std::max<CGFloat>(width, kBarHeight), kBarHeight));
  return button;
}

void UINavigationBar::refresh() {
  backItem_.reset();
  leftButton_.reset();
  rightButtons_.clear();
  while (!subviews().empty()) {
    subviews().back()->removeFromSuperview();
  }
  setBackgroundColor(barTintColor.value_or(UIColor::colorWithWhite(0.97, 1)));
  const auto& stack = owner_.viewControllers();
  if (stack.empty()) {
    return;
  }
  UINavigationItem& item = stack.back()->navigationItem();
  std::shared_ptr<UIBarButtonItem> leftItem = item.leftBarButtonItem;
  if (leftItem == nullptr && !item.hidesBackButton && stack.size() > 1) {
    UINavigationItem& below = stack[stack.size() - 2]->navigationItem();
    std::string back = !below.backButtonTitle.empty() ? below.backButtonTitle : below.title;
    // The back button's item is the bar's own.
    auto backItem = std::make_shared<UIBarButtonItem>(
        "‹ " + (back.empty() ? std::string("Back") : back), UIBarButtonItemStyle::plain,
        [&owner = owner_](UIBarButtonItem&) { owner.popViewControllerAnimated(true); });
    backItem->accessibilityIdentifier = "back";
    backItem_ = backItem;
    leftButton_ = makeButton(backItem);
  } else if (leftItem != nullptr) {
    leftButton_ = makeButton(leftItem);
  }
  if (leftButton_ != nullptr) {
    addSubview(leftButton_);
  }
  for (const auto& rightItem : item.rightBarButtonItems) {
    rightButtons_.push_back(makeButton(rightItem));
    addSubview(rightButtons_.back());
  }
  title_->text = item.title;
  addSubview(title_);
  layoutItems();
}

void UINavigationBar::layoutItems() {
  // The bar runs under the sensor housing of a phone turned sideways; its items do not.
  const UIEdgeInsets safe = UIScreen::mainScreen().safeAreaInsets();
  const CGFloat width = bounds().size.width;
  CGFloat left = safe.left + kBarMargin;
  if (leftButton_ != nullptr) {
    leftButton_->setFrame(CGRectMake(left, 0, leftButton_->frame().size.width, kBarHeight));
    left = leftButton_->frame().maxX();
  }
  CGFloat right = width - safe.right - kBarMargin;
  for (const auto& button : rightButtons_) {
    right -= button->frame().size.width;
    button->setFrame(CGRectMake(right, 0, button->frame().size.width, kBarHeight));
  }
  // The title is centred on the safe part of the bar, in the room the buttons leave on both
  // sides; a longer one is shortened with "…".
  const CGFloat middle = (safe.left + width - safe.right) / 2;
  const CGFloat room = std::max<CGFloat>(0, std::min(middle - left, right - middle));
  title_->setFrame(CGRectMake(middle - room, 0, 2 * room, kBarHeight));
}

void UINavigationBar::layoutSubviewsForSizeChange(CGSize oldSize) {
  UIView::layoutSubviewsForSizeChange(oldSize);
  layoutItems();
}

void UINavigationBar::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIView::addSnapshotFields(entry);
  entry["title"] = title_->text;
}

// The controller's view: the bar and the top controller's view are laid out by the
// controller on every change of its size; anything else in it follows its autoresizing.
class UINavigationController::ContainerView : public UIView {
 public:
  ContainerView(const CGRect& frame, std::weak_ptr<UIViewController> owner)
      : UIView(frame), owner_(std::move(owner)) {}

 protected:
  void layoutSubviewsForSizeChange(CGSize oldSize) override {
    auto owner = std::static_pointer_cast<UINavigationController>(owner_.lock());
    if (owner == nullptr) {
      UIView::layoutSubviewsForSizeChange(oldSize);
      return;
    }
    // Kept out of the autoresizing: the controller sets their frames exactly, and a view
    // resized twice would lay its own subviews out twice.
    std::vector<std::pair<UIView*, unsigned>> exact;
    UIView* top = owner->stack_.empty() ? nullptr : owner->stack_.back()->viewIfLoaded().get();
    for (UIView* view : {static_cast<UIView*>(owner->bar_.get()), top}) {
      if (view != nullptr && view->superview() == this) {
        exact.emplace_back(view, view->autoresizingMask);
        view->autoresizingMask = UIViewAutoresizingNone;
      }
    }
    UIView::layoutSubviewsForSizeChange(oldSize);
    for (const auto& [view, mask] : exact) {
      view->autoresizingMask = mask;
    }
    owner->layoutBarAndContent();
  }

 private:
  std::weak_ptr<UIViewController> owner_;
};

UINavigationController::UINavigationController(std::shared_ptr<UIViewController> root) {
  if (root != nullptr) {
    adopt(root);
    stack_.push_back(std::move(root));
  }
}

void UINavigationController::adopt(const std::shared_ptr<UIViewController>& controller) {
  addChildViewController(controller);
}

void UINavigationController::loadView() {
  auto view = std::make_shared<ContainerView>(UIScreen::mainScreen().bounds(), weak_from_this());
  // The system background of its appearance, which shows under the status bar.
  view->setBackgroundColor(userInterfaceStyle() == UIUserInterfaceStyle::dark
                               ? UIColor::blackColor()
                               : UIColor::whiteColor());
  setView(view);
  bar_ = std::make_shared<UINavigationBar>(*this);
  bar_->autoresizingMask = UIViewAutoresizingFlexibleWidth;
  bar_->setHidden(barHidden_);
  view->addSubview(bar_);
  layoutBarAndContent();
  if (!stack_.empty()) {
    auto content = stack_.back()->view();
    content->setFrame(contentFrame());
    view->insertSubviewBelow(content, bar_.get());
  }
  bar_->refresh();
}

void UINavigationController::layoutBarAndContent() {
  auto view = viewIfLoaded();
  if (view == nullptr || bar_ == nullptr) {
    return;
  }
  const CGFloat top = UIScreen::mainScreen().safeAreaInsets().top;
  bar_->setFrame(CGRectMake(0, top, view->bounds().size.width, kBarHeight));
  if (!stack_.empty()) {
    if (auto content = stack_.back()->viewIfLoaded();
        content != nullptr && content->superview() == view.get()) {
      content->setFrame(contentFrame());
    }
  }
}

UINavigationBar* UINavigationController::navigationBar() {
  view();
  return bar_.get();
}

CGRect UINavigationController::contentFrame() const {
  auto view = viewIfLoaded();
  const CGRect b = view != nullptr ? view->bounds() : UIScreen::mainScreen().bounds();
  if (barHidden_ || bar_ == nullptr) {
    return b;
  }
  const CGFloat below = bar_->frame().maxY();
  return CGRectMake(0, below, b.size.width, b.size.height - below);
}

void UINavigationController::setNavigationBarHidden(bool hidden, bool) {
  barHidden_ = hidden;
  if (bar_ != nullptr) {
    bar_->setHidden(hidden);
    if (!stack_.empty() && stack_.back()->isViewLoaded()) {
      stack_.back()->viewIfLoaded()->setFrame(contentFrame());
    }
  }
}

UIViewController* UINavigationController::visibleViewController() const {
  if (auto presented = presentedViewController(); presented != nullptr) {
    return presented.get();
  }
  UIViewController* top = topViewController();
  if (top != nullptr && top->presentedViewController() != nullptr) {
    return top->presentedViewController().get();
  }
  return top;
}

std::vector<UIViewController*> UINavigationController::childrenForAppearance() const {
  if (stack_.empty()) {
    return {};
  }
  return {stack_.back().get()};
}

unsigned long UINavigationController::supportedInterfaceOrientations() const {
  return stack_.empty() ? UIViewController::supportedInterfaceOrientations()
                        : stack_.back()->supportedInterfaceOrientations();
}

void UINavigationController::transition(const std::shared_ptr<UIViewController>& from,
                                        bool animated, int direction) {
  if (!isViewLoaded() || stack_.empty()) {
    return;
  }
  auto self = std::static_pointer_cast<UINavigationController>(shared_from_this());
  auto to = stack_.back();
  if (to == from) {
    bar_->refresh();
    return;
  }
  const bool onScreen = appearanceState() == UIAppearanceState::appeared ||
                        appearanceState() == UIAppearanceState::appearing;
  auto toView = to->view();
  const CGRect content = contentFrame();
  toView->setFrame(content);
  viewIfLoaded()->insertSubviewBelow(toView, bar_.get());
  bar_->refresh();
  if (onScreen) {
    if (from != nullptr) {
      from->beginAppearanceTransition(false, animated);
    }
    to->beginAppearanceTransition(true, animated);
  }
  auto fromView = from != nullptr ? from->viewIfLoaded() : nullptr;
  auto finish = [self, from, to, fromView, onScreen, content](bool) {
    if (fromView != nullptr && from != self->stack_.back()) {
      fromView->removeFromSuperview();
      fromView->setFrame(content);
    }
    if (onScreen) {
      if (from != nullptr) {
        from->endAppearanceTransition();
      }
      to->endAppearanceTransition();
    }
    // A popped controller leaves its parent once it is off the screen.
    if (from != nullptr &&
        std::find(self->stack_.begin(), self->stack_.end(), from) == self->stack_.end()) {
      from->removeFromParentViewController();
    }
  };
  if (animated && fromView != nullptr && direction != 0) {
    const CGFloat width = content.size.width;
    toView->setFrame(CGRectOffset(content, direction * width, 0));
    UIView::animateWithDuration(
        kSlideSeconds, 0, UIViewAnimationOptionCurveEaseInOut,
        [toView, fromView, content, direction, width] {
          toView->setFrame(content);
          fromView->setFrame(CGRectOffset(content, -direction * width * 0.3, 0));
        },
        std::move(finish));
  } else {
    UIView::animateWithDuration(
        0, [] {}, std::move(finish));
  }
}

void UINavigationController::pushViewController(const std::shared_ptr<UIViewController>& controller,
                                                bool animated) {
  if (controller == nullptr || controller->parentViewController() != nullptr) {
    return;
  }
  auto from = stack_.empty() ? nullptr : stack_.back();
  adopt(controller);
  stack_.push_back(controller);
  transition(from, animated, 1);
}

std::shared_ptr<UIViewController> UINavigationController::popViewControllerAnimated(bool animated) {
  if (stack_.size() < 2) {
    return nullptr;
  }
  auto popped = stack_.back();
  stack_.pop_back();
  if (!isViewLoaded()) {
    popped->removeFromParentViewController();
  }
  transition(popped, animated, -1);
  return popped;
}

std::vector<std::shared_ptr<UIViewController>>
UINavigationController::popToRootViewControllerAnimated(bool animated) {
  if (stack_.size() < 2) {
    return {};
  }
  std::vector<std::shared_ptr<UIViewController>> popped(stack_.begin() + 1, stack_.end());
  auto from = stack_.back();
  stack_.resize(1);
  // The ones between leave at once; only the top one shows its going.
  for (size_t i = 0; i + 1 < popped.size(); ++i) {
    popped[i]->removeFromParentViewController();
  }
  if (!isViewLoaded()) {
    from->removeFromParentViewController();
  }
  transition(from, animated, -1);
  return popped;
}

void UINavigationController::setViewControllers(
    std::vector<std::shared_ptr<UIViewController>> controllers, bool animated) {
  auto from = stack_.empty() ? nullptr : stack_.back();
  for (const auto& old : stack_) {
    if (old != from &&
        std::find(controllers.begin(), controllers.end(), old) == controllers.end()) {
      old->removeFromParentViewController();
    }
  }
  stack_.clear();
  for (auto& controller : controllers) {
    if (controller->parentViewController() != this) {
      adopt(controller);
    }
    stack_.push_back(std::move(controller));
  }
  if (from != nullptr && !isViewLoaded() &&
      std::find(stack_.begin(), stack_.end(), from) == stack_.end()) {
    from->removeFromParentViewController();
  }
  transition(from, animated, 1);
}

}  // namespace tarsek::platform::uikit
