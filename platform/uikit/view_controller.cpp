#include "platform/uikit/view_controller.h"

#include <algorithm>

#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {

namespace {
// Shared by the slide up and the slide down, so the two take the same time.
constexpr double kPresentationSeconds = 0.3;
}  // namespace

// Done and save also select the done style; the remaining cases leave `style` at its default.
UIBarButtonItem::UIBarButtonItem(UIBarButtonSystemItem item, Action onTap)
    : action(std::move(onTap)) {
  switch (item) {
    case UIBarButtonSystemItem::done:
      title = "Done";
      style = UIBarButtonItemStyle::done;
      break;
    case UIBarButtonSystemItem::cancel:
      title = "Cancel";
      break;
    case UIBarButtonSystemItem::edit:
      title = "Edit";
      break;
    case UIBarButtonSystemItem::save:
      title = "Save";
      style = UIBarButtonItemStyle::done;
      break;
    case UIBarButtonSystemItem::add:
      title = "+";
      break;
    case UIBarButtonSystemItem::close:
      title = "✕";
      break;
  }
}

UIViewController::~UIViewController() {
  // The view may outlive its controller; it must not pass events to a dead one.
  if (view_ != nullptr) {
    view_->setNextResponderOverride(nullptr);
  }
  // So may the children, held elsewhere: they must not point at a dead parent.
  for (const auto& child : children_) {
    if (child->parent_ == this) {
      child->parent_ = nullptr;
    }
  }
}

// Loads on first call. `view_` is set before `viewDidLoad` runs, so that hook can call `view()`
// again without starting a second load.
std::shared_ptr<UIView> UIViewController::view() {
  if (view_ == nullptr) {
    loadView();
    // A `loadView` that installed no view falls back to the plain one, so `viewDidLoad` finds a
    // view in place.
    if (view_ == nullptr) {
      UIViewController::loadView();
    }
    viewDidLoad();
  }
  return view_;
}

// An override has to install its view with `setView` before anything calls `view()`: until then
// `view_` is null and the call would enter `loadView` again.
void UIViewController::loadView() {
  auto view = std::make_shared<UIView>(UIScreen::mainScreen().bounds());
  view->setBackgroundColor(UIColor::whiteColor());
  setView(std::move(view));
}

// The old view is unlinked first, so it stops forwarding events here even if someone else keeps
// it. Setting null is allowed; the next `view()` then loads afresh and runs `viewDidLoad` again.
void UIViewController::setView(std::shared_ptr<UIView> view) {
  if (view_ != nullptr) {
    view_->setNextResponderOverride(nullptr);
  }
  view_ = std::move(view);
  if (view_ != nullptr) {
    view_->setNextResponderOverride(this);
  }
}

void UIViewController::setTitle(std::string title) {
  title_ = std::move(title);
  navigationItem_.title = title_;
  // The bar is refreshed only once the navigation controller's view is loaded, so setting a title
  // early does not force that load.
  if (auto* navigation = navigationController();
      navigation != nullptr && navigation->isViewLoaded()) {
    navigation->navigationBar()->refresh();
  }
}

// The walk starts at this controller, so a navigation controller answers itself; otherwise the
// nearest one up the parent chain wins.
UINavigationController* UIViewController::navigationController() const {
  for (const UIViewController* c = this; c != nullptr; c = c->parent_) {
    if (auto* navigation = dynamic_cast<const UINavigationController*>(c); navigation != nullptr) {
      return const_cast<UINavigationController*>(navigation);
    }
  }
  return nullptr;
}

// The temporary strong reference ends with the return, so the caller gets a pointer that does not
// keep the presenter alive.
UIViewController* UIViewController::presentingViewController() const {
  return presenting_.lock().get();
}

// Settles the style actually used: automatic becomes a page sheet, and form sheets and popovers do
// too on anything but a pad.
UIModalPresentationStyle UIViewController::effectivePresentationStyle() const {
  const bool pad = UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiom::pad;
  switch (modalPresentationStyle) {
    case UIModalPresentationStyle::automatic:
      return UIModalPresentationStyle::pageSheet;
    case UIModalPresentationStyle::formSheet:
    case UIModalPresentationStyle::popover:
      return pad ? modalPresentationStyle : UIModalPresentationStyle::pageSheet;
    default:
      return modalPresentationStyle;
  }
}

UIUserInterfaceStyle UIViewController::userInterfaceStyle() const {
  for (const UIViewController* c = this; c != nullptr;) {
    if (c->overrideUserInterfaceStyle != UIUserInterfaceStyle::unspecified) {
      return c->overrideUserInterfaceStyle;
    }
    // A parent takes precedence over a presenter, so a child inherits through its container before
    // the walk crosses to whoever presented that container.
    c = c->parent_ != nullptr ? c->parent_ : c->presentingViewController();
  }
  return UIUserInterfaceStyle::light;
}

