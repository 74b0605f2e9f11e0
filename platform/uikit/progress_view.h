#pragma once

#include <optional>
#include <string>

#include "platform/uikit/view.h"

namespace tarsek::platform::uikit {

// A bar that fills from the left with `progress`, from 0 to 1. Main thread only.
class UIProgressView : public UIView {
 public:
  explicit UIProgressView(const CGRect& frame = CGRectZero);
  std::string className() const override { return "UIProgressView"; }

  float progress() const { return progress_; }
  // Clamps to [0, 1]. `animated` slides the bar on the platform; here the new value shows at
  // once either way.
  void setProgress(float progress, bool animated = false);

  // The filled part's colour (the system blue when none) and the rest's (a light grey).
  std::optional<UIColor> progressTintColor;
  std::optional<UIColor> trackTintColor;

  void addSnapshotFields(nlohmann::ordered_json& entry) const override;

 private:
  float progress_ = 0;
};

// The spinning wheel of work in progress: shown while animating, and hidden when stopped
// unless `hidesWhenStopped` is false. Main thread only.
enum class UIActivityIndicatorViewStyle { medium = 100, large = 101 };

class UIActivityIndicatorView : public UIView {
 public:
  explicit UIActivityIndicatorView(
      UIActivityIndicatorViewStyle style = UIActivityIndicatorViewStyle::medium);
  std::string className() const override { return "UIActivityIndicatorView"; }

  UIActivityIndicatorViewStyle activityIndicatorViewStyle;
  // The wheel's colour; the system grey when none.
  std::optional<UIColor> color;

  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool hides);

  void addSnapshotFields(nlohmann::ordered_json& entry) const override;

 private:
  bool animating_ = false;
  bool hidesWhenStopped_ = true;
};

}  // namespace tarsek::platform::uikit
