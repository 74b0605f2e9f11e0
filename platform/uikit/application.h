#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "platform/uikit/event.h"
#include "platform/url.h"

namespace tarsek::platform::uikit {

class UIWindow;
class UIApplication;

// The names of the application's life-cycle notifications, as the platform spells them.
inline constexpr char UIApplicationDidFinishLaunchingNotification[] =
    "UIApplicationDidFinishLaunchingNotification";
inline constexpr char UIApplicationDidBecomeActiveNotification[] =
    "UIApplicationDidBecomeActiveNotification";
inline constexpr char UIApplicationWillResignActiveNotification[] =
    "UIApplicationWillResignActiveNotification";
inline constexpr char UIApplicationDidEnterBackgroundNotification[] =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr char UIApplicationWillEnterForegroundNotification[] =
    "UIApplicationWillEnterForegroundNotification";

enum class UIApplicationState { active, inactive, background };

// What the host application answers at each step of its life; every method may be left as it
// is. Called on the main thread.
class UIApplicationDelegate {
 public:
  virtual ~UIApplicationDelegate() = default;
  virtual bool didFinishLaunching(UIApplication&) { return true; }
  virtual void applicationDidBecomeActive(UIApplication&) {}
  virtual void applicationWillResignActive(UIApplication&) {}
  virtual void applicationDidEnterBackground(UIApplication&) {}
  virtual void applicationWillEnterForeground(UIApplication&) {}
};

// A scene: the windows the application shows on one screen. The application has one.
class UIWindowScene {
 public:
  std::vector<std::shared_ptr<UIWindow>> windows() const;
};

// The running application as the toolkit sees it: its windows, the key window, the opening of
// web addresses (recorded for the simulated device and tests to read), the life cycle, and the
// delivery of screen events to windows. One per process. Main thread only.
class UIApplication {
 public:
  static UIApplication& sharedApplication();

  // True in a process that runs an application on the toolkit and inserts libraries into it:
  // the loader of the host executables sets it before the first library loads. Tools that
  // only link the toolkit leave it false, so that a library can tell it has no host to hook.
  // Any thread.
  static bool isHostingApplication();
  static void setHostingApplication(bool hosting);

  // Every window that exists, hidden or not, back to front: by level, then in creation order.
  std::vector<std::shared_ptr<UIWindow>> windows() const;
  // The key window; null when there is none.
  std::shared_ptr<UIWindow> keyWindow() const;

  // The scenes connected now: the one window scene.
  std::vector<UIWindowScene*> connectedScenes();

  // The life cycle. The device (or the host's own start-up) moves the application through it
  // with `launch`, `enterBackground` and `enterForeground`, which call these steps in the
  // platform's order: launch: did finish launching, did become active; to the background: will
  // resign active, did enter background; back: will enter foreground, did become active. Each
  // step below is a hookable method of class "UIApplication" (selector in its comment) whose
  // original implementation sets the state, calls the delegate, then posts the step's
  // notification (object: the application) to the toolkit's notification centre.
  void setDelegate(UIApplicationDelegate* delegate) { delegate_ = delegate; }
  UIApplicationDelegate* delegate() const { return delegate_; }
  UIApplicationState applicationState() const { return state_; }
  void launch();
  void enterBackground();
  void enterForeground();
  // "applicationDidBecomeActive:", "applicationWillResignActive:",
  // "applicationDidEnterBackground:", "applicationWillEnterForeground:"; the argument is the
  // application.
  void applicationDidBecomeActive(UIApplication& application);
  void applicationWillResignActive(UIApplication& application);
  void applicationDidEnterBackground(UIApplication& application);
  void applicationWillEnterForeground(UIApplication& application);

  using LifecycleImp = runtime::Imp<void(UIApplication&, UIApplication&)>;
  using LifecycleMethod = runtime::Method<void(UIApplication&, UIApplication&)>;
  // The method table's entry of `selector`, one of the four above; registered when the
  // toolkit is loaded.
  static LifecycleMethod& lifecycleMethod(const std::string& selector);

  // True for the schemes the device opens: "http" and "https".
  bool canOpenURL(const Url& url) const;
  // Asks the device to open `url`; `completion` (may be null) runs on the main queue with
  // whether it could. Options are accepted and ignored.
  void openURL(const Url& url, const std::map<std::string, std::string>& options,
               std::function<void(bool)> completion);
  // The addresses opened so far, oldest first. For the simulated device and tests.
  const std::vector<Url>& openedURLs() const { return opened_; }
  // Forgets the addresses opened so far. For test set-up.
  void forgetOpenedURLs() { opened_.clear(); }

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
  void lifecycleStep(UIApplicationState state, void (UIApplicationDelegate::*step)(UIApplication&),
                     const char* notification);

  UIApplicationDelegate* delegate_ = nullptr;
  UIApplicationState state_ = UIApplicationState::inactive;
  bool launched_ = false;
  UIWindowScene scene_;
  std::vector<UIWindow*> windows_;
  UIWindow* key_ = nullptr;
  std::vector<Url> opened_;
};

}  // namespace tarsek::platform::uikit
