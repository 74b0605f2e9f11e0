// Names and paths that the engine reads from files anything in the container can write: the
// sidecars in the document directory and the preferences a restored backup brings back.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/testing/backup_fixture.h"
#include "platform/file_lock.h"
#include "tarsek/settings_keys.h"

namespace tarsek {
namespace {

namespace plist = platform::plist;
using testing::exists;
using testing::MarkerFolder;
using testing::readFile;
using testing::writeFile;

class PlantedPathsTest : public testing::BackupFixture {
 protected:
  // One real backup, whose sidecar a planted one copies apart from one field.
  plist::Dictionary makeRealBackup() {
    Error error;
    EXPECT_TRUE(manager->createBackupWithName("Real", &error)) << error.localizedDescription;
    runFor(0);
    const auto backups = manager->getAllBackups();
    EXPECT_EQ(backups.size(), 1u);
    realID = backups.at(0).backupID;
    return *plist::readDictionary(posix, documents("." + realID + ".meta"));
  }

  // Plants the record of a stopped operation that names `items` as its work.
  void plantOperationRecord(const std::vector<std::string>& items) {
    plist::Array listed(items.begin(), items.end());
    ASSERT_TRUE(plist::writeFile(posix,
                                 testHost.host().temporaryDirectory() + "/.tarsek_operation.plist",
                                 plist::Value(plist::Dictionary{{"workingItems", listed}})));
  }
  // The engine starts again, as the next command or launch starts it.
  void restartEngine() {
    manager.reset();
    runtime.mainQueue().drain();
    manager = std::make_unique<BackupManager>(environment());
  }

