#include "platform/uikit/switch.h"

#include <nlohmann/json.hpp>

#include "platform/uikit/snapshot.h"

namespace tarsek::platform::uikit {

UISwitch::UISwitch(const CGRect& frame)
    : UIControl(CGRectMake(frame.origin.x, frame.origin.y, 51, 31)) {}

void UISwitch::setOn(bool on, bool) {
  on_ = on;
}

void UISwitch::trackingEnded(bool inside) {
  if (inside) {
    on_ = !on_;
    sendActionsForControlEvents(UIControlEventValueChanged);
  }
}

void UISwitch::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIControl::addSnapshotFields(entry);
  entry["on"] = on_;
  entry["onTint"] = snapshotColor(onTintColor.value_or(UIColor::systemGreenColor()));
  if (!isEnabled()) {
    entry["enabled"] = false;
  }
}

}  // namespace tarsek::platform::uikit
