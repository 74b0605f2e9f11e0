#include "autobackup/auto_backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "cloud/testing/cloud_fixture.h"
#include "cloud/testing/retry_waits.h"
#include "core/testing/manager_fixture.h"
#include "housekeeping/operation_lock.h"
#include "layout/backup_layout.h"
#include "overlays/floating_backup_indicator.h"
#include "overlays/token_error_banner.h"
#include "platform/plist.h"
#include "platform/service_endpoints.h"
#include "platform/system_log.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/uikit/application.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"
#include "platform/url_session.h"
#include "tarsek/notification_names.h"
#include "tarsek/settings_keys.h"

namespace tarsek::autobackup {
namespace {

namespace fs = std::filesystem;
namespace uikit = platform::uikit;
using Step = AutoBackup::RunStep;
using Report = std::tuple<std::string, float, std::string>;

constexpr const char* kBundle = "com.example.notes";  // the test host's
// 2024-01-15 10:30:00 UTC is 21:30 on the test zone's clocks (UTC+11 in January).
constexpr const char* kFirstRunFile = "Auto_com.example.notes_2024-01-15_21_30.tarsekbackup";
// The tests place their backups relative to this moment: `kStart - kDay` is 2024-01-14 21:30 on
// the test zone's clocks, so such a backup never counts as one of today.
constexpr double kStart = 1705314600;
constexpr double kDay = 86400;

// A progress callback of its own type, so that a test can tell whether it is the one installed.
struct RecordingCallback {
  // Borrowed: copies of the callback append to the same vector, which has to outlive the last
  // report made through them.
  std::vector<Report>* reports;
  void operator()(const std::string& status, float progress, const std::string& detail) const {
    reports->emplace_back(status, progress, detail);
  }
};

// A manager over a temporary host and the toolkit, both on the fixture's virtual clock; the
// host shows one window with a plain root screen; the run shows itself on an indicator of the
// test's own.
class AutoBackupTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    uikit::setToolkitRuntime(&runtime, &notifications);
    uikit::UIDevice::currentDevice().setUserInterfaceIdiom(uikit::UIUserInterfaceIdiom::phone);
    // Views are made once the toolkit runs on the test's clock.
    hostWindow = std::make_shared<uikit::UIWindow>();
    indicator = std::make_shared<ui::FloatingBackupIndicator>();
    BackupManager::Environment env = environment();
    env.session = session.get();
    manager = std::make_unique<BackupManager>(env);
    testing::passRetryWaitsAtOnce(manager->cloudContext(), clock);
    runtime.mainQueue().drain();
    hostWindow->setRootViewController(std::make_shared<uikit::UIViewController>());
    hostWindow->makeKeyAndVisible();
    autoBackup = std::make_unique<AutoBackup>(*manager, indicator.get());
    autoBackup->setRunStepHandler([this](Step step) {
      steps.push_back(step);
      if (awaited_ == step) {
        awaited_.reset();
        foundAt_ = steps.size() - 1;
        finish();
      }
    });
    listChanges = notifications.addObserver(notifications::kBackupListDidChange,
                                            [this](const platform::Notification&) { ++listed; });
    testing::writeFile(documents("notes.txt"), "my notes");
    testing::writeFile(data("Library/Preferences/theme.plist"), "dark");
  }
  void TearDown() override {
    notifications.removeObserver(listChanges);
    autoBackup.reset();
    runFor(1);  // fades and the key window's hand-back end
    indicator->removeFromSuperview();
    indicator.reset();
    hostWindow.reset();
    ManagerFixture::TearDown();
    uikit::setToolkitRuntime(nullptr, nullptr);
  }

  // The outcomes among the steps the runs reported.
  std::vector<Step> outcomes() const {
    std::vector<Step> ends;
    std::copy_if(steps.begin(), steps.end(), std::back_inserter(ends),
                 [](Step step) { return step != Step::creating && step != Step::uploading; });
    return ends;
  }

  // Moves virtual time on in small steps until a run reports `step`; the clock then stands
  // at most one step past it. A failure when it does not come within 10 seconds.
  void advanceUntil(Step step) {
    const size_t from = waitStart();
    for (int i = 0; i < 1000; ++i) {
      if (reached(step, from)) {
        return;
      }
      runFor(0.01);
    }
    ADD_FAILURE() << "the run did not reach step " << static_cast<int>(step);
  }

  // Runs the main queue, as the host's run loop does, until a run reports `step` (or a minute
  // of real time passes, which fails the test). Virtual time stands still meanwhile: only the
  // cloud's replies arrive.
  void runUntil(Step step) {
    const size_t from = waitStart();
    platform::dispatch::runUntilIdle(runtime, clock);
    if (reached(step, from)) {
      return;
    }
    awaited_ = step;
    runUntilFinished();
    if (!awaited_) {
      passed(foundAt_);
    }
  }

