/*
 * Works out what an animated property shows at a given moment, and keeps the bookkeeping for
 * animation blocks. valueAt turns the time into a fraction of the current cycle, the curve turns
 * that fraction into progress, and interpolate blends the two end values by it. CompletionGroup
 * reports the end of a group once, through the main queue. The current transaction is kept per
 * thread and nests, so an inner block hides the outer one only while its body runs.
 */
#include "platform/uikit/animation.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/uikit/toolkit.h"

namespace tarsek::platform::uikit {

namespace {

// f is not clamped, so a spring that overshoots carries the value past b: lerp(0, 100, 1.1) gives
// 110.
double lerp(double a, double b, double f) {
  return a + (b - a) * f;
}

// The cubic Bézier coordinate at parameter s for control values p1, p2 (ends 0 and 1).
double bezier(double s, double p1, double p2) {
  // The term of the first end drops out because that end is 0. For s = 0.5, p1 = 0.42 and p2 = 1
  // the sum is 0.1575 + 0.375 + 0.125 = 0.6575.
  const double u = 1 - s;
  return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}

}  // namespace

// Values of different types cannot be blended, so the target is taken at once. The same check
// makes the std::get below certain to match.
AnimatableValue interpolate(const AnimatableValue& from, const AnimatableValue& to, double f) {
  if (from.index() != to.index()) {
    return to;
  }
  return std::visit(
      [&](const auto& a) -> AnimatableValue {
        using T = std::decay_t<decltype(a)>;
        const auto& b = std::get<T>(to);
        if constexpr (std::is_same_v<T, CGFloat>) {
          return lerp(a, b, f);
        } else if constexpr (std::is_same_v<T, CGPoint>) {
          return CGPoint{lerp(a.x, b.x, f), lerp(a.y, b.y, f)};
        } else if constexpr (std::is_same_v<T, CGRect>) {
          return CGRectMake(lerp(a.origin.x, b.origin.x, f), lerp(a.origin.y, b.origin.y, f),
                            lerp(a.size.width, b.size.width, f),
                            lerp(a.size.height, b.size.height, f));
        } else if constexpr (std::is_same_v<T, CGAffineTransform>) {
          return CGAffineTransform{lerp(a.a, b.a, f), lerp(a.b, b.b, f),   lerp(a.c, b.c, f),
                                   lerp(a.d, b.d, f), lerp(a.tx, b.tx, f), lerp(a.ty, b.ty, f)};
        } else {
          return UIColor{lerp(a.red, b.red, f), lerp(a.green, b.green, f), lerp(a.blue, b.blue, f),
                         lerp(a.alpha, b.alpha, f)};
        }
      },
      from);
}

// An unknown name gets the default curve and the default's name too, so the name always agrees
// with the control points.
AnimationCurve AnimationCurve::timingFunction(const std::string& name) {
  AnimationCurve curve;
  curve.kind = Kind::bezier;
  curve.name = name;
  // The control points the platform documents for its named functions.
  if (name == kCAMediaTimingFunctionLinear) {
    curve.x1 = 0, curve.y1 = 0, curve.x2 = 1, curve.y2 = 1;
  } else if (name == kCAMediaTimingFunctionEaseIn) {
    curve.x1 = 0.42, curve.y1 = 0, curve.x2 = 1, curve.y2 = 1;
  } else if (name == kCAMediaTimingFunctionEaseOut) {
    curve.x1 = 0, curve.y1 = 0, curve.x2 = 0.58, curve.y2 = 1;
  } else if (name == kCAMediaTimingFunctionEaseInEaseOut) {
    curve.x1 = 0.42, curve.y1 = 0, curve.x2 = 0.58, curve.y2 = 1;
  } else {
    curve.name = kCAMediaTimingFunctionDefault;
    curve.x1 = 0.25, curve.y1 = 0.1, curve.x2 = 0.25, curve.y2 = 1;
  }
  return curve;
}

AnimationCurve AnimationCurve::spring(double dampingRatio, double initialVelocity) {
  AnimationCurve curve;
  curve.kind = Kind::spring;
  curve.name = "spring";
  curve.damping = dampingRatio;
  curve.velocity = initialVelocity;
  return curve;
}

double AnimationCurve::progress(double t, double durationSeconds) const {
  // The ends are returned exactly, since the search and the spring formula only come close to 0
  // and 1.
  if (t <= 0) {
    return 0;
  }
  if (t >= 1) {
    return 1;
  }
  if (kind == Kind::bezier) {
    // Find the parameter whose x is t (x grows with the parameter), then read y there.
    double low = 0;
    double high = 1;
    // Each step halves the interval, so 60 of them bring it down to what a double can tell apart.
    for (int i = 0; i < 60; ++i) {
      const double mid = (low + high) / 2;
      (bezier(mid, x1, x2) < t ? low : high) = mid;
    }
    return bezier((low + high) / 2, y1, y2);
  }
  // A damped oscillator from 0 to rest at 1, stiff enough that its envelope has fallen to a
  // thousandth by the end of the duration, which is when the platform's springs stop.
  const double zeta = std::clamp(damping, 0.05, 1.0);
  // Makes zeta * omega equal to ln 1000, about 6.91, whatever the damping, so the envelope at t =
  // 1 is 0.001. The clamp above keeps the division away from zero.
  const double omega = std::log(1000.0) / zeta;
  // t runs from 0 to 1, so a velocity per second has to be scaled: 2 per second over 0.5 seconds
  // is 1.
  const double v0 = velocity * durationSeconds;  // distances per duration
  // Critical damping needs its own formula, because omegaD would be 0 and the general one divides
  // by it.
  if (zeta >= 1.0) {
    return 1 - std::exp(-omega * t) * (1 + (omega - v0) * t);
  }
  const double omegaD = omega * std::sqrt(1 - zeta * zeta);
  return 1 - std::exp(-zeta * omega * t) *
                 (std::cos(omegaD * t) + (zeta * omega - v0) / omegaD * std::sin(omegaD * t));
}

namespace detail {

// Only the first call counts. Later ones, whatever their argument, neither cancel nor post
// anything.
void CompletionGroup::finish(bool finished) {
  if (done_) {
    return;
  }
  done_ = true;
  end_.cancel();
  if (!completion_) {
    return;
  }
  // Never synchronously: the platform calls completions from the run loop.
  toolkitRuntime().mainQueue().async(
      [completion = std::move(completion_), finished] { completion(finished); });
}

namespace {
thread_local AnimationTransaction* innermost = nullptr;
}  // namespace

AnimationTransaction* currentTransaction() {
  return innermost;
}

// Restoring in a destructor brings the outer transaction back even when the body throws.
void withTransaction(AnimationTransaction* transaction, const std::function<void()>& body) {
  AnimationTransaction* outer = innermost;
  innermost = transaction;
  struct Restore {
    AnimationTransaction* outer;
    ~Restore() { innermost = outer; }
  } restore{outer};
  body();
}

}  // namespace detail

// A repeat count below 1 still plays one full cycle. A 0.3 second animation repeated twice is
// finished 0.6 seconds after it begins.
bool LayerAnimation::isFinished(SteadyTime now) const {
  if (std::isinf(repeatCount)) {
    return false;
  }
  const double repeats = std::max(1.0f, repeatCount);
  const auto total = std::chrono::duration_cast<Duration>(duration * repeats);
  return now >= begin + total;
}

// With a cycle of 2 seconds repeated 3 times, 5 seconds in gives 0.5. At 6 seconds the remainder
// would be 0 and the value would jump back to the start, hence the check for the end before fmod;
// the zero-duration check avoids dividing by 0.
double LayerAnimation::timeFraction(SteadyTime now) const {
  if (now <= begin) {
    return 0;
  }
  if (duration <= Duration::zero()) {
    return 1;
  }
  const double elapsed = std::chrono::duration<double>(now - begin).count();
  const double cycle = std::chrono::duration<double>(duration).count();
  if (isFinished(now)) {
    return 1;
  }
  const double within = std::fmod(elapsed, cycle) / cycle;
  return within;
}

// The duration goes along with the fraction because a spring needs it to scale its initial
// velocity.
AnimatableValue LayerAnimation::valueAt(SteadyTime now) const {
  const double seconds = std::chrono::duration<double>(duration).count();
  return interpolate(from, to, curve.progress(timeFraction(now), seconds));
}

}  // namespace tarsek::platform::uikit
