#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/testing/backup_fixture.h"
#include "platform/date_format.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/text.h"

namespace tarsek {
namespace {

using testing::exists;
using testing::readFile;
using testing::writeFile;

// Runs `duringBackup` once, on the backup's own thread, when a backup writes the Info.plist of
// its staging folder: its data is staged, its archive not yet made.
class PausingFiles : public platform::FileManagerWrapper {
 public:
  using FileManagerWrapper::FileManagerWrapper;

  [[nodiscard]] bool writeAtomically(const std::string& path, std::string_view data, Error* error,
                                     mode_t mode) override {
    const std::string folder = platform::deletingLastPathComponent(path);
    if (duringBackup && platform::lastPathComponent(path) == "Info.plist" &&
        platform::hasPrefix(platform::lastPathComponent(folder), "tarsekbackup_")) {
      auto hook = std::move(duringBackup);
      duringBackup = nullptr;
      hook(folder);
    }
    return FileManagerWrapper::writeAtomically(path, data, error, mode);
  }

  std::function<void(const std::string& staging)> duringBackup;
};

class OperationsOnOneHostTest : public testing::BackupFixture {};

TEST_F(OperationsOnOneHostTest, ThreeBackupsInOneMinuteListThreeEntriesEachRestoringItsOwnData) {
  // The minute in the device's time zone.
  const std::string stamp =
      "com.example.notes_" + platform::formatDate(clock.now(), "yyyy-MM-dd_HH_mm");
  const struct {
    const char* name;
    const char* notes;
    std::string fileName;
  } backups[] = {
      {"Sổ tay 📒", "first", stamp + ".tarsekbackup"},
      {"Ghi chú ✨", "second", stamp + "_2.tarsekbackup"},
      {"Nhật ký 🌙", "third", stamp + "_3.tarsekbackup"},
  };
  Error error;
  std::map<std::string, std::string> idByName;
  for (const auto& b : backups) {
    writeFile(documents("notes.txt"), b.notes);
    ASSERT_TRUE(manager->createBackupWithName(b.name, &error)) << error.localizedDescription;
    idByName[b.name] = manager->getAllBackups().at(0).backupID;
    clock.advance(platform::seconds(20));  // packed at :00, :20 and :40 of one minute
  }

  ASSERT_EQ(manager->getAllBackups().size(), 3u);
  EXPECT_EQ(
      rootNamesEndingWith(".tarsekbackup"),
      (std::vector<std::string>{backups[0].fileName, backups[1].fileName, backups[2].fileName}));
  EXPECT_TRUE(manager->findOrphanedBackupFiles().empty());
  for (const auto& b : backups) {
    const std::string& id = idByName.at(b.name);
    EXPECT_EQ(platform::lastPathComponent(manager->backupFilePathForID(id).value_or("")),
              b.fileName)
        << b.name;
    writeFile(documents("notes.txt"), "later");
    ASSERT_TRUE(manager->restoreBackupWithID(id, &error)) << b.name << error.localizedDescription;
    EXPECT_EQ(readFile(documents("notes.txt")), b.notes) << b.name;
  }
}

TEST_F(OperationsOnOneHostTest, ABackupWhoseFileCannotTakeItsNameLeavesTheEarlierOneOfThatName) {
  Error error;
  writeFile(documents("notes.txt"), "first");
  ASSERT_TRUE(manager->createBackupWithName("First", &error)) << error.localizedDescription;
  const BackupItem first = manager->getAllBackups().at(0);
  const std::string firstFile = *manager->backupFilePathForID(first.backupID);
  const std::string firstBytes = readFile(firstFile);
  writeFile(documents("notes.txt"), "second");

  // The same minute, so the next numbered name; the sidecar write, then the rename fails.
  for (const auto& [op, part] :
       std::vector<std::pair<platform::FaultInjectingFileManager::Op, std::string>>{
           {platform::FaultInjectingFileManager::Op::writeAtomically, ".meta"},
           {platform::FaultInjectingFileManager::Op::move, ".incoming-"}}) {
    clock.advance(platform::seconds(6));
    files.failOn(op, part);
    EXPECT_FALSE(manager->createBackupWithName("Second", &error)) << part;
    files.clearFaults();
    EXPECT_FALSE(error.localizedDescription.empty()) << part;
    const auto listed = manager->getAllBackups();
    ASSERT_EQ(listed.size(), 1u) << part;
    EXPECT_EQ(listed[0].backupID, first.backupID) << part;
    EXPECT_EQ(readFile(firstFile), firstBytes) << part;
    EXPECT_EQ(rootNamesEndingWith(".tarsekbackup"),
              std::vector<std::string>{platform::lastPathComponent(firstFile)})
        << part;
    EXPECT_TRUE(manager->findOrphanedBackupFiles().empty()) << part;
  }
}

TEST_F(OperationsOnOneHostTest, WhatAStoppedBackupWasWorkingOnGoesAtTheNextStart) {
  // A backup killed while it packed: its staging folder, its temporary archive and its record,
  // with the lock file nobody holds any more. The record also names, as a planted one might, a
  // file of the container outside the engine's folders.
  const std::string staging = documents("tarsekbackup_Notes_20240115-173000");
  writeFile(staging + "/Info.plist", "staged");
  writeFile(staging + ".zip", "PK half an archive");
  writeFile(data("Library/keep.txt"), "user data");
  writeFile(data("tmp/.tarsek_operation.lock"), "");
  ASSERT_TRUE(platform::plist::writeFile(
      files, data("tmp/.tarsek_operation.plist"),
      platform::plist::Value(platform::plist::Dictionary{
          {"workingItems",
           platform::plist::Array{platform::plist::Value(staging),
                                  platform::plist::Value(staging + ".zip"),
                                  platform::plist::Value(data("Library/keep.txt"))}}}),
      nullptr));

  manager = std::make_unique<BackupManager>(environment());

  EXPECT_FALSE(exists(staging));
  EXPECT_FALSE(exists(staging + ".zip"));
  EXPECT_FALSE(exists(data("tmp/.tarsek_operation.plist")));
  EXPECT_EQ(readFile(data("Library/keep.txt")), "user data");
  EXPECT_TRUE(manager->findOrphanedBackupFiles().empty());
}

TEST_F(OperationsOnOneHostTest, WhileABackupRunsOtherOperationsAreRefusedAndItsItemsKept) {
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Earlier", &error)) << error.localizedDescription;
  const std::string earlierID = manager->getAllBackups().at(0).backupID;
  const std::string inbox = data("tmp/inbox/com.example.notes_2023-01-01_00_00.tarsekbackup");
  std::filesystem::create_directories(data("tmp/inbox"));
  std::filesystem::copy_file(*manager->backupFilePathForID(earlierID), inbox);
  writeFile(documents("upload.tmp"), "a leftover");
  clock.advance(platform::seconds(60));

  // The running backup has a manager of its own, as another process would; `manager` stands
  // for everything else on the host.
  PausingFiles pausing{files};
  auto env = environment();
  env.files = &pausing;
  BackupManager running(env);
  runtime.mainQueue().drain();

  std::string staging;
  pausing.duringBackup = [&](const std::string& folder) {
    staging = folder;
    const struct {
      const char* what;
      std::function<bool(Error*)> run;
    } operations[] = {
        {"backup", [&](Error* e) { return manager->createBackupWithName("Second", e); }},
        {"restore", [&](Error* e) { return manager->restoreBackupWithID(earlierID, e); }},
        {"import",
         [&](Error* e) {
           return manager->importBackupFromURL(platform::Url::fileUrlWithPath(inbox), e);
         }},
        {"backup by the same manager",
         [&](Error* e) { return running.createBackupWithName("Nested", e); }},
        {"delete", [&](Error* e) { return manager->deleteBackupWithID(earlierID, e); }},
        {"delete by the same manager",
         [&](Error* e) { return running.deleteBackupWithID(earlierID, e); }},
        {"clean of a leftover the backup does not hold",
         [&](Error* e) { return manager->deleteOrphanedItem(documents("upload.tmp"), e); }},
    };
    for (const auto& op : operations) {
      Error refused;
      EXPECT_FALSE(op.run(&refused)) << op.what;
      EXPECT_EQ(refused.domain, "BackupManager") << op.what;
      EXPECT_EQ(refused.code, 423) << op.what;
      EXPECT_EQ(refused.localizedDescription, "Another backup, restore or import is running")
          << op.what;
    }

    // The staging folder is no leftover while the backup works in it: not offered, and a
    // deletion asked for by its path is refused.
    bool listed = false;
    for (const JunkItem& item : manager->findOrphanedBackupFiles()) {
      listed = listed || item.at("path") == folder;
    }
    EXPECT_FALSE(listed);
    Error kept;
    EXPECT_FALSE(manager->deleteOrphanedItem(folder, &kept));
    EXPECT_EQ(kept.code, 423);
    EXPECT_EQ(kept.localizedDescription, "In use by a running backup, restore or import");
    Error refused;
    EXPECT_FALSE(manager->forceDeleteDirectory(folder, &refused));
    EXPECT_EQ(refused.code, 423);
    manager->markFolderForCleanup(folder);
    EXPECT_FALSE(manager->cleanupPendingFolders(&refused));
    EXPECT_EQ(refused.localizedDescription, "Another backup, restore or import is running");
    EXPECT_EQ(manager->pendingCleanupFolders(), std::vector<std::string>{folder});
    EXPECT_TRUE(exists(folder + "/Containers"));
    EXPECT_TRUE(manager->backupFilePathForID(earlierID));
    EXPECT_TRUE(exists(documents("upload.tmp")));
  };
  ASSERT_TRUE(running.createBackupWithName("Running", &error)) << error.localizedDescription;
  ASSERT_FALSE(staging.empty());  // the hook ran
  EXPECT_FALSE(exists(staging));

  const auto backups = manager->getAllBackups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0].backupName, "Running");
  const std::string made = *manager->backupFilePathForID(backups[0].backupID);
  EXPECT_TRUE(manager->verifyBackupFile(made).ok());
  // Once it is over, the next operation runs.
  writeFile(documents("notes.txt"), "changed");
  ASSERT_TRUE(manager->restoreBackupWithID(backups[0].backupID, &error))
      << error.localizedDescription;
  EXPECT_EQ(readFile(documents("notes.txt")), "my notes");
  EXPECT_TRUE(manager->deleteOrphanedItem(documents("upload.tmp"), &error));
}