  // The first step a wait looks at. A cloud reply runs on the main queue whenever it lands, so
  // steps can follow the awaited one within the same turn of a wait; when nothing was reported
  // since that wait returned, they count for the next wait, which would otherwise never see
  // them.
  size_t waitStart() const { return steps.size() == tookIn_ ? carried_ : steps.size(); }
  // Whether `step` was reported at or after `from`; notes where it was, for the next wait.
  bool reached(Step step, size_t from) {
    const auto found =
        std::find(steps.begin() + static_cast<std::ptrdiff_t>(from), steps.end(), step);
    if (found == steps.end()) {
      return false;
    }
    passed(static_cast<size_t>(found - steps.begin()));
    return true;
  }
  void passed(size_t index) {
    carried_ = index + 1;
    tookIn_ = steps.size();
  }
  void runUntilFinished() {
    if (finished_) {
      finished_ = false;
      return;
    }
    EXPECT_TRUE(testing::runMainQueueUntilStopped(runtime)) << "nothing came within a minute";
    finished_ = false;
  }
  // Ends `runUntilFinished`. On the main queue.
  void finish() {
    finished_ = true;
    runtime.mainQueue().stop();
  }

  // The messages of the lifecycle log, oldest day first, without their time stamps.
  std::vector<std::string> lifecycle() const {
    return testing::lifecycleMessages(documents("BackupLogs"));
  }
  // Counts whole lines that equal `message`; a line that merely contains it is not counted. Tests
  // use it where a line must appear an exact number of times, which `logged` does not show.
  long count(const std::string& message) const {
    const auto lines = lifecycle();
    return std::count(lines.begin(), lines.end(), message);
  }
  // Whether `expected` appear in the lifecycle log in this order (other lines between).
  ::testing::AssertionResult logged(const std::vector<std::string>& expected) const {
    return testing::containsInOrder(lifecycle(), expected);
  }

  // The automatic backup files in the backup root, sorted.
  std::vector<std::string> autoFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(documents())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("Auto_", 0) == 0 && name.ends_with(".tarsekbackup")) {
        names.push_back(name);
      }
    }
    // A directory iterator gives entries in no particular order, so the comparison with a fixed
    // list needs the sort.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A backup made as the screen makes one, at `secondsSince1970` of wall time; its ID.
  std::string makeBackup(const std::string& name, double secondsSince1970) {
    // Makes the backup synchronously through the manager, not through a run, so no step is
    // reported and `lastAutoBackupID` stays as it was. The clock is left near the given time; a
    // test that goes on to start a run sets it again.
    clock.setNow(platform::fromSecondsSince1970(secondsSince1970));
    // The duplicate guard of automatic backups counts on uptime.
    runFor(6);
    Error error;
    BackupReport report;
    // An `EXPECT`, since an `ASSERT` returns without a value and cannot stand in a function that
    // returns one.
    EXPECT_TRUE(manager->createBackupWithName(name, &error, &report)) << error.localizedDescription;
    // Lets the notices queued by the creation arrive now, so that a test can read `listed`
    // afterwards as a stable baseline.
    runFor(0);
    return report.backupID;
  }
  std::string sidecarPath(const std::string& backupID) const {
    return documents(layout::sidecarFileName(backupID));
  }
  // The backup file's name as the sidecar records it, or an empty string when the sidecar or the
  // entry is missing. A test that removes a sidecar has to ask for the name before that.
  std::string fileOf(const std::string& backupID) {
    const auto sidecar = platform::plist::readDictionary(posix, sidecarPath(backupID));
    return sidecar ? platform::plist::stringFor(*sidecar, layout::kZipFileName).value_or("") : "";
  }
  // Rewrites a sidecar's "createdDate" (none: removes it).
  void setCreatedDate(const std::string& backupID, std::optional<double> secondsSince1970) {
    // Reads the whole dictionary, changes the one entry and writes it back, so the rest of the
    // sidecar stays as the creation wrote it. The backup file and the date in its name are not
    // touched.
    auto sidecar = platform::plist::readDictionary(posix, sidecarPath(backupID));
    ASSERT_TRUE(sidecar.has_value());
    if (secondsSince1970) {
      (*sidecar)[layout::kCreatedDate] =
          platform::plist::Date(platform::fromSecondsSince1970(*secondsSince1970));
    } else {
      sidecar->erase(layout::kCreatedDate);
    }
    ASSERT_TRUE(platform::plist::writeFile(posix, sidecarPath(backupID), *sidecar));
  }

  // The run uploads only with both switches on; the first alone asks for an upload, the second
  // says that a service has been set up.
  void configureCloudUpload() {
    defaults.setBool(true, keys::kUploadToCloud);
    defaults.setBool(true, keys::kCloudBackupConfigured);
  }

  // The manager's environment holds only a plain pointer to it, so it has to live until the base
  // fixture has taken the manager down.
  std::shared_ptr<platform::net::URLSession> session =
      platform::net::URLSession::sessionWithConfiguration({});
  std::shared_ptr<uikit::UIWindow> hostWindow;
  std::shared_ptr<ui::FloatingBackupIndicator> indicator;
  std::unique_ptr<AutoBackup> autoBackup;
  std::vector<Step> steps;
  platform::NotificationCenter::Token listChanges = 0;
  int listed = 0;
  uikit::testing::UiTester tester{clock, runtime};

 private:
  std::optional<Step> awaited_;
  bool finished_ = false;
  // Set by the waits: where the next wait may begin, and how many steps there were then.
  size_t foundAt_ = 0;
  size_t carried_ = 0;
  size_t tookIn_ = 0;
};