unsigned long UIViewController::supportedInterfaceOrientations() const {
  return UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiom::pad
             ? UIInterfaceOrientationMaskAll
             : UIInterfaceOrientationMaskAllButUpsideDown;
}

// Repeating a direction already under way or finished does nothing, which keeps the hooks from
// firing twice. The opposite direction may interrupt: appearing then turns into disappearing, and
// the later end call reports only `viewDidDisappear`.
void UIViewController::beginAppearanceTransition(bool isAppearing, bool animated) {
  if (isAppearing) {
    if (appearance_ == UIAppearanceState::appearing || appearance_ == UIAppearanceState::appeared) {
      return;
    }
    // Loads the view before the state changes, so `viewDidLoad` comes before `viewWillAppear`.
    view();
    appearance_ = UIAppearanceState::appearing;
    appearanceAnimated_ = animated;
    viewWillAppear(animated);
  } else {
    if (appearance_ == UIAppearanceState::disappearing ||
        appearance_ == UIAppearanceState::disappeared) {
      return;
    }
    appearance_ = UIAppearanceState::disappearing;
    appearanceAnimated_ = animated;
    viewWillDisappear(animated);
  }
  for (auto* child : childrenForAppearance()) {
    child->beginAppearanceTransition(isAppearing, animated);
  }
}

void UIViewController::endAppearanceTransition() {
  if (appearance_ == UIAppearanceState::appearing) {
    appearance_ = UIAppearanceState::appeared;
    viewDidAppear(appearanceAnimated_);
  } else if (appearance_ == UIAppearanceState::disappearing) {
    appearance_ = UIAppearanceState::disappeared;
    viewDidDisappear(appearanceAnimated_);
  } else {
    // With no transition open, the children are left alone as well.
    return;
  }
  for (auto* child : childrenForAppearance()) {
    child->endAppearanceTransition();
  }
}

// Returns a copy of the list, so a hook that adds or removes children does not disturb the
// caller's loop. The pointers do not own the children.
std::vector<UIViewController*> UIViewController::childrenForAppearance() const {
  std::vector<UIViewController*> out;
  for (const auto& child : children_) {
    out.push_back(child.get());
  }
  return out;
}

void UIViewController::addChildViewController(const std::shared_ptr<UIViewController>& child) {
  if (child == nullptr || child.get() == this || child->parent_ == this) {
    return;
  }
  // Leaves the former parent first, so a child is never listed under two parents.
  child->removeFromParentViewController();
  child->parent_ = this;
  children_.push_back(child);
}

void UIViewController::removeFromParentViewController() {
  if (parent_ == nullptr) {
    return;
  }
  // The parent's list may hold the last reference; without this one the erase could destroy the
  // object before `parent_` is cleared.
  auto keep = shared_from_this();
  auto& siblings = parent_->children_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), keep), siblings.end());
  parent_ = nullptr;
}

// Events pass from the view to this controller and then on to the view's superview, so the
// controller sits between the two.
UIResponder* UIViewController::nextResponder() const {
  return view_ != nullptr ? view_->superview() : nullptr;
}

// The frame is in window coordinates. On a pad with a 1024 by 768 window and a top inset of 20, a
// page sheet gets top 30, width 704, x 160 and height 738; a form sheet is centred at x 242, y 74.
CGRect UIViewController::presentedFrame(UIModalPresentationStyle style,
                                        const UIWindow& window) const {
  const CGRect screen = window.bounds();
  const CGFloat top = window.safeAreaInsets().top + 10;
  switch (style) {
    case UIModalPresentationStyle::pageSheet: {
      const bool pad = UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiom::pad;
      const CGFloat width = pad ? std::min<CGFloat>(704, screen.size.width) : screen.size.width;
      return CGRectMake((screen.size.width - width) / 2, top, width, screen.size.height - top);
    }
    case UIModalPresentationStyle::formSheet:
    case UIModalPresentationStyle::popover: {
      const CGSize size =
          style == UIModalPresentationStyle::formSheet ? CGSize{540, 620} : CGSize{320, 400};
      return CGRectMake((screen.size.width - size.width) / 2,
                        (screen.size.height - size.height) / 2, size.width, size.height);
    }
    default:
      return screen;
  }
}

