// A library built as the engine's is (hidden symbols but for what it exports) that hooks
// `-[UIWindow sendEvent:]`, so that tests see a hook from another library take effect.
#include "platform/runtime.h"
#include "platform/uikit/window.h"

namespace {

tarsek::platform::uikit::UIWindow::SendEventImp previous;
int eventsSeen = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) bool tarsekProbeHookSendEvent() {
  using tarsek::platform::uikit::UIEvent;
  using tarsek::platform::uikit::UIWindow;
  return tarsek::platform::runtime::MSHookMessageEx(
      tarsek::platform::runtime::objc_getClass("UIWindow"), "sendEvent:",
      [](UIWindow& window, UIEvent& event) {
        ++eventsSeen;
        previous(window, event);
      },
      &previous);
}

extern "C" __attribute__((visibility("default"))) int tarsekProbeEventsSeen() {
  return eventsSeen;
}
