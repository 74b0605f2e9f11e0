#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/control.h"

namespace tarsek::platform::uikit {

// No segment selected.
inline constexpr long UISegmentedControlNoSegment = -1;

// A row of equal-width segments with titles, one of them selected. A tap on an enabled
// segment selects it and sends value-changed when the selection changed (each tap when
// `momentary`, which does not keep the selection); setting the selection in code sends
// nothing. Main thread only.
class UISegmentedControl : public UIControl {
 public:
  explicit UISegmentedControl(std::vector<std::string> items = {});
  std::string className() const override { return "UISegmentedControl"; }

  size_t numberOfSegments() const { return segments_.size(); }
  std::string titleForSegmentAtIndex(size_t index) const;
  void setTitle(const std::string& title, size_t index);
  // Index clamped to [0, count]; the selection stays on the segment it was on.
  void insertSegmentWithTitle(const std::string& title, size_t index, bool animated = false);
  void removeSegmentAtIndex(size_t index, bool animated = false);
  void removeAllSegments();
  void setEnabled(bool enabled, size_t index);
  bool isEnabledForSegmentAtIndex(size_t index) const;
  using UIControl::setEnabled;

  long selectedSegmentIndex() const { return selected_; }
  // An index out of range selects none.
  void setSelectedSegmentIndex(long index);
  bool momentary = false;
  // The selected segment's colour; white when none is set.
  std::optional<UIColor> selectedSegmentTintColor;
  // The colour of the titles in `state` (normal, or selected for the selected segment), as
  // the foreground colour of the platform's title text attributes gives it; the selected
  // segment's title takes the normal one when it has none, and the label colour of the
  // interface style shows when neither is set. Other states are not kept.
  void setTitleTextColor(const UIColor& color, UIControlState state);
  std::optional<UIColor> titleTextColorForState(UIControlState state) const;

  // The segment under `point` (the control's coordinates); none outside the bounds.
  long segmentAtPoint(CGPoint point) const;
  // The frame of segment `index` in the control's coordinates.
  CGRect frameOfSegment(size_t index) const;

  void touchesEnded(const TouchSet& touches, UIEvent* event) override;
  std::string accessibilityLabel() const override;
  void addSnapshotFields(nlohmann::ordered_json& entry) const override;

 private:
  struct Segment {
    std::string title;
    bool enabled = true;
  };
  std::vector<Segment> segments_;
  long selected_ = UISegmentedControlNoSegment;
  std::optional<UIColor> titleColor_;
  std::optional<UIColor> selectedTitleColor_;
};

}  // namespace tarsek::platform::uikit
