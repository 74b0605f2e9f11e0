#include "platform/uikit/progress_view.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/uikit/snapshot.h"

namespace tarsek::platform::uikit {

UIProgressView::UIProgressView(const CGRect& frame) : UIView(frame) {}

void UIProgressView::setProgress(float progress, bool) {
  progress_ = std::clamp(progress, 0.0f, 1.0f);
}

void UIProgressView::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIView::addSnapshotFields(entry);
  entry["progress"] = snapshotFraction(progress_);
  entry["progressTint"] = snapshotColor(progressTintColor.value_or(UIColor::systemBlueColor()));
  entry["trackTint"] = snapshotColor(trackTintColor.value_or(UIColor::colorWithWhite(0.9, 1)));
}

UIActivityIndicatorView::UIActivityIndicatorView(UIActivityIndicatorViewStyle style)
    : UIView(style == UIActivityIndicatorViewStyle::large ? CGRectMake(0, 0, 37, 37)
                                                          : CGRectMake(0, 0, 20, 20)),
      activityIndicatorViewStyle(style) {
  setHidden(true);  // stopped, and hidden while stopped
}

void UIActivityIndicatorView::startAnimating() {
  animating_ = true;
  if (hidesWhenStopped_) {
    setHidden(false);
  }
}

void UIActivityIndicatorView::stopAnimating() {
  animating_ = false;
  if (hidesWhenStopped_) {
    setHidden(true);
  }
}

void UIActivityIndicatorView::setHidesWhenStopped(bool hides) {
  hidesWhenStopped_ = hides;
  if (!animating_) {
    setHidden(hides);
  }
}

void UIActivityIndicatorView::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIView::addSnapshotFields(entry);
  entry["style"] =
      activityIndicatorViewStyle == UIActivityIndicatorViewStyle::large ? "large" : "medium";
  if (animating_) {
    entry["animating"] = true;
  }
  entry["color"] = snapshotColor(color.value_or(UIColor::systemGrayColor()));
}

}  // namespace tarsek::platform::uikit
