#include "platform/uikit/segmented_control.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/uikit/snapshot.h"

namespace tarsek::platform::uikit {

UISegmentedControl::UISegmentedControl(std::vector<std::string> items) {
  for (auto& item : items) {
    segments_.push_back({std::move(item), true});
  }
  setFrame(CGRectMake(0, 0, 80.0 * static_cast<CGFloat>(segments_.size()), 32));
}

void UISegmentedControl::setTitleTextColor(const UIColor& color, UIControlState state) {
  if (state == UIControlStateNormal) {
    titleColor_ = color;
  } else if (state == UIControlStateSelected) {
    selectedTitleColor_ = color;
  }
}

std::optional<UIColor> UISegmentedControl::titleTextColorForState(UIControlState state) const {
  if (state == UIControlStateSelected && selectedTitleColor_.has_value()) {
    return selectedTitleColor_;
  }
  return state == UIControlStateNormal || state == UIControlStateSelected ? titleColor_
                                                                          : std::nullopt;
}

std::string UISegmentedControl::titleForSegmentAtIndex(size_t index) const {
  return index < segments_.size() ? segments_[index].title : "";
}

void UISegmentedControl::setTitle(const std::string& title, size_t index) {
  if (index < segments_.size()) {
    segments_[index].title = title;
  }
}

void UISegmentedControl::insertSegmentWithTitle(const std::string& title, size_t index, bool) {
  index = std::min(index, segments_.size());
  segments_.insert(segments_.begin() + static_cast<long>(index), {title, true});
  if (selected_ != UISegmentedControlNoSegment && static_cast<size_t>(selected_) >= index) {
    ++selected_;
  }
}

void UISegmentedControl::removeSegmentAtIndex(size_t index, bool) {
  if (index >= segments_.size()) {
    return;
  }
  segments_.erase(segments_.begin() + static_cast<long>(index));
  if (selected_ == static_cast<long>(index)) {
    selected_ = UISegmentedControlNoSegment;
  } else if (selected_ > static_cast<long>(index)) {
    --selected_;
  }
}

void UISegmentedControl::removeAllSegments() {
  segments_.clear();
  selected_ = UISegmentedControlNoSegment;
}

void UISegmentedControl::setEnabled(bool enabled, size_t index) {
  if (index < segments_.size()) {
    segments_[index].enabled = enabled;
  }
}

bool UISegmentedControl::isEnabledForSegmentAtIndex(size_t index) const {
  return index < segments_.size() && segments_[index].enabled;
}

void UISegmentedControl::setSelectedSegmentIndex(long index) {
  selected_ = index >= 0 && static_cast<size_t>(index) < segments_.size()
                  ? index
                  : UISegmentedControlNoSegment;
}

CGRect UISegmentedControl::frameOfSegment(size_t index) const {
  const CGRect b = bounds();
  const CGFloat width =
      segments_.empty() ? 0 : b.size.width / static_cast<CGFloat>(segments_.size());
  return CGRectMake(b.origin.x + width * static_cast<CGFloat>(index), b.origin.y, width,
                    b.size.height);
}

long UISegmentedControl::segmentAtPoint(CGPoint point) const {
  if (segments_.empty() || !pointInside(point, nullptr)) {
    return UISegmentedControlNoSegment;
  }
  const CGRect b = bounds();
  const auto count = static_cast<long>(segments_.size());
  const auto index = static_cast<long>(
      std::floor((point.x - b.origin.x) / b.size.width * static_cast<CGFloat>(count)));
  return std::clamp(index, 0L, count - 1);
}

void UISegmentedControl::touchesEnded(const TouchSet& touches, UIEvent* event) {
  // The segment is chosen where the finger lifts, before the touch-up actions go out.
  long index = UISegmentedControlNoSegment;
  if (isTracking() && !touches.empty()) {
    index = segmentAtPoint(touches.front()->locationInView(this));
  }
  if (index != UISegmentedControlNoSegment && segments_[static_cast<size_t>(index)].enabled &&
      (momentary || index != selected_)) {
    selected_ = index;
    auto self = shared_from_this();
    sendActionsForControlEvents(UIControlEventValueChanged);
    if (momentary) {
      selected_ = UISegmentedControlNoSegment;
    }
  }
  UIControl::touchesEnded(touches, event);
}

std::string UISegmentedControl::accessibilityLabel() const {
  const std::string own = UIView::accessibilityLabel();
  if (!own.empty() || selected_ == UISegmentedControlNoSegment) {
    return own;
  }
  return segments_[static_cast<size_t>(selected_)].title;
}

void UISegmentedControl::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIView::addSnapshotFields(entry);
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (const auto& segment : segments_) {
    nlohmann::ordered_json item;
    item["title"] = segment.title;
    if (!segment.enabled) {
      item["enabled"] = false;
    }
    segments.push_back(std::move(item));
  }
  entry["segments"] = std::move(segments);
  entry["selected"] = selected_;
  if (selectedSegmentTintColor.has_value()) {
    entry["selectedTint"] = snapshotColor(*selectedSegmentTintColor);
  }
  if (titleColor_.has_value()) {
    entry["titleColor"] = snapshotColor(*titleColor_);
  }
  if (const auto selected = titleTextColorForState(UIControlStateSelected); selected.has_value()) {
    entry["selectedTitleColor"] = snapshotColor(*selected);
  }
  if (!isEnabled()) {
    entry["enabled"] = false;
  }
}

}  // namespace tarsek::platform::uikit
