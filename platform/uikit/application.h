#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/event.h"
#include "platform/url.h"

namespace tarsek::platform::uikit {

class UIWindow;

// The running application as the toolkit sees it: its windows, the key window, the opening of
// web addresses (answered by the simulated device, which reads what was asked), and the
// delivery of screen events to windows. One per process. Main thread only.
class UIApplication {
 public:
  static UIApplication& sharedApplication();

  // Every window that exists, hidden or not, back to front: by level, then in creation order.
  std::vector<std::shared_ptr<UIWindow>> windows() const;
  // The key window; null when there is none.
  std::shared_ptr<UIWindow> keyWindow() const;

  // True for the schemes the device opens: "http" and "https".
  bool canOpenURL(const Url& url) const;
  // Asks the device to open `url`; `completion` (may be null) runs on the main queue with
  // whether it could. Options are accepted and ignored.
  void openURL(const Url& url, const std::map<std::string, std::string>& options,
               std::function<void(bool)> completion);
  // The addresses opened so far, oldest first. For the simulated device and tests.
  const std::vector<Url>& openedURLs() const { return opened_; }

  // Delivers a screen event: each touch that begins goes to the topmost visible window whose
  // hit test finds a view at its place (a window that answers none lets it through to the
  // windows below); then each window that holds touches of the event gets `sendEvent:`.
  // Touches that no window takes are dropped.
  void sendEvent(UIEvent& event);

  // For windows: they enter the list when made and leave it when destroyed, and tell the
  // application which one is key.
  void registerWindow(UIWindow* window);
  void unregisterWindow(UIWindow* window);
  void setKeyWindow(UIWindow* window) { key_ = window; }
  UIWindow* keyWindowPointer() const { return key_; }

 private:
  UIApplication() = default;
  std::vector<UIWindow*> windows_;
  UIWindow* key_ = nullptr;
  std::vector<Url> opened_;
};

}  // namespace tarsek::platform::uikit
