#include "overlays/alert_over_host.h"

#include "platform/dispatch.h"
#include "platform/uikit/application.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"

namespace tarsek::ui {

namespace uikit = platform::uikit;

namespace {

// How often a presentation that waits for a dismissal looks again (a dismissal takes 0.3 s).
constexpr double kDismissalPoll = 0.1;

}  // namespace

void presentOverHost(const std::shared_ptr<uikit::UIViewController>& controller) {
  auto window = uikit::UIApplication::sharedApplication().keyWindow();
  if (window == nullptr || window->rootViewController() == nullptr) {
    return;
  }
  std::shared_ptr<uikit::UIViewController> top = window->rootViewController();
  while (top->presentedViewController() != nullptr &&
         !top->presentedViewController()->isBeingDismissed()) {
    top = top->presentedViewController();
  }
  if (top->presentedViewController() != nullptr) {
    // What `top` presents is going: asked again once it has gone, on whatever is on top then.
    auto& runtime = uikit::toolkitRuntime();
    runtime.after(platform::seconds(kDismissalPoll), runtime.mainQueue(),
                  [controller] { presentOverHost(controller); });
    return;
  }
  top->presentViewController(controller, true, nullptr);
}

}  // namespace tarsek::ui
