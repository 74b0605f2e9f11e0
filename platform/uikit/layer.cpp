#include "platform/uikit/layer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/uikit/toolkit.h"

namespace tarsek::platform::uikit {

namespace {

SteadyTime now() {
  return toolkitRuntime().clock().uptime();
}

bool isRotationKey(const std::string& keyPath) {
  return keyPath == "transform.rotation.z" || keyPath == "transform.rotation";
}

}  // namespace

// Sublayers may be held elsewhere and outlive this layer, so their back pointers are cleared.
CALayer::~CALayer() {
  for (auto& sublayer : sublayers_) {
    sublayer->superlayer_ = nullptr;
  }
}

void CALayer::setBounds(const CGRect& bounds) {
  // Must come before the assignment: the starting value is read from the model when no animation
  // covers it, and would otherwise equal the new one.
  willChange("bounds", bounds);
  bounds_ = bounds;
}

void CALayer::setPosition(CGPoint position) {
  willChange("position", position);
  position_ = position;
}

// The transform works about the centre, and the result is the upright box around the moved
// corners. A 100x50 layer at (200, 200) turned by 90 degrees has corners at ±25 and ±50, giving
// the frame (175, 150, 50, 100).
CGRect frameFor(CGPoint position, CGSize size, const CGAffineTransform& transform) {
  const CGFloat w = size.width;
  const CGFloat h = size.height;
  if (CGAffineTransformIsIdentity(transform)) {
    return CGRectMake(position.x - w / 2, position.y - h / 2, w, h);
  }
  const CGPoint corners[] = {{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}};
  CGFloat minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  for (auto corner : corners) {
    const CGPoint p = CGPointApplyAffineTransform(corner, transform);
    minX = std::fmin(minX, p.x);
    maxX = std::fmax(maxX, p.x);
    minY = std::fmin(minY, p.y);
    maxY = std::fmax(maxY, p.y);
  }
  return CGRectMake(position.x + minX, position.y + minY, maxX - minX, maxY - minY);
}

CGRect CALayer::frame() const {
  return frameFor(position_, bounds_.size, transform_);
}

void CALayer::setFrame(const CGRect& frame) {
  setPosition({frame.midX(), frame.midY()});
  // The bounds' origin is kept, so changing the frame does not shift the layer's own coordinate
  // space.
  setBounds(CGRectMake(bounds_.origin.x, bounds_.origin.y, frame.size.width, frame.size.height));
}

void CALayer::setAffineTransform(const CGAffineTransform& transform) {
  willChange("transform", transform);
  transform_ = transform;
}

void CALayer::setOpacity(float opacity) {
  willChange("opacity", CGFloat{opacity});
  opacity_ = opacity;
}

void CALayer::setBackgroundColor(std::optional<UIColor> color) {
  // An absent colour is animated as clear, since an animation needs a value at both ends; the
  // model still stores the absence.
  willChange("backgroundColor", color.value_or(UIColor::clearColor()));
  backgroundColor_ = color;
}

std::vector<std::shared_ptr<CALayer>> CALayer::sublayersInDrawingOrder() const {
  std::vector<std::shared_ptr<CALayer>> ordered = sublayers_;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a->zPosition < b->zPosition; });
  return ordered;
}

void CALayer::addSublayer(const std::shared_ptr<CALayer>& layer) {
  insertSublayer(layer, sublayers_.size());
}

void CALayer::insertSublayer(const std::shared_ptr<CALayer>& layer, size_t index) {
  if (layer == nullptr || layer.get() == this) {
    return;
  }
  auto keep = layer;  // the old superlayer may hold the last reference
  if (layer->superlayer_ != nullptr) {
    CALayer* old = layer->superlayer_;
    if (old == this) {
      auto at = std::find(sublayers_.begin(), sublayers_.end(), layer);
      const size_t from = static_cast<size_t>(at - sublayers_.begin());
      if (from < index) {
        // `index` counts positions before the layer is taken out. Moving A to 2 in [A, B, C]
        // lowers it to 1, and inserting into [B, C] gives [B, A, C].
        --index;  // the entries after it move down by one
      }
    }
    old->detach(layer.get());
  }
  // An index past the end appends instead of reaching beyond the vector.
  index = std::min(index, sublayers_.size());
  sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(index), keep);
  keep->superlayer_ = this;
}

void CALayer::removeFromSuperlayer() {
  if (superlayer_ != nullptr) {
    // The superlayer may hold the last reference; without this one the layer could be destroyed
    // inside its own method. It must therefore be owned by a `shared_ptr`.
    auto keep = shared_from_this();
    superlayer_->detach(this);
  }
}

void CALayer::detach(CALayer* child) {
  auto at = std::find_if(sublayers_.begin(), sublayers_.end(),
                         [child](const auto& layer) { return layer.get() == child; });
  if (at != sublayers_.end()) {
    (*at)->superlayer_ = nullptr;
    sublayers_.erase(at);
  }
}

void CALayer::addAnimation(const CABasicAnimation& animation, const std::string& key) {
  const std::string keyPath = animation.keyPath;
  LayerAnimation running;
  running.keyPath = keyPath;
  // Read before the entry under `key` is replaced, so a new animation without a start value
  // continues from where the old one has got to. Rotations default to 0 at both ends.
  const AnimatableValue shown =
      isRotationKey(keyPath) ? AnimatableValue{CGFloat{0}} : presentationValue(keyPath);
  running.from = animation.fromValue.value_or(shown);
  running.to = animation.toValue.value_or(
      isRotationKey(keyPath) ? AnimatableValue{CGFloat{0}} : modelValue(keyPath).value_or(shown));
  running.begin = now();
  // A duration of zero or less falls back to a quarter of a second.
  const double seconds = animation.duration > 0 ? animation.duration : 0.25;
  running.duration = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  running.repeatCount = animation.repeatCount;
  running.curve = animation.timingFunction;
  auto old = animations_.find(key);
  if (old != animations_.end() && old->second.group != nullptr) {
    old->second.group->finish(false);
  }
  animations_[key] = std::move(running);
}

