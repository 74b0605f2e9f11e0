/*
 * Runs the life cycle of the process's one application object, keeps its list of windows and hands
 * touches to them. `launch`, `enterBackground` and `enterForeground` choose the steps; each step
 * goes through its slot in the runtime's method table, whose original implementation ends in
 * `lifecycleStep`. Windows are kept as raw pointers that are entered and removed from outside, and
 * are pinned with shared pointers before they are handed out. `sendEvent` first ties new touches
 * to windows and then delivers the event once to each window concerned.
 */
#include "platform/uikit/application.h"

#include <algorithm>
#include <atomic>

#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {

namespace {

// These have to match the names that `lifecycleMethod` registers and compares.
constexpr const char* kLifecycleSelectors[] = {
    "applicationDidBecomeActive:", "applicationWillResignActive:", "applicationDidEnterBackground:",
    "applicationWillEnterForeground:"};

// The class and its methods are in the table once the toolkit is loaded, so that a library
// loaded into the host can hook them before the application launches.
[[maybe_unused]] const bool kRegistered = [] {
  // The first call already registers all four methods, because the static slots are set up before
  // the selector is looked at; the later calls only look theirs up.
  for (const char* selector : kLifecycleSelectors) {
    UIApplication::lifecycleMethod(selector);
  }
  return true;
}();

}  // namespace

namespace {
// Atomic because any thread may use it. It is initialised at compile time, so start-up code in
// other files can read it before this file's own initialisers have run.
std::atomic<bool> hostingApplication{false};
}  // namespace

bool UIApplication::isHostingApplication() {
  return hostingApplication.load();
}

void UIApplication::setHostingApplication(bool hosting) {
  hostingApplication.store(hosting);
}

UIApplication& UIApplication::sharedApplication() {
  // Made on first use and not deleted, so objects destroyed while the process exits can still
  // reach it.
  static UIApplication* application = new UIApplication;  // process lifetime
  return *application;
}

std::vector<std::shared_ptr<UIWindow>> UIWindowScene::windows() const {
  return UIApplication::sharedApplication().windows();
}

std::vector<UIWindowScene*> UIApplication::connectedScenes() {
  // The pointer leads into the application object itself: callers must not delete it, and it stays
  // valid as long as the process runs.
  return {&scene_};
}

UIApplication::LifecycleMethod& UIApplication::lifecycleMethod(const std::string& selector) {
  // Each selector's slot, made once; the original implementations are the steps below.
  static auto& didBecomeActive =
      runtime::registerClass("UIApplication")
          .addMethod<void(UIApplication&, UIApplication&)>(
              "applicationDidBecomeActive:", [](UIApplication& self, UIApplication&) {
                // The lambda may call the private `lifecycleStep` because it is written inside a
                // member function.
                self.lifecycleStep(UIApplicationState::active,
                                   &UIApplicationDelegate::applicationDidBecomeActive,
                                   UIApplicationDidBecomeActiveNotification);
              });
  static auto& willResignActive =
      runtime::registerClass("UIApplication")
          .addMethod<void(UIApplication&, UIApplication&)>(
              "applicationWillResignActive:", [](UIApplication& self, UIApplication&) {
                self.lifecycleStep(UIApplicationState::inactive,
                                   &UIApplicationDelegate::applicationWillResignActive,
                                   UIApplicationWillResignActiveNotification);
              });
  static auto& didEnterBackground =
      runtime::registerClass("UIApplication")
          .addMethod<void(UIApplication&, UIApplication&)>(
              "applicationDidEnterBackground:", [](UIApplication& self, UIApplication&) {
                self.lifecycleStep(UIApplicationState::background,
                                   &UIApplicationDelegate::applicationDidEnterBackground,
                                   UIApplicationDidEnterBackgroundNotification);
              });
  static auto& willEnterForeground =
      runtime::registerClass("UIApplication")
          .addMethod<void(UIApplication&, UIApplication&)>(
              "applicationWillEnterForeground:", [](UIApplication& self, UIApplication&) {
                // Coming back passes through inactive; the application counts as active only after
                // the did-become-active step that follows.
                self.lifecycleStep(UIApplicationState::inactive,
                                   &UIApplicationDelegate::applicationWillEnterForeground,
                                   UIApplicationWillEnterForegroundNotification);
              });
  if (selector == "applicationWillResignActive:") {
    return willResignActive;
  }
  if (selector == "applicationDidEnterBackground:") {
    return didEnterBackground;
  }
  if (selector == "applicationWillEnterForeground:") {
    return willEnterForeground;
  }
  // A selector that is none of the other three ends here, unknown ones included, so callers must
  // pass one of the four names.
  return didBecomeActive;
}

