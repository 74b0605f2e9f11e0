#include "startup/startup.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "autobackup/auto_backup.h"
#include "platform/runtime.h"
#include "platform/text.h"
#include "platform/uikit/application.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/screen.h"
#include "tarsek/backup_manager.h"
#include "tarsek/notification_names.h"

namespace tarsek::startup {

namespace runtime = platform::runtime;
using platform::format;

namespace {

// Not owned. `start` sets it and the destructor clears it; it has no lock, so it relies on
// main-thread use.
Startup* currentStartup = nullptr;

double secondsBetween(platform::SteadyTime from, platform::SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The method replacements and the implementations they replaced, once per process. Each
// replacement calls the replaced implementation whether or not a start-up is current.
struct Replacements {
  using PostImp = runtime::Imp<void(platform::NotificationCenter&, const std::string&,
                                    const std::any&, const platform::UserInfo&)>;

  // Made on first use: the library's constructor may install the replacements before the
  // static objects of this file are initialised, which would then empty them again.
  static uikit::UIWindow::SendEventImp& previousSendEvent() {
    // Never deleted, so a replaced method called while the process exits still finds the
    // implementation to pass on to.
    static auto* imp = new uikit::UIWindow::SendEventImp;
    return *imp;
  }
  static PostImp& previousPost() {
    static auto* imp = new PostImp;
    return *imp;
  }
  // One per selector of the four life-cycle methods.
  static uikit::UIApplication::LifecycleImp& previousLifecycle(int index) {
    // The index must be 0 to 3 and is not checked. The array never moves, so the hooks can keep a
    // pointer to their slot.
    static auto* imps = new uikit::UIApplication::LifecycleImp[4];
    return imps[index];
  }

  static void report(const Error& error) {
    std::fprintf(stderr, "[TarsekBackup] ❌ %s\n", error.localizedDescription.c_str());
  }

  // `line` and `previous` are kept as bare pointers by a replacement that stays installed, so both
  // must last as long as the process: a string literal and a slot of `previousLifecycle`. `after`
  // may be null for a method that is only logged.
  static void hookLifecycle(const char* selector, const char* line,
                            uikit::UIApplication::LifecycleImp* previous,
                            void (Startup::*after)()) {
    Error error;
    if (!runtime::MSHookMessageEx(
            runtime::objc_getClass("UIApplication"), selector,
            [line, previous, after](uikit::UIApplication& self, uikit::UIApplication& argument) {
              if (Startup* startup = Startup::current()) {
                startup->log(line);
              }
              (*previous)(self, argument);
              // Asked again rather than reused: the host's implementation has run in between and
              // may have ended the start-up or made another one current.
              if (Startup* startup = Startup::current(); startup != nullptr && after != nullptr) {
                (startup->*after)();
              }
            },
            previous, &error)) {
      report(error);
    }
  }

  // Each replacement stands alone: a failure is reported and the next is still tried. It must run
  // once only, because a second round would store the replacement as its own previous
  // implementation and the call would never end.
  static void install() {
    Error error;
    if (!runtime::MSHookMessageEx(
            runtime::objc_getClass("UIWindow"), "sendEvent:",
            [](uikit::UIWindow& window, uikit::UIEvent& event) {
              previousSendEvent()(window, event);
              if (Startup* startup = Startup::current()) {
                startup->windowDidSendEvent(window, event);
              }
            },
            &previousSendEvent(), &error)) {
      report(error);
    }
    if (!runtime::MSHookMessageEx(
            runtime::objc_getClass("NSNotificationCenter"), "postNotificationName:object:userInfo:",
            PostImp([](platform::NotificationCenter& center, const std::string& name,
                       const std::any& object, const platform::UserInfo& userInfo) {
              previousPost()(center, name, object, userInfo);
              if (Startup* startup = Startup::current()) {
                startup->notificationPosted(name);
              }
            }),
            &previousPost(), &error)) {
      report(error);
    }
    hookLifecycle("applicationDidBecomeActive:", "HOOK: UIApplication applicationDidBecomeActive",
                  &previousLifecycle(0), &Startup::applicationDidBecomeActive);
    hookLifecycle(
        "applicationWillEnterForeground:", "HOOK: UIApplication applicationWillEnterForeground",
        &previousLifecycle(1), nullptr);
    hookLifecycle(
        "applicationDidEnterBackground:", "HOOK: UIApplication applicationDidEnterBackground",
        &previousLifecycle(2), &Startup::applicationDidEnterBackground);
    hookLifecycle("applicationWillResignActive:", "HOOK: UIApplication applicationWillResignActive",
                  &previousLifecycle(3), nullptr);
  }
};

Startup::Startup(Environment environment) : env_(std::move(environment)) {}

Startup::~Startup() {
  // A start-up that was started later may have taken over; it stays current when an older one
  // goes.
  if (currentStartup == this) {
    currentStartup = nullptr;
  }
  for (const auto token : observers_) {
    env_.notifications->removeObserver(token);
  }
  if (periodicCheckTimer_) {
    periodicCheckTimer_->cancel();
  }
}

Startup* Startup::current() {
  return currentStartup;
}

void Startup::log(const std::string& message) {
  env_.manager->logAppLifecycle(message);
}

// `work` gets the start-up as an argument so that callers need not capture `this`. The pin taken
// from the weak reference is held until `work` returns.
void Startup::after(double seconds, std::function<void(Startup&)> work) {
  // A call that comes after the start-up has gone finds it gone and does nothing.
  env_.runtime->after(platform::seconds(seconds), env_.runtime->mainQueue(),
                      [weak = weakSelf_.ref(), work = std::move(work)] {
                        if (auto self = weak.lock()) {
                          work(*self);
                        }
                      });
}

void Startup::start() {
  if (started_) {
    return;
  }
  started_ = true;
  static std::once_flag installed;
  std::call_once(installed, [] { Replacements::install(); });
  currentStartup = this;

  log("========================================");
  log("TARSEK BACKUP");
  log("========================================");
  isAppInBackground_ = false;
  lastBackgroundTime_.reset();
  lastAutoBackupCheck_.reset();

  BackupNotificationObserver::sharedObserver().startObserving();
  observers_.push_back(env_.notifications->addObserver(
      notifications::kOpenBackupSettings, [weak = weakSelf_.ref()](const platform::Notification&) {
        if (auto self = weak.lock()) {
          self->showBackupUI();
        }
      }));

  after(kInitialCheckDelay,
        [](Startup& self) { self.checkAndPerformAutoBackup("Initial constructor trigger (5s)"); });
  // The leeway lets the system fold the check into a wake-up it makes anyway.
  Error error;
  periodicCheckTimer_ = env_.runtime->startTimer(
      env_.runtime->mainQueue(), platform::Duration::zero(),
      platform::seconds(kPeriodicCheckInterval), platform::seconds(kPeriodicCheckLeeway),
      [weak = weakSelf_.ref()] {
        if (auto self = weak.lock()) {
          self->log("Periodic timer triggered");
          self->checkAndPerformAutoBackup("Periodic 5-minute check");
        }
      },
      &error);
  if (!periodicCheckTimer_) {
    log("❌ Cannot start the periodic check: " + error.localizedDescription);
  }
}

// Keeps the list of fingers that are down and opens the screen when it reaches three. The list is
// shared by the windows, so two fingers in one window and one in another add up. They need not
// land together: two in one event and a third in a later one give 2, then 3.
void Startup::windowDidSendEvent(uikit::UIWindow& window, uikit::UIEvent& event) {
  if (event.type() != uikit::UIEventType::touches) {
    return;
  }
  // The touches of this window only: the application sends one event to every window that
  // holds some of its touches, and each touch is counted where it is.
  for (const auto& touch : event.touchesForWindow(&window)) {
    switch (touch->phase()) {
      case uikit::UITouchPhase::began:
        // The same touch can be delivered again while still in its began phase; comparing the
        // touch objects keeps it from counting twice.
        if (std::find(activeTouches_.begin(), activeTouches_.end(), touch) ==
            activeTouches_.end()) {
          activeTouches_.push_back(touch);
        }
        break;
      case uikit::UITouchPhase::ended:
      case uikit::UITouchPhase::cancelled:
        std::erase(activeTouches_, touch);
        break;
      // Not added here: a finger counts only from its began phase. After the list is emptied,
      // fingers still down stay uncounted until they lift and land again.
      case uikit::UITouchPhase::moved:
      case uikit::UITouchPhase::stationary:
        break;
    }
  }
  // An event carries every finger that is down: one it no longer carries was lifted without
  // an ended or cancelled phase reaching a window, and would otherwise count for ever.
  const auto& all = event.allTouches();
  std::erase_if(activeTouches_, [&](const std::shared_ptr<uikit::UITouch>& touch) {
    return std::find(all.begin(), all.end(), touch) == all.end();
  });

  if (activeTouches_.size() < kScreenTouchCount) {
    return;
  }
  // A listed touch of another window may have ended in this very event before that window has been
  // sent it, so the count alone does not prove that the fingers are down.
  const bool allDown =
      std::all_of(activeTouches_.begin(), activeTouches_.end(), [](const auto& touch) {
        return touch->phase() == uikit::UITouchPhase::began ||
               touch->phase() == uikit::UITouchPhase::moved ||
               touch->phase() == uikit::UITouchPhase::stationary;
      });
  if (!allDown) {
    return;
  }
  // Emptied, so that fingers kept down do not open the screen again.
  activeTouches_.clear();
  // Put on the queue so that the window change happens after the host has finished delivering this
  // event.
  env_.runtime->mainQueue().async([weak = weakSelf_.ref()] {
    if (auto self = weak.lock()) {
      self->showBackupUI();
    }
  });
}

// May run several times for one move to the background; repeats leave the mark set and only renew
// the time.
void Startup::noteBackground() {
  isAppInBackground_ = true;
  lastBackgroundTime_ = env_.runtime->clock().uptime();
}

// The mark works once per return: the first watcher to call clears it and asks for the check with
// its own reason, and the later ones get false and add nothing.
bool Startup::noteReturnFromBackground(const std::string& reason) {
  if (!isAppInBackground_) {
    return false;
  }
  isAppInBackground_ = false;
  after(kActiveCheckDelay, [reason](Startup& self) { self.checkAndPerformAutoBackup(reason); });
  return true;
}

// Called for every name posted through the replaced method; names other than these two are
// ignored.
void Startup::notificationPosted(const std::string& name) {
  if (name == uikit::UIApplicationDidBecomeActiveNotification) {
    if (!isAppInBackground_) {
      return;
    }
    // The time is rounded to whole seconds: 89.6 is logged as 90.
    if (lastBackgroundTime_) {
      log(format("App was in background for %.0f seconds",
                 secondsBetween(*lastBackgroundTime_, env_.runtime->clock().uptime())));
    }
    noteReturnFromBackground("App became active from background");
  } else if (name == uikit::UIApplicationDidEnterBackgroundNotification) {
    noteBackground();
  }
}

void Startup::applicationDidBecomeActive() {
  noteReturnFromBackground("applicationDidBecomeActive");
}

void Startup::applicationDidEnterBackground() {
  noteBackground();
}

void Startup::checkAndPerformAutoBackup(const std::string& reason) {
  const platform::SteadyTime now = env_.runtime->clock().uptime();
  // With the last check ending at 100 seconds, a call at 105 is skipped and one at 110 goes
  // through. A skipped call leaves the time as it was, so frequent calls cannot put off the next
  // check for ever. The first call has no earlier time and passes.
  if (lastAutoBackupCheck_ && secondsBetween(*lastAutoBackupCheck_, now) < kCheckDebounce) {
    log("Skipping auto backup check (too soon) - " + reason);
    return;
  }
  log("=== AUTO BACKUP CHECK: " + reason + " ===");
  // Opening the screen does not replace the check, which goes on below.
  if (env_.autoBackup->isFirstLaunch()) {
    log("First launch detected - showing BackupUI");
    showBackupUI();
  }
  log("Calling performAutoBackupIfNeeded...");
  env_.autoBackup->performAutoBackupIfNeeded();
  // Read again, so the 10 seconds count from the end of the check, however long it took.
  lastAutoBackupCheck_ = env_.runtime->clock().uptime();
}

// The window's hidden flag is the only record of whether the screen is open.
void Startup::showBackupUI() {
  if (backupWindow_ && !backupWindow_->isHidden()) {
    return;
  }
  // The window is kept for later openings. Its root controller is empty and serves only to present
  // the screen.
  if (!backupWindow_) {
    backupWindow_ = std::make_shared<uikit::UIWindow>(uikit::UIScreen::mainScreen().bounds());
    backupWindow_->windowLevel = uikit::UIWindowLevelAlert + 1;
    backupWindow_->setRootViewController(std::make_shared<uikit::UIViewController>());
  }
  // Weak, because the screen keeps this callback and may close after the start-up has gone.
  auto screen = env_.makeScreen([weak = weakSelf_.ref()] {
    if (auto self = weak.lock()) {
      self->dismissScreen();
    }
  });
  auto navigation = std::make_shared<uikit::UINavigationController>(screen);
  navigation->modalPresentationStyle = uikit::UIModalPresentationStyle::fullScreen;
  navigation->overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;

  // Read before the start-up's window becomes key, or the answer would be that window itself. If
  // it is key already, null is stored, so closing the screen never hands the key status back to
  // the window being hidden. The weak pointer does not keep a host's window alive.
  auto key = uikit::UIApplication::sharedApplication().keyWindow();
  keyWindowBeforeScreen_ = key != backupWindow_ ? key : nullptr;
  backupWindow_->setHidden(false);
  backupWindow_->makeKeyAndVisible();
  // Comes after the window is made visible, as UIKit presents only from a controller whose view is
  // in a window.
  backupWindow_->rootViewController()->presentViewController(navigation, true, nullptr);
}

// Hides the window instead of destroying it, which is also what lets `showBackupUI` open a new
// screen.
void Startup::dismissScreen() {
  if (backupWindow_) {
    backupWindow_->setHidden(true);
  }
  // The host keeps its keyboard focus: the window that was key before the screen is again.
  if (auto previous = keyWindowBeforeScreen_.lock(); previous && !previous->isHidden()) {
    previous->makeKeyWindow();
  }
  keyWindowBeforeScreen_.reset();
  // Runs at each closing, not only the first. Until then the first launch counts as unfinished, so
  // a check made meanwhile asks for the screen again and finds it open.
  env_.autoBackup->setFirstLaunchCompleted();
}

void showBackupUI() {
  if (Startup* startup = Startup::current()) {
    startup->showBackupUI();
  }
}

void checkAndPerformAutoBackup(const std::string& reason) {
  if (Startup* startup = Startup::current()) {
    startup->checkAndPerformAutoBackup(reason);
  }
}

// Never deleted, which is why the handlers registered below can hold a plain `this`.
BackupNotificationObserver& BackupNotificationObserver::sharedObserver() {
  static BackupNotificationObserver* observer = new BackupNotificationObserver;  // process life
  return *observer;
}

// The tokens go into the start-up's own list, so its destructor removes these observers along with
// the others. A later start-up has to call this again for its own centre.
void BackupNotificationObserver::startObserving() {
  Startup* startup = Startup::current();
  if (startup == nullptr) {
    return;
  }
  startup->log("Starting notification observation");
  const std::pair<const char*, void (BackupNotificationObserver::*)(const platform::Notification&)>
      handlers[] = {
          {uikit::UIApplicationDidBecomeActiveNotification,
           &BackupNotificationObserver::appDidBecomeActive},
          {uikit::UIApplicationDidEnterBackgroundNotification,
           &BackupNotificationObserver::appDidEnterBackground},
          {uikit::UIApplicationWillEnterForegroundNotification,
           &BackupNotificationObserver::appWillEnterForeground},
      };
  for (const auto& entry : handlers) {
    // Copied out of the table, which is local to this call while the registered handler lives on.
    const auto handler = entry.second;
    startup->observers_.push_back(startup->env_.notifications->addObserver(
        entry.first, [this, handler](const platform::Notification& notification) {
          (this->*handler)(notification);
        }));
  }
}

void BackupNotificationObserver::appDidBecomeActive(const platform::Notification&) {
  if (Startup* startup = Startup::current()) {
    startup->log("Observer: App did become active");
    // Shares the background mark with the replaced methods, so whichever sees the return first
    // asks for the check.
    startup->noteReturnFromBackground("Observer: App became active from background");
  }
}

void BackupNotificationObserver::appDidEnterBackground(const platform::Notification&) {
  if (Startup* startup = Startup::current()) {
    startup->log("Observer: App did enter background");
    startup->noteBackground();
  }
}

// Only logs. The mark stays set, so that did-become-active, which follows, still finds it and asks
// for the check.
void BackupNotificationObserver::appWillEnterForeground(const platform::Notification&) {
  if (Startup* startup = Startup::current()) {
    startup->log("Observer: App will enter foreground");
  }
}

}  // namespace tarsek::startup