  std::string realID;
};

// Every operation that follows a sidecar's "zipFileName" or "backupFolderName" refuses one
// that is not a single plain name, and nothing around the backup root changes.
TEST_F(PlantedPathsTest, SidecarFileNamesThatLeaveTheRootAreNeverFollowed) {
  const MarkerFolder marker;
  const plist::Dictionary real = makeRealBackup();
  const std::string realFile = *plist::stringFor(real, "zipFileName");
  writeFile(documents("a/b/inner.txt"), "inside a folder of the root");
  const std::string climb = "../../../" + marker.name();
  const std::string values[] = {"", ".", "..", climb + "/victim", climb + "/victim.txt", "a/b"};
  const std::string exportFolder = testHost.folder() + "/export";
  ASSERT_TRUE(posix.createDirectory(exportFolder, true));

  for (const char* field : {"zipFileName", "backupFolderName"}) {
    for (const std::string& value : values) {
      SCOPED_TRACE(std::string(field) + " = \"" + value + "\"");
      plist::Dictionary planted = real;
      planted["backupID"] = plist::Value("planted");
      planted[field] = plist::Value(value);
      const std::string sidecar = documents(".planted.meta");
      ASSERT_TRUE(plist::writeFile(posix, sidecar, plist::Value(planted)));
      const std::string documentsBefore = testing::describeTree(documents("Projects"));

      for (const auto& item : manager->getAllBackups()) {
        EXPECT_NE(item.backupID, "planted");
      }
      Error error;
      EXPECT_FALSE(manager->deleteBackupWithID("planted", &error));
      EXPECT_EQ(error.code, 404);
      error = Error();
      EXPECT_FALSE(manager->restoreBackupWithID("planted", &error));
      EXPECT_EQ(error.localizedDescription, "Backup not found");
      error = Error();
      EXPECT_FALSE(manager->exportBackupWithID("planted", exportFolder + "/out", &error));
      EXPECT_EQ(error.localizedDescription, "Backup not found");
      error = Error();
      EXPECT_FALSE(manager->prepareBackupForExport("planted", "", &error));
      EXPECT_EQ(error.localizedDescription, "Backup không tồn tại");
      // What `verify ID` checks.
      EXPECT_FALSE(manager->backupFilePathForID("planted"));

      bool listed = false;
      for (const auto& item : manager->findOrphanedBackupFiles()) {
        if (item.at("name") == ".planted.meta") {
          listed = true;
          EXPECT_EQ(item.at("reason"), "File meta không hợp lệ");
        }
        // The real backup's file and sidecar stay valid.
        EXPECT_NE(item.at("name"), realFile);
        EXPECT_NE(item.at("name"), "." + realID + ".meta");
      }
      EXPECT_TRUE(listed);

      EXPECT_TRUE(marker.unchanged()) << testing::describeTree(marker.path());
      EXPECT_EQ(readFile(documents("a/b/inner.txt")), "inside a folder of the root");
      EXPECT_EQ(testing::describeTree(documents("Projects")), documentsBefore);
      EXPECT_EQ(readFile(data("Library/Application Support/db.sqlite")), std::string(5000, 'd'));
      EXPECT_TRUE(exists(documents(realFile)));
      EXPECT_TRUE(exists(sidecar));
      EXPECT_FALSE(exists(exportFolder + "/out"));
      EXPECT_FALSE(exists(testHost.host().temporaryDirectory() + "/restore_temp"));
      EXPECT_TRUE(manager->backupFilePathForID(realID));
    }
  }
  // The real backup still restores.
  Error error;
  EXPECT_TRUE(manager->restoreBackupWithID(realID, &error)) << error.localizedDescription;
}

// The pending list is kept in the preferences, which a restore brings back; the pass that runs
// two seconds after start deletes only what lies inside the backup root or the temporary
// directory.
TEST_F(PlantedPathsTest, PendingPathsFromARestoredBackupStayInsideTheContainer) {
  const MarkerFolder marker;
  const std::string staleStaging = documents("tarsekbackup_Notes_20240101-000000");
  const std::string staleTemp = testHost.host().temporaryDirectory() + "/restore_temp";
  const std::string crafted[] = {
      staleStaging,
      staleTemp,
      documents(),
      testHost.host().temporaryDirectory(),
      marker.path(),
      marker.path() + "/victim",
      testHost.folder(),
      data("Library"),
      "Projects",
      documents("../../../" + marker.name()),
      documents("Projects/../../Library"),
  };
  plist::Array list;
  for (const std::string& path : crafted) {
    list.emplace_back(path);
  }
  defaults.setObject(plist::Value(list), keys::kPendingCleanupFolders);
  ASSERT_TRUE(defaults.synchronize());
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Crafted", &error)) << error.localizedDescription;
  runFor(0);
  const std::string backupID = manager->getAllBackups().at(0).backupID;
  defaults.removeObjectForKey(keys::kPendingCleanupFolders);
  ASSERT_TRUE(defaults.synchronize());
  ASSERT_TRUE(manager->restoreBackupWithID(backupID, &error)) << error.localizedDescription;

  // The next start reads the restored preferences.
  writeFile(staleStaging + "/file.txt", "left over");
  writeFile(staleTemp + "/file.txt", "left over");
  manager.reset();
  runtime.mainQueue().drain();
  platform::Settings restored{files, testHost.host().preferencesPath(),
                              testHost.host().bundleIdentifier()};
  ASSERT_EQ(restored.arrayForKey(keys::kPendingCleanupFolders)->size(), std::size(crafted));
  BackupManager::Environment env = environment();
  env.defaults = &restored;
  manager = std::make_unique<BackupManager>(env);
  runFor(2);

  EXPECT_FALSE(exists(staleStaging));
  EXPECT_FALSE(exists(staleTemp));
  EXPECT_TRUE(marker.unchanged()) << testing::describeTree(marker.path());
  EXPECT_EQ(readFile(documents("Projects/2024/plan.md")), "# plan");
  EXPECT_EQ(readFile(data("Library/Application Support/db.sqlite")), std::string(5000, 'd'));
  EXPECT_TRUE(exists(testHost.host().temporaryDirectory()));
  EXPECT_TRUE(exists(documents("." + backupID + ".meta")));
  EXPECT_FALSE(restored.objectForKey(keys::kPendingCleanupFolders));
  manager.reset();
  runtime.mainQueue().drain();
}

// The list of a stopped operation's work items is a file in the temporary directory. The next
// start removes only what carries the name of one of the engine's work items directly in the
// backup root or the temporary directory, never a user's item, and follows no link.
TEST_F(PlantedPathsTest, ARecordOfWorkItemsRemovesOnlyTheEnginesOwnWorkItemsAndFollowsNoLink) {
  namespace fs = std::filesystem;
  const MarkerFolder marker;
  const std::string temporary = testHost.host().temporaryDirectory();
  fs::create_symlink(marker.path(), documents("link"));
  fs::create_symlink(marker.path(), documents("tarsekbackup_Evil_20240101-000000"));
  const std::string staging = documents("tarsekbackup_Notes_20240115-103000");
  writeFile(staging + "/Containers/C1/data.txt", "left over");
  fs::create_symlink(marker.path(), staging + "/Containers/out");
  writeFile(staging + ".zip", "PK");
  writeFile(temporary + "/import_temp/tarsekbackup_y/Info.plist", "<plist/>");
  writeFile(documents("Projects/tarsekbackup_Notes_20240115-103000/mine.txt"), "a user's");
  ASSERT_TRUE(posix.createDirectory(documents("tarsekbackup_Other_20240101-000000"), false));
  // A backup kept as a folder carries a staging folder's name.
  const std::string kept = documents("tarsekbackup_Kept_20240101-000000");
  writeFile(kept + "/Info.plist", "a backup");
  ASSERT_TRUE(plist::writeFile(
      posix, documents(".kept.meta"),
      plist::Value(plist::Dictionary{{"backupID", "kept"},
                                     {"backupName", "Kept"},
                                     {"createdDate", plist::Date{clock.now()}},
                                     {"backupFolderName", platform::lastPathComponent(kept)},
                                     {"isZipped", false}})));
  const struct {
    const char* what;
    std::string item;
    bool removed;
  } cases[] = {
      {"a link on the way to a folder", documents("link/victim"), false},
      {"a link on the way to a file", documents("link/victim.txt"), false},
      {"a link itself", documents("link"), false},
      {"a user folder", documents("Projects"), false},
      {"a user file", documents("notes.txt"), false},
      {"a folder inside a user folder", documents("Projects/2024"), false},
      {"a work name inside a user folder", documents("Projects/tarsekbackup_Notes_20240115-103000"),
       false},
      {"a climb back out of a work name",
       documents("tarsekbackup_Other_20240101-000000/../Projects"), false},
      {"the backup root", documents(), false},
      {"the temporary directory", temporary, false},
      {"the container's Library", data("Library"), false},
      {"outside the container", marker.path() + "/victim", false},
      {"a backup kept as a folder", kept, false},
      {"a staging folder's name on a link", documents("tarsekbackup_Evil_20240101-000000"), true},
      {"a staging folder that holds a link", staging, true},
      {"a temporary archive", staging + ".zip", true},
      {"import_temp", temporary + "/import_temp", true},
  };
  std::vector<std::string> items;
  for (const auto& c : cases) {
    items.push_back(c.item);
  }
  plantOperationRecord(items);
  const std::string projectsBefore = testing::describeTree(documents("Projects"));

  restartEngine();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(posix.attributesOfItem(c.item).has_value(), !c.removed);
  }
  EXPECT_TRUE(marker.unchanged()) << testing::describeTree(marker.path());
  EXPECT_EQ(testing::describeTree(documents("Projects")), projectsBefore);
  EXPECT_EQ(readFile(documents("notes.txt")), "my notes");
  EXPECT_EQ(readFile(kept + "/Info.plist"), "a backup");
  EXPECT_EQ(readFile(data("Library/Application Support/db.sqlite")), std::string(5000, 'd'));
  EXPECT_FALSE(exists(temporary + "/.tarsek_operation.plist"));
}

// A deletion that a kill stopped is finished at the next start only under the exact work name
// directly in the backup root, and what carries that name is removed as itself.
TEST_F(PlantedPathsTest, AHalfDoneDeletionIsFinishedOnlyUnderItsExactNameAndFollowsNoLink) {
  namespace fs = std::filesystem;
  const MarkerFolder marker;
  const plist::Dictionary real = makeRealBackup();
  const std::string realFile = documents(*plist::stringFor(real, "zipFileName"));
  fs::create_symlink(marker.path(), documents(".deleting-linked.tarsekbackup"));
  const std::string tree = documents(".deleting-tree.tarsekbackup");
  writeFile(tree + "/inside.txt", "work");
  fs::create_symlink(marker.path(), tree + "/out");
  // A sidecar whose data waits under the work name goes with it.
  plist::Dictionary treeSidecar = real;
  treeSidecar["backupID"] = "tree";
  treeSidecar["zipFileName"] = "com.example.notes_2024-01-01_00_00.tarsekbackup";
  ASSERT_TRUE(plist::writeFile(posix, documents(".tree.meta"), plist::Value(treeSidecar)));
  const struct {
    const char* what;
    std::string item;
    bool removed;
  } cases[] = {
      {"a work name on a link", documents(".deleting-linked.tarsekbackup"), true},
      {"a work name on a folder that holds a link", tree, true},
      {"the sidecar of that deletion", documents(".tree.meta"), true},
      {"no ID in the name", documents(".deleting-.tarsekbackup"), false},
      {"more after the extension", documents(".deleting-x.tarsekbackup.txt"), false},
      {"a work name inside a user folder", documents("Projects/.deleting-y.tarsekbackup"), false},
      {"a backup that is not being deleted", realFile, false},
      {"its sidecar", documents("." + realID + ".meta"), false},
  };
  for (const auto& c : cases) {
    if (!exists(c.item)) {
      writeFile(c.item, "a user's");
    }
  }
  std::vector<std::string> items;
  for (const auto& c : cases) {
    items.push_back(c.item);
  }
  plantOperationRecord(items);

  restartEngine();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(posix.attributesOfItem(c.item).has_value(), !c.removed);
  }
  EXPECT_TRUE(marker.unchanged()) << testing::describeTree(marker.path());
  ASSERT_EQ(manager->getAllBackups().size(), 1u);
  EXPECT_TRUE(manager->verifyBackupFile(realFile).ok());
}

