#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/color.h"
#include "platform/uikit/event.h"
#include "platform/uikit/geometry.h"
#include "platform/uikit/layer.h"

namespace tarsek::platform::uikit {

class UIWindow;
class UIGestureRecognizer;

// Something that answers touches and passes on what it does not handle to the next
// responder. Main thread only.
class UIResponder {
 public:
  virtual ~UIResponder() = default;
  // Who gets what this one passes on; null at the end of the chain.
  virtual UIResponder* nextResponder() const { return nullptr; }
  // The default implementations pass the touches on to the next responder.
  virtual void touchesBegan(const TouchSet& touches, UIEvent* event);
  virtual void touchesMoved(const TouchSet& touches, UIEvent* event);
  virtual void touchesEnded(const TouchSet& touches, UIEvent* event);
  virtual void touchesCancelled(const TouchSet& touches, UIEvent* event);
};

// Autoresizing: which of a view's margins and sizes follow its superview's size.
enum UIViewAutoresizing : unsigned {
  UIViewAutoresizingNone = 0,
  UIViewAutoresizingFlexibleLeftMargin = 1 << 0,
  UIViewAutoresizingFlexibleWidth = 1 << 1,
  UIViewAutoresizingFlexibleRightMargin = 1 << 2,
  UIViewAutoresizingFlexibleTopMargin = 1 << 3,
  UIViewAutoresizingFlexibleHeight = 1 << 4,
  UIViewAutoresizingFlexibleBottomMargin = 1 << 5,
};

// Options of animation blocks, with the platform's values.
enum UIViewAnimationOptions : unsigned long {
  UIViewAnimationOptionAllowUserInteraction = 1 << 1,
  UIViewAnimationOptionBeginFromCurrentState = 1 << 2,
  UIViewAnimationOptionCurveEaseInOut = 0 << 16,
  UIViewAnimationOptionCurveEaseIn = 1 << 16,
  UIViewAnimationOptionCurveEaseOut = 2 << 16,
  UIViewAnimationOptionCurveLinear = 3 << 16,
  UIViewAnimationOptionTransitionNone = 0 << 20,
  UIViewAnimationOptionTransitionFlipFromLeft = 1 << 20,
  UIViewAnimationOptionTransitionFlipFromRight = 2 << 20,
  UIViewAnimationOptionTransitionCrossDissolve = 5 << 20,
};

// What a view shows now, while animations run: the presentation values of its layer.
struct UIViewPresentation {
  CGPoint center;
  CGRect bounds;
  CGRect frame;
  CGFloat alpha = 1;
  CGAffineTransform transform = CGAffineTransformIdentity;
  UIColor backgroundColor;
};

// A rectangle of the screen in a tree of views, as the platform's views: frame, bounds and
// centre in points, a transform about the centre, alpha, hidden, background, tag, user
// interaction, autoresizing of its subviews, a layer with corners, border and shadow, gesture
// recognisers, and hit testing. Views are shared by pointer (`std::make_shared<UIView>(frame)`);
// a view keeps its subviews alive, a superview is not kept alive by its subviews. Main thread
// only.
class UIView : public UIResponder, public std::enable_shared_from_this<UIView> {
 public:
  explicit UIView(const CGRect& frame = CGRectZero);
  ~UIView() override;
  UIView(const UIView&) = delete;
  UIView& operator=(const UIView&) = delete;

  // The platform's class name ("UIView", "UIWindow", "UIControl", ...) as the snapshot and
  // finders show it. Subclasses of the toolkit return their own.
  virtual std::string className() const { return "UIView"; }

  // Geometry, in the superview's coordinates (frame, centre) or the view's own (bounds).
  CGRect frame() const { return layer_->frame(); }
  void setFrame(const CGRect& frame);
  CGRect bounds() const { return layer_->bounds(); }
  void setBounds(const CGRect& bounds);
  CGPoint center() const { return layer_->position(); }
  void setCenter(CGPoint center) { layer_->setPosition(center); }
  CGAffineTransform transform() const { return layer_->affineTransform(); }
  void setTransform(const CGAffineTransform& transform) { layer_->setAffineTransform(transform); }

