#include "ui/backup_view_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "autobackup/auto_backup.h"
#include "cloud/testing/cloud_fixture.h"
#include "cloud/testing/retry_waits.h"
#include "core/testing/manager_fixture.h"
#include "housekeeping/operation_lock.h"
#include "overlays/floating_backup_indicator.h"
#include "overlays/progress_view.h"
#include "platform/service_endpoints.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/uikit/application.h"
#include "platform/uikit/button.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/system_services.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"
#include "tarsek/settings_keys.h"
#include "tests/fakes/fake_cloud_process.h"

namespace tarsek::ui {
namespace {

namespace uitest = platform::uikit::testing;
using uitest::byText;
using uitest::Finder;

// Signals `semaphore` once: at `now()`, or at the end of the scope, so that an engine held on
// it goes on however the test ends.
struct ReleaseOnce {
  platform::dispatch::Semaphore& semaphore;
  bool done = false;
  void now() {
    if (!std::exchange(done, true)) {
      semaphore.signal();
    }
  }
  ~ReleaseOnce() { now(); }
};

// The titles of the actions of the alert on top, in order.
std::vector<std::string> offeredTitlesOf(const uitest::UiTester& tester) {
  // The result is empty when no alert shows, so a comparison with expected titles fails with a
  // readable difference instead of reading an absent offer.
  std::vector<std::string> titles;
  if (const auto offer = tester.offeredAlert()) {
    for (const auto& action : offer->actions) {
      titles.push_back(action.title);
    }
  }
  return titles;
}

// A finder for one particular view.
Finder theView(const uikit::UIView* view, const std::string& description) {
  // Matches by address, which is how the tests reach the switches they hold as pointers. The
  // pointer must come from the current build of the screen: turning the device builds the content
  // again, and a finder made earlier would look for a view that has been replaced.
  return Finder(description, [view](const uikit::UIView& candidate) { return &candidate == view; });
}

// The main screen over a temporary host: its own navigation container, presented from the root
// of a window as the start-up presents it, the toolkit and the engine on one virtual clock.
class BackupScreenTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // The toolkit gets pointers to the fixture's own runtime and notification centre, so timers
    // and animations follow the test's clock. TearDown takes the pointers back before the
    // fixture's members go.
    uikit::setToolkitRuntime(&runtime, &notifications);
    auto& services = uikit::SystemServices::shared();
    // A share answered with "Save to Files" writes into this folder, and `pickDocument` looks
    // names up in it, so tests put the files to import here and read exported ones back from it.
    services.setFilesFolder(filesFolder.path());
    services.setTemporaryFolder(pickedFolder.path());
    // The current device is shared by the whole process. Setting the idiom here gives a test a
    // phone even when an earlier tablet test stopped at a failed assertion before its own reset.
    uikit::UIDevice::currentDevice().setUserInterfaceIdiom(uikit::UIUserInterfaceIdiom::phone);
    indicator = std::make_shared<FloatingBackupIndicator>();
    // The automatic backup gets the same indicator that `openScreen` gives the screen, so a test
    // can watch one object whichever of the two starts the run. It also works on `*manager`, so
    // whoever replaces the manager has to release this object first and make it again.
    autoBackup = std::make_unique<autobackup::AutoBackup>(*manager, indicator.get());
    window->setRootViewController(root);
    window->makeKeyAndVisible();
  }

  void TearDown() override {
    // The screen goes before the manager it works on: nothing may still present it, and
    // what it presents goes first.
    if (root->presentedViewController() != nullptr) {
      // Dismissed without animation. The second of virtual time that follows lets blocks the
      // dismissal leaves behind run while the screen, the manager and the toolkit runtime still
      // exist.
      root->dismissViewControllerAnimated(false, nullptr);
      platform::dispatch::runFor(runtime, clock, platform::seconds(1));
    }
    window->setHidden(true);
    window->setRootViewController(nullptr);
    // The window has let go of its root by now, and the fixture's own references to the screen and
    // the root follow. Both go before the automatic backup and the manager, which the screen uses
    // through plain pointers.
    screen.reset();
    root.reset();
    indicator->removeFromSuperview();
    // Whatever is still queued runs here, while the automatic backup and the manager are alive.
    // Draining after the next step would let a late block reach an object that is gone.
    platform::dispatch::runUntilIdle(runtime, clock);
    autoBackup.reset();
    uikit::SystemServices::shared().setFilesFolder("");
    uikit::SystemServices::shared().setTemporaryFolder("");
    // Done before the base teardown, so the toolkit holds no pointer to a runtime or notification
    // centre that is about to end.
    uikit::setToolkitRuntime(nullptr, nullptr);
    ManagerFixture::TearDown();
  }

  // `settle`: wait until nothing runs; not while someone else holds the host, which the
  // screen keeps looking at.
  void openScreen(bool settle = true) {
    // Makes a new screen at each call, so one test can open it several times; the earlier one
    // should have been closed first. The window and the root stay the same throughout the test.
    screen = std::make_shared<BackupViewController>(*manager, *autoBackup);
    screen->setIndicator(*indicator);
    // Records the status instead of ending the process, so a test can go on after the restart
    // button and look at what was written before it.
    screen->setTerminateProcess([this](int status) { exitStatuses.push_back(status); });
    screen->setOnDismiss([this] { ++dismissals; });
    auto navigation = std::make_shared<uikit::UINavigationController>(screen);
    navigation->modalPresentationStyle = uikit::UIModalPresentationStyle::fullScreen;
    root->presentViewController(navigation, false, nullptr);
    if (settle) {
      // A fatal assertion in a helper returns from the helper alone. The calling test runs on, so
      // callers that need the content check for it themselves.
      ASSERT_TRUE(tester.settle());
    } else {
      // Half a second is less than the one second after which a screen that found the host busy
      // looks again. The screen is built and laid out by then, and still waiting for its next
      // look.
      tester.pump(0.5);
    }
  }

  // A backup made by the engine, as another part of the system would make it; its ID.
  std::string makeBackup(const std::string& name) {
    Error error;
    BackupReport report;
    // A failure is recorded but does not stop the test; the report's ID is returned either way, so
    // a failed creation also shows up later as a missing row or backup.
    EXPECT_TRUE(manager->createBackupWithName(name, &error, &report)) << error.localizedDescription;
    // Later backups are newer, and the list hears of each.
    runFor(61);
    return report.backupID;
  }

  std::vector<std::string> listedNames() {
    // Asks the engine and not the screen, newest backup first. Tests compare this with the table's
    // row count to see that the screen follows the catalogue.
    std::vector<std::string> names;
    for (const auto& item : manager->getAllBackups()) {
      names.push_back(item.backupName);
    }
    return names;
  }

  std::string alertTitle() {
    const auto offer = tester.offeredAlert();
    // The placeholder matches none of the titles the tests expect, so this can be polled inside a
    // wait condition before an alert exists, and a missing alert reads clearly in a failure.
    return offer ? offer->title : "<none>";
  }
  std::string alertMessage() {
    const auto offer = tester.offeredAlert();
    return offer ? offer->message : "<none>";
  }
  // Waits for the alert that ends a flow and checks its texts.
  void expectMessage(const std::string& title, const std::string& message, double timeout = 30) {
    // The wait ends at whichever alert shows first, including one that is already there. An
    // earlier alert must therefore be answered before this is called, or its texts are the ones
    // compared. On a timeout the texts are not compared at all.
    ASSERT_TRUE(tester.advanceUntil([&] { return tester.offeredAlert().has_value(); }, timeout));
    EXPECT_EQ(alertTitle(), title);
    EXPECT_EQ(alertMessage(), message);
  }
  // Finds the row by its name and not by its index, so a test keeps tapping the same backup when
  // newer ones have moved it down the list.
  bool tapRow(const std::string& backupName) { return tester.tap(byText(backupName)); }

  // The device's Files folder, and where the picker puts its copies.
  testing::TempDir filesFolder;
  testing::TempDir pickedFolder;
  // Shared by the automatic backup and the screen, both of which keep plain pointers to it, so it
  // is declared before them and outlives them.
  std::shared_ptr<FloatingBackupIndicator> indicator;
  std::unique_ptr<autobackup::AutoBackup> autoBackup;
  std::shared_ptr<uikit::UIWindow> window = std::make_shared<uikit::UIWindow>();
  std::shared_ptr<uikit::UIViewController> root = std::make_shared<uikit::UIViewController>();
  std::shared_ptr<BackupViewController> screen;
  // Built on the clock and runtime of the base fixture, which exist before this class's members
  // are made.
  uitest::UiTester tester{clock, runtime};
  // One entry for each time a screen asked to end the process. Empty means that no restart was
  // carried out.
  std::vector<int> exitStatuses;
  // Counts over all the screens a test opens, so the second close in one test is expected to give
  // 2 and not 1.
  int dismissals = 0;
};

TEST_F(BackupScreenTest, OpensWithItsTitleAndClosesWhatItPresentsThenItselfThenTellsThePresenter) {
  openScreen();
  ASSERT_NE(tester.one(byText("Tarsek Backup")), nullptr);
  EXPECT_EQ(screen->userInterfaceStyle(), uikit::UIUserInterfaceStyle::dark);
  EXPECT_EQ(screen->view()->backgroundColor(), uikit::UIColor::blackColor());
  ASSERT_NE(tester.one(byText("📋 Logs")), nullptr);

  ASSERT_TRUE(tester.tap(byText("X")));
  EXPECT_EQ(dismissals, 0);  // not before the screen has gone
  // The close is animated, and the presenter is told when the animation has ended. Settling runs
  // that animation through, which is why the count moves from 0 to 1 across this line.
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(dismissals, 1);
  EXPECT_EQ(root->presentedViewController(), nullptr);

  // What the screen presents goes first, at once.
  openScreen();
  screen->showMessage("x", true);
  ASSERT_TRUE(tester.settle());
  ASSERT_TRUE(tester.offeredAlert().has_value());
  // Called directly, because the alert covers the close button. The alert must have gone on the
  // next line, with no time pumped in between, while the screen itself still needs the settle that
  // follows.
  screen->closeButtonTapped();
  EXPECT_FALSE(tester.offeredAlert().has_value());
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(dismissals, 2);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_TRUE(tester.findAll(byText("Tarsek Backup")).empty());
}

TEST_F(BackupScreenTest, TheListIsAsTallAsItsRowsUpToFiveAndScrollsOnlyBeyond) {
  struct Case {
    int backups;
    uikit::CGFloat height;
    bool scrolls;
    bool emptyStateShows;
  };
  // Rows are 60 points high, so five take 5 * 60 = 300, the tallest the list gets. Six would need
  // 360, so the list stays at 300 and scrolls. With no backups it is 100 high, which leaves room
  // for the text of the empty state.
  const Case cases[] = {{0, 100, false, true}, {5, 300, false, false}, {6, 300, true, false}};
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backups);
    // `made` carries over between the cases, so a case adds what is missing: none, then five, then
    // one more to reach six. The cases must stay in ascending order, since nothing here removes a
    // backup.
    for (; made < c.backups; ++made) {
      makeBackup("Backup " + std::to_string(made));
    }
    openScreen();
    auto* table = screen->tableView();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->frame().size.height, c.height);
    EXPECT_EQ(table->scrollEnabled, c.scrolls);
    EXPECT_EQ(table->numberOfRowsInSection(0), c.backups);
    EXPECT_EQ(!screen->emptyStateLabel()->isHidden(), c.emptyStateShows);
    EXPECT_EQ(screen->emptyStateLabel()->text,
              "Chưa có sao lưu\n\nBấm 'Tạo Mới' để tạo sao lưu đầu tiên");
    // The content ends at the footer, whatever the list's height.
    auto footer = tester.one(byText("Phiên bản: 1.0"));
    ASSERT_NE(footer, nullptr);
    // The scrolled content has to end exactly at the footer's lower edge. A height worked out for
    // another number of rows would cut the footer off or leave an empty strip below it.
    EXPECT_EQ(screen->scrollView()->contentSize().height, footer->frame().maxY());
    EXPECT_GT(footer->frame().minY(), table->frame().maxY());
    screen->closeButtonTapped();
    ASSERT_TRUE(tester.settle());
  }
}

