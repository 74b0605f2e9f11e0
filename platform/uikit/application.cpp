#include "platform/uikit/application.h"

#include <algorithm>

#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {

UIApplication& UIApplication::sharedApplication() {
  static UIApplication* application = new UIApplication;  // process lifetime
  return *application;
}

std::vector<std::shared_ptr<UIWindow>> UIApplication::windows() const {
  std::vector<std::shared_ptr<UIWindow>> list;
  for (UIWindow* window : windows_) {
    auto pinned = std::static_pointer_cast<UIWindow>(window->weak_from_this().lock());
    if (pinned != nullptr) {
      list.push_back(std::move(pinned));
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a->windowLevel < b->windowLevel; });
  return list;
}

std::shared_ptr<UIWindow> UIApplication::keyWindow() const {
  if (key_ == nullptr) {
    return nullptr;
  }
  return std::static_pointer_cast<UIWindow>(key_->weak_from_this().lock());
}

bool UIApplication::canOpenURL(const Url& url) const {
  return url.scheme() == "http" || url.scheme() == "https";
}

void UIApplication::openURL(const Url& url, const std::map<std::string, std::string>&,
                            std::function<void(bool)> completion) {
  const bool opens = canOpenURL(url);
  if (opens) {
    opened_.push_back(url);
  }
  if (completion) {
    toolkitRuntime().mainQueue().async(
        [completion = std::move(completion), opens] { completion(opens); });
  }
}

void UIApplication::sendEvent(UIEvent& event) {
  const auto all = windows();
  for (const auto& touch : event.allTouches()) {
    if (touch->phase() != UITouchPhase::began || touch->routed_) {
      continue;
    }
    touch->routed_ = true;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const auto& window = *it;
      if (window->isHidden()) {
        continue;
      }
      touch->window_ = window;
      if (window->hitTest(touch->locationInView(window.get()), &event) != nullptr) {
        break;
      }
      touch->window_.reset();
    }
  }
  std::vector<std::shared_ptr<UIWindow>> receivers;
  for (const auto& touch : event.allTouches()) {
    auto window = touch->window();
    if (window != nullptr &&
        std::find(receivers.begin(), receivers.end(), window) == receivers.end()) {
      receivers.push_back(window);
    }
  }
  for (const auto& window : receivers) {
    window->sendEvent(event);
  }
}

void UIApplication::registerWindow(UIWindow* window) {
  windows_.push_back(window);
}

void UIApplication::unregisterWindow(UIWindow* window) {
  std::erase(windows_, window);
  if (key_ == window) {
    key_ = nullptr;
  }
}

}  // namespace tarsek::platform::uikit
