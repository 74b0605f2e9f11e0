#pragma once

#include <optional>
#include <string>

#include "platform/uikit/control.h"

namespace tarsek::platform::uikit {

// An on/off control of the platform's fixed size (51 × 31 points, whatever frame it is
// given). A tap (touch up inside) turns it over and sends value-changed; setting `on` in code
// sends nothing. Main thread only.
class UISwitch : public UIControl {
 public:
  explicit UISwitch(const CGRect& frame = CGRectZero);
  std::string className() const override { return "UISwitch"; }

  bool isOn() const { return on_; }
  // `animated` moves the knob on the platform; here the new value shows at once either way.
  void setOn(bool on, bool animated = false);

  // The track's colour when on; the system green when none is set.
  std::optional<UIColor> onTintColor;

  void addSnapshotFields(nlohmann::ordered_json& entry) const override;

 protected:
  void trackingEnded(bool inside) override;

 private:
  bool on_ = false;
};

}  // namespace tarsek::platform::uikit
