#include "tarsek/backup_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud/oauth_flows.h"
#include "core/testing/manager_fixture.h"
#include "platform/date_format.h"
#include "platform/service_endpoints.h"
#include "platform/system_log.h"
#include "platform/testing/sync_recording_file_manager.h"
#include "tarsek/settings_keys.h"

namespace tarsek {
namespace {

using testing::ManagerFixture;

class BackupManagerTest : public ManagerFixture {};

TEST_F(BackupManagerTest, PathsComeFromTheHostContainer) {
  EXPECT_EQ(manager->getBackupPath(), manager->backupRootPath());
  EXPECT_EQ(manager->backupRootPath(), testHost.folder() + "/Data/Documents");
  EXPECT_EQ(manager->appDataPath(), testHost.folder() + "/Data");
  EXPECT_EQ(BackupManager::deviceModel(), platform::Host::deviceModel());
}

TEST_F(BackupManagerTest, InitLogsThePathsAndRetriesPendingFoldersTwoSecondsLater) {
  const std::string stale = documents("tarsekbackup_Notes_20240101-000000");
  testing::writeFile(stale + "/file.txt", "left over");
  defaults.setObject(platform::plist::Value(platform::plist::Array{platform::plist::Value(stale)}),
                     keys::kPendingCleanupFolders);
  manager.reset();
  runtime.mainQueue().drain();

  platform::syslog::Capture capture;
  manager = std::make_unique<BackupManager>(environment());
  EXPECT_EQ(capture.lines().at(0), "[BackupManager] Backup path: " + documents());
  EXPECT_EQ(capture.lines().at(1), "[BackupManager] App data path: " + data());

  runFor(1.9);
  EXPECT_TRUE(testing::exists(stale));
  runFor(0.1);
  EXPECT_FALSE(testing::exists(stale));
  EXPECT_FALSE(defaults.objectForKey(keys::kPendingCleanupFolders));
}

TEST_F(BackupManagerTest, ProgressIsDeliveredOnTheMainQueueInOrder) {
  // Without a callback nothing is queued.
  manager->reportProgress("Sao chép dữ liệu...", 0.1f, "Bắt đầu...");
  EXPECT_EQ(runtime.mainQueue().pending(), 0u);

  std::vector<std::string> seen;
  manager->setProgressCallback(
      [&](const std::string& status, float progress, const std::string& detail) {
        seen.push_back(status + "|" + platform::format("%.2f", progress) + "|" + detail);
      });
  std::thread worker([&] {
    manager->reportProgress("a", 0.1f, "one");
    manager->reportProgress("b", 0.5f, "two");
    manager->reportProgress("c", 1.0f, "three");
  });
  worker.join();
  EXPECT_TRUE(seen.empty());  // nothing runs off the main queue
  runtime.mainQueue().drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"a|0.10|one", "b|0.50|two", "c|1.00|three"}));

  // Cleared after the report was queued: dropped.
  manager->reportProgress("late", 0.9f, "");
  manager->setProgressCallback(nullptr);
  runtime.mainQueue().drain();
  EXPECT_EQ(seen.size(), 3u);

  // Replaced after the report was queued: the current callback gets it.
  std::vector<std::string> second;
  manager->setProgressCallback(
      [&](const std::string& s, float, const std::string&) { seen.push_back("old " + s); });
  manager->reportProgress("swap", 0.2f, "");
  manager->setProgressCallback(
      [&](const std::string& s, float, const std::string&) { second.push_back(s); });
  runtime.mainQueue().drain();
  EXPECT_EQ(second, std::vector<std::string>{"swap"});
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(BackupManagerTest, LifecycleLinesGoToTheDayFileAndTheSystemLog) {
  platform::syslog::Capture capture;
  manager->logAppLifecycle("Step 1: Preparing backup...");
  EXPECT_TRUE(capture.contains("[BackupManager] Step 1: Preparing backup..."));
  const std::string day = platform::formatDate(clock.now(), "yyyy-MM-dd");
  const std::string text =
      testing::readFile(documents("BackupLogs/tarsek_lifecycle_" + day + ".log"));
  EXPECT_TRUE(
      platform::hasPrefix(text, "=== App Lifecycle Log - 2024-01-15 10:30:00 +0000 ===\n\n"));
  EXPECT_TRUE(platform::hasSuffix(text, "] Step 1: Preparing backup...\n"));
}

// Log lines are written at once and forced to storage at the end of the operation: a power
// cut after a backup keeps every line both logs hold.
TEST_F(BackupManagerTest, ABackupEndsWithEveryLogLineOnStorage) {
  testing::writeFile(data("Library/Preferences/notes.plist"), "prefs");
  testing::writeFile(documents("note.txt"), "note");
  testing::SyncRecordingFileManager recording{files};
  LogViewController recordedLogger{recording, clock, runtime.mainQueue(), documents()};
  auto env = environment();
  env.files = &recording;
  env.logger = &recordedLogger;
  manager.reset();
  runtime.mainQueue().drain();
  manager = std::make_unique<BackupManager>(env);
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Notes", &error)) << error.localizedDescription;
  const std::string day = platform::formatDate(clock.now(), "yyyy-MM-dd");
  const std::string lifecycle = documents("BackupLogs/tarsek_lifecycle_" + day + ".log");
  const std::string operation = *recordedLogger.currentLogFile();
  for (const std::string& log : {lifecycle, operation}) {
    const uint64_t length = posix.attributesOfItem(log)->size;
    EXPECT_GT(length, 0u) << log;
    EXPECT_EQ(recording.synchronizedLength(log), length) << log;
  }
  manager.reset();
  runtime.mainQueue().drain();
}

TEST_F(BackupManagerTest, AScreensAuthorisationFlowsAnswerOnTheMainQueue) {
  // Nothing listens on port 1: the token request fails at once with a transport error.
  const platform::net::ServiceEndpoints previous = platform::net::ServiceEndpoints::current();
  platform::net::ServiceEndpoints endpoints = previous;
  ASSERT_TRUE(endpoints.setBaseURL(platform::net::Service::googleOAuth, "http://127.0.0.1:1"));
  platform::net::ServiceEndpoints::setCurrent(endpoints);

  std::unique_ptr<OAuthFlows> flows = manager->makeOAuthFlows();
  std::optional<std::optional<std::string>> answer;
  bool onMain = false;
  flows->startTokenFetch(CloudService::googleDrive, {"refresh", "client", "secret"},
                         [&](const std::optional<std::string>& token) {
                           answer = token;
                           onMain = runtime.mainQueue().isCurrent();
                           runtime.mainQueue().stop();
                         });
  // The main queue runs as a host's run loop does until the answer stops it.
  EXPECT_TRUE(testing::runMainQueueUntilStopped(runtime));
  platform::net::ServiceEndpoints::setCurrent(previous);

  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_TRUE(onMain);
  EXPECT_FALSE(flows->cache(CloudService::googleDrive).entry());
}

}  // namespace
}  // namespace tarsek
