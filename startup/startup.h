#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/notifications.h"
#include "platform/uikit/event.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"
#include "platform/weak_ref.h"

namespace tarsek {
class BackupManager;
namespace autobackup {
class AutoBackup;
}
}  // namespace tarsek

namespace tarsek::startup {

namespace uikit = platform::uikit;

// The triggers' timings, in seconds.
inline constexpr double kInitialCheckDelay = 5;
inline constexpr double kPeriodicCheckInterval = 300;
inline constexpr double kPeriodicCheckLeeway = 10;
inline constexpr double kActiveCheckDelay = 2;
inline constexpr double kCheckDebounce = 10;
// How many fingers open the screen.
inline constexpr size_t kScreenTouchCount = 3;

// What the library does inside its host, and the state it keeps there: the replaced methods
// of the host's classes, the triggers of the daily automatic backup (a check at once and
// every 300 seconds, one after 5 seconds, one 2 seconds after each return from the
// background), all debounced to one check per 10 seconds, and the three ways the main
// screen opens (three fingers, the "OpenBackupSettings" notification, the first launch) in
// a window of its own above the host's alerts.
//
// The library's constructor makes the process's start-up and starts it; tests make their own
// on the objects of a test. One start-up is current at a time: the method replacements,
// installed once per process, act for the current one and otherwise only call the
// implementations they replaced. Everything runs on the main thread.
class Startup {
 public:
  struct Environment {
    BackupManager* manager = nullptr;
    autobackup::AutoBackup* autoBackup = nullptr;
    // The main queue and clock of the triggers, and the centre the host's notifications
    // ("OpenBackupSettings", the application's life cycle) are posted to.
    platform::dispatch::Runtime* runtime = nullptr;
    platform::NotificationCenter* notifications = nullptr;
    // Makes a new main screen that runs `onDismiss` once it has closed.
    std::function<std::shared_ptr<uikit::UIViewController>(std::function<void()> onDismiss)>
        makeScreen;
  };

  // Everything named in `environment` must outlive the start-up.
  explicit Startup(Environment environment);
  // Stops acting (no longer current), removes its observers and stops its timer; its delayed
  // calls then do nothing. The method replacements stay installed.
  ~Startup();
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // The steps of the library's constructor, in their order: replaces the methods (once per
  // process), writes the banner of the lifecycle log, clears the state, starts the
  // notification observer, observes "OpenBackupSettings", asks for the check after 5
  // seconds and starts the 300-second timer, whose first firing comes at once. Makes this
  // start-up the current one. Call once.
  void start();
  // The start-up the replacements act for; null when none is.
  static Startup* current();

  // Opens the main screen over the host, unless it shows already: a new screen each time, in
  // a navigation container presented full screen in the start-up's window (made on first use,
  // one level above the alert level). Closing the screen hides the window, gives key status
  // back to the window that had it, and records that the first launch is over.
  void showBackupUI();
  // The entry of every trigger: at most one check per 10 seconds (the others log that they
  // were too soon, with `reason`); a check opens the screen on the first launch and asks the
  // automatic backup whether today's backup is due.
  void checkAndPerformAutoBackup(const std::string& reason);

  // The state, for tests.
  uikit::UIWindow* backupWindow() const { return backupWindow_.get(); }
  size_t activeTouchCount() const { return activeTouches_.size(); }
  bool isAppInBackground() const { return isAppInBackground_; }
  const platform::dispatch::Timer* periodicCheckTimer() const { return periodicCheckTimer_.get(); }

 private:
  friend class BackupNotificationObserver;
  friend struct Replacements;

  void log(const std::string& message);
  // What the replacements do after (or before) the implementations they replaced.
  void windowDidSendEvent(uikit::UIWindow& window, uikit::UIEvent& event);
  void notificationPosted(const std::string& name);
  void applicationDidBecomeActive();
  void applicationDidEnterBackground();
  // The application went to the background, as any of its watchers saw.
  void noteBackground();
  // Clears the background mark when it is set and asks for a check 2 seconds later; false
  // when the application was not in the background.
  bool noteReturnFromBackground(const std::string& reason);
  void after(double seconds, std::function<void(Startup&)> work);
  void dismissScreen();

  Environment env_;
  std::shared_ptr<uikit::UIWindow> backupWindow_;
  std::weak_ptr<uikit::UIWindow> keyWindowBeforeScreen_;
  std::vector<std::shared_ptr<uikit::UITouch>> activeTouches_;
  bool isAppInBackground_ = false;
  // Monotonic times: a date the user sets back must not stop the checks for as long.
  std::optional<platform::SteadyTime> lastBackgroundTime_;
  std::optional<platform::SteadyTime> lastAutoBackupCheck_;
  std::shared_ptr<platform::dispatch::Timer> periodicCheckTimer_;
  std::vector<platform::NotificationCenter::Token> observers_;
  bool started_ = false;
  // Last, so that it goes first: delayed calls find the start-up gone.
  platform::WeakSelf<Startup> weakSelf_{this};
};

// The process's `showBackupUI` and `checkAndPerformAutoBackup`: those of the current
// start-up; nothing happens without one. Main thread.
void showBackupUI();
void checkAndPerformAutoBackup(const std::string& reason);

// Watches the application's life-cycle notifications for the current start-up. It keeps no
// state of its own: what it sees goes into the start-up's. Main thread.
class BackupNotificationObserver {
 public:
  static BackupNotificationObserver& sharedObserver();

  // Observes did-become-active, did-enter-background and will-enter-foreground of any sender
  // in the current start-up's centre, for as long as that start-up lives.
  void startObserving();
  void appDidBecomeActive(const platform::Notification& notification);
  void appDidEnterBackground(const platform::Notification& notification);
  void appWillEnterForeground(const platform::Notification& notification);

 private:
  BackupNotificationObserver() = default;
};

}  // namespace tarsek::startup
