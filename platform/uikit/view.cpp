#include "platform/uikit/view.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/uikit/gesture_recognizer.h"
#include "platform/uikit/keyboard.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {

void UIResponder::touchesBegan(const TouchSet& touches, UIEvent* event) {
  if (auto* next = nextResponder()) {
    next->touchesBegan(touches, event);
  }
}
void UIResponder::touchesMoved(const TouchSet& touches, UIEvent* event) {
  if (auto* next = nextResponder()) {
    next->touchesMoved(touches, event);
  }
}
void UIResponder::touchesEnded(const TouchSet& touches, UIEvent* event) {
  if (auto* next = nextResponder()) {
    next->touchesEnded(touches, event);
  }
}
void UIResponder::touchesCancelled(const TouchSet& touches, UIEvent* event) {
  if (auto* next = nextResponder()) {
    next->touchesCancelled(touches, event);
  }
}

UIView::UIView(const CGRect& frame) : layer_(CALayer::layer()) {
  layer_->delegate_ = this;
  layer_->setFrame(frame);
}

UIView::~UIView() {
  layer_->delegate_ = nullptr;
  for (auto& recognizer : recognizers_) {
    recognizer->view_ = nullptr;  // a recogniser may outlive its view
  }
  for (auto& subview : subviews_) {
    subview->superview_ = nullptr;
  }
}

void UIView::setFrame(const CGRect& frame) {
  const CGSize old = bounds().size;
  layer_->setFrame(frame);
  if (bounds().size != old) {
    layoutSubviewsForSizeChange(old);
  }
}

void UIView::setBounds(const CGRect& bounds) {
  const CGSize old = this->bounds().size;
  layer_->setBounds(bounds);
  if (bounds.size != old) {
    layoutSubviewsForSizeChange(old);
  }
}

namespace {

// Spreads `delta` over the flexible parts of one axis (left margin, size, right margin) in
// proportion to their current lengths, or evenly when they are all zero; as the platform's
// autoresizing does.
void resizeAxis(CGFloat& origin, CGFloat& size, CGFloat oldSuperSize, CGFloat delta,
                bool flexibleStart, bool flexibleSize, bool flexibleEnd) {
  const CGFloat start = origin;
  const CGFloat end = oldSuperSize - origin - size;
  CGFloat total = (flexibleStart ? start : 0) + (flexibleSize ? size : 0) + (flexibleEnd ? end : 0);
  const int parts = int{flexibleStart} + int{flexibleSize} + int{flexibleEnd};
  if (parts == 0) {
    return;
  }
  auto share = [&](CGFloat length) { return total > 0 ? delta * length / total : delta / parts; };
  const CGFloat startShare = flexibleStart ? share(start) : 0;
  const CGFloat sizeShare = flexibleSize ? share(size) : 0;
  origin += startShare;
  size += sizeShare;
}

}  // namespace

void UIView::layoutSubviewsForSizeChange(CGSize oldSize) {
  if (!autoresizesSubviews) {
    return;
  }
  const CGSize newSize = bounds().size;
  for (auto& subview : subviews_) {
    const unsigned mask = subview->autoresizingMask;
    if (mask == UIViewAutoresizingNone) {
      continue;
    }
    CGRect frame = subview->frame();
    resizeAxis(frame.origin.x, frame.size.width, oldSize.width, newSize.width - oldSize.width,
               (mask & UIViewAutoresizingFlexibleLeftMargin) != 0,
               (mask & UIViewAutoresizingFlexibleWidth) != 0,
               (mask & UIViewAutoresizingFlexibleRightMargin) != 0);
    resizeAxis(frame.origin.y, frame.size.height, oldSize.height, newSize.height - oldSize.height,
               (mask & UIViewAutoresizingFlexibleTopMargin) != 0,
               (mask & UIViewAutoresizingFlexibleHeight) != 0,
               (mask & UIViewAutoresizingFlexibleBottomMargin) != 0);
    subview->setFrame(frame);
  }
}

UIViewPresentation UIView::presentation() const {
  UIViewPresentation shown;
  shown.center = layer_->presentationPosition();
  shown.bounds = layer_->presentationBounds();
  shown.alpha = layer_->presentationOpacity();
  shown.transform = layer_->presentationTransform();
  shown.backgroundColor = std::get<UIColor>(layer_->presentationValue("backgroundColor"));
  shown.frame = frameFor(shown.center, shown.bounds.size, shown.transform);
  return shown;
}

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
  insertSubview(view, subviews_.size());
}

void UIView::insertSubview(const std::shared_ptr<UIView>& view, size_t index) {
  place(view, index, LayerPlace::beforeNext, nullptr);
}