TEST_F(BackupScreenTest, TheLayoutFitsEachDeviceAndOrientation) {
  struct Case {
    const char* description;
    uikit::UIUserInterfaceIdiom idiom;
    uikit::UIDeviceOrientation orientation;
  };
  const Case cases[] = {
      {"phone, portrait", uikit::UIUserInterfaceIdiom::phone, uikit::UIDeviceOrientation::portrait},
      {"phone, landscape", uikit::UIUserInterfaceIdiom::phone,
       uikit::UIDeviceOrientation::landscapeRight},
      {"tablet, portrait", uikit::UIUserInterfaceIdiom::pad, uikit::UIDeviceOrientation::portrait},
      {"tablet, landscape", uikit::UIUserInterfaceIdiom::pad,
       uikit::UIDeviceOrientation::landscapeLeft},
  };
  makeBackup("Laid out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    auto& device = uikit::UIDevice::currentDevice();
    device.setUserInterfaceIdiom(c.idiom);
    device.setOrientation(c.orientation);
    // The screen's bounds depend on the idiom and the orientation just set. The window does not
    // get its new frame from them here, so it is sized by hand before the screen is built for it.
    window->setFrame(uikit::UIScreen::mainScreen().bounds());
    openScreen();
    const auto screenBounds = uikit::UIScreen::mainScreen().bounds();
    // The buttons, the switches, the list and the panel sit in different containers, so their own
    // frames cannot be compared. Converting to a null view gives window coordinates, and the
    // window fills the screen.
    const auto inScreen = [](const uikit::UIView& view) {
      return view.convertRectToView(view.bounds(), nullptr);
    };

    // The three action buttons: one row, equal widths, apart, inside the screen.
    std::vector<uikit::CGRect> buttons;
    for (const char* title : {"Tạo Mới", "Nhập", "Xuất"}) {
      auto button = tester.one(byText(title));
      ASSERT_NE(button, nullptr);
      buttons.push_back(inScreen(*button));
    }
    // The first pass compares the first button with itself, and from the second on there is also a
    // neighbour to the left. The strict comparison asks for a gap: buttons that merely touch would
    // fail.
    for (size_t i = 0; i < buttons.size(); ++i) {
      EXPECT_DOUBLE_EQ(buttons[i].size.width, buttons[0].size.width);
      EXPECT_EQ(buttons[i].origin.y, buttons[0].origin.y);
      EXPECT_EQ(buttons[i].size.height, 50);
      EXPECT_GE(buttons[i].minX(), screenBounds.minX());
      EXPECT_LE(buttons[i].maxX(), screenBounds.maxX());
      if (i > 0) {
        EXPECT_GT(buttons[i].minX(), buttons[i - 1].maxX());
      }
    }
    // Each switch at the right of its card row, inside the screen and below the bar.
    for (auto* control :
         {screen->autoBackupSwitch(), screen->autoDeleteSwitch(), screen->uploadToCloudSwitch()}) {
      const auto frame = inScreen(*control);
      const auto card = inScreen(*control->superview());
      EXPECT_LE(frame.maxX(), card.maxX());
      // The left edge of the switch has to lie beyond the middle of its card. A switch that
      // overlapped the row's text on the left half would fail here even if its right edge were in
      // place.
      EXPECT_GT(frame.minX(), card.midX());
      EXPECT_LE(card.maxX(), screenBounds.maxX());
    }
    // The list spans the content's width, and the panel is centred over the screen.
    EXPECT_NEAR(inScreen(*screen->tableView()).minX(), buttons[0].minX(), 1e-9);
    EXPECT_NEAR(inScreen(*screen->tableView()).maxX(), buttons[2].maxX(), 1e-9);
    const auto panel = inScreen(*screen->progressView());
    EXPECT_EQ(panel.size.height, 130);
    EXPECT_LT(panel.size.width, screenBounds.size.width);
    // Half a point of tolerance, so a panel whose position is rounded to a whole point still
    // counts as centred.
    EXPECT_NEAR(panel.midX(), screenBounds.midX(), 0.5);
    // The last subview is drawn on top. If the panel were added earlier, the scrolling content
    // would cover it while a flow runs.
    EXPECT_EQ(screen->view()->subviews().back().get(), screen->progressView());
    screen->closeButtonTapped();
    ASSERT_TRUE(tester.settle());
  }
  // Puts the shared device and the window back to a phone.
  uikit::UIDevice::currentDevice().setUserInterfaceIdiom(uikit::UIUserInterfaceIdiom::phone);
  window->setFrame(uikit::UIScreen::mainScreen().bounds());
}

TEST_F(BackupScreenTest, ARowShowsTheNameTheLocalTimeAndTheSize) {
  makeBackup("Before the trip");
  openScreen();
  // The expected size comes from the catalogue, because the size of a real backup file is not
  // something the test can state as a constant.
  const BackupItem item = manager->getAllBackups().at(0);
  ASSERT_NE(tester.one(byText("Before the trip")), nullptr);
  // The clock started at 10:30 UTC; the tests' zone is 11 hours ahead in January.
  ASSERT_NE(tester.one(byText("15/01/2024 21:30")), nullptr);
  ASSERT_NE(tester.one(byText(BackupViewController::formatFileSize(item.size))), nullptr);
  EXPECT_EQ(screen->tableView()->rectForRowAtIndexPath({0, 0}).size.height, 60);
}

TEST_F(BackupScreenTest, SizeTextsUseTwoDecimalsAboveOneKilobyte) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // The unit is chosen from the byte count before rounding. 1048575 is one byte short of a
  // megabyte, so it stays in KB: 1048575 / 1024 = 1023.999, which two decimals turn into "1024.00
  // KB". One byte more gives "1.00 MB". In the same way 1073741823 shows as "1024.00 MB", while
  // 5368709120 is 5 * 1073741824 and shows as "5.00 GB".
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {5368709120, "5.00 GB"},
      {1073741823, "1024.00 MB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupViewController::formatFileSize(c.bytes), c.text) << c.bytes;
  }
}

TEST_F(BackupScreenTest, TheDonateButtonOpensTheConfiguredPage) {
  openScreen();
  auto& application = uikit::UIApplication::sharedApplication();
  // The application object is shared by the process and its list of opened addresses may already
  // hold entries, so the test counts from where it stands and looks at the last entry.
  const size_t before = application.openedURLs().size();
  ASSERT_TRUE(tester.tap(byText("☕ Donate - Mời tôi ly cafe hoặc lon bia? 🍺")));
  ASSERT_TRUE(tester.settle());
  ASSERT_EQ(application.openedURLs().size(), before + 1);
  EXPECT_EQ(application.openedURLs().back().absoluteString(), TARSEK_DONATION_PAGE_URL);
  EXPECT_FALSE(tester.offeredAlert().has_value());
  ASSERT_NE(tester.one(byText(std::string("👨💻 Phát triển bởi ") + TARSEK_DEVELOPER_CREDIT)),
            nullptr);
}

TEST_F(BackupScreenTest, TheSwitchesWriteThePolicyAndTheCloudOneWaitsForAConfiguration) {
  openScreen();
  auto& stored = defaults;
  // A switch carries no text of its own, so it is found by the pointer the screen gives out.
  ASSERT_TRUE(tester.tap(theView(screen->autoBackupSwitch(), "automatic backup switch")));
  EXPECT_TRUE(autoBackup->isAutoBackupEnabled());
  ASSERT_TRUE(tester.tap(theView(screen->autoDeleteSwitch(), "pruning switch")));
  EXPECT_TRUE(stored.boolForKey(keys::kAutoDeleteOldBackups));
  // Written through to the file, not only to the store in memory.
  platform::Settings reread{files, testHost.host().preferencesPath(),
                            testHost.host().bundleIdentifier()};
  EXPECT_TRUE(reread.boolForKey(keys::kAutoDeleteOldBackups));
  EXPECT_TRUE(reread.boolForKey(keys::kAutoBackupEnabled));

  // Before a configuration the cloud switch goes back off and nothing is written.
  ASSERT_TRUE(tester.tap(theView(screen->uploadToCloudSwitch(), "cloud switch")));
  EXPECT_FALSE(screen->uploadToCloudSwitch()->isOn());
  // Asks for the absence of the key, which is stricter than reading false: a refused switch must
  // leave no trace in the settings, not even a stored "off".
  EXPECT_FALSE(stored.objectForKey(keys::kUploadToCloud).has_value());
  const auto offer = tester.offeredAlert();
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->title, "Cloud chưa được cấu hình");
  EXPECT_EQ(offer->message,
            "Vui lòng cấu hình Google Drive hoặc Dropbox trước khi bật tính năng này");
  EXPECT_EQ(offer->actions, (std::vector<uitest::AlertOffer::Action>{
                                {"Hủy", "cancel", true}, {"Cấu hình", "default", true}}));
  ASSERT_TRUE(tester.chooseAction("Hủy"));

  // Set while the screen is already open. The switch is then accepted, so the screen must read the
  // configuration at the moment of the tap and not keep the answer from when it was built.
  stored.setBool(true, keys::kCloudBackupConfigured);
  ASSERT_TRUE(tester.tap(theView(screen->uploadToCloudSwitch(), "cloud switch")));
  EXPECT_TRUE(screen->uploadToCloudSwitch()->isOn());
  EXPECT_TRUE(stored.boolForKey(keys::kUploadToCloud));
  EXPECT_FALSE(tester.offeredAlert().has_value());
}

