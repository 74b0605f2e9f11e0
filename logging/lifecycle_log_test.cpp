#include "logging/lifecycle_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/system_log.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/testing/sync_recording_file_manager.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek {
namespace {

using platform::FaultInjectingFileManager;
using platform::fromSecondsSince1970;

class LifecycleLogTest : public ::testing::Test {
 protected:
  testing::ScopedDefaultTimeZone zone_{"Asia/Ho_Chi_Minh"};  // UTC+7, no daylight saving
  testing::TempDir documents;
  platform::PosixFileManager posix;
  FaultInjectingFileManager files{posix};
  // 2024-01-15 23:59:50 in the device time zone.
  platform::VirtualClock clock{fromSecondsSince1970(1705337990)};
  LifecycleLog log{files, clock, documents.path()};
};

// Each line is in the file at once, so a killed process loses none; storage is forced once,
// when the operation says so, for every file written since.
TEST(LifecycleLogSync, LinesAreWrittenAtOnceAndSynchronizedWhenAsked) {
  testing::ScopedDefaultTimeZone zone{"Asia/Ho_Chi_Minh"};
  testing::TempDir documents;
  platform::PosixFileManager posix;
  testing::SyncRecordingFileManager files{posix};
  platform::VirtualClock clock{fromSecondsSince1970(1705337990)};  // 23:59:50 local
  LifecycleLog log{files, clock, documents.path()};
  log.log("first");
  clock.advance(platform::seconds(15));  // past midnight: a second file
  log.log("second");
  const std::string day1 = documents / "BackupLogs/tarsek_lifecycle_2024-01-15.log";
  const std::string day2 = documents / "BackupLogs/tarsek_lifecycle_2024-01-16.log";
  EXPECT_TRUE(platform::hasSuffix(testing::readFile(day1), "[23:59:50] first\n"));
  EXPECT_TRUE(platform::hasSuffix(testing::readFile(day2), "[00:00:05] second\n"));
  EXPECT_TRUE(files.takeSynchronized().empty());

  log.synchronize();
  EXPECT_EQ(files.takeSynchronized(), (std::vector<std::string>{day1, day2}));
  log.synchronize();  // nothing new to force
  EXPECT_TRUE(files.takeSynchronized().empty());
  EXPECT_TRUE(platform::hasSuffix(testing::readFile(day2), "[00:00:05] second\n"));
}

TEST_F(LifecycleLogTest, OneHeaderPerDayAndANewFileAfterMidnight) {
  platform::syslog::Capture capture;
  log.log("first");
  clock.advance(platform::seconds(5));
  log.log("second");
  clock.advance(platform::seconds(10));  // 00:00:05 on the 16th, local time
  log.log("third");

  EXPECT_EQ(testing::readFile(documents / "BackupLogs/tarsek_lifecycle_2024-01-15.log"),
            "=== App Lifecycle Log - 2024-01-15 16:59:50 +0000 ===\n\n"
            "[23:59:50] first\n"
            "[23:59:55] second\n");
  EXPECT_EQ(testing::readFile(documents / "BackupLogs/tarsek_lifecycle_2024-01-16.log"),
            "=== App Lifecycle Log - 2024-01-15 17:00:05 +0000 ===\n\n"
            "[00:00:05] third\n");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[BackupManager] first", "[BackupManager] second",
                                      "[BackupManager] third"}));
}

TEST_F(LifecycleLogTest, FileThatCannotBeOpenedForWritingIsRewrittenWhole) {
  log.log("before");
  files.failOn(FaultInjectingFileManager::Op::openForWriting, "tarsek_lifecycle_");
  log.log("fallback");
  EXPECT_EQ(files.injectedFailures(FaultInjectingFileManager::Op::openForWriting), 1);
  EXPECT_TRUE(platform::hasSuffix(testing::readFile(log.filePathForNow()),
                                  "[23:59:50] before\n[23:59:50] fallback\n"));
}

TEST_F(LifecycleLogTest, FailedAppendIsLoggedAndTheMessageStillReachesTheSystemLog) {
  files.failOn(FaultInjectingFileManager::Op::writeData, "tarsek_lifecycle_");
  platform::syslog::Capture capture;
  log.log("kept");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(platform::hasPrefix(lines[0], "[BackupManager] Log error: ")) << lines[0];
  EXPECT_EQ(lines[1], "[BackupManager] kept");

  // Neither folder creation nor the fallback failing reaches the caller.
  files.clearFaults();
  files.failOn(FaultInjectingFileManager::Op::createDirectory, "BackupLogs");
  testing::TempDir other;
  LifecycleLog elsewhere(files, clock, other.path());
  elsewhere.log("no folder");
  EXPECT_TRUE(capture.contains("[BackupManager] no folder"));
}

TEST_F(LifecycleLogTest, AnOverlongMessageIsCutOnACharacterBoundary) {
  platform::syslog::Capture capture;
  const size_t limit = LifecycleLog::kMaximumMessageLength;
  const std::string exact(limit, 'e');
  const std::string split = std::string(limit - 1, 'a') + "ữ" + std::string(1 << 20, 'z');
  log.log(exact);
  log.log(split);
  const std::string text =
      testing::readFile(documents / "BackupLogs/tarsek_lifecycle_2024-01-15.log");
  EXPECT_NE(text.find("] " + exact + "\n"), std::string::npos);
  const std::string cut =
      std::string(limit - 1, 'a') + "… (" + std::to_string(split.size()) + " bytes)";
  EXPECT_TRUE(platform::hasSuffix(text, "] " + cut + "\n"));
  EXPECT_EQ(capture.lines().back(), "[BackupManager] " + cut);
}

TEST_F(LifecycleLogTest, ConcurrentCallersWriteWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        log.log(platform::format("thread %d line %d", t, i));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const std::string text = testing::readFile(log.filePathForNow());
  size_t lines = 0;
  for (size_t pos = text.find("[23:59:50] thread "); pos != std::string::npos;
       pos = text.find("[23:59:50] thread ", pos + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 200u);
  EXPECT_EQ(text.find("=== App Lifecycle Log"), text.rfind("=== App Lifecycle Log"));
}

}  // namespace
}  // namespace tarsek
