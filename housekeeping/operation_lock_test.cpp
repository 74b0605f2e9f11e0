#include "housekeeping/operation_lock.h"

#include <gtest/gtest.h>

#include <set>

#include "housekeeping/forced_deletion.h"
#include "housekeeping/junk_scanner.h"
#include "platform/plist.h"
#include "platform/settings.h"
#include "platform/system_log.h"
#include "tarsek/settings_keys.h"
#include "tests/support/test_support.h"

namespace tarsek {
namespace {

namespace plist = platform::plist;

// Two lock objects over one temporary directory share nothing but the files, as two
// processes of one host do.
class OperationLockTest : public ::testing::Test {
 protected:
  testing::TempDir temporary;
  testing::TempDir root;
  platform::PosixFileManager files;
  OperationLock running{files, temporary.path()};
  OperationLock other{files, temporary.path()};
  const std::string staging = root / "tarsekbackup_Notes_20240115-103000";
  const std::string archive = staging + ".zip";
};

TEST_F(OperationLockTest, OneOperationAtATimeAndItsItemsAreKnownElsewhere) {
  EXPECT_FALSE(other.isHeld());
  Error error;
  auto hold = running.tryAcquire(&error);
  ASSERT_TRUE(hold) << error.localizedDescription;
  running.recordWorkingItem(staging);
  running.recordWorkingItem(archive);

  EXPECT_TRUE(other.isHeld());
  EXPECT_FALSE(other.tryAcquire(&error));
  EXPECT_EQ(error.domain, "BackupManager");
  EXPECT_EQ(error.code, 423);
  EXPECT_EQ(error.localizedDescription, "Another backup, restore or import is running");
  // The holder's own second operation is refused the same way.
  EXPECT_FALSE(running.tryAcquire(nullptr));

  const struct {
    std::string path;
    bool isProtected;
  } cases[] = {
      {staging, true},
      {archive, true},
      {staging + "/Containers/C1/data/a.txt", true},  // inside an item
      {root.path(), true},                            // holds the items
      {root / "tarsekbackup_Notes_20240115-090000", false},
      {staging + "-other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(other.protects(c.path), c.isProtected) << c.path;
    EXPECT_EQ(running.protects(c.path), c.isProtected) << c.path;
  }

  hold.reset();
  EXPECT_FALSE(other.isHeld());
  EXPECT_FALSE(other.protects(staging));
  EXPECT_FALSE(running.protects(staging));
  EXPECT_FALSE(testing::exists(running.recordPath()));
  auto next = other.tryAcquire(&error);
  EXPECT_TRUE(next) << error.localizedDescription;
  // Items are recorded only by the object that holds the lock.
  running.recordWorkingItem(staging);
  EXPECT_FALSE(other.protects(staging));
}

TEST_F(OperationLockTest, ARecordLeftByADeadHolderProtectsNothing) {
  // What a holder killed mid-operation leaves: its record, and a lock file nobody holds.
  testing::writeFile(running.lockPath(), "");
  ASSERT_TRUE(plist::writeFile(
      files, running.recordPath(),
      plist::Value(plist::Dictionary{{"workingItems", plist::Array{plist::Value(staging)}}}),
      nullptr));
  EXPECT_FALSE(other.isHeld());
  EXPECT_FALSE(other.protects(staging));

  auto hold = running.tryAcquire(nullptr);
  ASSERT_TRUE(hold);
  EXPECT_FALSE(other.protects(staging));  // the new holder starts with no items
  // ... and learns what the dead one left, once.
  EXPECT_EQ(hold->abandonedItems(), std::vector<std::string>{staging});
  hold.reset();
  EXPECT_TRUE(running.tryAcquire(nullptr)->abandonedItems().empty());
}

TEST_F(OperationLockTest, HousekeepingLeavesARunningOperationsItemsAlone) {
  platform::Settings settings{files, root / "prefs.plist", "com.example.notes"};
  platform::VirtualClock clock{platform::fromSecondsSince1970(1705314600)};
  testing::TempDir logs;
  LifecycleLog lifecycle{files, clock, logs.path()};
  JunkScanner scanner{files, root.path(), "com.example.notes",
                      [](const std::string&) { return true; }, &other};
  ForcedDeletion deletion{files, settings, clock, lifecycle, root.path(), temporary.path(), &other};
  testing::writeFile(staging + "/Info.plist", "staged");
  testing::writeFile(archive, "PK");

  auto hold = running.tryAcquire(nullptr);
  ASSERT_TRUE(hold);
  running.recordWorkingItem(staging);
  running.recordWorkingItem(archive);
  platform::syslog::Capture capture;
  EXPECT_FALSE(scanner.deleteOrphanedItem(staging));
  EXPECT_FALSE(scanner.deleteOrphanedItem(archive));
  EXPECT_TRUE(
      capture.contains("[TarsekBackup] \u26a0\ufe0f In use by a running backup, restore or "
                       "import, kept: tarsekbackup_Notes_20240115-103000"));
  deletion.markFolderForCleanup(staging);
  deletion.cleanupPendingFolders();
  EXPECT_EQ(testing::readFile(staging + "/Info.plist"), "staged");
  EXPECT_TRUE(testing::exists(archive));
  EXPECT_EQ(deletion.pendingPaths(), std::vector<std::string>{staging});
  EXPECT_NE(testing::readFile(lifecycle.filePathForNow())
                .find("[cleanupPending] \u26a0\ufe0f In use by a running backup, restore or "
                      "import, kept: tarsekbackup_Notes_20240115-103000"),
            std::string::npos);

  hold.reset();
  EXPECT_TRUE(scanner.deleteOrphanedItem(archive));
  deletion.cleanupPendingFolders();
  EXPECT_FALSE(testing::exists(staging));
  EXPECT_TRUE(deletion.pendingPaths().empty());
}

TEST_F(OperationLockTest, TheScanOffersNoneOfARunningOperationsItems) {
  JunkScanner scanner{files, root.path(), "com.example.notes",
                      [](const std::string&) { return true; }, &other};
  const std::string outer = root / "tarsekbackup_import";
  testing::writeFile(staging + "/Info.plist", "staged");
  testing::writeFile(archive, "PK");
  testing::writeFile(outer + "/incoming.tarsekbackup", "PK");  // holds a working item
  testing::writeFile(root / "a.tmp", "t");
  testing::writeFile(root / "tarsekbackup_Notes_20240115-090000/x", "old");
  const auto names = [&] {
    std::set<std::string> out;
    for (auto& item : scanner.findOrphanedBackupFiles()) {
      out.insert(item["name"]);
    }
    return out;
  };
  const std::set<std::string> everything{
      "a.tmp", "tarsekbackup_Notes_20240115-090000", "tarsekbackup_Notes_20240115-103000",
      "tarsekbackup_Notes_20240115-103000.zip", "tarsekbackup_import"};
  ASSERT_EQ(names(), everything);

  auto hold = running.tryAcquire(nullptr);
  ASSERT_TRUE(hold);
  running.recordWorkingItem(staging);
  running.recordWorkingItem(archive);
  running.recordWorkingItem(outer + "/incoming.tarsekbackup");
  platform::syslog::Capture capture;
  EXPECT_EQ(names(), (std::set<std::string>{"a.tmp", "tarsekbackup_Notes_20240115-090000"}));
  EXPECT_TRUE(
      capture.contains("[TarsekBackup] \u23f3 In use by a running backup, restore or "
                       "import, not listed: tarsekbackup_Notes_20240115-103000.zip"));

  hold.reset();
  EXPECT_EQ(names(), everything);
}

}  // namespace
}  // namespace tarsek