void CALayer::addRunningAnimation(LayerAnimation animation, const std::string& key) {
  auto old = animations_.find(key);
  // Animations of one group may replace each other without ending it; a different group is told
  // that it did not finish.
  if (old != animations_.end() && old->second.group != nullptr &&
      old->second.group != animation.group) {
    old->second.group->finish(false);
  }
  animations_[key] = std::move(animation);
}

void CALayer::removeAnimationForKey(const std::string& key) {
  auto found = animations_.find(key);
  if (found != animations_.end()) {
    if (found->second.group != nullptr) {
      found->second.group->finish(false);
    }
    animations_.erase(found);
  }
}

void CALayer::removeAllAnimations() {
  while (!animations_.empty()) {
    // The key passed is a reference into the map entry itself; this works because the callee
    // erases last, by iterator, and does not read the key afterwards.
    removeAnimationForKey(animations_.begin()->first);
  }
}

std::vector<std::string> CALayer::animationKeys() {
  pruneFinished();
  std::vector<std::string> keys;
  for (const auto& [key, animation] : animations_) {
    keys.push_back(key);
  }
  return keys;
}

// The pointer leads into the map, so it is valid only until that entry is erased, which a later
// query can do by pruning.
const LayerAnimation* CALayer::animationForKey(const std::string& key) {
  pruneFinished();
  auto found = animations_.find(key);
  return found == animations_.end() ? nullptr : &found->second;
}

void CALayer::pruneFinished() {
  const SteadyTime at = now();
  // Erases entries whose time is up without calling `finish` on their groups, unlike replacing or
  // removing an animation.
  std::erase_if(animations_, [at](const auto& entry) { return entry.second.isFinished(at); });
}

AnimatableValue CALayer::presentationValue(const std::string& keyPath) {
  pruneFinished();
  const SteadyTime at = now();
  AnimatableValue value = modelValue(keyPath).value_or(CGFloat{0});
  for (const auto& [key, animation] : animations_) {
    if (animation.keyPath == keyPath) {
      // If several animations share the key path, the last in the map's order wins.
      value = animation.valueAt(at);
    }
  }
  if (keyPath == "transform") {
    for (const auto& [key, animation] : animations_) {
      if (isRotationKey(animation.keyPath)) {
        const auto angle = animation.valueAt(at);
        if (const auto* radians = std::get_if<CGFloat>(&angle)) {
          // The rotation is applied first and the transform, possibly animated itself, after it,
          // so a spinning layer keeps its scale and offset.
          value = CGAffineTransformConcat(CGAffineTransformMakeRotation(*radians),
                                          std::get<CGAffineTransform>(value));
        }
      }
    }
  }
  return value;
}

std::optional<AnimatableValue> CALayer::modelValue(const std::string& keyPath) const {
  if (keyPath == "position") {
    return position_;
  }
  if (keyPath == "bounds") {
    return bounds_;
  }
  if (keyPath == "opacity") {
    return CGFloat{opacity_};
  }
  if (keyPath == "transform") {
    return transform_;
  }
  if (keyPath == "backgroundColor") {
    return backgroundColor_.value_or(UIColor::clearColor());
  }
  if (keyPath == "cornerRadius") {
    return cornerRadius;
  }
  if (isRotationKey(keyPath)) {
    // Recovers the angle from the matrix: a quarter turn has a = 0 and b = 1, which gives π/2.
    return CGFloat{std::atan2(transform_.b, transform_.a)};
  }
  return std::nullopt;
}

void CALayer::willChange(const std::string& keyPath, const AnimatableValue& to) {
  detail::AnimationTransaction* transaction = detail::currentTransaction();
  // Outside a transaction, or on a layer without a delegate, the change takes effect without an
  // animation.
  if (transaction == nullptr || delegate_ == nullptr) {
    return;
  }
  if (transaction->duration <= Duration::zero() && transaction->delay <= Duration::zero()) {
    return;  // nothing to move: the new value shows at once
  }
  // Starts from what is on screen, not from the old model value: reversing a linear fade from 1 to
  // 0 at its midpoint starts at 0.5, without a jump.
  const AnimatableValue from = presentationValue(keyPath);
  if (from == to) {
    return;
  }
  LayerAnimation animation;
  animation.keyPath = keyPath;
  animation.from = from;
  animation.to = to;
  animation.begin = now() + transaction->delay;
  animation.duration = transaction->duration;
  animation.curve = transaction->curve;
  animation.group = transaction->group;
  auto old = animations_.find(keyPath);
  if (old != animations_.end() && old->second.group != nullptr &&
      old->second.group != transaction->group) {
    old->second.group->finish(false);
  }
  // Stored under the key path itself, so a property has one such animation at a time and a later
  // change replaces it.
  animations_[keyPath] = std::move(animation);
  transaction->recordedAny = true;
}

// Adds the shape's own properties and leaves the rest to the base class. `presentationValue` and
// `addAnimation` look values up through `modelValue`, so a property missing here would start from
// 0 by default.
std::optional<AnimatableValue> CAShapeLayer::modelValue(const std::string& keyPath) const {
  if (keyPath == "strokeEnd") {
    return strokeEnd_;
  }
  if (keyPath == "strokeStart") {
    return strokeStart;
  }
  if (keyPath == "lineWidth") {
    return lineWidth;
  }
  return CALayer::modelValue(keyPath);
}

}  // namespace tarsek::platform::uikit
