#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/animation.h"
#include "platform/uikit/bezier_path.h"
#include "platform/uikit/color.h"
#include "platform/uikit/geometry.h"

namespace tarsek::platform::uikit {

class UIView;

// The frame of a layer at `position` with bounds of `size` and `transform` about its centre:
// the box around the transformed bounds.
CGRect frameFor(CGPoint position, CGSize size, const CGAffineTransform& transform);

// A rectangle of content in a tree of layers, as the platform's layers: a position (of its
// centre, the anchor point being fixed at the middle) and bounds in its superlayer's space, a
// transform about its centre, opacity, background, corners, border and shadow; explicit
// animations by key; the presentation values that running animations show. A view's layer
// sits in the layer tree where the view sits in the view tree. Main thread only.
class CALayer : public std::enable_shared_from_this<CALayer> {
 public:
  CALayer() = default;
  virtual ~CALayer();
  CALayer(const CALayer&) = delete;
  CALayer& operator=(const CALayer&) = delete;

  static std::shared_ptr<CALayer> layer() { return std::make_shared<CALayer>(); }
  // The class name the snapshot shows ("CALayer", "CAShapeLayer").
  virtual std::string className() const { return "CALayer"; }

  // Geometry. `frame` is derived from position, bounds and transform (the box around the
  // transformed bounds); setting it sets position and bounds size.
  CGRect bounds() const { return bounds_; }
  void setBounds(const CGRect& bounds);
  CGPoint position() const { return position_; }
  void setPosition(CGPoint position);
  CGRect frame() const;
  void setFrame(const CGRect& frame);
  CGAffineTransform affineTransform() const { return transform_; }
  void setAffineTransform(const CGAffineTransform& transform);

  float opacity() const { return opacity_; }
  void setOpacity(float opacity);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  std::optional<UIColor> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<UIColor> color);

  CGFloat cornerRadius = 0;
  bool masksToBounds = false;
  CGFloat borderWidth = 0;
  UIColor borderColor = UIColor::blackColor();
  UIColor shadowColor = UIColor::blackColor();
  float shadowOpacity = 0;
  CGSize shadowOffset{0, -3};
  CGFloat shadowRadius = 3;
  // The depth among the superlayer's sublayers: a higher one is drawn later and hit first;
  // equal depths keep the order of the list.
  CGFloat zPosition = 0;

  // The tree. A layer has at most one superlayer; adding it elsewhere moves it.
  CALayer* superlayer() const { return superlayer_; }
  const std::vector<std::shared_ptr<CALayer>>& sublayers() const { return sublayers_; }
  // The sublayers as they are drawn, back to front: by zPosition, then by list order.
  std::vector<std::shared_ptr<CALayer>> sublayersInDrawingOrder() const;
  void addSublayer(const std::shared_ptr<CALayer>& layer);
  // Index clamped to [0, count].
  void insertSublayer(const std::shared_ptr<CALayer>& layer, size_t index);
  void removeFromSuperlayer();

  // The view whose layer this is; null for a layer of its own.
  UIView* delegate() const { return delegate_; }

  // Explicit animations. Adding under a key already in use replaces that animation. An
  // animation leaves by itself once its repetitions have run.
  void addAnimation(const CABasicAnimation& animation, const std::string& key);
  // Adds a running animation as it is (a view transition); the same replacement rules.
  void addRunningAnimation(LayerAnimation animation, const std::string& key);
  void removeAnimationForKey(const std::string& key);
  void removeAllAnimations();
  // The keys of the animations running now, sorted.
  std::vector<std::string> animationKeys();
  // The running animation under `key`; null when none.
  const LayerAnimation* animationForKey(const std::string& key);

  // The value that `keyPath` shows now: the model value, or what its running animation shows
  // ("transform" includes a running "transform.rotation.z").
  AnimatableValue presentationValue(const std::string& keyPath);
  CGFloat presentationOpacity() { return std::get<CGFloat>(presentationValue("opacity")); }
  CGPoint presentationPosition() { return std::get<CGPoint>(presentationValue("position")); }
  CGRect presentationBounds() { return std::get<CGRect>(presentationValue("bounds")); }
  CGAffineTransform presentationTransform() {
    return std::get<CGAffineTransform>(presentationValue("transform"));
  }

 protected:
  // The model value of `keyPath`; none for a key path the layer does not have.
  virtual std::optional<AnimatableValue> modelValue(const std::string& keyPath) const;
  // Records the change of an animatable property from the value shown now to `to`, when it
  // happens inside an animation block and the layer is a view's. Called before the change.
  void willChange(const std::string& keyPath, const AnimatableValue& to);

 private:
  friend class UIView;
  void pruneFinished();
  void detach(CALayer* child);

  CGRect bounds_;
  CGPoint position_;
  CGAffineTransform transform_ = CGAffineTransformIdentity;
  float opacity_ = 1;
  bool hidden_ = false;
  std::optional<UIColor> backgroundColor_;
  CALayer* superlayer_ = nullptr;
  std::vector<std::shared_ptr<CALayer>> sublayers_;
  UIView* delegate_ = nullptr;
  std::map<std::string, LayerAnimation> animations_;
};

// Line caps of a shape layer.
inline constexpr char kCALineCapButt[] = "butt";
inline constexpr char kCALineCapRound[] = "round";
inline constexpr char kCALineCapSquare[] = "square";

// A layer that draws a path: filled with `fillColor` (none: not filled), stroked with
// `strokeColor` (none: not stroked) at `lineWidth`, the stroke drawn from `strokeStart` to
// `strokeEnd` (fractions of the path's length). Main thread only.
class CAShapeLayer final : public CALayer {
 public:
  static std::shared_ptr<CAShapeLayer> layer() { return std::make_shared<CAShapeLayer>(); }
  std::string className() const override { return "CAShapeLayer"; }

  std::optional<UIBezierPath> path;
  std::optional<UIColor> fillColor = UIColor::blackColor();
  std::optional<UIColor> strokeColor;
  CGFloat lineWidth = 1;
  std::string lineCap = kCALineCapButt;
  CGFloat strokeStart = 0;

  CGFloat strokeEnd() const { return strokeEnd_; }
  void setStrokeEnd(CGFloat value) { strokeEnd_ = value; }
  CGFloat presentationStrokeEnd() { return std::get<CGFloat>(presentationValue("strokeEnd")); }

 protected:
  std::optional<AnimatableValue> modelValue(const std::string& keyPath) const override;

 private:
  CGFloat strokeEnd_ = 1;
};

}  // namespace tarsek::platform::uikit