void UIView::place(const std::shared_ptr<UIView>& view, size_t index, LayerPlace where,
                   const UIView* sibling) {
  if (view == nullptr || view.get() == this || isDescendantOfView(view.get())) {
    return;  // a view cannot hold itself or an ancestor
  }
  auto keep = view;
  UIView* old = view->superview_;
  if (old == this) {
    const size_t from = static_cast<size_t>(std::find(subviews_.begin(), subviews_.end(), view) -
                                            subviews_.begin());
    if (from < index) {
      --index;
    }
  }
  if (old != nullptr) {
    old->detach(view.get());
  }
  attach(keep, std::min(index, subviews_.size()), where, sibling);
  if (old != this) {
    keep->didMoveToSuperview();
  }
}

void UIView::attach(const std::shared_ptr<UIView>& view, size_t index, LayerPlace where,
                    const UIView* sibling) {
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
  view->superview_ = this;
  // Views and plain sublayers share one drawing order, the layers', as on the platform.
  const auto& sublayers = layer_->sublayers();
  auto indexOf = [&sublayers](const CALayer* layer) {
    return static_cast<size_t>(std::find_if(sublayers.begin(), sublayers.end(),
                                            [layer](const auto& l) { return l.get() == layer; }) -
                               sublayers.begin());
  };
  size_t layerIndex = sublayers.size();
  switch (where) {
    case LayerPlace::beforeNext:
      if (index + 1 < subviews_.size()) {
        layerIndex = indexOf(subviews_[index + 1]->layer_.get());
      }
      break;
    case LayerPlace::aboveSibling:
      layerIndex = indexOf(sibling->layer_.get()) + 1;
      break;
    case LayerPlace::belowSibling:
      layerIndex = indexOf(sibling->layer_.get());
      break;
    case LayerPlace::front:
      break;
    case LayerPlace::back:
      layerIndex = 0;
      break;
  }
  layer_->insertSublayer(view->layer_, layerIndex);
}

void UIView::detach(UIView* view) {
  auto at = std::find_if(subviews_.begin(), subviews_.end(),
                         [view](const auto& v) { return v.get() == view; });
  if (at == subviews_.end()) {
    return;
  }
  auto keep = *at;
  subviews_.erase(at);
  keep->superview_ = nullptr;
  keep->layer_->removeFromSuperlayer();
}

void UIView::insertSubviewAbove(const std::shared_ptr<UIView>& view, const UIView* sibling) {
  auto at = std::find_if(subviews_.begin(), subviews_.end(),
                         [sibling](const auto& v) { return v.get() == sibling; });
  if (at == subviews_.end() || sibling == view.get()) {
    addSubview(view);
    return;
  }
  place(view, static_cast<size_t>(at - subviews_.begin()) + 1, LayerPlace::aboveSibling, sibling);
}

void UIView::insertSubviewBelow(const std::shared_ptr<UIView>& view, const UIView* sibling) {
  auto at = std::find_if(subviews_.begin(), subviews_.end(),
                         [sibling](const auto& v) { return v.get() == sibling; });
  if (at == subviews_.end() || sibling == view.get()) {
    addSubview(view);
    return;
  }
  place(view, static_cast<size_t>(at - subviews_.begin()), LayerPlace::belowSibling, sibling);
}

void UIView::bringSubviewToFront(const UIView* view) {
  for (const auto& subview : subviews_) {
    if (subview.get() == view) {
      place(subview, subviews_.size(), LayerPlace::front, nullptr);
      return;
    }
  }
}

void UIView::sendSubviewToBack(const UIView* view) {
  for (const auto& subview : subviews_) {
    if (subview.get() == view) {
      place(subview, 0, LayerPlace::back, nullptr);
      return;
    }
  }
}

void UIView::removeFromSuperview() {
  if (superview_ != nullptr) {
    auto keep = shared_from_this();
    // The platform ends the editing of a view that leaves its window.
    if (UIWindow* w = window(); w != nullptr) {
      if (UIView* responder = w->firstResponder();
          responder != nullptr && responder->isDescendantOfView(this)) {
        responder->resign(true);
      }
    }
    superview_->detach(this);
    didMoveToSuperview();
  }
}

bool UIView::isDescendantOfView(const UIView* view) const {
  for (const UIView* v = this; v != nullptr; v = v->superview_) {
    if (v == view) {
      return true;
    }
  }
  return false;
}

UIView* UIView::viewWithTag(long wanted) {
  if (tag == wanted) {
    return this;
  }
  for (auto& subview : subviews_) {
    if (auto* found = subview->viewWithTag(wanted)) {
      return found;
    }
  }
  return nullptr;
}

UIWindow* UIView::window() const {
  for (const UIView* v = this; v != nullptr; v = v->superview_) {
    if (auto* window = dynamic_cast<const UIWindow*>(v)) {
      return const_cast<UIWindow*>(window);
    }
  }
  return nullptr;
}