// Follows one day through three stages in which a trigger must be turned away: while the backup is
// being made, while the indicator still shows it, and after the run, when the file of today is
// what stops it.
TEST_F(AutoBackupTest, TheFirstTriggerMakesTodaysBackupAndTriggersDuringTheRunStop) {
  autoBackup->setAutoBackupEnabled(true);
  std::vector<Report> reports;
  manager->setProgressCallback(RecordingCallback{&reports});

  autoBackup->performAutoBackupIfNeeded();
  // The flag is already up when the first trigger returns, before the main queue has run again.
  // That is what turns the second trigger away.
  EXPECT_TRUE(autoBackup->isAutoBackupRunning());
  autoBackup->performAutoBackupIfNeeded();
  advanceUntil(Step::created);

  EXPECT_EQ(autoFiles(), std::vector<std::string>{kFirstRunFile});
  EXPECT_EQ(outcomes(), std::vector<Step>{Step::created});
  ASSERT_TRUE(autoBackup->lastAutoBackupID().has_value());
  EXPECT_EQ(fileOf(*autoBackup->lastAutoBackupID()), kFirstRunFile);
  const auto backups = manager->getAllBackups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].backupName, "Auto com.example.notes 2024-01-15 21:30");
  EXPECT_TRUE(logged(
      {"=== performAutoBackupIfNeeded called ===", "Step 1: Auto backup enabled = YES",
       "Step 2: Is running = NO", "Checking for today's auto backup...", "Today string: 2024-01-15",
       std::string("Bundle ID: ") + kBundle, "❌ No auto backup for today",
       "Step 3: Has backup today = NO", "All checks passed - STARTING auto backup",
       "=== performAutoBackupInBackground called ===", "✅ Starting auto backup...",
       "=== performAutoBackupIfNeeded called ===", "Step 2: Is running = YES",
       "Auto backup already RUNNING - stopping"}));
  // Checked apart from the list above, so that nothing is asked about the order of the second
  // trigger's lines and the creation's.
  EXPECT_TRUE(logged({"✅ Starting auto backup...",
                      "Creating auto backup: Auto com.example.notes 2024-01-15 21:30",
                      "Auto backup result: SUCCESS (error: none)"}));
  // The creation's reports went to the indicator and on to the callback installed before.
  EXPECT_NE(
      std::find(reports.begin(), reports.end(), Report{"Hoàn thành!", 1.0f, "Backup thành công"}),
      reports.end());
  EXPECT_FALSE(indicator->isHidden());
  EXPECT_EQ(indicator->progressLabel()->text, "100%");
  EXPECT_EQ(listed, 1);

  // The indicator stays 2 seconds, and the flag with it.
  runFor(1.9);
  // `advanceUntil` may stand up to 0.01 seconds past the end, so this is at most 1.91 seconds in
  // and the 2 seconds are not over. The count of 2 is the trigger during the creation plus this
  // one.
  autoBackup->performAutoBackupIfNeeded();
  EXPECT_EQ(count("Auto backup already RUNNING - stopping"), 2);
  EXPECT_TRUE(autoBackup->isAutoBackupRunning());
  runFor(0.1);
  EXPECT_FALSE(autoBackup->isAutoBackupRunning());
  // The flag drops when the hiding starts; the half second gives the fade time to end before the
  // indicator counts as hidden.
  runFor(0.5);
  EXPECT_TRUE(indicator->isHidden());
  // `target` gives a pointer only when the installed function holds exactly this type. The run's
  // own forwarding callback would give null here, so this shows that the earlier callback was put
  // back.
  EXPECT_NE(manager->progressCallback().target<RecordingCallback>(), nullptr);

  // With the flag down, this trigger passes step 2 and gets as far as looking for today's file,
  // which the first run left.
  autoBackup->performAutoBackupIfNeeded();
  EXPECT_TRUE(
      logged({"Step 3: Has backup today = YES", "Already has auto backup for today - stopping"}));
  EXPECT_EQ(count("All checks passed - STARTING auto backup"), 1);
  EXPECT_EQ(autoFiles(), std::vector<std::string>{kFirstRunFile});
}

// The run takes its backup name before the copy and the file name gets its date later, so the two
// can fall on different days. Today's backup is recognised by the file name, so the new day must
// count as done and no second backup may follow a few seconds after the first.
TEST_F(AutoBackupTest, ARunStartedBeforeMidnightAndPackedAfterCountsForTheNewDay) {
  autoBackup->setAutoBackupEnabled(true);
  // 23:59:30 on the 15th on the test zone's clocks; the copy takes the clock past midnight.
  const double beforeMidnight = kStart + 2 * 3600 + 29 * 60 + 30;
  clock.setNow(platform::fromSecondsSince1970(beforeMidnight));
  // Atomic because the creation runs on the global queue. The exchange moves the clock for the
  // first matching folder only.
  std::atomic<bool> moved = false;
  // Used as a hook, not as a fault: it returns false each time, so no folder creation fails. The
  // creation of the working folder is the moment when the clock jumps by 60 seconds, from 23:59:30
  // on the 15th to 00:00:30 on the 16th.
  files.failWhen(platform::FaultInjectingFileManager::Op::createDirectory,
                 [&](const std::string& path) {
                   if (path.find("/tarsekbackup_") != std::string::npos && !moved.exchange(true)) {
                     clock.setNow(platform::fromSecondsSince1970(beforeMidnight + 60));
                   }
                   return false;
                 });

  autoBackup->performAutoBackupIfNeeded();
  advanceUntil(Step::created);
  ASSERT_EQ(outcomes(), std::vector<Step>{Step::created});
  EXPECT_EQ(autoFiles(),
            std::vector<std::string>{"Auto_com.example.notes_2024-01-16_00_00.tarsekbackup"});
  EXPECT_EQ(manager->getAllBackups().at(0).backupName, "Auto com.example.notes 2024-01-15 23:59");
  // Waits for the flag to drop. Without this the next trigger would stop at the running check and
  // never look for today's file.
  runFor(2);

  EXPECT_TRUE(autoBackup->hasAutoBackupForToday());
  autoBackup->performAutoBackupIfNeeded();
  EXPECT_TRUE(logged({"Today string: 2024-01-16", "Already has auto backup for today - stopping"}));
  EXPECT_EQ(autoFiles().size(), 1u);
}

