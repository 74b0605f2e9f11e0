#include "logging/log_view_controller.h"

#include <gtest/gtest.h>

#include "platform/system_log.h"
#include "platform/testing/sync_recording_file_manager.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek {
namespace {

using platform::fromSecondsSince1970;

class OperationLogTest : public ::testing::Test {
 protected:
  void TearDown() override { main.drain(); }
  testing::ScopedDefaultTimeZone zone_{"Asia/Ho_Chi_Minh"};  // UTC+7, no daylight saving
  testing::TempDir documents;
  platform::FileManager& files = platform::PosixFileManager::shared();
  // 2024-01-15 17:30:00 in the device time zone.
  platform::VirtualClock clock{fromSecondsSince1970(1705314600)};
  platform::dispatch::MainQueue main;
};

TEST_F(OperationLogTest, FirstLineStartsTheFileWithItsHeaderLaterLinesAppend) {
  LogViewController logger(files, clock, main, documents.path());
  EXPECT_FALSE(logger.currentLogFile());
  EXPECT_FALSE(testing::exists(documents / "BackupLogs"));  // created by the first line

  platform::syslog::Capture capture;
  logger.addLog("=== Starting Optimized Backup ===");
  clock.advance(platform::seconds(2));
  logger.addLog("Backup name: Tiếng Việt ✅");

  const std::string path = documents / "BackupLogs/backup_2024-01-15_17-30-00.log";
  EXPECT_EQ(logger.currentLogFile(), path);
  EXPECT_EQ(testing::readFile(path),
            "=== Backup/Restore Log ===\nStarted: 15/01/2024 17:30:00\n\n"
            "[17:30:00] === Starting Optimized Backup ===\n"
            "[17:30:02] Backup name: Tiếng Việt ✅\n");
  EXPECT_EQ(logger.logs(), (std::vector<std::string>{"[17:30:00] === Starting Optimized Backup ===",
                                                     "[17:30:02] Backup name: Tiếng Việt ✅"}));
  EXPECT_EQ(capture.lines(), logger.logs());

  // A new file only after closeLogFile; clearLogs touches no file.
  logger.clearLogs();
  EXPECT_TRUE(logger.logs().empty());
  logger.closeLogFile();
  clock.advance(platform::seconds(60));
  logger.addLog("next run");
  EXPECT_TRUE(testing::exists(documents / "BackupLogs/backup_2024-01-15_17-31-02.log"));
}

// Each line is in the file at once, so a killed process loses none; storage is forced once
// per operation, when asked or when the file is closed.
TEST_F(OperationLogTest, LinesAreWrittenAtOnceAndSynchronizedWhenAsked) {
  testing::SyncRecordingFileManager recording{files};
  LogViewController logger(recording, clock, main, documents.path());
  logger.addLog("one");
  logger.addLog("two");
  const std::string path = *logger.currentLogFile();
  EXPECT_TRUE(platform::hasSuffix(testing::readFile(path), "[17:30:00] one\n[17:30:00] two\n"));
  EXPECT_TRUE(recording.takeSynchronized().empty());
  logger.synchronize();
  EXPECT_EQ(recording.takeSynchronized(), std::vector<std::string>{path});
  logger.synchronize();
  EXPECT_TRUE(recording.takeSynchronized().empty());
  logger.addLog("three");
  logger.closeLogFile();
  EXPECT_EQ(recording.takeSynchronized(), std::vector<std::string>{path});
  EXPECT_TRUE(platform::hasSuffix(testing::readFile(path), "[17:30:00] three\n"));
}

TEST_F(OperationLogTest, TwoRunsInOneSecondShareTheFileAndKeepEachOthersLines) {
  const std::string header = "=== Backup/Restore Log ===\nStarted: 15/01/2024 17:30:00\n\n";
  {
    LogViewController first(files, clock, main, documents.path());
    first.addLog("first run");
  }
  LogViewController second(files, clock, main, documents.path());  // the next process
  second.addLog("second run");
  EXPECT_EQ(testing::readFile(documents / "BackupLogs/backup_2024-01-15_17-30-00.log"),
            header + "[17:30:00] first run\n" + header + "[17:30:00] second run\n");
}

TEST_F(OperationLogTest, DeletedFileIsNotRecreated) {
  LogViewController logger(files, clock, main, documents.path());
  logger.addLog("one");
  ASSERT_TRUE(files.removeItem(*logger.currentLogFile()));
  logger.addLog("two");
  EXPECT_FALSE(testing::exists(*logger.currentLogFile()));
  EXPECT_EQ(logger.logs().back(), "[17:30:00] two");
}

TEST_F(OperationLogTest, ListsLogFilesNewestFirstAndCountsEverythingFound) {
  class CountingView : public LogListView {
   public:
    void reloadData() override { ++reloads; }
    int reloads = 0;
  } view;
  testing::writeFile(documents / "BackupLogs/tarsek_lifecycle_2024-01-14.log", "old");
  testing::writeFile(documents / "BackupLogs/notes.txt", "not a log");
  testing::writeFile(documents / "BackupLogs/backup_2024-01-15_17-30-00.log", "newer");

  LogViewController logger(files, clock, main, documents.path());
  main.drain();  // the reload queued by the constructor finds no list yet
  logger.setTableView(&view);
  platform::syslog::Capture capture;
  logger.loadLogFiles();
  EXPECT_TRUE(capture.contains("[LogViewController] Found 3 files in logs dir"));
  EXPECT_TRUE(capture.contains("[LogViewController] Total log items: 2"));
  EXPECT_TRUE(capture.contains(
      "[LogViewController] Added log file: tarsek_lifecycle_2024-01-14.log (0.0 KB)"));
  const auto items = logger.logItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].fileName, "backup_2024-01-15_17-30-00.log");
  EXPECT_EQ(items[1].fileName, "tarsek_lifecycle_2024-01-14.log");
  EXPECT_EQ(items[1].fileSize, 3u);
  EXPECT_EQ(view.reloads, 0);  // the reload waits for the main queue
  main.drain();
  EXPECT_EQ(view.reloads, 1);
}

TEST_F(OperationLogTest, ReloadQueuedBeforeTheControllerWentDoesNotRun) {
  class CountingView : public LogListView {
   public:
    void reloadData() override { ++reloads; }
    int reloads = 0;
  } view;
  auto logger = std::make_unique<LogViewController>(files, clock, main, documents.path());
  main.drain();
  logger->setTableView(&view);
  logger->loadLogFiles();
  EXPECT_EQ(main.pending(), 1u);
  logger.reset();
  main.drain();
  EXPECT_EQ(view.reloads, 0);
}

}  // namespace
}  // namespace tarsek