void UIApplication::lifecycleStep(UIApplicationState state,
                                  void (UIApplicationDelegate::*step)(UIApplication&),
                                  const char* notification) {
  // Set first, so that the delegate and the observers of the notification both read the new state
  // from `applicationState`.
  state_ = state;
  if (delegate_ != nullptr) {
    (delegate_->*step)(*this);
  }
  toolkitNotificationCenter().postNotificationName(notification, this, {});
}

void UIApplication::applicationDidBecomeActive(UIApplication& application) {
  // Goes through the slot so that an installed hook runs; calling `lifecycleStep` directly would
  // bypass it. `*this` is the receiver and `application` the selector's argument.
  lifecycleMethod("applicationDidBecomeActive:")(*this, application);
}
void UIApplication::applicationWillResignActive(UIApplication& application) {
  lifecycleMethod("applicationWillResignActive:")(*this, application);
}
void UIApplication::applicationDidEnterBackground(UIApplication& application) {
  lifecycleMethod("applicationDidEnterBackground:")(*this, application);
}
void UIApplication::applicationWillEnterForeground(UIApplication& application) {
  lifecycleMethod("applicationWillEnterForeground:")(*this, application);
}

void UIApplication::launch() {
  if (launched_) {
    return;
  }
  // Set before the delegate is called, so a `launch` from inside `didFinishLaunching` returns at
  // once.
  launched_ = true;
  if (delegate_ != nullptr) {
    // The answer is not used: the launch goes on even when the delegate returns false.
    delegate_->didFinishLaunching(*this);
  }
  toolkitNotificationCenter().postNotificationName(UIApplicationDidFinishLaunchingNotification,
                                                   this, {});
  applicationDidBecomeActive(*this);
}

void UIApplication::enterBackground() {
  if (state_ == UIApplicationState::background) {
    return;
  }
  // An application that is inactive, as it is before `launch`, has nothing to resign and goes
  // straight to the background.
  if (state_ == UIApplicationState::active) {
    applicationWillResignActive(*this);
  }
  applicationDidEnterBackground(*this);
}

void UIApplication::enterForeground() {
  if (state_ != UIApplicationState::background) {
    return;
  }
  applicationWillEnterForeground(*this);
  applicationDidBecomeActive(*this);
}

std::vector<std::shared_ptr<UIWindow>> UIApplication::windows() const {
  std::vector<std::shared_ptr<UIWindow>> list;
  for (UIWindow* window : windows_) {
    // A window without a living owner, such as one whose constructor or destructor is still
    // running, locks to null and is left out. The others stay alive as long as the caller keeps
    // the list.
    auto pinned = std::static_pointer_cast<UIWindow>(window->weak_from_this().lock());
    if (pinned != nullptr) {
      list.push_back(std::move(pinned));
    }
  }
  // Has to be stable to keep the order of registration within a level: A, B and C with levels 0, 1
  // and 0 come out as A, C, B.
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
    // Queued rather than called, so the completion does not run inside `openURL`, whichever way
    // the answer goes.
    toolkitRuntime().mainQueue().async(
        [completion = std::move(completion), opens] { completion(opens); });
  }
}

void UIApplication::sendEvent(UIEvent& event) {
  const auto all = windows();
  for (const auto& touch : event.allTouches()) {
    // A touch looks for its window once, when it begins. Later events leave it with that window
    // even if the finger has moved off it, and a touch that found none is not tried again.
    if (touch->phase() != UITouchPhase::began || touch->routed_) {
      continue;
    }
    touch->routed_ = true;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const auto& window = *it;
      if (window->isHidden()) {
        continue;
      }
      // The window is set for the duration of the hit test and taken off again when no view
      // answers, so a touch that nobody takes ends up with none.
      touch->window_ = window;
      if (window->hitTest(touch->locationInView(window.get()), &event) != nullptr) {
        break;
      }
      touch->window_.reset();
    }
  }
  // Gathered from all touches, not just new ones, so that moves and ends reach the window where
  // the touch began. The search keeps a window with two fingers on it from getting the event
  // twice.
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
  // A window must be registered once only; a second call would list it twice.
  windows_.push_back(window);
}

void UIApplication::unregisterWindow(UIWindow* window) {
  std::erase(windows_, window);
  // The key pointer has to go too, or `keyWindow` would read through a pointer to a destroyed
  // window.
  if (key_ == window) {
    key_ = nullptr;
  }
}

}  // namespace tarsek::platform::uikit