TEST_F(AutoBackupTest, TheCheckStopsWhenSwitchedOffDoneTodayOrTheHostIsBusy) {
  // Switched off.
  autoBackup->performAutoBackupIfNeeded();
  EXPECT_TRUE(logged({"Step 1: Auto backup enabled = NO", "Auto backup is DISABLED - stopping"}));

  // Another backup, restore or import holds the host (here one of another process).
  autoBackup->setAutoBackupEnabled(true);
  // A second lock object on the same temporary folder stands for the other process. The host stays
  // taken for as long as `hold` exists.
  OperationLock other(posix, testHost.host().temporaryDirectory());
  Error error;
  auto hold = other.tryAcquire(&error);
  ASSERT_NE(hold, nullptr) << error.localizedDescription;
  autoBackup->performAutoBackupIfNeeded();
  EXPECT_TRUE(logged({"Step 3: Has backup today = NO",
                      "A backup, restore or import is running - stopping, the next trigger "
                      "tries again"}));
  hold.reset();

  // A manual backup made today whose name begins with "Auto" is today's automatic backup.
  makeBackup("Auto by hand", kStart);
  EXPECT_TRUE(autoBackup->hasAutoBackupForToday());
  autoBackup->performAutoBackupIfNeeded();
  EXPECT_TRUE(
      logged({"Step 3: Has backup today = YES", "Already has auto backup for today - stopping"}));

  // Gives a run that was started by mistake the time to report a step or show the indicator, so
  // that the checks below for their absence mean something.
  runFor(1);
  EXPECT_EQ(count("All checks passed - STARTING auto backup"), 0);
  EXPECT_FALSE(autoBackup->isAutoBackupRunning());
  EXPECT_EQ(indicator->indicatorWindow(), nullptr);  // never shown
  // A trigger that is turned away reports no step, not even `notNeeded`; that outcome belongs to
  // `performAutoBackupInBackground`, as the end of this test shows.
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(autoFiles().size(), 1u);

  // The claim itself checks again, for callers that come straight to it.
  autoBackup->setAutoBackupEnabled(false);
  autoBackup->performAutoBackupInBackground();
  EXPECT_TRUE(logged({"=== performAutoBackupInBackground called ===", "Auto backup is disabled"}));
  autoBackup->setAutoBackupEnabled(true);
  autoBackup->performAutoBackupInBackground();
  EXPECT_TRUE(logged({"Auto backup already exists for today"}));
  EXPECT_EQ(outcomes(), (std::vector<Step>{Step::notNeeded, Step::notNeeded}));
  EXPECT_FALSE(autoBackup->isAutoBackupRunning());
}

TEST_F(AutoBackupTest, ACreationRefusedBecauseTheHostIsBusyIsNoFailureAndTheNextTriggerMakesIt) {
  autoBackup->setAutoBackupEnabled(true);
  OperationLock other(posix, testHost.host().temporaryDirectory());
  auto hold = other.tryAcquire(nullptr);
  ASSERT_NE(hold, nullptr);
  // The operation began after the checks: the run itself finds the host taken.
  manager->setIsRunningAutoBackup(true);
  autoBackup->executeAutoBackup();
  advanceUntil(Step::postponed);
  EXPECT_EQ(outcomes(), std::vector<Step>{Step::postponed});
  EXPECT_TRUE(logged({"Auto backup postponed: another backup, restore or import is running"}));
  // Checked without moving time on: a postponed run drops the flag at once, whereas the other ends
  // of a creation keep it until the indicator's delay is over.
  EXPECT_FALSE(autoBackup->isAutoBackupRunning());
  runFor(0.5);
  EXPECT_TRUE(indicator->isHidden());
  EXPECT_TRUE(autoFiles().empty());

  hold.reset();
  runFor(10);
  autoBackup->performAutoBackupIfNeeded();
  advanceUntil(Step::created);
  EXPECT_EQ(outcomes(), (std::vector<Step>{Step::postponed, Step::created}));
  EXPECT_EQ(autoFiles().size(), 1u);
}