// What a stopped cloud download and stopped writes of the keychain store and the operation
// record leave in the temporary directory and the keychain's folder: the junk scan lists the
// download folders that no process holds, and the next start removes exactly the engine's own
// leftovers that no running process holds, never a look-alike of a user's and never through a
// link.
TEST_F(PlantedPathsTest, AStartRemovesTheLeftoversOfStoppedDownloadsAndWritesThatNothingHolds) {
  namespace fs = std::filesystem;
  const MarkerFolder marker;
  const std::string temporary = testHost.host().temporaryDirectory();
  const std::string keychainFolder = testHost.folder() + "/Keychain";
  const std::string stopped = temporary + "/cloud_download-0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
  const std::string running = temporary + "/cloud_download-1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D";
  const std::string linked = temporary + "/cloud_download-2B3C4D5E-6F7A-4B8C-9D0E-1F2A3B4C5D6E";
  const std::string lockAlone = temporary + "/cloud_download-3C4D5E6F-7A8B-4C9D-0E1F-2A3B4C5D6E7F";
  writeFile(stopped + "/Notes.tarsekbackup", "PK part of a download");
  writeFile(stopped + "/CFNetworkDownload_Ab12Cd.tmp", "PK");
  writeFile(stopped + ".lock", "");
  fs::create_symlink(marker.path(), stopped + "/out");
  writeFile(running + "/Notes.tarsekbackup", "PK a download that runs");
  // Held the way a download of another process holds its folder.
  const auto hold = platform::FileLock::tryLock(running + ".lock", nullptr, nullptr);
  ASSERT_TRUE(hold);
  // A download that has taken its lock and not yet made its folder.
  const std::string starting = temporary + "/cloud_download-4D5E6F7A-8B9C-4D0E-1F2A-3B4C5D6E7F8A";
  const auto startingHold = platform::FileLock::tryLock(starting + ".lock", nullptr, nullptr);
  ASSERT_TRUE(startingHold);
  fs::create_symlink(marker.path(), linked);
  writeFile(lockAlone + ".lock", "");
  const std::string keychainBefore = readFile(keychainFolder + "/keychain.plist");
  const struct {
    const char* what;
    std::string item;
    bool removed;
  } cases[] = {
      {"a download folder that nothing holds", stopped, true},
      {"its lock file", stopped + ".lock", true},
      {"the lock file of a download folder that is gone", lockAlone + ".lock", true},
      {"a download folder that a running download holds", running, false},
      {"its lock file", running + ".lock", false},
      {"the lock file of a download that is making its folder", starting + ".lock", false},
      {"a download folder's name on a link", linked, false},
      {"a folder that only begins like a download folder", temporary + "/cloud_download-mine",
       false},
      {"a stopped write of the operation record",
       temporary + "/..tarsek_operation.plist.tmp-Ab12Cd", true},
      {"a user's file written the same way", temporary + "/.notes.txt.tmp-Ab12Cd", false},
      {"a stopped write of the keychain store", keychainFolder + "/.keychain.plist.tmp-x9Y8z7",
       true},
      {"another file of the keychain's folder written the same way",
       keychainFolder + "/.other.plist.tmp-x9Y8z7", false},
      {"the keychain store's name with another ending",
       keychainFolder + "/.keychain.plist.tmp-x9Y8z", false},
  };
  for (const auto& c : cases) {
    if (!posix.attributesOfItem(c.item)) {
      writeFile(c.item + (platform::contains(c.item, "mine") ? "/file" : ""), "a leftover");
    }
  }

  // Meanwhile the junk scan lists the download folder that nothing holds, and the one that a
  // download holds can be neither listed nor removed.
  std::set<std::string> listed;
  for (const auto& item : manager->findOrphanedBackupFiles()) {
    listed.insert(item.at("path"));
  }
  EXPECT_EQ(listed.count(stopped), 1u);
  EXPECT_EQ(listed.count(lockAlone + ".lock"), 1u);
  EXPECT_EQ(listed.count(running), 0u);
  EXPECT_EQ(listed.count(linked), 0u);
  EXPECT_EQ(listed.count(starting + ".lock"), 0u);
  EXPECT_FALSE(manager->deleteOrphanedItem(running));
  EXPECT_FALSE(manager->deleteOrphanedItem(starting + ".lock"));
  EXPECT_TRUE(exists(running + "/Notes.tarsekbackup"));

  restartEngine();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(posix.attributesOfItem(c.item).has_value(), !c.removed);
  }
  EXPECT_TRUE(marker.unchanged()) << testing::describeTree(marker.path());
  EXPECT_EQ(readFile(running + "/Notes.tarsekbackup"), "PK a download that runs");
  EXPECT_EQ(readFile(keychainFolder + "/keychain.plist"), keychainBefore);
  EXPECT_EQ(keychainSecret("alice"), "secret-1");
}

}  // namespace
}  // namespace tarsek