TEST_F(BackupScreenTest, TheConfigurationCleanupAndLogButtonsOpenTheirScreens) {
  openScreen();
  // Gives an empty title when nothing is presented or when what is presented is no navigation
  // container, so a button that opened nothing fails the comparison instead of following a null
  // pointer.
  const auto shownTitle = [&]() -> std::string {
    const auto shown = screen->presentedViewController();
    auto* navigation = dynamic_cast<platform::uikit::UINavigationController*>(shown.get());
    return navigation != nullptr ? navigation->topViewController()->title() : "";
  };
  const auto close = [&] {
    // Dismissed at once, then settled, so the main screen is free to present the next case's
    // screen.
    screen->presentedViewController()->dismissViewControllerAnimated(false, nullptr);
    return tester.settle();
  };
  const struct {
    const char* button;
    const char* title;
  } cases[] = {{"⚙️ Cấu hình", "Cấu hình Cloud"},
               {"🧹 Dọn dẹp", "🧹 Dọn dẹp file rác"},
               {"📋 Logs", "Logs"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    ASSERT_TRUE(tester.tap(byText(c.button)));
    ASSERT_TRUE(tester.settle());
    EXPECT_EQ(shownTitle(), c.title);
    ASSERT_TRUE(close());
  }
  // The configuration offered by the refused cloud switch leads to the same screen.
  ASSERT_TRUE(tester.tap(theView(screen->uploadToCloudSwitch(), "cloud switch")));
  ASSERT_TRUE(tester.chooseAction("Cấu hình"));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(shownTitle(), "Cấu hình Cloud");
  ASSERT_TRUE(close());
}

TEST_F(BackupScreenTest, EachScreensBarFollowsATurnWithItsItemsInsideTheSafeArea) {
  const auto inScreen = [](const uikit::UIView& view) {
    return view.convertRectToView(view.bounds(), nullptr);
  };
  // The bar below the top safe-area inset, across the screen; its buttons inside the safe
  // area; the title centred between them; the screen's own view below the bar.
  const auto expectBar = [&](uikit::UINavigationController& navigation) {
    SCOPED_TRACE(navigation.topViewController()->title());
    const uikit::CGRect bounds = uikit::UIScreen::mainScreen().bounds();
    const uikit::UIEdgeInsets safe = uikit::UIScreen::mainScreen().safeAreaInsets();
    auto* bar = navigation.navigationBar();
    const uikit::CGRect barFrame = inScreen(*bar);
    EXPECT_EQ(barFrame, uikit::CGRectMake(0, safe.top, bounds.size.width, 44));
    uikit::CGFloat leftEnd = safe.left;
    uikit::CGFloat rightStart = bounds.size.width - safe.right;
    for (const auto& sub : bar->subviews()) {
      if (dynamic_cast<const uikit::UIButton*>(sub.get()) == nullptr) {
        continue;
      }
      const uikit::CGRect item = inScreen(*sub);
      SCOPED_TRACE(sub->accessibilityLabel());
      EXPECT_GE(item.minX(), safe.left);
      EXPECT_LE(item.maxX(), bounds.size.width - safe.right);
      EXPECT_EQ(item.minY(), safe.top);
      if (item.midX() < bounds.size.width / 2) {
        leftEnd = std::max(leftEnd, item.maxX());
      } else {
        rightStart = std::min(rightStart, item.minX());
      }
    }
    const uikit::CGRect title = inScreen(*bar->titleLabel());
    EXPECT_GE(title.minX(), leftEnd);
    EXPECT_LE(title.maxX(), rightStart);
    EXPECT_DOUBLE_EQ(title.midX(), (safe.left + bounds.size.width - safe.right) / 2);
    EXPECT_FALSE(bar->titleLabel()->isTruncated());
    EXPECT_EQ(inScreen(*navigation.topViewController()->view()).minY(), barFrame.maxY());
    EXPECT_EQ(inScreen(*navigation.topViewController()->view()).size.width, bounds.size.width);
  };
  auto& device = uikit::UIDevice::currentDevice();
  for (const uikit::testing::DeviceTurn& c : uikit::testing::kDeviceTurns) {
    SCOPED_TRACE(c.description);
    device.setUserInterfaceIdiom(c.idiom);
    device.setOrientation(c.from);
    openScreen();
    auto* main = screen->navigationController();
    ASSERT_NE(main, nullptr);
    expectBar(*main);
    for (const char* opener : {"⚙️ Cấu hình", "🧹 Dọn dẹp", "📋 Logs"}) {
      SCOPED_TRACE(opener);
      // A short screen shows its lower buttons once scrolled to them.
      auto button = tester.one(byText(opener));
      ASSERT_NE(button, nullptr);
      if (button->isDescendantOfView(screen->scrollView())) {
        screen->scrollView()->scrollRectToVisible(
            button->convertRectToView(button->bounds(), screen->scrollView()), false);
      }
      ASSERT_TRUE(tester.tap(byText(opener)));
      ASSERT_TRUE(tester.settle());
      auto shown = std::dynamic_pointer_cast<uikit::UINavigationController>(
          screen->presentedViewController());
      ASSERT_NE(shown, nullptr);
      expectBar(*shown);
      device.setOrientation(c.to);
      ASSERT_TRUE(tester.settle());
      expectBar(*shown);
      expectBar(*main);
      // Closed from where its bar put the button.
      ASSERT_TRUE(tester.tap(byText("Đóng")));
      ASSERT_TRUE(tester.settle());
      EXPECT_EQ(screen->presentedViewController(), nullptr);
      device.setOrientation(c.from);
      ASSERT_TRUE(tester.settle());
      expectBar(*main);
    }
    device.setOrientation(c.to);
    ASSERT_TRUE(tester.settle());
    expectBar(*main);
    const int before = dismissals;
    ASSERT_TRUE(tester.tap(byText("X")));
    ASSERT_TRUE(tester.settle());
    EXPECT_EQ(dismissals, before + 1);
    EXPECT_EQ(root->presentedViewController(), nullptr);
  }
  device.setUserInterfaceIdiom(uikit::UIUserInterfaceIdiom::phone);
}

TEST_F(BackupScreenTest, TurningTheDeviceRebuildsTheScreenWithTheStoredStates) {
  // Stored before the screen opens, so one switch starts on and the other off. After the rebuild
  // the test can then tell states that were read from the settings from switches that merely start
  // in their default position.
  defaults.setBool(true, keys::kAutoDeleteOldBackups);
  makeBackup("Kept");
  openScreen();
  auto* before = screen->autoDeleteSwitch();
  const auto portraitWidth = screen->tableView()->frame().size.width;

  uikit::UIDevice::currentDevice().setOrientation(uikit::UIDeviceOrientation::landscapeLeft);
  ASSERT_TRUE(tester.settle());
  ASSERT_NE(screen->autoDeleteSwitch(), before);  // built again
  EXPECT_TRUE(screen->autoDeleteSwitch()->isOn());
  EXPECT_FALSE(screen->autoBackupSwitch()->isOn());
  // Landscape is wider, so a list of the old width would mean the content was moved over and not
  // laid out for the new size.
  EXPECT_GT(screen->tableView()->frame().size.width, portraitWidth);
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 1);
  EXPECT_EQ(tester.findAll(byText("Tạo Mới")).size(), 1u);  // nothing of the old build stays
  uikit::UIDevice::currentDevice().setOrientation(uikit::UIDeviceOrientation::portrait);
  ASSERT_TRUE(tester.settle());
}

TEST_F(BackupScreenTest, TurningTheDeviceDuringAFlowKeepsThePanelAndItsEnd) {
  openScreen();
  // Goes past the name dialog straight to the work, so the panel shows and the flow has begun when
  // this returns.
  screen->performBackupWithName("Turned");
  auto* before = screen->progressView();
  // The panel stays two seconds past the end of the creation, so it still shows after the
  // rebuild however fast the engine is.
  uikit::UIDevice::currentDevice().setOrientation(uikit::UIDeviceOrientation::landscapeLeft);
  // The rebuild is queued on the main queue and not done inside the notification, so a moment has
  // to pass before the new panel exists.
  tester.pump(0.1);
  ASSERT_NE(screen->progressView(), before);
  EXPECT_FALSE(screen->progressView()->isHidden());
  EXPECT_EQ(screen->progressView()->titleLabel()->text, "Đang sao lưu");
  // The rebuild makes new buttons. They must start disabled because the flow is still running;
  // fresh buttons that took input would let a second operation begin.
  EXPECT_FALSE(screen->actionsEnabled());

  // The end of the flow has to find the panel of the new build. A block that kept the old panel
  // would leave the visible one up for good.
  expectMessage("Thành công", "Sao lưu thành công! ✓");
  EXPECT_TRUE(screen->progressView()->isHidden());
  EXPECT_TRUE(screen->actionsEnabled());
  EXPECT_EQ(listedNames(), std::vector<std::string>{"Turned"});
  uikit::UIDevice::currentDevice().setOrientation(uikit::UIDeviceOrientation::portrait);
  ASSERT_TRUE(tester.settle());
}

TEST_F(BackupScreenTest, CreatingWithTheSuggestedNameMakesTheBackupAndGivesTheCallbackBack) {
  std::vector<std::string> earlier;
  manager->setProgressCallback([&earlier](const std::string& status, float, const std::string&) {
    earlier.push_back(status);
  });
  openScreen();
  ASSERT_TRUE(tester.tap(byText("Tạo Mới")));
  ASSERT_TRUE(tester.settle());
  const auto offer = tester.offeredAlert();
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->title, "Tạo Sao lưu");
  EXPECT_EQ(offer->message, "Nhập tên cho bản sao lưu");
  EXPECT_EQ(offer->textFields, std::vector<std::string>{"Nhập tên..."});
  auto field = std::dynamic_pointer_cast<uikit::UITextField>(
      tester.one(uitest::byType<uikit::UITextField>("UITextField")));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text, "com.example.notes 2024-01-15 21:30");
  // The dark alert's field holds the keyboard, which is dark too.
  EXPECT_TRUE(field->isFirstResponder());
  EXPECT_EQ(field->keyboardAppearance, uikit::UIKeyboardAppearance::dark);
  EXPECT_EQ(uikit::screenSnapshot()["system"]["keyboard"]["appearance"], "dark");

  ASSERT_TRUE(tester.chooseAction("Tạo"));
  EXPECT_FALSE(screen->progressView()->isHidden());
  EXPECT_EQ(screen->progressView()->titleLabel()->text, "Đang sao lưu");
  EXPECT_FALSE(screen->actionsEnabled());
  expectMessage("Thành công", "Sao lưu thành công! ✓");
  EXPECT_TRUE(screen->progressView()->isHidden());
  EXPECT_EQ(listedNames(), std::vector<std::string>{"com.example.notes 2024-01-15 21:30"});
  EXPECT_FALSE(manager->getAllBackups().at(0).isAutoBackup);
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 1);
  EXPECT_TRUE(screen->actionsEnabled());
  EXPECT_TRUE(earlier.empty());  // the screen's flow had the reports

  // The callback installed before the flow is back.
  manager->reportProgress("later", 0.5f, "");
  runFor(0);
  EXPECT_EQ(earlier, std::vector<std::string>{"later"});
}

TEST_F(BackupScreenTest, ABlankNameTakesTheDefaultAndDefaultNamesStayApartInTheList) {
  openScreen();
  std::vector<std::string> made;
  for (const char* blank : {"", "   ", "\t"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(blank)));
    ASSERT_TRUE(tester.tap(byText("Tạo Mới")));
    ASSERT_TRUE(tester.settle());
    auto field = std::dynamic_pointer_cast<uikit::UITextField>(
        tester.one(uitest::byType<uikit::UITextField>("UITextField")));
    ASSERT_NE(field, nullptr);
    const std::string suggested = field->text;  // what "Tạo" makes with the field untouched
    field->text = blank;
    ASSERT_TRUE(tester.chooseAction("Tạo"));
    expectMessage("Thành công", "Sao lưu thành công! ✓");
    ASSERT_TRUE(tester.chooseAction("OK"));
    made.push_back(suggested);
    // The row and its menu are titled with the default name.
    ASSERT_TRUE(tapRow(suggested));
    ASSERT_TRUE(tester.settle());
    EXPECT_EQ(alertTitle(), suggested);
    ASSERT_TRUE(tester.chooseAction("Hủy"));
    runFor(61);  // the next one is made a minute later
  }
  std::vector<std::string> sorted = listedNames();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, made);

  // Default names are wider than their rows' name labels: each shows its beginning and its
  // minute, so that the rows differ on screen.
  std::set<std::string> shown;
  for (const std::string& name : made) {
    SCOPED_TRACE(name);
    auto* label = dynamic_cast<uikit::UILabel*>(tester.one(byText(name)).get());
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isTruncated());
    const auto lines = label->displayedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines.front().starts_with("com.ex")) << lines.front();
    EXPECT_TRUE(lines.front().ends_with(name.substr(name.size() - 5))) << lines.front();
    EXPECT_LE(label->displayedFont().widthOfText(lines.front()), label->bounds().size.width + 1e-6);
    shown.insert(lines.front());
  }
  EXPECT_EQ(shown.size(), made.size());
}