TEST_F(AutoBackupTest, AFailedBackupShowsTheErrorForThreeSecondsThenTheIndicatorGoes) {
  autoBackup->setAutoBackupEnabled(true);
  std::vector<Report> reports;
  manager->setProgressCallback(RecordingCallback{&reports});
  files.failOn(platform::FaultInjectingFileManager::Op::createDirectory, "/tarsekbackup_");

  autoBackup->performAutoBackupIfNeeded();
  advanceUntil(Step::failed);
  EXPECT_EQ(outcomes(), std::vector<Step>{Step::failed});
  const auto lines = lifecycle();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           return line.starts_with("Auto backup result: FAILED (error: ") &&
                                  line != "Auto backup result: FAILED (error: none)";
                         }),
            lines.end());
  EXPECT_TRUE(autoFiles().empty());
  // The ring falls to zero with "0%", then the label says what went wrong.
  runFor(0.1);
  EXPECT_EQ(indicator->progressLabel()->text, "0%");
  EXPECT_EQ(indicator->progressRingLayer()->strokeEnd(), 0);
  runFor(0.4);
  EXPECT_FALSE(indicator->isHidden());
  EXPECT_EQ(indicator->progressLabel()->text, "Lỗi!");
  EXPECT_EQ(indicator->progressRingLayer()->strokeEnd(), 0);

  runFor(2.4);  // 2.9 seconds after the end
  EXPECT_FALSE(indicator->isHidden());
  EXPECT_TRUE(autoBackup->isAutoBackupRunning());
  runFor(0.1);
  EXPECT_FALSE(autoBackup->isAutoBackupRunning());
  runFor(0.5);
  EXPECT_TRUE(indicator->isHidden());
  EXPECT_NE(manager->progressCallback().target<RecordingCallback>(), nullptr);
}

// At its end a run puts the earlier callback back only if its own is still installed. Otherwise a
// screen that started a flow while the indicator was showing would lose its progress reports.
TEST_F(AutoBackupTest, AFlowThatInstalledItsCallbackDuringTheRunKeepsIt) {
  autoBackup->setAutoBackupEnabled(true);
  std::vector<Report> before;
  manager->setProgressCallback(RecordingCallback{&before});
  autoBackup->performAutoBackupIfNeeded();
  advanceUntil(Step::created);
  // A screen's flow takes over the callback while the indicator still shows.
  bool screenCallbackCalled = false;
  manager->setProgressCallback(
      [&](const std::string&, float, const std::string&) { screenCallbackCalled = true; });
  // Covers the 2 seconds after which the run ends and would have restored the callback.
  runFor(2.5);
  EXPECT_EQ(manager->progressCallback().target<RecordingCallback>(), nullptr);
  manager->reportProgress("Đang khôi phục...", 0.5f, "");
  runFor(0);
  EXPECT_TRUE(screenCallbackCalled);
}

TEST_F(AutoBackupTest, ATapOnTheIndicatorExplainsTheRunningBackup) {
  autoBackup->setAutoBackupEnabled(true);
  autoBackup->performAutoBackupIfNeeded();
  runFor(0.5);  // made; the indicator has faded in and handed key status back
  ASSERT_TRUE(tester.tap(uikit::testing::byType<ui::FloatingBackupIndicator>("indicator")));
  runFor(0.5);
  const auto alert = tester.offeredAlert();
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->title, "Auto Backup đang chạy");
  EXPECT_EQ(alert->message,
            "Backup tự động đang được thực hiện, vui lòng giữ ứng dụng luôn hoạt động");
  ASSERT_EQ(alert->actions.size(), 1u);
  EXPECT_EQ(alert->actions[0].title, "OK");
  // A tap while the alert goes after its "OK" shows it again once it has gone.
  ASSERT_TRUE(tester.tap(uikit::testing::byText("OK")));
  ASSERT_TRUE(tester.tap(uikit::testing::byType<ui::FloatingBackupIndicator>("indicator")));
  runFor(0.5);
  ASSERT_TRUE(tester.advanceUntil([&] { return tester.offeredAlert().has_value(); }, 1));
  EXPECT_EQ(tester.offeredAlert()->title, "Auto Backup đang chạy");
  EXPECT_TRUE(tester.chooseAction("OK"));
  EXPECT_FALSE(tester.offeredAlert().has_value());
}

// Sets up one backup of each kind that pruning treats differently: one without a date, one with an
// older date, and one whose sidecar is gone. Only the first two may disappear.
TEST_F(AutoBackupTest, PruningKeepsTheBackupJustMadeAndNeverRemovesAFileWithoutSidecar) {
  const std::string undated = makeBackup("Auto three days ago", kStart - 3 * kDay);
  setCreatedDate(undated, std::nullopt);
  const std::string older = makeBackup("Auto two days ago", kStart - 2 * kDay);
  const std::string orphan = makeBackup("Auto yesterday", kStart - kDay);
  // The names are read while the sidecars exist; after the removal below, `fileOf` would return an
  // empty string for the orphan.
  const std::string orphanFile = fileOf(orphan);
  const std::string olderFile = fileOf(older);
  const std::string undatedFile = fileOf(undated);
  ASSERT_TRUE(fs::remove(sidecarPath(orphan)));
  clock.setNow(platform::fromSecondsSince1970(kStart));
  // Gets past the duplicate guard, as `makeBackup` does. Six seconds after 21:30:00 is still the
  // same minute, so the run's file carries the name in `kFirstRunFile`.
  runFor(6);
  const int listedBefore = listed;

  platform::syslog::Capture system;
  autoBackup->setAutoBackupEnabled(true);
  defaults.setBool(true, keys::kAutoDeleteOldBackups);
  autoBackup->performAutoBackupIfNeeded();
  advanceUntil(Step::created);
  ASSERT_EQ(outcomes(), std::vector<Step>{Step::created});

  // The orphan is a day older, so it sorts before the file of this run.
  EXPECT_EQ(autoFiles(), (std::vector<std::string>{orphanFile, kFirstRunFile}));
  EXPECT_FALSE(fs::exists(sidecarPath(older)));
  EXPECT_FALSE(fs::exists(sidecarPath(undated)));
  EXPECT_TRUE(fs::exists(sidecarPath(*autoBackup->lastAutoBackupID())));
  EXPECT_TRUE(system.contains(
      "[BackupManager] ⚠️ Auto backup file without metadata (orphaned): " + orphanFile));
  EXPECT_TRUE(system.contains("[BackupManager] Deleted old auto backup: " + olderFile));
  EXPECT_TRUE(system.contains("[BackupManager] Deleted old auto backup: " + undatedFile));
  EXPECT_TRUE(system.contains("[BackupManager] Cleaned up 2 old auto backups"));
  // The creation's notice and the pruning's.
  EXPECT_EQ(listed - listedBefore, 2);
}

