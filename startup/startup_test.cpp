#include "startup/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "autobackup/auto_backup.h"
#include "core/testing/manager_fixture.h"
#include "overlays/floating_backup_indicator.h"
#include "overlays/token_error_banner.h"
#include "platform/uikit/application.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/toolkit.h"
#include "tarsek/notification_names.h"
#include "tarsek/settings_keys.h"
#include "ui/backup_view_controller.h"

namespace tarsek::startup {
namespace {

namespace fs = std::filesystem;
using uikit::CGPoint;
using uikit::UITouch;
using uikit::UITouchPhase;

// The library started on a temporary host with the toolkit on the fixture's virtual clock; the
// host application shows one key window with a plain screen.
class StartupTest : public testing::ManagerFixture {
 protected:
  // The toolkit gets its runtime and notification centre before the first window is made.
  // AutoBackup comes last because it takes a reference to the manager and a pointer to the
  // indicator, so both have to exist by then.
  void SetUp() override {
    uikit::setToolkitRuntime(&runtime, &notifications);
    uikit::UIDevice::currentDevice().setUserInterfaceIdiom(uikit::UIUserInterfaceIdiom::phone);
    ManagerFixture::SetUp();
    hostWindow = std::make_shared<uikit::UIWindow>();
    hostWindow->setRootViewController(std::make_shared<uikit::UIViewController>());
    hostWindow->makeKeyAndVisible();
    indicator = std::make_shared<ui::FloatingBackupIndicator>();
    autoBackup = std::make_unique<autobackup::AutoBackup>(*manager, indicator.get());
  }
  // Takes things down in reverse order of use. The Startup goes first because it was given raw
  // pointers to the manager and autoBackup; the second that follows lets closing animations finish
  // while the objects their screens refer to still exist. The toolkit loses its runtime only after
  // the windows and the indicator are gone.
  void TearDown() override {
    startup.reset();
    runFor(1);  // the last animations end
    autoBackup.reset();
    indicator->removeFromSuperview();
    indicator.reset();
    hostWindow.reset();
    ManagerFixture::TearDown();
    uikit::setToolkitRuntime(nullptr, nullptr);
  }

  // Loads the library: the constructor's steps, on the main queue.
  void start() {
    // The environment carries plain pointers, so the fixture keeps ownership and has to outlive
    // the Startup built from it.
    Startup::Environment environment;
    environment.manager = manager.get();
    environment.autoBackup = autoBackup.get();
    environment.runtime = &runtime;
    environment.notifications = &notifications;
    // Each call builds a new screen and notes it in `screens`, which lets a test tell a screen
    // that was opened again from one that merely stayed open.
    environment.makeScreen = [this](std::function<void()> onDismiss) {
      auto screen = std::make_shared<ui::BackupViewController>(*manager, *autoBackup);
      screen->setOnDismiss(std::move(onDismiss));
      screens.push_back(screen);
      return std::shared_ptr<uikit::UIViewController>(screen);
    };
    startup = std::make_unique<Startup>(std::move(environment));
    startup->start();
  }
  // Loads the library after the screen was closed once, so that checks do not open it.
  void startAfterFirstLaunch() {
    // Set before start(), since the timer's check at second 0 already asks whether this is the
    // first launch.
    autoBackup->setFirstLaunchCompleted();
    start();
  }

  // The screen on display: the start-up's window shows and presents a main screen.
  ui::BackupViewController* shownScreen() const {
    // Follows the chain from window to root controller, presented navigation controller and top
    // controller. A missing or hidden window, or a controller of another type, gives null, so null
    // means that no main screen is on display.
    uikit::UIWindow* window = startup->backupWindow();
    if (window == nullptr || window->isHidden() || !window->rootViewController()) {
      return nullptr;
    }
    // dynamic_cast on a null pointer gives null, so a root that presents nothing needs no check of
    // its own.
    auto* navigation = dynamic_cast<uikit::UINavigationController*>(
        window->rootViewController()->presentedViewController().get());
    return navigation != nullptr
               ? dynamic_cast<ui::BackupViewController*>(navigation->topViewController())
               : nullptr;
  }

  std::vector<std::string> lifecycle() const {
    return testing::lifecycleMessages(documents("BackupLogs"));
  }
  // Counts lines equal to the whole message, not lines that contain it. A skipped check is
  // therefore not counted under the text of a check that ran.
  long count(const std::string& message) const {
    const auto lines = lifecycle();
    return std::count(lines.begin(), lines.end(), message);
  }
  ::testing::AssertionResult logged(const std::vector<std::string>& expected) const {
    return testing::containsInOrder(lifecycle(), expected);
  }

