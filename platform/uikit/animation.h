#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/uikit/color.h"
#include "platform/uikit/geometry.h"

namespace tarsek::platform::uikit {

// A value that an animation moves: a number, a point, a rectangle, a transform or a colour.
using AnimatableValue = std::variant<CGFloat, CGPoint, CGRect, CGAffineTransform, UIColor>;

// The value `fraction` of the way from `from` to `to` (fractions outside [0, 1] overshoot, as
// springs do). `to` when the two hold different kinds.
AnimatableValue interpolate(const AnimatableValue& from, const AnimatableValue& to,
                            double fraction);

// The names of the platform's timing functions.
inline constexpr char kCAMediaTimingFunctionLinear[] = "linear";
inline constexpr char kCAMediaTimingFunctionEaseIn[] = "easeIn";
inline constexpr char kCAMediaTimingFunctionEaseOut[] = "easeOut";
inline constexpr char kCAMediaTimingFunctionEaseInEaseOut[] = "easeInEaseOut";
inline constexpr char kCAMediaTimingFunctionDefault[] = "default";

// How an animation's progress follows time: a cubic Bézier timing function through (0, 0),
// (x1, y1), (x2, y2), (1, 1), or a spring with a damping ratio and an initial velocity (in
// animation distances per second) that comes to rest at the end of the duration.
struct AnimationCurve {
  enum class Kind { bezier, spring };
  Kind kind = Kind::bezier;
  std::string name = kCAMediaTimingFunctionEaseInEaseOut;  // a timing function's name, "spring"
  double x1 = 0.42, y1 = 0, x2 = 0.58, y2 = 1;
  double damping = 1;
  double velocity = 0;

  // The named timing function; the default one for an unknown name.
  static AnimationCurve timingFunction(const std::string& name);
  static AnimationCurve spring(double dampingRatio, double initialVelocity);

  // The fraction of the distance covered at `t`, the fraction of the duration gone (clamped to
  // [0, 1]); `durationSeconds` scales a spring's initial velocity. Exactly 0 at 0 and 1 at 1.
  double progress(double t, double durationSeconds) const;
};

// A timing function as the platform's layer animations take it.
struct CAMediaTimingFunction {
  static AnimationCurve functionWithName(const std::string& name) {
    return AnimationCurve::timingFunction(name);
  }
};

// An explicit animation of one layer property, named by its key path: "strokeEnd",
// "opacity", "position", "bounds", "backgroundColor", "transform", or "transform.rotation.z"
// ("transform.rotation"), a rotation in radians on top of the layer's transform.
struct CABasicAnimation {
  std::string keyPath;
  std::optional<AnimatableValue> fromValue;  // none: the value shown when it is added
  std::optional<AnimatableValue> toValue;    // none: the layer's model value
  double duration = 0.25;                    // seconds; 0 or less means 0.25
  float repeatCount = 1;                     // HUGE_VALF: forever
  AnimationCurve timingFunction = AnimationCurve::timingFunction(kCAMediaTimingFunctionLinear);

  static CABasicAnimation animationWithKeyPath(const std::string& keyPath) {
    CABasicAnimation animation;
    animation.keyPath = keyPath;
    return animation;
  }
};

namespace detail {

// The completion of one animation block: called once, with true when its animations ran to
// their end, with false when a newer animation replaced one of them. Main thread.
class CompletionGroup {
 public:
  explicit CompletionGroup(std::function<void(bool)> completion)
      : completion_(std::move(completion)) {}

  // Runs the completion with `finished` on a later pass of the main queue, unless it ran or
  // was queued already.
  void finish(bool finished);
  bool isDone() const { return done_; }
  void setEndCall(dispatch::WorkItem end) { end_ = std::move(end); }

 private:
  std::function<void(bool)> completion_;
  dispatch::WorkItem end_;
  bool done_ = false;
};

// The settings of the animation block being run on this thread (the innermost when blocks
// nest); changes of view properties made inside it become animations. Main thread.
struct AnimationTransaction {
  Duration delay{};
  Duration duration{};
  AnimationCurve curve;
  std::shared_ptr<CompletionGroup> group;
  bool recordedAny = false;
};

// The innermost block under way; null outside animation blocks (and inside a block run by
// `UIView::performWithoutAnimation`).
AnimationTransaction* currentTransaction();
// Runs `body` with `transaction` as the innermost block (null: none).
void withTransaction(AnimationTransaction* transaction, const std::function<void()>& body);

}  // namespace detail

// One running animation of a layer property.
struct LayerAnimation {
  std::string keyPath;
  AnimatableValue from;
  AnimatableValue to;
  SteadyTime begin;
  Duration duration{};
  float repeatCount = 1;
  AnimationCurve curve;
  std::shared_ptr<detail::CompletionGroup> group;  // null for explicit layer animations
  // For a view transition (key path "transition"): how it turns, "flipFromLeft",
  // "flipFromRight" or "crossDissolve".
  std::string transition;

  // True once every repetition has run at `now`.
  bool isFinished(SteadyTime now) const;
  // The fraction of the current repetition's time gone at `now`, in [0, 1].
  double timeFraction(SteadyTime now) const;
  // The value shown at `now`.
  AnimatableValue valueAt(SteadyTime now) const;
};

}  // namespace tarsek::platform::uikit