// A second automatic backup in one minute (a manual run of today's, say) takes the numbered
// name beside the first: the daily check counts it for its day and pruning treats it as any
// other automatic backup.
TEST_F(AutoBackupTest, NumberedBackupsOfOneMinuteCountForTheirDayAndArePruned) {
  const std::string yesterdayFile = "Auto_com.example.notes_2024-01-14_21_30.tarsekbackup";
  const std::string yesterdayAgainFile = "Auto_com.example.notes_2024-01-14_21_30_2.tarsekbackup";
  const std::string todayAgainFile = "Auto_com.example.notes_2024-01-15_21_30_2.tarsekbackup";
  const std::string yesterday = makeBackup("Auto yesterday", kStart - kDay);
  const std::string yesterdayAgain = makeBackup("Auto yesterday again", kStart - kDay + 10);
  EXPECT_EQ(fileOf(yesterday), yesterdayFile);
  EXPECT_EQ(fileOf(yesterdayAgain), yesterdayAgainFile);

  clock.setNow(platform::fromSecondsSince1970(kStart));
  runFor(6);
  EXPECT_FALSE(autoBackup->hasAutoBackupForToday());
  autoBackup->setAutoBackupEnabled(true);
  autoBackup->performAutoBackupIfNeeded();
  advanceUntil(Step::created);
  ASSERT_EQ(outcomes(), std::vector<Step>{Step::created});
  const std::string todays = *autoBackup->lastAutoBackupID();
  runFor(3);
  const std::string todayAgain = makeBackup("Auto by hand", kStart + 20);
  EXPECT_EQ(fileOf(todays), kFirstRunFile);
  EXPECT_EQ(fileOf(todayAgain), todayAgainFile);
  EXPECT_EQ(autoFiles(), (std::vector<std::string>{yesterdayFile, yesterdayAgainFile, kFirstRunFile,
                                                   todayAgainFile}));
  EXPECT_EQ(manager->getAllBackups().size(), 4u);

  // Only the numbered one left of today: still today's backup.
  Error error;
  ASSERT_TRUE(manager->deleteBackupWithID(todays, &error)) << error.localizedDescription;
  EXPECT_TRUE(autoBackup->hasAutoBackupForToday());
  EXPECT_TRUE(logged({"✅ Found auto backup: " + todayAgainFile}));

  platform::syslog::Capture system;
  autoBackup->deleteOldAutoBackups();
  runFor(0);
  EXPECT_EQ(autoFiles(), std::vector<std::string>{todayAgainFile});
  EXPECT_TRUE(fs::exists(sidecarPath(todayAgain)));
  EXPECT_FALSE(fs::exists(sidecarPath(yesterday)));
  EXPECT_FALSE(fs::exists(sidecarPath(yesterdayAgain)));
  EXPECT_TRUE(system.contains("[BackupManager] Deleted old auto backup: " + yesterdayAgainFile));
  EXPECT_TRUE(system.contains("[BackupManager] Cleaned up 2 old auto backups"));
}

TEST_F(AutoBackupTest, PruningKeepsTheNamedBackupOverANewerOneAndLeavesManualBackups) {
  const std::string kept = makeBackup("Auto the one made", kStart - 2 * kDay);
  const std::string newer = makeBackup("Auto dated later", kStart - kDay);
  const std::string manual = makeBackup("Notes by hand", kStart);
  platform::syslog::Capture system;

  // While another operation holds the host nothing is pruned, and the log says why.
  {
    OperationLock other(posix, testHost.host().temporaryDirectory());
    auto hold = other.tryAcquire(nullptr);
    ASSERT_NE(hold, nullptr);
    autoBackup->deleteOldAutoBackups(kept);
    runFor(0);
    EXPECT_TRUE(fs::exists(sidecarPath(newer)));
    EXPECT_EQ(autoFiles().size(), 2u);
    EXPECT_TRUE(system.contains("[BackupManager] ❌ Cannot delete old auto backup " + fileOf(newer) +
                                ": Another backup, restore or import is running"));
  }

  autoBackup->deleteOldAutoBackups(kept);
  runFor(0);
  EXPECT_TRUE(fs::exists(sidecarPath(kept)));
  EXPECT_FALSE(fs::exists(sidecarPath(newer)));
  EXPECT_TRUE(fs::exists(sidecarPath(manual)));
  EXPECT_EQ(autoFiles(), std::vector<std::string>{fileOf(kept)});

  // One automatic backup left: nothing to do, and nothing is announced.
  const int listedBefore = listed;
  autoBackup->deleteOldAutoBackups();
  runFor(0);
  EXPECT_TRUE(system.contains("[BackupManager] Only 1 auto backup(s), no cleanup needed"));
  EXPECT_EQ(listed, listedBefore);
  EXPECT_TRUE(fs::exists(sidecarPath(kept)));

  // Without a backup named, the newest dated one stays: one without a date is the oldest,
  // even when it was made last.
  const std::string undated = makeBackup("Auto undated", kStart + kDay);
  setCreatedDate(undated, std::nullopt);
  autoBackup->deleteOldAutoBackups();
  runFor(0);
  EXPECT_TRUE(fs::exists(sidecarPath(kept)));
  EXPECT_FALSE(fs::exists(sidecarPath(undated)));
  EXPECT_EQ(autoFiles(), std::vector<std::string>{fileOf(kept)});
}