TEST_F(BackupScreenTest, AFailedCreationShowsTheErrorOnThePanelThenInTheMessage) {
  openScreen();
  // Makes the engine fail when it creates a directory whose path contains this text, so the
  // creation breaks in the real engine code and the error shown is the engine's own.
  files.failOn(platform::FaultInjectingFileManager::Op::createDirectory, "tarsekbackup_");
  screen->performBackupWithName("Broken");
  ASSERT_TRUE(tester.advanceUntil(
      [&] { return screen->progressView()->titleLabel()->text == "Lỗi!"; }, 30));
  EXPECT_EQ(screen->progressView()->statusLabel()->text, "Sao lưu thất bại");
  // Kept now, because the message that follows the panel must carry the same text after its first
  // line.
  const std::string detail = screen->progressView()->detailLabel()->text;
  EXPECT_FALSE(detail.empty());
  EXPECT_FALSE(tester.offeredAlert().has_value());
  // The panel holds an error for three seconds. 2.9 seconds later it must still show, and another
  // 0.2 crosses the limit at 3.1, when the message takes its place.
  tester.pump(2.9);
  EXPECT_FALSE(screen->progressView()->isHidden());  // three seconds on the panel
  tester.pump(0.2);
  expectMessage("Thất bại", "Sao lưu thất bại!\n" + detail);
  EXPECT_TRUE(screen->progressView()->isHidden());
  EXPECT_TRUE(listedNames().empty());
}

TEST_F(BackupScreenTest, RestoringBringsTheDataBackAndTheRestartWritesEverythingBeforeItEnds) {
  // The file is written before the backup and changed after it, so the old content can come back
  // only through the restore.
  testing::writeFile(documents("notes.txt"), "as backed up");
  makeBackup("Good state");
  testing::writeFile(documents("notes.txt"), "changed later");
  openScreen();

  ASSERT_TRUE(tapRow("Good state"));
  ASSERT_TRUE(tester.settle());
  auto menu = tester.offeredAlert();
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(menu->style, "actionSheet");
  EXPECT_EQ(menu->title, "Good state");
  EXPECT_EQ(menu->message, "Chọn hành động");
  EXPECT_EQ(menu->actions,
            (std::vector<uitest::AlertOffer::Action>{{"Khôi phục", "default", true},
                                                     {"☁️ Upload lên Cloud", "default", true},
                                                     {"Xóa", "destructive", true},
                                                     {"Hủy", "cancel", true}}));
  // The same word names two buttons: this one belongs to the row's menu and opens the
  // confirmation, and the one chosen after the texts are checked starts the restore.
  ASSERT_TRUE(tester.chooseAction("Khôi phục"));
  EXPECT_EQ(alertTitle(), "Xác nhận");
  EXPECT_EQ(alertMessage(), "Dữ liệu hiện tại sẽ bị ghi đè. Tiếp tục?");
  ASSERT_TRUE(tester.chooseAction("Khôi phục"));
  EXPECT_EQ(screen->progressView()->titleLabel()->text, "Đang khôi phục");
  expectMessage("Khôi phục thành công!",
                "Bạn cần khởi động lại ứng dụng để áp dụng thay đổi.\n\nBạn có thể xem log chi "
                "tiết trước khi khởi động lại.");
  EXPECT_EQ(testing::readFile(documents("notes.txt")), "as backed up");

  // A setting changed in memory only reaches the file before the process ends.
  defaults.setString("unsaved", "lastScreen");
  // The recorded terminator returns, so the test goes on and can read the settings from the file
  // with a second object that shares no memory with the first.
  ASSERT_TRUE(tester.chooseAction("🔄 Khởi động lại"));
  EXPECT_EQ(exitStatuses, std::vector<int>{0});
  platform::Settings reread{files, testHost.host().preferencesPath(),
                            testHost.host().bundleIdentifier()};
  EXPECT_EQ(reread.stringForKey("lastScreen"), "unsaved");
}

TEST_F(BackupScreenTest, TheRestartEndsTheProcessWithStatusZero) {
  makeBackup("Restart");
  openScreen();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start and ends without unwinding, so the folders
  // its fixture makes are made inside one that this process removes.
  testing::TempDir childTemporary;
  const char* const temporary = std::getenv("TMPDIR");
  // Copied before the variable is changed, since the pointer from `getenv` may no longer be valid
  // after `setenv`. An empty optional remembers that the variable was not set.
  const std::optional<std::string> temporaryBefore =
      temporary ? std::optional<std::string>(temporary) : std::nullopt;
  ::setenv("TMPDIR", childTemporary.path().c_str(), 1);
  // Uses the real way of ending the process, which no test could survive in its own process, so it
  // runs in a child. Status 0 passes; the explicit exit with 3 marks a child in which the restart
  // button returned or the offer did not come within the time.
  EXPECT_EXIT(
      {
        screen->setTerminateProcess(nullptr);
        screen->performRestoreWithBackup(manager->getAllBackups().at(0).backupID);
        if (tester.advanceUntil([&] { return alertTitle() == "Khôi phục thành công!"; }, 30)) {
          tester.chooseAction("🔄 Khởi động lại");
        }
        std::exit(3);  // the restart did not end the process
      },
      ::testing::ExitedWithCode(0), "");
  // A variable that was not set before is removed and not set to empty, so later tests find the
  // environment as it was.
  if (temporaryBefore) {
    ::setenv("TMPDIR", temporaryBefore->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(BackupScreenTest, RestoreAnsweredLaterLeavesTheCallbackToWhatCameBefore) {
  makeBackup("State");
  bool earlierHeard = false;
  manager->setProgressCallback(
      [&earlierHeard](const std::string&, float, const std::string&) { earlierHeard = true; });
  openScreen();
  screen->performRestoreWithBackup(manager->getAllBackups().at(0).backupID);
  ASSERT_TRUE(tester.advanceUntil([&] { return tester.offeredAlert().has_value(); }, 30));
  // Answering later ends the flow without a restart, and the engine's callback must already be the
  // earlier one at this point.
  ASSERT_TRUE(tester.chooseAction("Để sau"));
  EXPECT_TRUE(exitStatuses.empty());
  // A report of completion from some later run goes to the earlier callback and offers no
  // restart.
  manager->reportProgress("Hoàn thành", 1.0f, "");
  // Time for a wrong restart offer to appear. A screen that still listened would take this report
  // of completion for the end of its own restore.
  tester.pump(3);
  EXPECT_TRUE(earlierHeard);
  EXPECT_FALSE(tester.offeredAlert().has_value());
  EXPECT_TRUE(screen->progressView()->isHidden());
}

TEST_F(BackupScreenTest, DeletingRemovesTheFileAndTheSidecarAndSaysSoOnlyWhenBothAreGone) {
  makeBackup("Old");
  openScreen();
  ASSERT_TRUE(tapRow("Old"));
  ASSERT_TRUE(tester.chooseAction("Xóa"));
  EXPECT_EQ(alertTitle(), "Xác nhận xóa");
  EXPECT_EQ(alertMessage(), "Bạn có chắc muốn xóa bản sao lưu này?");

  // The first time the backup file cannot be moved out of its name; the engine waits there
  // until the test has seen the waiting alert.
  platform::dispatch::Semaphore engineMayGoOn{0};
  files.failWhen(
      platform::FaultInjectingFileManager::Op::move,
      [&engineMayGoOn](const std::string& path) {
        if (path.find(".tarsekbackup") == std::string::npos) {
          return false;
        }
        engineMayGoOn.wait();
        return true;
      },
      1);
  ASSERT_TRUE(tester.chooseAction("Xóa"));
  EXPECT_EQ(alertTitle(), "Đang xóa...");
  EXPECT_EQ(alertMessage(), "Vui lòng đợi");
  EXPECT_TRUE(tester.offeredAlert()->actions.empty());
  engineMayGoOn.signal();
  ASSERT_TRUE(tester.advanceUntil([&] { return alertTitle() == "Thất bại"; }, 30));
  EXPECT_EQ(alertMessage(), "Xóa thất bại!");
  ASSERT_TRUE(tester.chooseAction("OK"));
  EXPECT_EQ(listedNames(), std::vector<std::string>{"Old"});

  // Another process's operation takes the host while the question shows: the engine refuses
  // the deletion, and the screen says the host is busy.
  ASSERT_TRUE(tapRow("Old"));
  ASSERT_TRUE(tester.chooseAction("Xóa"));
  {
    OperationLock other(posix, testHost.host().temporaryDirectory());
    auto hold = other.tryAcquire(nullptr);
    ASSERT_NE(hold, nullptr);
    ASSERT_TRUE(tester.chooseAction("Xóa"));
    ASSERT_TRUE(tester.advanceUntil([&] { return alertTitle() == "Thất bại"; }, 30));
    EXPECT_EQ(alertMessage(),
              "Đang có thao tác sao lưu, khôi phục hoặc nhập khác đang chạy. Vui lòng đợi!");
    ASSERT_TRUE(tester.chooseAction("OK"));
    EXPECT_EQ(listedNames(), std::vector<std::string>{"Old"});
  }
  tester.pump(1.1);

  ASSERT_TRUE(tapRow("Old"));
  ASSERT_TRUE(tester.chooseAction("Xóa"));
  ASSERT_TRUE(tester.chooseAction("Xóa"));
  ASSERT_TRUE(tester.advanceUntil([&] { return alertTitle() == "Thành công"; }, 30));
  EXPECT_EQ(alertMessage(), "Xóa thành công!");
  EXPECT_TRUE(listedNames().empty());
  std::vector<std::string> left;
  const auto names = posix.contentsOfDirectory(documents()).value_or(std::vector<std::string>{});
  for (const auto& name : names) {
    if (name.find(".meta") != std::string::npos ||
        name.find(".tarsekbackup") != std::string::npos) {
      left.push_back(name);
    }
  }
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 0);
}

TEST_F(BackupScreenTest, CancellingAnyConfirmationChangesNothing) {
  testing::writeFile(documents("notes.txt"), "as backed up");
  makeBackup("Only");
  testing::writeFile(documents("notes.txt"), "current");
  struct Case {
    const char* description;
    std::vector<const char*> choices;  // the last one is the cancel
  };
  // Each case is the path of buttons from the row's menu to a cancel, so the cancel is tried at
  // the menu itself and at both confirmations.
  const Case cases[] = {
      {"row menu", {"Hủy"}},
      {"restore", {"Khôi phục", "Hủy"}},
      {"delete", {"Xóa", "Hủy"}},
  };
  openScreen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ASSERT_TRUE(tapRow("Only"));
    for (const char* choice : c.choices) {
      ASSERT_TRUE(tester.chooseAction(choice));
    }
    ASSERT_TRUE(tester.settle());
    EXPECT_FALSE(tester.offeredAlert().has_value());
    EXPECT_TRUE(screen->progressView()->isHidden());
    EXPECT_EQ(listedNames(), std::vector<std::string>{"Only"});
    // The file was changed after the backup was made, so "current" shows that no restore ran. With
    // equal contents a restore would go unnoticed.
    EXPECT_EQ(testing::readFile(documents("notes.txt")), "current");
  }
  ASSERT_TRUE(tester.tap(byText("Tạo Mới")));
  ASSERT_TRUE(tester.chooseAction("Hủy"));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(listedNames(), std::vector<std::string>{"Only"});
  EXPECT_TRUE(screen->progressView()->isHidden());
}

TEST_F(BackupScreenTest, ARowActionActsOnTheBackupThatWasTappedWhateverTheListDidMeanwhile) {
  makeBackup("Tapped");
  openScreen();
  ASSERT_TRUE(tapRow("Tapped"));
  ASSERT_TRUE(tester.chooseAction("Xóa"));
  // A new backup arrives while the confirmation shows: it takes the first row.
  makeBackup("Arrived");
  ASSERT_TRUE(tester.settle());
  // Confirms the situation the test needs: row 0 now belongs to another backup. A flow that
  // remembered the row and not the ID would delete "Arrived".
  ASSERT_EQ(screen->backups().at(0).backupName, "Arrived");
  ASSERT_TRUE(tester.chooseAction("Xóa"));
  ASSERT_TRUE(tester.advanceUntil([&] { return alertTitle() == "Thành công"; }, 30));
  EXPECT_EQ(listedNames(), std::vector<std::string>{"Arrived"});
  ASSERT_TRUE(tester.chooseAction("OK"));

  // The tapped backup goes away before the confirmation: nothing else is restored.
  testing::writeFile(documents("notes.txt"), "current");
  makeBackup("Vanishing");
  ASSERT_TRUE(tapRow("Vanishing"));
  ASSERT_TRUE(tester.chooseAction("Khôi phục"));
  // "Vanishing" is the newest, so it is entry 0. The engine deletes it behind the open
  // confirmation, and the screen has to look the ID up again before it restores.
  ASSERT_TRUE(manager->deleteBackupWithID(manager->getAllBackups().at(0).backupID, nullptr));
  ASSERT_TRUE(tester.chooseAction("Khôi phục"));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(alertMessage(), "Bản sao lưu này không còn tồn tại!");
  EXPECT_TRUE(screen->progressView()->isHidden());
  EXPECT_EQ(listedNames(), std::vector<std::string>{"Arrived"});
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 1);
  EXPECT_EQ(testing::readFile(documents("notes.txt")), "current");
}

