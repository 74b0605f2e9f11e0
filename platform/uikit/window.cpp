#include "platform/uikit/window.h"

#include <algorithm>

#include "platform/uikit/application.h"
#include "platform/uikit/gesture_recognizer.h"
#include "platform/uikit/keyboard.h"
#include "platform/uikit/screen.h"

namespace tarsek::platform::uikit {

namespace {

// The class and its method are in the table once the toolkit is loaded, so that a library
// loaded into the host can hook them before the first event.
[[maybe_unused]] const bool kRegistered = (UIWindow::sendEventMethod(), true);

constexpr UITouchPhase kPhases[] = {UITouchPhase::began, UITouchPhase::moved,
                                    UITouchPhase::stationary, UITouchPhase::ended,
                                    UITouchPhase::cancelled};

bool hasRecognized(const UIGestureRecognizer& recognizer) {
  const auto state = recognizer.state();
  return state == UIGestureRecognizerState::began || state == UIGestureRecognizerState::changed ||
         state == UIGestureRecognizerState::ended;
}

}  // namespace

runtime::Method<void(UIWindow&, UIEvent&)>& UIWindow::sendEventMethod() {
  static auto& method =
      runtime::registerClass("UIWindow")
          .addMethod<void(UIWindow&, UIEvent&)>("sendEvent:", [](UIWindow& window, UIEvent& event) {
            window.sendEventOriginal(event);
          });
  return method;
}

UIWindow::UIWindow(std::optional<CGRect> frame)
    : UIView(frame.value_or(UIScreen::mainScreen().bounds())) {
  UIView::setHidden(true);
  UIApplication::sharedApplication().registerWindow(this);
}

UIWindow::~UIWindow() {
  if (firstResponder() != nullptr) {
    Keyboard::shared().responderChanged(this);
  }
  UIApplication::sharedApplication().unregisterWindow(this);
}

UIView* UIWindow::firstResponder() const {
  auto view = firstResponder_.lock();
  // A view that left the window without resigning is no longer its first responder.
  return view != nullptr && view->window() == this ? view.get() : nullptr;
}

bool UIWindow::isKeyWindow() const {
  return UIApplication::sharedApplication().keyWindowPointer() == this;
}

void UIWindow::makeKeyWindow() {
  UIApplication::sharedApplication().setKeyWindow(this);
}

void UIWindow::makeKeyAndVisible() {
  setHidden(false);
  makeKeyWindow();
}

void UIWindow::setRootViewController(std::shared_ptr<UIViewController> controller) {
  if (controller == root_) {
    return;
  }
  const bool showing = !isHidden();
  auto old = std::move(root_);
  if (old != nullptr) {
    if (showing) {
      old->beginAppearanceTransition(false, false);
    }
    if (auto view = old->viewIfLoaded(); view != nullptr && view->superview() == this) {
      view->removeFromSuperview();
    }
    if (showing) {
      old->endAppearanceTransition();
    }
  }
  root_ = std::move(controller);
  if (root_ != nullptr) {
    auto view = root_->view();
    view->setFrame(bounds());
    view->autoresizingMask = UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;
    if (showing) {
      root_->beginAppearanceTransition(true, false);
    }
    insertSubview(view, 0);
    if (showing) {
      root_->endAppearanceTransition();
    }
  }
}

void UIWindow::setHidden(bool hidden) {
  const bool was = isHidden();
  UIView::setHidden(hidden);
  // The root controller appears and disappears with its window.
  if (root_ != nullptr && was != hidden) {
    root_->beginAppearanceTransition(!hidden, false);
    root_->endAppearanceTransition();
  }
  if (hidden && isKeyWindow()) {
    UIApplication::sharedApplication().setKeyWindow(nullptr);
  }
}

UIEdgeInsets UIWindow::safeAreaInsets() const {
  return UIScreen::mainScreen().safeAreaInsets();
}

void UIWindow::sendEvent(UIEvent& event) {
  sendEventMethod()(*this, event);
}

TouchSet UIWindow::bindTouches(UIEvent& event) {
  auto self = std::static_pointer_cast<UIWindow>(shared_from_this());
  TouchSet mine;
  for (const auto& touch : event.allTouches()) {
    if (!touch->routed_ && touch->window_.expired()) {
      touch->routed_ = true;  // sent to this window directly
      touch->window_ = self;
    }
    if (touch->window().get() != this) {
      continue;
    }
    if (touch->phase() == UITouchPhase::began && !touch->bound_) {
      touch->bound_ = true;
      auto hit = hitTest(touch->locationInView(this), &event);
      touch->view_ = hit;
      for (UIView* v = hit.get(); v != nullptr; v = v->superview()) {
        for (const auto& recognizer : v->gestureRecognizers()) {
          if (recognizer->enabled) {
            touch->recognizers_.push_back(recognizer);
          }
        }
      }
    }
    mine.push_back(touch);
  }
  return mine;
}

std::vector<std::shared_ptr<UIGestureRecognizer>> UIWindow::recognizersOf(const TouchSet& mine) {
  std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers;
  for (const auto& touch : mine) {
    for (const auto& recognizer : touch->recognizers_) {
      if (std::find(recognizers.begin(), recognizers.end(), recognizer) == recognizers.end()) {
        recognizers.push_back(recognizer);
      }
    }
  }
  return recognizers;
}

void UIWindow::sendToRecognizers(
    const std::vector<std::shared_ptr<UIGestureRecognizer>>& recognizers, const TouchSet& mine,
    UIEvent& event) {
  for (const auto& recognizer : recognizers) {
    for (auto phase : kPhases) {
      TouchSet subset;
      for (const auto& touch : mine) {
        if (touch->phase() == phase &&
            std::find(touch->recognizers_.begin(), touch->recognizers_.end(), recognizer) !=
                touch->recognizers_.end()) {
          subset.push_back(touch);
        }
      }
      if (!subset.empty()) {
        recognizer->handleTouches(subset, phase, event);
      }
    }
  }
}

void UIWindow::sendToViews(const TouchSet& mine, UIEvent& event) {
  // Each view gets its touches of each phase; touches a recogniser took are cancelled for the
  // view once.
  std::vector<std::pair<std::shared_ptr<UIView>, std::pair<UITouchPhase, TouchSet>>> deliveries;
  auto add = [&deliveries](const std::shared_ptr<UIView>& view, UITouchPhase phase,
                           const std::shared_ptr<UITouch>& touch) {
    for (auto& [v, entry] : deliveries) {
      if (v == view && entry.first == phase) {
        entry.second.push_back(touch);
        return;
      }
    }
    deliveries.push_back({view, {phase, TouchSet{touch}}});
  };
  for (const auto& touch : mine) {
    auto view = touch->view();
    if (view == nullptr || touch->viewCancelled_) {
      continue;
    }
    const bool taken =
        std::any_of(touch->recognizers_.begin(), touch->recognizers_.end(),
                    [](const auto& r) { return r->cancelsTouchesInView && hasRecognized(*r); });
    if (taken) {
      touch->viewCancelled_ = true;
      add(view, UITouchPhase::cancelled, touch);
    } else if (touch->phase() != UITouchPhase::stationary) {
      add(view, touch->phase(), touch);
    }
  }
  for (const auto& [view, entry] : deliveries) {
    switch (entry.first) {
      case UITouchPhase::began:
        view->touchesBegan(entry.second, &event);
        break;
      case UITouchPhase::moved:
        view->touchesMoved(entry.second, &event);
        break;
      case UITouchPhase::ended:
        view->touchesEnded(entry.second, &event);
        break;
      case UITouchPhase::cancelled:
        view->touchesCancelled(entry.second, &event);
        break;
      case UITouchPhase::stationary:
        break;
    }
  }
}

void UIWindow::sendEventOriginal(UIEvent& event) {
  const TouchSet mine = bindTouches(event);
  // Recognisers see the touches before the views do.
  const auto recognizers = recognizersOf(mine);
  sendToRecognizers(recognizers, mine, event);
  sendToViews(mine, event);
  for (const auto& recognizer : recognizers) {
    recognizer->resetIfIdle();
  }
}

}  // namespace tarsek::platform::uikit