TEST_F(AutoBackupTest, TheSettingsReachTheStoreOnDisk) {
  EXPECT_TRUE(autoBackup->isFirstLaunch());
  EXPECT_FALSE(autoBackup->isAutoBackupEnabled());
  autoBackup->setFirstLaunchCompleted();
  autoBackup->setAutoBackupEnabled(true);
  // A second settings object on the same file sees only what has been written to disk, so values
  // that the setters kept in memory alone would fail here.
  platform::Settings reread(posix, testHost.host().preferencesPath(), kBundle);
  EXPECT_TRUE(reread.boolForKey(keys::kFirstLaunchCompleted));
  EXPECT_TRUE(reread.boolForKey(keys::kAutoBackupEnabled));
  EXPECT_FALSE(autoBackup->isFirstLaunch());

  // Raises the flag without a run behind it. `forceCheckAutoBackup` cannot tell the difference and
  // must leave it; only `resetAutoBackupState` takes it down.
  manager->setIsRunningAutoBackup(true);
  autoBackup->forceCheckAutoBackup();
  EXPECT_TRUE(logged({"=== Force checking auto backup ===",
                      "Auto backup is actually running - NOT resetting flag"}));
  EXPECT_TRUE(autoBackup->isAutoBackupRunning());
  autoBackup->resetAutoBackupState();
  EXPECT_TRUE(logged({"Resetting auto backup state"}));
  EXPECT_FALSE(autoBackup->isAutoBackupRunning());
}

// The same, with the cloud services on loopback.
class AutoBackupCloudTest : public AutoBackupTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    // The endpoints are shared by the whole process. They point to the fake before the base
    // fixture builds the manager, and the earlier ones are put back at the very end of `TearDown`.
    previousEndpoints_ = platform::net::ServiceEndpoints::current();
    platform::net::ServiceEndpoints::setCurrent(testing::endpointsAt(fake));
    AutoBackupTest::SetUp();
  }
  void TearDown() override {
    // Whatever the upload left running (its retention pass) ends before the fake does.
    manager->notifyWhenCloudIdle([this] { finish(); });
    runUntilFinished();
    // Read before the base fixture is taken down. After every cloud test the lifecycle log is
    // searched for the client secret and the refresh tokens, because a log kept among the host's
    // documents must not hold them.
    const std::string log = [&] {
      std::string all;
      for (const auto& line : lifecycle()) {
        all += line + "\n";
      }
      return all;
    }();
    for (const char* secret : {testing::kGoogleClientSecret, testing::kGoogleRefreshToken,
                               "1//rejected-refresh-token"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    AutoBackupTest::TearDown();
    // Its open connections would keep the fake waiting at its end.
    session.reset();
    platform::net::ServiceEndpoints::setCurrent(previousEndpoints_);
  }

  // The fake then knows one client and one refresh token, and refuses a token it was not given.
  void seedGoogle() {
    ASSERT_EQ(fake.control("POST", "/_fake/seed",
                           {{"google",
                             {{"clients",
                               {{{"client_id", testing::kGoogleClientID},
                                 {"client_secret", testing::kGoogleClientSecret}}}},
                              {"refresh_tokens", {testing::kGoogleRefreshToken}}}}})
                  .status,
              200);
  }
  // The token is a parameter so that a test can configure one the fake was not seeded with, while
  // the rest of the set-up stays valid.
  void configureGoogle(const std::string& refreshToken) {
    seedGoogle();
    defaults.setInteger(0, keys::kCloudStorageType);
    manager->setCredential(testing::kGoogleClientID, keys::kGoogleDriveClientID);
    manager->setCredential(testing::kGoogleClientSecret, keys::kGoogleDriveClientSecret);
    manager->setCredential(refreshToken, keys::kGoogleDriveRefreshToken);
    configureCloudUpload();
  }
  // Drive lists folders as files with a MIME type of their own; they are left out so that only
  // uploaded backups are compared.
  std::vector<std::string> driveFileNames() const {
    const nlohmann::json state = fake.control("GET", "/_fake/state").json();
    std::vector<std::string> names;
    for (const auto& file : state["google"]["files"]) {
      if (file["mimeType"] != "application/vnd.google-apps.folder") {
        names.push_back(file["name"].get<std::string>());
      }
    }
    return names;
  }
  size_t bannersShown() const {
    return tester.findAll(uikit::testing::byTag(ui::kTokenErrorBannerTag)).size();
  }

  // Destroyed before the members of the base fixture, which is why `TearDown` has to let go of the
  // session itself.
  fakes::FakeCloudProcess fake;

 private:
  platform::net::ServiceEndpoints previousEndpoints_;
};

TEST_F(AutoBackupCloudTest, ARejectedRefreshTokenShowsTheBannerAndMakesNoBackup) {
  configureGoogle("1//rejected-refresh-token");
  autoBackup->setAutoBackupEnabled(true);
  autoBackup->performAutoBackupIfNeeded();
  // The token check needs a reply from the fake, which comes in real time, so moving the virtual
  // clock would not bring it.
  runUntil(Step::tokenInvalid);
  EXPECT_EQ(outcomes(), std::vector<Step>{Step::tokenInvalid});
  EXPECT_TRUE(logged({"Upload to cloud enabled, checking token validity..."}));
  const auto lines = lifecycle();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           return line.starts_with("❌ Token invalid: ") &&
                                  line.size() > std::string("❌ Token invalid: ").size();
                         }),
            lines.end());
  EXPECT_FALSE(autoBackup->isAutoBackupRunning());
  runFor(1);
  EXPECT_EQ(bannersShown(), 1u);
  EXPECT_TRUE(autoFiles().empty());
  // The token is checked before the run proper starts, so a rejected one means that the indicator
  // was never shown.
  EXPECT_EQ(indicator->indicatorWindow(), nullptr);
}