TEST_F(BackupScreenTest, TheActionsAreDisabledWhileAnotherOperationHoldsTheHost) {
  makeBackup("Listed");
  struct Case {
    const char* holder;
  };
  for (const char* holder : {"operation lock", "automatic backup"}) {
    SCOPED_TRACE(holder);
    std::unique_ptr<OperationLock> other;
    std::unique_ptr<OperationLock::Hold> hold;
    if (std::string(holder) == "operation lock") {
      // Another process's operation, as far as this manager can tell.
      other = std::make_unique<OperationLock>(posix, testHost.host().temporaryDirectory());
      hold = other->tryAcquire(nullptr);
      ASSERT_NE(hold, nullptr);
    } else {
      manager->setIsRunningAutoBackup(true);
    }
    openScreen(false);
    EXPECT_FALSE(screen->actionsEnabled());
    for (const char* button : {"Tạo Mới", "Nhập", "Xuất"}) {
      auto view = std::dynamic_pointer_cast<uikit::UIButton>(tester.one(byText(button)));
      ASSERT_NE(view, nullptr);
      EXPECT_FALSE(view->isEnabled()) << button;
      // The tap itself succeeds, as the button is there to be touched. That it has no effect is
      // checked after the loop, where no alert may show.
      ASSERT_TRUE(tester.tap(byText(button)));
    }
    ASSERT_TRUE(tapRow("Listed"));
    tester.pump(0.5);
    EXPECT_FALSE(tester.offeredAlert().has_value());

    // Once it has ended the screen takes input again by itself.
    hold.reset();
    manager->setIsRunningAutoBackup(false);
    // The screen looks again one second after it found the host busy, so 1.1 seconds contain at
    // least one such look, wherever the current wait had got to.
    tester.pump(1.1);
    EXPECT_TRUE(screen->actionsEnabled());
    ASSERT_TRUE(tester.tap(byText("Tạo Mới")));
    ASSERT_TRUE(tester.chooseAction("Hủy"));
    screen->closeButtonTapped();
    ASSERT_TRUE(tester.settle());
  }
}

TEST_F(BackupScreenTest, ExportingHandsTheChosenBackupFileToTheShareSheet) {
  openScreen();
  ASSERT_TRUE(tester.tap(byText("Xuất")));
  expectMessage("Thất bại", "Không có bản sao lưu nào để xuất!");
  ASSERT_TRUE(tester.chooseAction("OK"));

  makeBackup("First");
  makeBackup("Second");
  ASSERT_TRUE(tester.tap(byText("Xuất")));
  ASSERT_TRUE(tester.settle());
  const auto sheet = tester.offeredAlert();
  ASSERT_TRUE(sheet.has_value());
  EXPECT_EQ(sheet->style, "actionSheet");
  EXPECT_EQ(sheet->title, "Xuất sao lưu");
  EXPECT_EQ(sheet->message, "Chọn sao lưu để xuất");
  EXPECT_EQ(sheet->actions,
            (std::vector<uitest::AlertOffer::Action>{
                {"Second", "default", true}, {"First", "default", true}, {"Hủy", "cancel", true}}));
  ASSERT_TRUE(tester.chooseAction("First"));
  ASSERT_TRUE(tester.settle());
  const auto share = tester.offeredShare();
  ASSERT_TRUE(share.has_value());
  // The sheet in the screen's dark style.
  EXPECT_EQ(tester.one(uitest::byTestId("share.sheet"))->backgroundColor(),
            uikit::UIColor::colorWithRed(28.0 / 255, 28.0 / 255, 30.0 / 255, 1));
  ASSERT_EQ(share->items.size(), 1u);
  EXPECT_EQ(share->items[0].kind, "file");
  const auto file = manager->backupFilePathForID(manager->getAllBackups().at(1).backupID);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(share->items[0].name, platform::lastPathComponent(*file));
  ASSERT_TRUE(tester.answerShare("Save to Files"));
  EXPECT_EQ(testing::readFile(filesFolder / share->items[0].name), testing::readFile(*file));

  // A backup whose file has gone: the engine's message.
  std::filesystem::remove(*file);
  ASSERT_TRUE(tester.tap(byText("Xuất")));
  ASSERT_TRUE(tester.chooseAction("First"));
  expectMessage("Thất bại",
                "Xuất sao lưu thất bại! File backup không tồn tại. Có thể backup chưa hoàn tất "
                "hoặc bị lỗi.");
  EXPECT_FALSE(tester.offeredShare().has_value());
}

TEST_F(BackupScreenTest, ImportingTakesThePickedFileAndOffersTheCloudOnlyWhenConfigured) {
  // A backup file made elsewhere, in the device's Files folder.
  makeBackup("From another device");
  const auto item = manager->getAllBackups().at(0);
  const auto file = manager->backupFilePathForID(item.backupID);
  ASSERT_TRUE(file.has_value());
  const std::string name = platform::lastPathComponent(*file);
  // The copy is made first and the original then deleted through the engine, so the backup is
  // absent from the list until the import brings it back.
  std::filesystem::copy_file(*file, filesFolder / name);
  ASSERT_TRUE(manager->deleteBackupWithID(item.backupID, nullptr));
  testing::writeFile(filesFolder / "notes.txt", "not a backup");
  openScreen();

  // Without a cloud the picker comes at once; cancelling it does nothing.
  ASSERT_TRUE(tester.tap(byText("Nhập")));
  ASSERT_TRUE(tester.settle());
  EXPECT_FALSE(tester.offeredAlert().has_value());
  auto picker = tester.offeredDocumentPicker();
  ASSERT_TRUE(picker.has_value());
  EXPECT_EQ(picker->documentTypes, std::vector<std::string>{"public.data"});
  EXPECT_FALSE(picker->allowsMultipleSelection);
  // A cancel must leave no message and no import behind, which the empty list and the missing
  // alert show.
  ASSERT_TRUE(tester.cancelDocumentPicker());
  ASSERT_TRUE(tester.settle());
  EXPECT_FALSE(tester.offeredAlert().has_value());
  EXPECT_TRUE(listedNames().empty());

  // A file that is no backup: the engine's reason.
  ASSERT_TRUE(tester.tap(byText("Nhập")));
  ASSERT_TRUE(tester.pickDocument("notes.txt"));
  expectMessage("Thất bại", "Nhập sao lưu thất bại! Chỉ hỗ trợ file .tarsekbackup");
  ASSERT_TRUE(tester.chooseAction("OK"));

  ASSERT_TRUE(tester.tap(byText("Nhập")));
  ASSERT_TRUE(tester.pickDocument(name));
  expectMessage("Thành công", "Nhập sao lưu thành công!");
  EXPECT_EQ(listedNames(), std::vector<std::string>{"From another device"});
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 1);
  ASSERT_TRUE(tester.chooseAction("OK"));

  // With a cloud configured the user chooses the source; the cloud one lists the cloud's
  // folders (here without credentials: the listing fails before any request).
  defaults.setBool(true, keys::kCloudBackupConfigured);
  ASSERT_TRUE(tester.tap(byText("Nhập")));
  ASSERT_TRUE(tester.settle());
  const auto sheet = tester.offeredAlert();
  ASSERT_TRUE(sheet.has_value());
  EXPECT_EQ(sheet->title, "Nhập sao lưu");
  EXPECT_EQ(sheet->message, "Chọn nguồn nhập");
  EXPECT_EQ(sheet->actions,
            (std::vector<uitest::AlertOffer::Action>{{"📁 Từ Tệp", "default", true},
                                                     {"☁️ Từ Cloud", "default", true},
                                                     {"Hủy", "cancel", true}}));
  ASSERT_TRUE(tester.chooseAction("☁️ Từ Cloud"));
  expectMessage("Lỗi", "Không tải được danh sách Bundle ID");
  // A failed listing must also take the indicator down and give the buttons back, or the screen
  // would stay locked after the alert.
  EXPECT_EQ(screen->cloudActivityIndicator(), nullptr);
  EXPECT_TRUE(screen->actionsEnabled());
  ASSERT_TRUE(tester.chooseAction("OK"));
  EXPECT_FALSE(tester.offeredDocumentPicker().has_value());
  ASSERT_TRUE(tester.tap(byText("Nhập")));
  ASSERT_TRUE(tester.chooseAction("📁 Từ Tệp"));
  EXPECT_TRUE(tester.offeredDocumentPicker().has_value());
  ASSERT_TRUE(tester.cancelDocumentPicker());
}