void UIViewController::presentViewController(const std::shared_ptr<UIViewController>& controller,
                                             bool animated, std::function<void()> completion) {
  UIWindow* window = view_ != nullptr ? view_->window() : nullptr;
  // A controller on its way out presents nothing: the end of its dismissal resets what it
  // presents, which would free a controller whose view is still on the window.
  if (controller == nullptr || presented_ != nullptr || beingDismissed_ ||
      controller->presenting_.lock() != nullptr || controller.get() == this || window == nullptr ||
      !controller->canBePresented()) {
    return;
  }
  auto self = shared_from_this();
  presented_ = controller;
  controller->presenting_ = self;
  controller->beingPresented_ = true;
  const auto style = controller->effectivePresentationStyle();
  // Only a full-screen presentation takes the presenter off the screen; sheets and the
  // "over" styles leave it showing behind.
  const bool covers = style == UIModalPresentationStyle::fullScreen;
  auto view = controller->view();
  controller->beginAppearanceTransition(true, animated);
  if (covers) {
    beginAppearanceTransition(false, animated);
  }
  const CGRect frame = presentedFrame(style, *window);
  if (covers) {
    // A full-screen presentation covers the window in every orientation.
    view->autoresizingMask = UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;
  }
  window->addSubview(view);
  auto finish = [self, controller, covers, completion = std::move(completion)](bool) {
    controller->beingPresented_ = false;
    controller->endAppearanceTransition();
    if (covers) {
      self->endAppearanceTransition();
      if (self->view_ != nullptr) {
        self->view_->setHidden(true);
      }
    }
    if (completion) {
      completion();
    }
  };
  if (animated) {
    // Slides up from below the screen.
    view->setFrame(CGRectOffset(frame, 0, window->bounds().size.height - frame.origin.y));
    UIView::animateWithDuration(
        kPresentationSeconds, 0, UIViewAnimationOptionCurveEaseOut,
        [view, frame] { view->setFrame(frame); }, std::move(finish));
  } else {
    view->setFrame(frame);
    UIView::animateWithDuration(
        0, [] {}, std::move(finish));
  }
}

void UIViewController::dismissViewControllerAnimated(bool animated,
                                                     std::function<void()> completion) {
  // A controller that presents something dismisses that; otherwise it asks its presenter to
  // dismiss it. If A presents B and B presents C, calling this on B or C removes C, and calling it
  // on A removes both. A dismissal already running is not started again.
  auto target = presented_ != nullptr ? shared_from_this() : presenting_.lock();
  if (target == nullptr || target->presented_ == nullptr || target->presented_->beingDismissed_) {
    // Nothing to dismiss: the completion still runs, later, as the platform's does.
    UIView::animateWithDuration(
        0, [] {},
        [completion = std::move(completion)](bool) {
          if (completion) {
            completion();
          }
        });
    return;
  }
  target->finishDismissal(target->presented_, animated, std::move(completion));
}

void UIViewController::finishDismissal(const std::shared_ptr<UIViewController>& gone, bool animated,
                                       std::function<void()> completion) {
  auto self = shared_from_this();
  // Everything presented above `gone` goes with it, at once and without its own animation.
  std::vector<std::shared_ptr<UIViewController>> chain;
  for (auto c = gone; c != nullptr; c = c->presented_) {
    chain.push_back(c);
  }
  // Runs from the topmost controller down. One already covered by a full-screen presentation has
  // disappeared before, so its begin call has no effect.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    (*it)->beingDismissed_ = true;
    (*it)->beginAppearanceTransition(false, animated);
  }
  // Only the lowest controller's style matters, since it alone covered this one. It is worked out
  // again here, so `modalPresentationStyle` has to stay unchanged while presented.
  const bool covers = gone->effectivePresentationStyle() == UIModalPresentationStyle::fullScreen;
  if (covers) {
    if (view_ != nullptr) {
      view_->setHidden(false);
    }
    beginAppearanceTransition(true, animated);
  }
  // Starts at 1 because the view at index 0 is still needed for the slide.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (auto v = chain[i]->viewIfLoaded(); v != nullptr) {
      v->removeFromSuperview();
    }
  }
  // The captured chain keeps the controllers alive while the `presented_` links between them are
  // cut. Views leave the window before `viewDidDisappear` runs.
  auto finish = [self, chain, covers, completion = std::move(completion)](bool) {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (auto v = (*it)->viewIfLoaded(); v != nullptr) {
        v->removeFromSuperview();
      }
      (*it)->endAppearanceTransition();
      (*it)->beingDismissed_ = false;
      (*it)->presenting_.reset();
      (*it)->presented_.reset();
    }
    self->presented_.reset();
    if (covers) {
      self->endAppearanceTransition();
    }
    if (completion) {
      completion();
    }
  };
  auto view = gone->viewIfLoaded();
  UIWindow* window = view != nullptr ? view->window() : nullptr;
  if (animated && window != nullptr) {
    const CGRect frame = view->frame();
    // Moves the top edge to the window's bottom: with height 800 and y 57, the drop is 743 and the
    // view ends at y 800.
    const CGFloat drop = window->bounds().size.height - frame.origin.y;
    UIView::animateWithDuration(
        kPresentationSeconds, 0, UIViewAnimationOptionCurveEaseIn,
        [view, frame, drop] { view->setFrame(CGRectOffset(frame, 0, drop)); }, std::move(finish));
  } else {
    UIView::animateWithDuration(
        0, [] {}, std::move(finish));
  }
}

}  // namespace tarsek::platform::uikit