  CGFloat alpha() const { return layer_->opacity(); }
  void setAlpha(CGFloat alpha) { layer_->setOpacity(static_cast<float>(alpha)); }
  bool isHidden() const { return layer_->isHidden(); }
  virtual void setHidden(bool hidden) { layer_->setHidden(hidden); }
  std::optional<UIColor> backgroundColor() const { return layer_->backgroundColor(); }
  void setBackgroundColor(std::optional<UIColor> color) { layer_->setBackgroundColor(color); }
  bool clipsToBounds() const { return layer_->masksToBounds; }
  void setClipsToBounds(bool clips) { layer_->masksToBounds = clips; }

  long tag = 0;
  bool userInteractionEnabled = true;
  unsigned autoresizingMask = UIViewAutoresizingNone;
  bool autoresizesSubviews = true;
  // The name tests and the snapshot know the view by; empty when it has none.
  std::string accessibilityIdentifier;
  // What the view says to a person who cannot see it; views that show text answer their
  // text, which is what finders by text match.
  virtual std::string accessibilityLabel() const { return label_; }
  void setAccessibilityLabel(std::string label) { label_ = std::move(label); }

  // Adds what this kind of view shows beyond the common view properties (text, font, state)
  // to its entry in the screen snapshot, leaving out values at their defaults. Subclasses
  // call their base first.
  virtual void addSnapshotFields(nlohmann::ordered_json& entry) const;

  CALayer& layer() const { return *layer_; }
  std::shared_ptr<CALayer> layerPointer() const { return layer_; }
  UIViewPresentation presentation() const;

  // The tree. Adding a view that has a superview moves it. Subviews are in back-to-front
  // order; the last one is drawn on top and hit first.
  UIView* superview() const { return superview_; }
  const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
  void addSubview(const std::shared_ptr<UIView>& view);
  // Index clamped to [0, count].
  void insertSubview(const std::shared_ptr<UIView>& view, size_t index);
  void insertSubviewAbove(const std::shared_ptr<UIView>& view, const UIView* sibling);
  void insertSubviewBelow(const std::shared_ptr<UIView>& view, const UIView* sibling);
  void bringSubviewToFront(const UIView* view);
  void sendSubviewToBack(const UIView* view);
  void removeFromSuperview();
  bool isDescendantOfView(const UIView* view) const;
  // This view when its tag is `tag`, else the first match in its subtree, depth first in
  // subview order; null when none.
  UIView* viewWithTag(long tag);
  // The window the view is in; null when it is in none.
  UIWindow* window() const;

  // Converts between this view's coordinates and `view`'s (null: the window's). Both views
  // must be in the same window.
  CGPoint convertPointToView(CGPoint point, const UIView* view) const;
  CGPoint convertPointFromView(CGPoint point, const UIView* view) const;
  CGRect convertRectToView(const CGRect& rect, const UIView* view) const;

  // The deepest visible, interactive view at `point` (this view's coordinates): null when
  // this view is hidden, has interaction off, has alpha below 0.01, or `point` is not inside
  // it; else the first hit among the subviews, last subview first, or this view itself.
  // Overriding it changes which view a touch goes to.
  virtual std::shared_ptr<UIView> hitTest(CGPoint point, UIEvent* event);
  // True when `point` (this view's coordinates) lies in its bounds.
  virtual bool pointInside(CGPoint point, UIEvent* event) const;

  void addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer);
  void removeGestureRecognizer(const UIGestureRecognizer* recognizer);
  const std::vector<std::shared_ptr<UIGestureRecognizer>>& gestureRecognizers() const {
    return recognizers_;
  }

  UIResponder* nextResponder() const override;