// A deletion holds the host like the other operations: a restore of the backup it deletes, a
// backup, an import and a clean are refused at once while it runs, and afterwards the
// restore finds the backup gone.
TEST_F(OperationsOnOneHostTest, WhileABackupIsDeletedItsRestoreAndEveryOtherOperationAreRefused) {
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Doomed", &error)) << error.localizedDescription;
  const std::string id = manager->getAllBackups().at(0).backupID;
  const std::string file = *manager->backupFilePathForID(id);
  const std::string inbox = data("tmp/inbox/com.example.notes_2023-01-01_00_00.tarsekbackup");
  std::filesystem::create_directories(data("tmp/inbox"));
  std::filesystem::copy_file(file, inbox);
  writeFile(documents("upload.tmp"), "a leftover");
  clock.advance(platform::seconds(60));

  // Everything else on the host, as another process would be.
  auto env = environment();
  env.files = &posix;
  BackupManager other(env);
  runtime.mainQueue().drain();

  bool ran = false;
  files.failWhen(platform::FaultInjectingFileManager::Op::move, [&](const std::string& path) {
    if (ran || path != file) {
      return false;
    }
    ran = true;
    const struct {
      const char* what;
      std::function<bool(Error*)> run;
    } operations[] = {
        {"restore", [&](Error* e) { return other.restoreBackupWithID(id, e); }},
        {"backup", [&](Error* e) { return other.createBackupWithName("Meanwhile", e); }},
        {"import",
         [&](Error* e) {
           return other.importBackupFromURL(platform::Url::fileUrlWithPath(inbox), e);
         }},
        {"delete", [&](Error* e) { return other.deleteBackupWithID(id, e); }},
        {"clean", [&](Error* e) { return other.deleteOrphanedItem(documents("upload.tmp"), e); }},
    };
    for (const auto& op : operations) {
      Error refused;
      EXPECT_FALSE(op.run(&refused)) << op.what;
      EXPECT_EQ(refused.code, 423) << op.what;
      EXPECT_EQ(refused.localizedDescription, "Another backup, restore or import is running")
          << op.what;
    }
    return false;
  });
  ASSERT_TRUE(manager->deleteBackupWithID(id, &error)) << error.localizedDescription;
  ASSERT_TRUE(ran);
  files.clearFaults();
  EXPECT_TRUE(manager->getAllBackups().empty());
  EXPECT_TRUE(exists(documents("upload.tmp")));

  EXPECT_FALSE(other.restoreBackupWithID(id, &error));
  EXPECT_EQ(error.code, 404);
  EXPECT_EQ(error.localizedDescription, "Backup not found");
  EXPECT_EQ(readFile(documents("notes.txt")), "my notes");
}

}  // namespace
}  // namespace tarsek