TEST_F(BackupScreenTest, OnATabletTheSheetsAreAnchoredAndStillWork) {
  uikit::UIDevice::currentDevice().setUserInterfaceIdiom(uikit::UIUserInterfaceIdiom::pad);
  window->setFrame(uikit::UIScreen::mainScreen().bounds());
  makeBackup("Pad backup");
  openScreen();
  ASSERT_TRUE(tapRow("Pad backup"));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(alertTitle(), "Pad backup");
  ASSERT_TRUE(tester.chooseAction("Hủy"));
  ASSERT_TRUE(tester.tap(byText("Xuất")));
  ASSERT_TRUE(tester.chooseAction("Pad backup"));
  ASSERT_TRUE(tester.settle());
  EXPECT_TRUE(tester.offeredShare().has_value());
  ASSERT_TRUE(tester.answerShare(""));
  defaults.setBool(true, keys::kCloudBackupConfigured);
  ASSERT_TRUE(tester.tap(byText("Nhập")));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(alertTitle(), "Nhập sao lưu");
  ASSERT_TRUE(tester.chooseAction("Hủy"));
  // The sheets of the cloud browser point at the middle of the screen.
  const auto anchoredAtCentre = [&] {
    // A sheet on a tablet is shown as a popover and needs a source to point at; the platform
    // refuses to present one without it. The assertions inside return from this lambda alone, so
    // the test goes on after a failure.
    auto sheet =
        std::dynamic_pointer_cast<uikit::UIAlertController>(screen->presentedViewController());
    ASSERT_NE(sheet, nullptr);
    auto* popover = sheet->popoverPresentationController();
    ASSERT_NE(popover, nullptr);
    const uikit::CGRect bounds = screen->view()->bounds();
    EXPECT_EQ(popover->sourceView, screen->view().get());
    // A rectangle without size at the middle of the view makes the popover point at one spot and
    // not along an edge.
    EXPECT_EQ(popover->sourceRect, uikit::CGRectMake(bounds.midX(), bounds.midY(), 0, 0));
  };
  // Calls the browser's second step directly with a made-up folder, so neither a request nor a
  // configured account is involved.
  screen->showBundleFoldersList(
      {{{"id", "/TarsekBackup/com.example.notes"}, {"name", "com.example.notes"}}});
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(alertTitle(), "Chọn Bundle ID");
  anchoredAtCentre();
  ASSERT_TRUE(tester.chooseAction("Hủy"));
  // Has just an ID and a name, so the sheet shows the bare name with no size behind it.
  BackupItem cloudBackup;
  cloudBackup.backupID = "/TarsekBackup/com.example.notes/Pad.tarsekbackup";
  cloudBackup.backupName = "Pad";
  screen->showCloudBackupsList({cloudBackup});
  ASSERT_TRUE(tester.settle());
  // No folder chosen yet: the general title and no way back.
  EXPECT_EQ(alertTitle(), "Sao lưu từ Cloud");
  EXPECT_EQ(offeredTitlesOf(tester), (std::vector<std::string>{"Pad", "Hủy"}));
  anchoredAtCentre();
  ASSERT_TRUE(tester.chooseAction("Hủy"));
  screen->closeButtonTapped();
  ASSERT_TRUE(tester.settle());
  uikit::UIDevice::currentDevice().setUserInterfaceIdiom(uikit::UIUserInterfaceIdiom::phone);
}

TEST_F(BackupScreenTest, UploadingWithoutACloudNeverReachesTheEngine) {
  makeBackup("Local");
  openScreen();
  ASSERT_TRUE(tapRow("Local"));
  ASSERT_TRUE(tester.chooseAction("☁️ Upload lên Cloud"));
  EXPECT_EQ(alertTitle(), "Cloud chưa được cấu hình");
  EXPECT_EQ(alertMessage(), "Vui lòng cấu hình Google Drive hoặc Dropbox trước");
  ASSERT_TRUE(tester.chooseAction("Hủy"));
  EXPECT_TRUE(screen->progressView()->isHidden());

  // Configured but without credentials: the engine answers at once, and the panel says so.
  defaults.setBool(true, keys::kCloudBackupConfigured);
  ASSERT_TRUE(tapRow("Local"));
  ASSERT_TRUE(tester.chooseAction("☁️ Upload lên Cloud"));
  ASSERT_TRUE(
      tester.advanceUntil([&] { return screen->progressView()->titleLabel()->text == "Lỗi!"; }, 5));
  EXPECT_EQ(screen->progressView()->statusLabel()->text, "Upload thất bại");
  // Together with the wait before it, this passes the three seconds an error stays on the panel.
  tester.pump(3.1);
  expectMessage("Thất bại", "Upload thất bại! Vui lòng kiểm tra log");
  EXPECT_TRUE(screen->progressView()->isHidden());
  // No callback was installed before the flow, so none may be installed after it. One left behind
  // would go on passing later reports to this screen.
  EXPECT_FALSE(manager->progressCallback());
}

TEST_F(BackupScreenTest, TheTestOfTheAutomaticBackupChecksTheSwitchTheRunAndToday) {
  openScreen();
  const auto tapTest = [&] {
    return tester.tap(byText("🧪 Test tự động sao lưu (xem thông báo nổi)"));
  };
  ASSERT_TRUE(tapTest());
  expectMessage("Thất bại", "Vui lòng bật tự động sao lưu trước!");
  ASSERT_TRUE(tester.chooseAction("OK"));

  autoBackup->setAutoBackupEnabled(true);
  manager->setIsRunningAutoBackup(true);
  // Called directly and not through the button, since the action buttons are disabled while an
  // automatic run is marked. The check inside the method is what is tested.
  screen->testAutoBackup();
  expectMessage("Thất bại", "Tự động sao lưu đang chạy rồi!");
  ASSERT_TRUE(tester.chooseAction("OK"));
  // Has to be taken back, or the next call would be refused for the same reason.
  manager->setIsRunningAutoBackup(false);

  // Without today's automatic backup the automatic run starts at once.
  ASSERT_TRUE(tapTest());
  expectMessage("Thành công", "Đã chạy sao lưu tự động! Xem thông báo nổi ở góc phải màn hình.");
  ASSERT_TRUE(tester.chooseAction("OK"));
  ASSERT_TRUE(tester.advanceUntil([&] { return !autoBackup->isAutoBackupRunning(); }, 30));
  ASSERT_TRUE(autoBackup->hasAutoBackupForToday());
  ASSERT_EQ(screen->tableView()->numberOfRowsInSection(0), 1);
  const std::string first = screen->backups().at(0).backupName;
  // Finding the prefix at position 0 means that the name starts with it. The time after the date
  // is left open, as it depends on how far the clock has moved.
  EXPECT_EQ(first.rfind("Auto com.example.notes 2024-01-15 ", 0), 0u) << first;
  tester.pump(10);

  // With today's automatic backup there, the user is asked; "Tạo" makes another one.
  defaults.setBool(true, keys::kAutoDeleteOldBackups);
  tester.pump(1.1);
  ASSERT_TRUE(tapTest());
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(alertTitle(), "Đã có bản sao lưu tự động hôm nay");
  ASSERT_TRUE(tester.chooseAction("Tạo"));
  EXPECT_FALSE(indicator->isHidden());
  expectMessage("Thành công", "Kiểm tra tự động sao lưu hoàn thành!");
  tester.pump(0.5);  // the indicator's fade
  EXPECT_TRUE(indicator->isHidden());
  // The new one is kept and the older automatic backup pruned.
  const auto names = listedNames();
  // One name is left out of two automatic backups, and it differs from the first, so the older one
  // was removed and the new one kept.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("Auto com.example.notes 2024-01-15 ", 0), 0u) << names[0];
  EXPECT_NE(names[0], first);
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 1);
}

TEST_F(BackupScreenTest, ATestRunOfTheAutomaticBackupEndsOnTheIndicatorAfterTheScreenHasClosed) {
  {
    std::ofstream document(documents("notes.txt"));
    document << "a note worth keeping";
  }
  const auto tapTest = [&] {
    return tester.tap(byText("🧪 Test tự động sao lưu (xem thông báo nổi)"));
  };
  // Each pump of the clock draws the screen as the device does, its text included.
  const auto drawn = [&] {
    return uikit::screenSnapshot().dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  };
  openScreen();
  ASSERT_TRUE(tester.tap(byText("Tạo Mới")));
  ASSERT_TRUE(tester.chooseAction("Tạo"));
  expectMessage("Thành công", "Sao lưu thành công! ✓");
  ASSERT_TRUE(tester.chooseAction("OK"));
  ASSERT_TRUE(tester.tap(theView(screen->autoBackupSwitch(), "automatic backup switch")));
  ASSERT_TRUE(tapTest());
  expectMessage("Thành công", "Đã chạy sao lưu tự động! Xem thông báo nổi ở góc phải màn hình.");
  ASSERT_TRUE(tester.chooseAction("OK"));
  ASSERT_TRUE(tester.advanceUntil(
      [&] {
        (void)drawn();
        return !autoBackup->isAutoBackupRunning();
      },
      30));
  // Later than the engine's guard against two automatic backups within 5 s.
  tester.pump(6);

  // The second test run waits inside the engine until the screen has been closed.
  platform::dispatch::Semaphore engineMayGoOn{0};
  // A failed check lets the engine go on too, so that the fixture can end.
  ReleaseOnce release{engineMayGoOn};
  std::atomic<bool> holding = false;
  std::atomic<bool> arrived = false;
  files.failWhen(
      platform::FaultInjectingFileManager::Op::createDirectory, [&](const std::string& path) {
        if (path.find("/tarsekbackup_") != std::string::npos && !holding.exchange(true)) {
          arrived = true;
          engineMayGoOn.wait();
        }
        return false;
      });
  ASSERT_TRUE(tapTest());
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(alertTitle(), "Đã có bản sao lưu tự động hôm nay");
  ASSERT_TRUE(tester.chooseAction("Tạo"));
  ASSERT_TRUE(tester.advanceUntil([&] { return arrived.load(); }, 5)) << alertMessage();
  tester.pump(0.5);
  EXPECT_FALSE(indicator->isHidden());
  ASSERT_TRUE(tester.tap(byText("X")));
  ASSERT_TRUE(tester.advanceUntil([&] { return dismissals == 1; }, 5));
  std::weak_ptr<BackupViewController> closed = screen;
  screen.reset();
  tester.pump(0.5);
  ASSERT_TRUE(closed.expired());

  // A tap during the run still says what runs, over whatever the host shows.
  ASSERT_TRUE(tester.tap(theView(indicator.get(), "indicator")));
  expectMessage("Tự động sao lưu", "Tự động sao lưu đang được thực hiện (Kiểm tra thủ công)");
  ASSERT_TRUE(tester.chooseAction("OK"));

  release.now();
  ASSERT_TRUE(tester.advanceUntil(
      [&] {
        (void)drawn();
        return manager->getAllBackups().size() == 3;
      },
      30));
  // It ends as with the screen open: full, then after 2 s hidden and the end told.
  tester.pump(0.5);
  EXPECT_EQ(indicator->progressLabel()->text, "100%");
  EXPECT_FALSE(indicator->isHidden());
  EXPECT_FALSE(tester.offeredAlert().has_value());
  tester.pump(2);
  EXPECT_TRUE(indicator->isHidden());
  (void)drawn();
  expectMessage("Thành công", "Kiểm tra tự động sao lưu hoàn thành!", 1);

  // The callback installed before the run is back, and the next run starts.
  EXPECT_FALSE(manager->progressCallback());
  ASSERT_TRUE(tester.chooseAction("OK"));
  EXPECT_FALSE(autoBackup->isAutoBackupRunning());
}

TEST_F(BackupScreenTest, TheEndOfATestRunAfterTheScreenClosedWaitsForTheAlertThatIsGoing) {
  makeBackup("Auto com.example.notes 2024-01-15 09:00");  // today's automatic backup
  autoBackup->setAutoBackupEnabled(true);
  // The run waits inside the engine until the alert of a tap is up.
  platform::dispatch::Semaphore engineMayGoOn{0};
  std::atomic<bool> holding = false;
  files.failWhen(
      platform::FaultInjectingFileManager::Op::createDirectory, [&](const std::string& path) {
        if (path.find("/tarsekbackup_") != std::string::npos && !holding.exchange(true)) {
          engineMayGoOn.wait();
        }
        return false;
      });
  ReleaseOnce release{engineMayGoOn};
  openScreen();
  ASSERT_TRUE(tester.tap(byText("🧪 Test tự động sao lưu (xem thông báo nổi)")));
  ASSERT_TRUE(tester.settle());
  ASSERT_EQ(alertTitle(), "Đã có bản sao lưu tự động hôm nay");
  ASSERT_TRUE(tester.chooseAction("Tạo"));
  ASSERT_TRUE(tester.advanceUntil([&] { return holding.load(); }, 5));
  ASSERT_TRUE(tester.tap(byText("X")));
  ASSERT_TRUE(tester.advanceUntil([&] { return dismissals == 1; }, 5));
  screen.reset();
  ASSERT_TRUE(tester.tap(theView(indicator.get(), "indicator")));
  expectMessage("Tự động sao lưu", "Tự động sao lưu đang được thực hiện (Kiểm tra thủ công)");

  // The end comes 2 s after the indicator shows 100%; the alert's "OK" is tapped just before,
  // so that the end is told while that alert is still going.
  release.now();
  ASSERT_TRUE(tester.advanceUntil([&] { return indicator->progressLabel()->text == "100%"; }, 30));
  tester.pump(1.9);
  ASSERT_TRUE(tester.tap(byText("OK")));
  tester.pump(0.5);
  expectMessage("Thành công", "Kiểm tra tự động sao lưu hoàn thành!", 1);
  ASSERT_TRUE(tester.chooseAction("OK"));
  EXPECT_FALSE(tester.offeredAlert().has_value());
  // Every alert went with its view: only the root's view is left on the window.
  EXPECT_EQ(window->subviews(), std::vector<std::shared_ptr<uikit::UIView>>{root->view()});
}