CGAffineTransform UIView::transformToWindow() const {
  if (superview_ == nullptr || dynamic_cast<const UIWindow*>(this) != nullptr) {
    return CGAffineTransformIdentity;  // a window's own coordinates are the window's
  }
  const CGRect b = bounds();
  const CGPoint c = center();
  CGAffineTransform toSuper = CGAffineTransformMakeTranslation(-b.origin.x - b.size.width / 2,
                                                               -b.origin.y - b.size.height / 2);
  toSuper = CGAffineTransformConcat(toSuper, transform());
  toSuper = CGAffineTransformConcat(toSuper, CGAffineTransformMakeTranslation(c.x, c.y));
  return CGAffineTransformConcat(toSuper, superview_->transformToWindow());
}

CGPoint UIView::convertPointToView(CGPoint point, const UIView* view) const {
  const CGPoint inWindow = CGPointApplyAffineTransform(point, transformToWindow());
  if (view == nullptr) {
    return inWindow;
  }
  return CGPointApplyAffineTransform(inWindow, CGAffineTransformInvert(view->transformToWindow()));
}

CGPoint UIView::convertPointFromView(CGPoint point, const UIView* view) const {
  const CGPoint inWindow =
      view == nullptr ? point : CGPointApplyAffineTransform(point, view->transformToWindow());
  return CGPointApplyAffineTransform(inWindow, CGAffineTransformInvert(transformToWindow()));
}

CGRect UIView::convertRectToView(const CGRect& rect, const UIView* view) const {
  const CGPoint corners[] = {{rect.minX(), rect.minY()},
                             {rect.maxX(), rect.minY()},
                             {rect.maxX(), rect.maxY()},
                             {rect.minX(), rect.maxY()}};
  CGFloat minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  for (auto corner : corners) {
    const CGPoint p = convertPointToView(corner, view);
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  return CGRectMake(minX, minY, maxX - minX, maxY - minY);
}

std::shared_ptr<UIView> UIView::hitTest(CGPoint point, UIEvent* event) {
  // Alpha is kept in single precision, as layers keep it: the threshold is compared there.
  if (isHidden() || !userInteractionEnabled || layer_->opacity() < 0.01f ||
      !pointInside(point, event)) {
    return nullptr;
  }
  // A copy: a hit test may change the tree (a subclass's override). Front to back, as drawn:
  // a subview of a higher layer depth first.
  auto subviews = subviews_;
  std::stable_sort(subviews.begin(), subviews.end(), [](const auto& a, const auto& b) {
    return a->layer().zPosition < b->layer().zPosition;
  });
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
    const CGPoint inSubview = (*it)->convertPointFromView(point, this);
    if (auto hit = (*it)->hitTest(inSubview, event)) {
      return hit;
    }
  }
  return shared_from_this();
}

bool UIView::pointInside(CGPoint point, UIEvent*) const {
  return CGRectContainsPoint(bounds(), point);
}

void UIView::addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer) {
  if (recognizer == nullptr) {
    return;
  }
  if (UIView* old = recognizer->view(); old != nullptr && old != this) {
    old->removeGestureRecognizer(recognizer.get());
  }
  if (std::find(recognizers_.begin(), recognizers_.end(), recognizer) == recognizers_.end()) {
    recognizers_.push_back(recognizer);
  }
  recognizer->view_ = this;
}

void UIView::removeGestureRecognizer(const UIGestureRecognizer* recognizer) {
  auto at = std::find_if(recognizers_.begin(), recognizers_.end(),
                         [recognizer](const auto& r) { return r.get() == recognizer; });
  if (at != recognizers_.end()) {
    (*at)->view_ = nullptr;
    recognizers_.erase(at);
  }
}

void UIView::addSnapshotFields(nlohmann::ordered_json& entry) const {
  if (!label_.empty()) {
    entry["label"] = label_;
  }
}

bool UIView::isFirstResponder() const {
  const UIWindow* w = window();
  return w != nullptr && w->firstResponder() == this;
}

namespace {
// While one view takes the first responder over from another, the keyboard stays up.
bool takingOver = false;
}  // namespace

bool UIView::becomeFirstResponder() {
  UIWindow* w = window();
  if (w == nullptr || !canBecomeFirstResponder()) {
    return false;
  }
  if (w->firstResponder() == this) {
    return true;
  }
  if (!shouldBecomeFirstResponder()) {
    return false;
  }
  if (UIView* current = w->firstResponder(); current != nullptr) {
    takingOver = true;
    const bool resigned = current->resign(false);
    takingOver = false;
    if (!resigned) {
      return false;
    }
  }
  w->firstResponder_ = weak_from_this();
  didBecomeFirstResponder();
  Keyboard::shared().responderChanged();
  return true;
}

bool UIView::resignFirstResponder() {
  return resign(false);
}