  // Runs `work` as a task of the main queue, as the device's actions run in the host (the
  // notifications it posts then reach their observers at once).
  void onMain(std::function<void()> work) {
    // runFor(0) lets the queued task run without moving the clock, so life-cycle steps sent this
    // way take no time in the tests' sums.
    runtime.mainQueue().async(std::move(work));
    runFor(0);
  }

  // One event with `touches` in their current phases, as the device sends it.
  void send(const std::vector<std::shared_ptr<UITouch>>& touches) {
    // The touches are passed as they are. A test that sends the same touch again has to update its
    // phase first, or it would go out in its old phase.
    uikit::UIEvent event(touches, clock.uptime());
    uikit::UIApplication::sharedApplication().sendEvent(event);
  }

  std::shared_ptr<uikit::UIWindow> hostWindow;
  std::shared_ptr<ui::FloatingBackupIndicator> indicator;
  std::unique_ptr<autobackup::AutoBackup> autoBackup;
  std::unique_ptr<Startup> startup;
  // Weak pointers, so the list does not keep closed screens alive. Entries are never removed,
  // which makes size() the number of screens made so far.
  std::vector<std::weak_ptr<ui::BackupViewController>> screens;
  uikit::testing::UiTester tester{clock, runtime};
};

TEST_F(StartupTest, TheTimersFirstFiringChecksAtOnceAndTheFiveSecondCallIsTooSoon) {
  startAfterFirstLaunch();
  EXPECT_EQ(Startup::current(), startup.get());
  runFor(0);
  EXPECT_TRUE(
      logged({"========================================", "TARSEK BACKUP",
              "========================================", "Starting notification observation",
              "Periodic timer triggered", "=== AUTO BACKUP CHECK: Periodic 5-minute check ===",
              "Calling performAutoBackupIfNeeded...", "=== performAutoBackupIfNeeded called ==="}));
  runFor(5);
  EXPECT_TRUE(logged({"=== AUTO BACKUP CHECK: Periodic 5-minute check ===",
                      "Skipping auto backup check (too soon) - Initial constructor trigger (5s)"}));
  EXPECT_EQ(count("=== AUTO BACKUP CHECK: Periodic 5-minute check ==="), 1);

  ASSERT_NE(startup->periodicCheckTimer(), nullptr);
  EXPECT_EQ(startup->periodicCheckTimer()->leeway(), platform::seconds(10));
  runFor(295);
  EXPECT_EQ(count("Periodic timer triggered"), 2);
  EXPECT_EQ(count("=== AUTO BACKUP CHECK: Periodic 5-minute check ==="), 2);
  EXPECT_EQ(shownScreen(), nullptr);
}

TEST_F(StartupTest, ThreeFingersOneAfterAnotherOpenTheScreenOnTheThird) {
  startAfterFirstLaunch();
  runFor(1);
  auto& fingers = tester.touches();
  auto first = fingers.down({100, 300});
  auto second = fingers.down({200, 300});
  // Half a second between the second and third finger shows that the three need not land together.
  runFor(0.5);
  EXPECT_EQ(shownScreen(), nullptr);
  EXPECT_EQ(startup->activeTouchCount(), 2u);
  // The third finger makes three at once, which triggers the opening. The set is emptied in the
  // same step, so the count reads 0 although all three fingers are still down.
  auto third = fingers.down({300, 300});
  EXPECT_EQ(startup->activeTouchCount(), 0u);  // emptied at the trigger
  // The window and the presentation need time on the virtual clock before shownScreen() can find
  // the screen.
  runFor(1);
  ASSERT_NE(shownScreen(), nullptr);
  EXPECT_GT(startup->backupWindow()->windowLevel, uikit::UIWindowLevelAlert);
  EXPECT_TRUE(startup->backupWindow()->isKeyWindow());
  EXPECT_EQ(screens.size(), 1u);

  // Fingers kept down open nothing more; lifted, they leave nothing behind.
  fingers.move(first, {110, 320});
  // These fingers were dropped from the count at the trigger. Their later events must not bring it
  // back to three, which would ask for a second screen.
  fingers.up(first);
  fingers.up(second);
  fingers.up(third);
  EXPECT_EQ(startup->activeTouchCount(), 0u);
  runFor(1);
  EXPECT_EQ(screens.size(), 1u);
}

TEST_F(StartupTest, TwoFingersDownOneLiftedAndAnotherDownOpenNothing) {
  startAfterFirstLaunch();
  runFor(1);
  auto& fingers = tester.touches();
  auto first = fingers.down({100, 300});
  fingers.down({200, 300});
  // Three fingers touch in all, but the count goes 1, 2, 1, 2 and never reaches three. What
  // matters is the number held down together, not the number of touches begun.
  fingers.up(first);
  fingers.down({300, 300});
  EXPECT_EQ(startup->activeTouchCount(), 2u);
  runFor(1);
  EXPECT_EQ(shownScreen(), nullptr);
  EXPECT_TRUE(screens.empty());
}

TEST_F(StartupTest, ATouchThatVanishedWithoutEndingNoLongerCounts) {
  startAfterFirstLaunch();
  runFor(1);
  auto first = std::make_shared<UITouch>(CGPoint{100, 300}, clock.uptime());
  auto second = std::make_shared<UITouch>(CGPoint{200, 300}, clock.uptime());
  // The events are built by hand here because the test needs one that leaves a finger out without
  // ever reporting it as ended.
  send({first, second});
  // The device lost the first finger: later events carry only the second.
  auto third = std::make_shared<UITouch>(CGPoint{300, 300}, clock.uptime());
  // A finger that stays down is carried in the next event as stationary. Left as it was, it would
  // look like a touch that had just begun.
  second->update(UITouchPhase::stationary, {200, 300}, clock.uptime());
  send({second, third});
  // Second and third make two. If the vanished first finger were still held, the count would have
  // reached three and opened the screen.
  EXPECT_EQ(startup->activeTouchCount(), 2u);
  runFor(1);
  EXPECT_EQ(shownScreen(), nullptr);

  // Three fingers that are down still open the screen.
  second->update(UITouchPhase::stationary, {200, 300}, clock.uptime());
  third->update(UITouchPhase::stationary, {300, 300}, clock.uptime());
  auto fourth = std::make_shared<UITouch>(CGPoint{150, 500}, clock.uptime());
  send({second, third, fourth});
  runFor(1);
  EXPECT_NE(shownScreen(), nullptr);
}

TEST_F(StartupTest, AShownScreenIsNotOpenedTwiceByFingersOrTheNotification) {
  startAfterFirstLaunch();
  runFor(1);
  notifications.post(notifications::kOpenBackupSettings);
  runFor(1);
  // Kept to compare addresses later: the same pointer after the second request means that the
  // first screen was neither replaced nor rebuilt.
  ui::BackupViewController* shown = shownScreen();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(screens.size(), 1u);

  notifications.post(notifications::kOpenBackupSettings);
  const auto fingers =
      tester.touches().down(std::vector<CGPoint>{{100, 300}, {200, 300}, {300, 300}});
  // Three fingers empty the set even when the screen is already open, so nothing is left over to
  // be counted after it closes.
  EXPECT_EQ(startup->activeTouchCount(), 0u);
  runFor(1);
  EXPECT_EQ(screens.size(), 1u);
  EXPECT_EQ(shownScreen(), shown);
  for (const auto& finger : fingers) {
    tester.touches().up(finger);
  }
}

TEST_F(StartupTest, TheTokenBannersSettingsButtonOpensTheScreen) {
  startAfterFirstLaunch();
  runFor(1);
  ui::TokenErrorBanner::showTokenErrorBannerOnMainApp("Google Drive: token hết hạn");
  runFor(1);
  ASSERT_TRUE(tester.tap(uikit::testing::byText("⚙️ Mở cấu hình Cloud")));
  runFor(1);
  EXPECT_NE(shownScreen(), nullptr);
  // The button also has to take the banner away, or it would stay on display after its request was
  // met.
  EXPECT_TRUE(tester.findAll(uikit::testing::byTag(ui::kTokenErrorBannerTag)).empty());
}

TEST_F(StartupTest, TheFirstLaunchOpensTheScreenAndClosingItEndsTheFirstLaunch) {
  EXPECT_TRUE(autoBackup->isFirstLaunch());
  start();
  runFor(1);
  // The order matters here: the screen is asked for first, and the same check then still goes on
  // to the automatic backup.
  EXPECT_TRUE(
      logged({"=== AUTO BACKUP CHECK: Periodic 5-minute check ===",
              "First launch detected - showing BackupUI", "Calling performAutoBackupIfNeeded..."}));
  ASSERT_NE(shownScreen(), nullptr);
  // Kept so that the end of the test can show that a later opening uses this window again.
  auto* window = startup->backupWindow();

  ASSERT_TRUE(tester.tap(uikit::testing::byText("X")));
  runFor(1);
  EXPECT_EQ(shownScreen(), nullptr);
  EXPECT_TRUE(window->isHidden());
  // Hiding the start-up's window has to give key status back to the host, which otherwise would be
  // left without a key window.
  EXPECT_TRUE(hostWindow->isKeyWindow());
  EXPECT_FALSE(autoBackup->isFirstLaunch());
  // A second Settings object reads the file afresh, so the flag is shown to have reached the disk
  // and not just the copy in memory.
  platform::Settings reread(posix, testHost.host().preferencesPath(),
                            testHost.host().bundleIdentifier());
  EXPECT_TRUE(reread.boolForKey(keys::kFirstLaunchCompleted));

  // The next check does not open it; the notification does, in the same window.
  runFor(300);
  // The clock has passed second 300, so the timer has checked again. A count still at 1 shows that
  // this check no longer took the launch for the first.
  EXPECT_EQ(count("First launch detected - showing BackupUI"), 1);
  EXPECT_EQ(shownScreen(), nullptr);
  notifications.post(notifications::kOpenBackupSettings);
  runFor(1);
  ASSERT_NE(shownScreen(), nullptr);
  EXPECT_EQ(startup->backupWindow(), window);
  EXPECT_EQ(screens.size(), 2u);
}

TEST_F(StartupTest, AReturnFromTheBackgroundChecksOnceAndNotWithinTenSeconds) {
  startAfterFirstLaunch();
  auto& application = uikit::UIApplication::sharedApplication();
  onMain([&] { application.launch(); });
  runFor(1);  // the timer's check ran at 0

  onMain([&] { application.enterBackground(); });
  EXPECT_TRUE(startup->isAppInBackground());
  onMain([&] { application.enterForeground(); });
  EXPECT_FALSE(startup->isAppInBackground());
  // The return happens at second 1, just after the timer's check at 0, so the check it asks for
  // falls within the ten seconds and is logged as skipped.
  runFor(2);
  EXPECT_TRUE(logged(
      {"HOOK: UIApplication applicationWillResignActive",
       "HOOK: UIApplication applicationDidEnterBackground", "Observer: App did enter background",
       "HOOK: UIApplication applicationWillEnterForeground", "Observer: App will enter foreground",
       "HOOK: UIApplication applicationDidBecomeActive", "Observer: App did become active",
       "Skipping auto backup check (too soon) - Observer: App became active from "
       "background"}));
  EXPECT_EQ(count("=== performAutoBackupIfNeeded called ==="), 1);

  // Moves the clock to second 23, more than ten seconds after the only check that ran, so the next
  // return is allowed to check.
  runFor(20);
  onMain([&] { application.enterBackground(); });
  onMain([&] { application.enterForeground(); });
  runFor(2);
  // The three watchers of the return share one mark: one check is asked for.
  EXPECT_EQ(count("=== AUTO BACKUP CHECK: Observer: App became active from background ==="), 1);
  EXPECT_EQ(count("Skipping auto backup check (too soon) - Observer: App became active from "
                  "background"),
            1);
  EXPECT_EQ(count("=== performAutoBackupIfNeeded called ==="), 2);

  // Becoming active without having been in the background asks for nothing.
  onMain([&] { application.applicationDidBecomeActive(application); });
  // The clock ends at second 45, well before the timer's firing at 300, so a third check could
  // come only from the activation above.
  runFor(20);
  EXPECT_EQ(count("=== performAutoBackupIfNeeded called ==="), 2);
}

TEST_F(StartupTest, WithoutACurrentStartUpTheReplacementsOnlyPassOn) {
  startAfterFirstLaunch();
  runFor(1);
  startup.reset();
  EXPECT_EQ(Startup::current(), nullptr);
  // Taken after the reset, so lines logged while the start-up was ending do not count against it.
  const auto before = lifecycle().size();
  auto& application = uikit::UIApplication::sharedApplication();
  onMain([&] { application.enterBackground(); });
  onMain([&] { application.enterForeground(); });
  tester.touches().down(std::vector<CGPoint>{{100, 300}, {200, 300}, {300, 300}});
  notifications.post(notifications::kOpenBackupSettings);
  // 400 seconds is longer than the timer's five minutes, so a timer that had outlived the start-up
  // would have fired and added lines to the log.
  runFor(400);
  EXPECT_EQ(lifecycle().size(), before);
  EXPECT_TRUE(screens.empty());
  // The life cycle itself still ran.
  EXPECT_EQ(application.applicationState(), uikit::UIApplicationState::active);
}

}  // namespace
}  // namespace tarsek::startup