// The date, hour and minute are the last three parts between underscores, so underscores in the
// bundle identifier do no harm: "Auto_com.my_app_2024-01-15_10_30" keeps "Auto" and the three last
// parts. The kind must be the whole first part, which "Autobackup" is not. "2024001015" is as long
// as a date but has no hyphens, and an hour "9" or a minute "3" is a digit short, so those names
// stay as they are.
TEST(CloudBackupDisplayName, KeepsTheKindDateHourAndMinuteOfARecognisedName) {
  struct Case {
    const char* name;
    const char* shown;
  };
  const Case cases[] = {
      {"Auto_com.example.notes_2024-01-15_10_30.tarsekbackup", "Auto_2024-01-15_10_30"},
      {"Manual_com.example.notes_2024-01-15_10_30", "Manual_2024-01-15_10_30"},
      // A bundle identifier with "_" in it changes nothing.
      {"Auto_com.my_app_2024-01-15_10_30.tarsekbackup", "Auto_2024-01-15_10_30"},
      // Without a kind only the date, the hour and the minute stay.
      {"com.example.notes_2024-01-15_10_30.tarsekbackup", "2024-01-15_10_30"},
      {"Autobackup_2024-01-15_10_30", "2024-01-15_10_30"},
      // Unrecognised names show as they are, less the extension.
      {"Trip_photos.tarsekbackup", "Trip_photos"},
      {"Trip", "Trip"},
      {"Auto_com.example.notes_2024-1-15_10_30.tarsekbackup",
       "Auto_com.example.notes_2024-1-15_10_30"},
      {"Auto_com.example.notes_2024001015_10_30", "Auto_com.example.notes_2024001015_10_30"},
      {"Auto_com.example.notes_2024-01-15_9_30.tarsekbackup",
       "Auto_com.example.notes_2024-01-15_9_30"},
      {"Auto_com.example.notes_2024-01-15_10_3", "Auto_com.example.notes_2024-01-15_10_3"},
      // Only one extension goes.
      {"Auto_com.example.notes_2024-01-15_10_30.tarsekbackup.tarsekbackup",
       "Auto_com.example.notes_2024-01-15_10_30.tarsekbackup"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupViewController::formatBackupNameForDisplay(c.name), c.shown) << c.name;
  }
}

// The main screen with the cloud services on loopback, configured for Dropbox with its root
// at the account's root.
class CloudRestoreScreenTest : public BackupScreenTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    previousEndpoints_ = platform::net::ServiceEndpoints::current();
    platform::net::ServiceEndpoints::setCurrent(testing::endpointsAt(fake));
    BackupScreenTest::SetUp();
    // The short requests go through a session of the test's own, so that no connection
    // outlives the fake.
    autoBackup.reset();
    BackupManager::Environment env = environment();
    env.session = session.get();
    manager = std::make_unique<BackupManager>(std::move(env));
    tarsek::testing::passRetryWaitsAtOnce(manager->cloudContext(), clock);
    autoBackup = std::make_unique<autobackup::AutoBackup>(*manager, indicator.get());
    ASSERT_EQ(fake.control("POST", "/_fake/seed",
                           {{"dropbox",
                             {{"clients",
                               {{{"client_id", testing::kDropboxAppKey},
                                 {"client_secret", testing::kDropboxAppSecret}}}},
                              {"refresh_tokens", {testing::kDropboxRefreshToken}}}}})
                  .status,
              200);
    defaults.setInteger(1, keys::kCloudStorageType);
    manager->setCredential(testing::kDropboxAppKey, keys::kDropboxAppKey);
    manager->setCredential(testing::kDropboxAppSecret, keys::kDropboxAppSecret);
    manager->setCredential(testing::kDropboxRefreshToken, keys::kDropboxRefreshToken);
  }
  void TearDown() override {
    BackupScreenTest::TearDown();
    session.reset();
    platform::net::ServiceEndpoints::setCurrent(previousEndpoints_);
  }

  void seed(const nlohmann::json& entries) {
    const auto reply = fake.control("POST", "/_fake/seed", {{"dropbox_entries", entries}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // The requests the services received (the fake's own control requests left out).
  std::vector<std::string> serviceRequests() const {
    std::vector<std::string> paths;
    // The fake records the control requests of the tests as well, including the one that fetches
    // this list, so they are filtered out by their path.
    for (const auto& request : fake.control("GET", "/_fake/requests").json()) {
      const std::string path = request["path"].get<std::string>();
      if (!path.starts_with("/_fake")) {
        paths.push_back(path);
      }
    }
    return paths;
  }
  size_t requestsTo(const std::string& suffix) const {
    size_t count = 0;
    for (const std::string& path : serviceRequests()) {
      count += path.ends_with(suffix) ? 1 : 0;
    }
    return count;
  }
  // Runs the main queue, as the host's run loop does, until `done` holds there; the network
  // answers in real time meanwhile while virtual time stands still.
  bool waitUntil(const std::function<bool()>& done) {
    // A block that puts itself on the main queue again until `done` holds, then stops the queue.
    // It runs between the other blocks, so the condition is read on the main thread, where the
    // screen changes. As virtual time stands still, an error panel reached this way stays up until
    // the test pumps the clock.
    auto probe = std::make_shared<std::function<void()>>();
    *probe = [this, &done, weak = std::weak_ptr<std::function<void()>>(probe)] {
      if (done()) {
        runtime.mainQueue().stop();
      } else if (auto again = weak.lock()) {
        // The queued block owns the function for one more round. The function itself holds just a
        // weak reference, since a strong one to itself would keep it alive for good.
        runtime.mainQueue().async([again] { (*again)(); });
      }
    };
    runtime.mainQueue().async([probe] { (*probe)(); });
    return testing::runMainQueueUntilStopped(runtime);
  }
  bool waitForAlert() {
    return waitUntil([&] { return tester.offeredAlert().has_value(); });
  }
  std::vector<std::string> offeredTitles() { return offeredTitlesOf(tester); }
  // The title colour of the one button titled `title` on screen.
  uikit::UIColor titleColorOf(const std::string& title) {
    std::vector<uikit::UIButton*> found;
    for (const auto& view : tester.findAll(uitest::byType<uikit::UIButton>("UIButton"))) {
      auto* button = static_cast<uikit::UIButton*>(view.get());
      if (button->currentTitle() == title) {
        found.push_back(button);
      }
    }
    EXPECT_EQ(found.size(), 1u) << title;
    // The count has already been reported as a failure; returning a clear colour avoids reading
    // the front of an empty list.
    return found.size() != 1 ? uikit::UIColor::clearColor()
                             : found.front()->titleColorForState(uikit::UIControlStateNormal);
  }
  // The download folders left in the host's temporary directory.
  std::vector<std::string> downloadFolders() const {
    std::vector<std::string> found;
    // With an error code, a temporary directory that cannot be opened counts as holding no
    // download folders instead of throwing.
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(testHost.host().temporaryDirectory(), ignored)) {
      if (entry.path().filename().string().starts_with("cloud_download-")) {
        found.push_back(entry.path().filename());
      }
    }
    return found;
  }
  // From the main screen's import button to the backups of the host's own folder.
  void openOwnFolder() {
    // Needs an open screen, the cloud marked as configured and at least one entry seeded under the
    // host's folder. The two waits are for two separate rounds of requests, first the folders and
    // then the backups in one of them.
    ASSERT_TRUE(tester.tap(byText("Nhập")));
    ASSERT_TRUE(tester.chooseAction("☁️ Từ Cloud"));
    ASSERT_TRUE(waitForAlert());
    ASSERT_EQ(alertTitle(), "Chọn Bundle ID");
    ASSERT_TRUE(tester.chooseAction("com.example.notes ✓"));
    ASSERT_TRUE(waitForAlert());
    ASSERT_EQ(alertTitle(), "📦 com.example.notes");
  }
  bool panelTitled(const std::string& title) {
    // A hidden panel does not count, because it may still carry the title of an earlier flow.
    return !screen->progressView()->isHidden() &&
           screen->progressView()->titleLabel()->text == title;
  }

  fakes::FakeCloudProcess fake;
  std::shared_ptr<platform::net::URLSession> session =
      platform::net::URLSession::sessionWithConfiguration({});

 private:
  // The endpoints are shared by the whole process, so the earlier ones are kept to be put back for
  // the tests that follow.
  platform::net::ServiceEndpoints previousEndpoints_;
};

TEST_F(CloudRestoreScreenTest, WithoutAConfigurationNothingIsAskedAndSetupOpensTheConfiguration) {
  openScreen();
  // Called directly, because without a configured cloud the import button goes straight to the
  // file picker and does not reach this check.
  screen->importFromCloud();
  ASSERT_TRUE(tester.settle());
  const auto offer = tester.offeredAlert();
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->style, "alert");
  EXPECT_EQ(offer->title, "Cloud chưa được cấu hình");
  EXPECT_EQ(offer->message, "Vui lòng cấu hình lưu trữ đám mây trước");
  EXPECT_EQ(offer->actions, (std::vector<uitest::AlertOffer::Action>{{"Cài đặt", "default", true},
                                                                     {"Hủy", "cancel", true}}));
  ASSERT_TRUE(tester.chooseAction("Hủy"));
  ASSERT_TRUE(tester.settle());
  EXPECT_FALSE(tester.offeredAlert().has_value());
  EXPECT_EQ(screen->cloudActivityIndicator(), nullptr);

  // "Cài đặt" opens the configuration screen (which checks the stored token on its own).
  screen->importFromCloud();
  // Checked before the configuration screen opens, as that screen sends a request of its own and
  // the list would no longer be empty.
  EXPECT_TRUE(serviceRequests().empty());
  ASSERT_TRUE(tester.chooseAction("Cài đặt"));
  ASSERT_TRUE(tester.settle());
  const auto shown = screen->presentedViewController();
  auto* navigation = dynamic_cast<platform::uikit::UINavigationController*>(shown.get());
  ASSERT_NE(navigation, nullptr);
  EXPECT_EQ(navigation->topViewController()->title(), "Cấu hình Cloud");
  shown->dismissViewControllerAnimated(false, nullptr);
  ASSERT_TRUE(tester.settle());
}