  // The first responder: the one view of a window that takes the keyboard's input. Only
  // views that answer true to `canBecomeFirstResponder` (editable text) become it, and only
  // while in a window. `becomeFirstResponder` asks the window's current first responder to
  // resign first and fails (false) when it refuses, when this view cannot, or when it is in
  // no window; it answers true when this view already is. `resignFirstResponder` answers
  // true when the view gave the status up or never had it. A view removed from its window
  // resigns. Main thread.
  virtual bool canBecomeFirstResponder() const { return false; }
  bool becomeFirstResponder();
  bool resignFirstResponder();
  bool isFirstResponder() const;
  // Makes the first responder in this view's subtree (the view itself included) resign;
  // with `force`, it resigns even when it would refuse. True when none is left.
  bool endEditing(bool force);

  // Animation blocks. The changes made in `animations` take their new (model) values at
  // once; what the view shows (`presentation()`) moves from the old values over `duration`
  // seconds after `delay`, along the curve of `options` or a spring with `dampingRatio` and
  // `velocity`. `completion` (may be null) runs once on the main queue: with true when the
  // clock reaches the end, with false when a newer animation of one of the same properties
  // replaced one of them; never before this call returns, even for a zero duration. Main
  // thread.
  static void animateWithDuration(double duration, const std::function<void()>& animations);
  static void animateWithDuration(double duration, const std::function<void()>& animations,
                                  std::function<void(bool)> completion);
  static void animateWithDuration(double duration, double delay, unsigned long options,
                                  const std::function<void()>& animations,
                                  std::function<void(bool)> completion);
  static void animateWithDuration(double duration, double delay, double dampingRatio,
                                  double velocity, unsigned long options,
                                  const std::function<void()>& animations,
                                  std::function<void(bool)> completion);
  // A transition of `view`'s content: `animations` (may be null) changes it at once, and the
  // view shows the turn of `options` (flip from left or right, cross-dissolve) for
  // `duration` seconds; `completion` as for `animateWithDuration`. A newer transition of the
  // same view replaces the older one. Main thread.
  static void transitionWithView(const std::shared_ptr<UIView>& view, double duration,
                                 unsigned long options, const std::function<void()>& animations,
                                 std::function<void(bool)> completion);
  // Runs `changes` with no animation, even inside an animation block.
  static void performWithoutAnimation(const std::function<void()>& changes);

  // For the window: the responder chain beyond the view (a view controller, later).
  void setNextResponderOverride(UIResponder* responder) { nextOverride_ = responder; }

 protected:
  // Called after the bounds size changed; lays the subviews out by their autoresizing masks.
  virtual void layoutSubviewsForSizeChange(CGSize oldSize);
  // Called when the view moved to another superview (null: removed); after the move.
  virtual void didMoveToSuperview() {}
  // Asked before the view becomes or stops being the first responder (false refuses;
  // `forced` when the answer will be ignored), and told after. The defaults allow it.
  virtual bool shouldBecomeFirstResponder() { return true; }
  virtual bool shouldResignFirstResponder(bool forced) {
    (void)forced;
    return true;
  }
  virtual void didBecomeFirstResponder() {}
  virtual void didResignFirstResponder() {}

 private:
  // Where a new subview's layer goes among the sublayers: below the layer of the subview
  // that follows it, or just above or below a sibling's layer, or at the very end or start.
  enum class LayerPlace { beforeNext, aboveSibling, belowSibling, front, back };
  void place(const std::shared_ptr<UIView>& view, size_t index, LayerPlace where,
             const UIView* sibling);
  void attach(const std::shared_ptr<UIView>& view, size_t index, LayerPlace where,
              const UIView* sibling);
  void detach(UIView* view);
  bool resign(bool force);
  // The map from this view's coordinates to the window's.
  CGAffineTransform transformToWindow() const;

  std::shared_ptr<CALayer> layer_;
  UIView* superview_ = nullptr;
  std::vector<std::shared_ptr<UIView>> subviews_;
  std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
  UIResponder* nextOverride_ = nullptr;
  std::string label_;
};

}  // namespace tarsek::platform::uikit