TEST_F(AutoBackupCloudTest, TheUploadSendsTheBackupThisRunMadeThenTheIndicatorGoes) {
  configureGoogle(testing::kGoogleRefreshToken);
  // A backup whose sidecar dates it later, so that the catalogue lists it first.
  const std::string other = makeBackup("Later by hand", kStart - kDay);
  // The catalogue now puts this backup first, ahead of the run's own. An upload that took the
  // first entry instead of the ID the run got from its creation would send the wrong file, and
  // `driveFileNames` would show it.
  setCreatedDate(other, kStart + kDay);
  clock.setNow(platform::fromSecondsSince1970(kStart));
  autoBackup->setAutoBackupEnabled(true);

  autoBackup->performAutoBackupIfNeeded();
  // Each stage needs its own kind of wait: the token check depends on the fake's reply, the
  // creation on virtual time, and the upload on replies again.
  runUntil(Step::creating);
  advanceUntil(Step::uploading);
  runUntil(Step::uploaded);
  ASSERT_EQ(outcomes(), std::vector<Step>{Step::uploaded});
  EXPECT_EQ(manager->getAllBackups().at(0).backupID, other);
  EXPECT_EQ(driveFileNames(),
            std::vector<std::string>{"Auto_com.example.notes_2024-01-15_21_30.tarsekbackup"});
  EXPECT_TRUE(logged({"✅ Token valid, proceeding with auto backup", "✅ Starting auto backup...",
                      "Auto backup result: SUCCESS (error: none)", "Starting cloud upload...",
                      "Auto backup uploaded to cloud successfully"}));
  runFor(0.5);
  EXPECT_EQ(indicator->progressLabel()->text, "100%");
  EXPECT_EQ(indicator->iconView()->image, indicator->uploadIcon());
  EXPECT_TRUE(autoBackup->isAutoBackupRunning());
  // Virtual time stood still in `runUntil`, so 0.5 and 1.5 seconds add up to the full 2 seconds
  // after the upload ended.
  runFor(1.5);
  EXPECT_FALSE(autoBackup->isAutoBackupRunning());
  runFor(1);
  EXPECT_TRUE(indicator->isHidden());
  // The indicator outlives the run and the next one starts with a creation, so it must have its
  // backup look again once it is hidden.
  EXPECT_EQ(indicator->iconView()->image, indicator->backupIcon());
  EXPECT_EQ(bannersShown(), 0u);
}

TEST_F(AutoBackupCloudTest, AnUnreachableServiceDoesNotCostTheLocalBackup) {
  configureGoogle(testing::kGoogleRefreshToken);
  // A 503 says nothing about the token, unlike a rejection. The count is high so that the fault
  // still holds when the upload asks for a token after the check did.
  ASSERT_EQ(fake.control("POST", "/_fake/faults",
                         {{"method", "POST"},
                          {"path", "/google-oauth/token"},
                          {"count", 100},
                          {"status", 503}})
                .status,
            200);
  autoBackup->setAutoBackupEnabled(true);
  autoBackup->performAutoBackupIfNeeded();
  runUntil(Step::creating);
  advanceUntil(Step::uploading);
  runUntil(Step::uploadFailed);
  ASSERT_EQ(outcomes(), std::vector<Step>{Step::uploadFailed});
  EXPECT_EQ(autoFiles(), std::vector<std::string>{kFirstRunFile});
  const auto lines = lifecycle();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           return line.starts_with("⚠️ Cloud unreachable (") &&
                                  line.ends_with("), proceeding with auto backup");
                         }),
            lines.end());
  EXPECT_TRUE(logged({"Starting cloud upload...", "Failed to upload auto backup to cloud"}));
  runFor(0.5);
  EXPECT_EQ(indicator->progressLabel()->text, "Upload thất bại");
  EXPECT_EQ(indicator->progressRingLayer()->strokeEnd(), 0);
  // 2.5 seconds after the end the flag is already down, so a failed upload keeps the indicator for
  // the shorter delay; the 3 seconds belong to a failed creation.
  runFor(2);
  EXPECT_FALSE(autoBackup->isAutoBackupRunning());
  EXPECT_EQ(bannersShown(), 0u);
  EXPECT_TRUE(driveFileNames().empty());
}

}  // namespace
}  // namespace tarsek::autobackup
