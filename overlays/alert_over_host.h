#pragma once

#include <memory>

#include "platform/uikit/view_controller.h"

namespace tarsek::ui {

// Presents `controller` (an alert the host's user must answer) animated over what the host's
// key window shows on top: over the topmost presented controller that is not being dismissed.
// While a dismissal is still under way there (an alert going after its button was tapped),
// the presentation waits on the main queue until it has ended instead of going over the
// controller on its way out, whose dismissal would drop it. Nothing happens when there is no
// key window with a root controller. Main thread.
void presentOverHost(const std::shared_ptr<platform::uikit::UIViewController>& controller);

}  // namespace tarsek::ui