bool UIView::resign(bool force) {
  UIWindow* w = window();
  if (w == nullptr || w->firstResponder() != this) {
    return true;
  }
  if (!shouldResignFirstResponder(force) && !force) {
    return false;
  }
  w->firstResponder_.reset();
  didResignFirstResponder();
  if (!takingOver) {
    Keyboard::shared().responderChanged();
  }
  return true;
}

bool UIView::endEditing(bool force) {
  UIWindow* w = window();
  UIView* responder = w != nullptr ? w->firstResponder() : nullptr;
  if (responder == nullptr || !responder->isDescendantOfView(this)) {
    return true;
  }
  return responder->resign(force);
}

UIResponder* UIView::nextResponder() const {
  return nextOverride_ != nullptr ? nextOverride_ : superview_;
}

namespace {

Duration secondsToDuration(double seconds) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

AnimationCurve curveOfOptions(unsigned long options) {
  switch ((options >> 16) & 0xF) {
    case 1:
      return AnimationCurve::timingFunction(kCAMediaTimingFunctionEaseIn);
    case 2:
      return AnimationCurve::timingFunction(kCAMediaTimingFunctionEaseOut);
    case 3:
      return AnimationCurve::timingFunction(kCAMediaTimingFunctionLinear);
    default:
      return AnimationCurve::timingFunction(kCAMediaTimingFunctionEaseInEaseOut);
  }
}

void runAnimationBlock(double duration, double delay, AnimationCurve curve,
                       const std::function<void()>& animations,
                       std::function<void(bool)> completion) {
  detail::AnimationTransaction transaction;
  transaction.delay = secondsToDuration(std::max(0.0, delay));
  transaction.duration = secondsToDuration(std::max(0.0, duration));
  transaction.curve = std::move(curve);
  transaction.group = std::make_shared<detail::CompletionGroup>(std::move(completion));
  if (animations) {
    detail::withTransaction(&transaction, animations);
  }
  auto group = transaction.group;
  if (!transaction.recordedAny) {
    group->finish(true);  // on the next pass of the main queue
    return;
  }
  auto& runtime = toolkitRuntime();
  group->setEndCall(runtime.after(transaction.delay + transaction.duration, runtime.mainQueue(),
                                  [group] { group->finish(true); }));
}

}  // namespace

void UIView::animateWithDuration(double duration, const std::function<void()>& animations) {
  runAnimationBlock(duration, 0, curveOfOptions(0), animations, nullptr);
}

void UIView::animateWithDuration(double duration, const std::function<void()>& animations,
                                 std::function<void(bool)> completion) {
  runAnimationBlock(duration, 0, curveOfOptions(0), animations, std::move(completion));
}

void UIView::animateWithDuration(double duration, double delay, unsigned long options,
                                 const std::function<void()>& animations,
                                 std::function<void(bool)> completion) {
  runAnimationBlock(duration, delay, curveOfOptions(options), animations, std::move(completion));
}

void UIView::animateWithDuration(double duration, double delay, double dampingRatio,
                                 double velocity, unsigned long,
                                 const std::function<void()>& animations,
                                 std::function<void(bool)> completion) {
  runAnimationBlock(duration, delay, AnimationCurve::spring(dampingRatio, velocity), animations,
                    std::move(completion));
}

void UIView::transitionWithView(const std::shared_ptr<UIView>& view, double duration,
                                unsigned long options, const std::function<void()>& animations,
                                std::function<void(bool)> completion) {
  auto group = std::make_shared<detail::CompletionGroup>(std::move(completion));
  if (animations) {
    detail::withTransaction(nullptr, animations);
  }
  auto& runtime = toolkitRuntime();
  const Duration length = secondsToDuration(std::max(0.0, duration));
  if (view == nullptr || length <= Duration::zero()) {
    group->finish(true);
    return;
  }
  LayerAnimation turn;
  turn.keyPath = "transition";
  turn.from = CGFloat{0};
  turn.to = CGFloat{1};
  turn.begin = runtime.clock().uptime();
  turn.duration = length;
  turn.curve = curveOfOptions(options);
  turn.group = group;
  switch ((options >> 20) & 0xF) {
    case 1:
      turn.transition = "flipFromLeft";
      break;
    case 2:
      turn.transition = "flipFromRight";
      break;
    case 5:
      turn.transition = "crossDissolve";
      break;
    default:
      turn.transition = "none";
      break;
  }
  view->layer().addRunningAnimation(std::move(turn), "transition");
  group->setEndCall(runtime.after(length, runtime.mainQueue(), [group] { group->finish(true); }));
}

void UIView::performWithoutAnimation(const std::function<void()>& changes) {
  detail::withTransaction(nullptr, changes);
}

}  // namespace tarsek::platform::uikit