TEST_F(CloudRestoreScreenTest, TheHostsFolderIsMarkedWhereverItIsAndBackListsTheFoldersAgain) {
  defaults.setBool(true, keys::kCloudBackupConfigured);
  seed({{{"path", "/TarsekBackup/aaa.other/Old.tarsekbackup"}, {"content", "x"}},
        {{"path",
          "/TarsekBackup/com.example.notes/Auto_com.example.notes_2024-01-15_10_30.tarsekbackup"},
         {"content", "abc"}},
        {{"path",
          "/TarsekBackup/com.example.notes/Manual_com.example.notes_2024-01-14_09_05.tarsekbackup"},
         {"content", ""}},
        {{"path", "/TarsekBackup/com.empty"}, {"folder", true}}});
  openScreen();
  screen->importFromCloud();
  // A spinning indicator in the middle of the view while the folders come.
  auto* spinner = screen->cloudActivityIndicator();
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isAnimating());
  EXPECT_EQ(spinner->activityIndicatorViewStyle, uikit::UIActivityIndicatorViewStyle::large);
  EXPECT_EQ(spinner->center().x, screen->view()->bounds().midX());
  EXPECT_EQ(spinner->center().y, screen->view()->bounds().midY());
  // The progress panel, made before it, still lies above it.
  EXPECT_EQ(screen->progressView()->layer().zPosition, 1000);
  EXPECT_EQ(screen->view()->layer().sublayersInDrawingOrder().back().get(),
            &screen->progressView()->layer());
  ASSERT_TRUE(waitForAlert());
  EXPECT_EQ(screen->cloudActivityIndicator(), nullptr);
  auto offer = tester.offeredAlert();
  EXPECT_EQ(offer->style, "actionSheet");
  EXPECT_EQ(offer->title, "Chọn Bundle ID");
  EXPECT_EQ(offer->message, "Xem các bản sao lưu theo Bundle ID");
  ASSERT_EQ(offeredTitles(),
            (std::vector<std::string>{"aaa.other", "com.empty", "com.example.notes ✓", "Hủy"}));
  EXPECT_EQ(titleColorOf("com.example.notes ✓"), uikit::UIColor::colorWithRed(0, 1.0, 0.3, 1));
  EXPECT_NE(titleColorOf("aaa.other"), uikit::UIColor::colorWithRed(0, 1.0, 0.3, 1));

  ASSERT_TRUE(tester.chooseAction("com.example.notes ✓"));
  EXPECT_EQ(screen->currentBundleID(), "com.example.notes");
  EXPECT_EQ(screen->currentFolderID(), "/TarsekBackup/com.example.notes");
  ASSERT_TRUE(waitForAlert());
  offer = tester.offeredAlert();
  EXPECT_EQ(offer->title, "📦 com.example.notes");
  EXPECT_EQ(offer->message, "Chọn bản sao lưu để nhập");
  std::vector<std::string> titles = offeredTitles();
  ASSERT_EQ(titles.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(titles.end() - 2, titles.end()),
            (std::vector<std::string>{"⬅️ Quay lại", "Hủy"}));
  // The service's order stays; a backup of no size shows no size.
  std::vector<std::string> backups(titles.begin(), titles.end() - 2);
  std::sort(backups.begin(), backups.end());
  EXPECT_EQ(backups,
            (std::vector<std::string>{"Auto_2024-01-15_10_30 (3 B)", "Manual_2024-01-14_09_05"}));

  // Back: the folders are asked for again.
  const size_t folderRequests = serviceRequests().size();
  ASSERT_TRUE(tester.chooseAction("⬅️ Quay lại"));
  ASSERT_TRUE(waitForAlert());
  EXPECT_EQ(alertTitle(), "Chọn Bundle ID");
  EXPECT_EQ(offeredTitles(),
            (std::vector<std::string>{"aaa.other", "com.empty", "com.example.notes ✓", "Hủy"}));
  EXPECT_GT(serviceRequests().size(), folderRequests);

  // A folder without backups.
  ASSERT_TRUE(tester.chooseAction("com.empty"));
  ASSERT_TRUE(waitForAlert());
  EXPECT_EQ(alertTitle(), "Không có bản sao lưu");
  EXPECT_EQ(alertMessage(), "Không có sao lưu nào cho com.empty");
}

TEST_F(CloudRestoreScreenTest, ALongBackupTitleLosesItsMiddleAndKeepsItsSizeInView) {
  defaults.setBool(true, keys::kCloudBackupConfigured);
  seed({{{"path",
          "/TarsekBackup/com.example.notes/"
          "com.example.notes_2027-01-04_13_42_l_n_m_y.tarsekbackup"},
         {"content", "abcdefghij"}}});
  openScreen();
  for (const auto idiom : {uikit::UIUserInterfaceIdiom::phone, uikit::UIUserInterfaceIdiom::pad}) {
    SCOPED_TRACE(idiom == uikit::UIUserInterfaceIdiom::pad ? "tablet" : "phone");
    uikit::UIDevice::currentDevice().setUserInterfaceIdiom(idiom);
    openOwnFolder();
    const std::string title = "com.example.notes_2027-01-04_13_42_l_n_m_y (10 B)";
    ASSERT_EQ(offeredTitles(), (std::vector<std::string>{title, "⬅️ Quay lại", "Hủy"}));
    uikit::UIButton* button = nullptr;
    for (const auto& view : tester.findAll(uitest::byType<uikit::UIButton>("UIButton"))) {
      if (static_cast<uikit::UIButton*>(view.get())->currentTitle() == title) {
        button = static_cast<uikit::UIButton*>(view.get());
      }
    }
    ASSERT_NE(button, nullptr);
    const uikit::UILabel& label = *button->titleLabel();
    EXPECT_TRUE(label.isTruncated());
    const auto lines = label.displayedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines.front().starts_with("com.example")) << lines.front();
    EXPECT_TRUE(lines.front().ends_with(" (10 B)")) << lines.front();
    EXPECT_NE(lines.front().find("…"), std::string::npos) << lines.front();
    // Inside the button and the sheet, clear of their edges.
    EXPECT_LE(label.displayedFont().widthOfText(lines.front()), label.bounds().size.width + 1e-6);
    EXPECT_GT(label.frame().origin.x, 0);
    EXPECT_LT(label.frame().maxX(), button->bounds().size.width);
    ASSERT_TRUE(tester.chooseAction("Hủy"));
    ASSERT_TRUE(tester.settle());
  }
}

TEST_F(CloudRestoreScreenTest, ADownloadThatIsNoBackupEndsInTheImportsFailureAndIsRemoved) {
  defaults.setBool(true, keys::kCloudBackupConfigured);
  seed({{{"path", "/TarsekBackup/com.example.notes/Broken_2024-01-15_10_30.tarsekbackup"},
         {"content", "not a backup"}}});
  openScreen();
  openOwnFolder();
  // The name starts with neither kind, so just the date and time are shown, and "not a backup" is
  // 12 bytes long.
  ASSERT_TRUE(tester.chooseAction("2024-01-15_10_30 (12 B)"));
  EXPECT_FALSE(screen->actionsEnabled());
  ASSERT_TRUE(waitUntil([&] { return panelTitled("Lỗi!"); }));
  auto* panel = screen->progressView();
  EXPECT_EQ(panel->statusLabel()->text, "Nhập thất bại");
  const std::string reason = panel->detailLabel()->text;
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(panel->spinner()->isAnimating());
  // The downloaded file must be gone by the time the error shows, although the alert is still
  // three seconds away.
  EXPECT_TRUE(downloadFolders().empty());
  EXPECT_EQ(requestsTo("/2/files/download"), 1u);

  tester.pump(2.9);
  EXPECT_FALSE(tester.offeredAlert().has_value());
  // 2.9 seconds have passed without an alert, and it must come within one more: the reason stays
  // on the panel for about three seconds and then moves into the alert.
  expectMessage("Nhập không thành công", reason, 1);
  EXPECT_TRUE(screen->progressView()->isHidden());
  EXPECT_TRUE(listedNames().empty());
  EXPECT_TRUE(screen->actionsEnabled());
}

TEST_F(CloudRestoreScreenTest, AFailedDownloadSaysWhyOnThePanelThenInTheAlert) {
  defaults.setBool(true, keys::kCloudBackupConfigured);
  seed({{{"path", "/TarsekBackup/com.example.notes/Trip.tarsekbackup"}, {"content", "abc"}}});
  // One request for the download is answered with a server error, after the folder and the backups
  // have been listed normally. The failure therefore belongs to the download step, and its texts
  // differ from those of a file that arrived but could not be imported.
  ASSERT_EQ(fake.control("POST", "/_fake/faults",
                         {{"method", "POST"},
                          {"path", "/2/files/download"},
                          {"count", 1},
                          {"status", 503},
                          {"body", "busy"}})
                .status,
            200);
  openScreen();
  openOwnFolder();
  ASSERT_TRUE(tester.chooseAction("Trip (3 B)"));
  ASSERT_TRUE(waitUntil([&] { return panelTitled("Lỗi!"); }));
  auto* panel = screen->progressView();
  EXPECT_EQ(panel->statusLabel()->text, "Tải xuống thất bại");
  const std::string reason = panel->detailLabel()->text;
  EXPECT_FALSE(reason.empty());
  EXPECT_TRUE(downloadFolders().empty());
  tester.pump(2.9);
  EXPECT_FALSE(tester.offeredAlert().has_value());
  expectMessage("Tải xuống không thành công", reason, 1);
  EXPECT_TRUE(screen->progressView()->isHidden());
  EXPECT_TRUE(listedNames().empty());
  EXPECT_TRUE(screen->actionsEnabled());
}

TEST_F(CloudRestoreScreenTest, AGoodBackupComesBackFromTheCloudIntoTheList) {
  defaults.setBool(true, keys::kCloudBackupConfigured);
  const std::string backupID = makeBackup("Trip");
  const BackupItem made = manager->getAllBackups().at(0);
  // An optional tells "no answer yet" from "answered with a failure", so the wait ends in both
  // cases and the next line says which it was.
  std::optional<bool> uploaded;
  manager->uploadBackupToCloud(made, [&](bool success) { uploaded = success; });
  ASSERT_TRUE(waitUntil([&] { return uploaded.has_value(); }));
  ASSERT_TRUE(*uploaded);
  // Removes the local copy, so the backup can be in the list at the end only because it came back
  // from the cloud.
  ASSERT_TRUE(manager->deleteBackupWithID(backupID, nullptr));
  openScreen();
  openOwnFolder();
  // The title uses the size of the local file, so it also checks that the cloud reports the
  // uploaded backup with the same size.
  const std::string title = "Trip (" + BackupViewController::formatFileSize(made.size) + ")";
  ASSERT_EQ(offeredTitles(), (std::vector<std::string>{title, "⬅️ Quay lại", "Hủy"}));

  ASSERT_TRUE(tester.chooseAction(title));
  auto* panel = screen->progressView();
  EXPECT_FALSE(panel->isHidden());
  EXPECT_EQ(panel->titleLabel()->text, "Đang tải từ Cloud");
  ASSERT_TRUE(waitUntil([&] { return panelTitled("Hoàn thành!"); }));
  EXPECT_EQ(panel->statusLabel()->text, "Nhập thành công");
  EXPECT_EQ(panel->progressBar()->progress(), 1.0f);
  EXPECT_TRUE(downloadFolders().empty());
  // The limit of 2.5 seconds is shorter than the three an error stays on the panel: a success must
  // give way to its alert sooner.
  expectMessage("Nhập thành công", "Đã nhập bản sao lưu từ Cloud thành công", 2.5);
  EXPECT_EQ(listedNames(), std::vector<std::string>{"Trip"});
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 1);
  EXPECT_TRUE(screen->actionsEnabled());
}

}  // namespace
}  // namespace tarsek::ui
