#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/backup_fixture.h"
#include "platform/system_log.h"
#include "tarsek/notification_names.h"
#include "tarsek/settings_keys.h"

namespace tarsek {
namespace {

using platform::FaultInjectingFileManager;
using testing::exists;
using testing::readFile;
using testing::runPython;
using testing::writeFile;

// File and folder names carry the device's local time: the fixture's 10:30 UTC is 17:30 in
// Ho Chi Minh City.
class BackupEndToEndTest : public testing::BackupFixture {
 protected:
  testing::ScopedDefaultTimeZone zone_{"Asia/Ho_Chi_Minh"};
};

TEST_F(BackupEndToEndTest, BackupThenRestoreBringsTheDataBack) {
  std::vector<std::string> progress;
  manager->setProgressCallback([&](const std::string& status, float value, const std::string&) {
    progress.push_back(status + platform::format(" %.2f", value));
  });
  int listChanges = 0;
  notifications.addObserver(notifications::kBackupListDidChange,
                            [&](const platform::Notification&) { ++listChanges; });

  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Before the trip", &error))
      << error.localizedDescription;
  runFor(0);
  EXPECT_EQ(listChanges, 1);
  EXPECT_EQ(progress.front(), "Sao chép dữ liệu... 0.10");
  EXPECT_EQ(progress.back(), "Hoàn thành! 1.00");
  const auto backups = manager->getAllBackups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].backupName, "Before the trip");
  // Only the backup file and its sidecar are left in the root, and the log folder.
  EXPECT_EQ(rootNamesEndingWith(".tarsekbackup"),
            std::vector<std::string>{"com.example.notes_2024-01-15_17_30.tarsekbackup"});
  for (const auto& name : rootNames()) {
    EXPECT_FALSE(platform::hasPrefix(name, "tarsekbackup_")) << name;
  }
  EXPECT_TRUE(exists(documents("." + backups[0].backupID + ".meta")));

  // The container changes after the backup.
  writeFile(documents("notes.txt"), "changed");
  writeFile(documents("later.txt"), "made later");
  writeFile(documents("Projects/new-inside.txt"), "new inside a backed-up folder");
  writeFile(data("Library/Application Support/db.sqlite"), "changed db");
  writeFile(data("Library/Application Support/later.db"), "made later in Library");
  writeFile(data("Library/Caches/thumbs/1.png"), "cache changed");
  writeFile(data("SystemData/extra"), "later");
  ASSERT_EQ(keychain.deleteItems({{platform::sec::kClass, platform::sec::kClassGenericPassword},
                                  {platform::sec::kAttrAccount, "alice"}}),
            platform::sec::errSecSuccess);
  addKeychainItem("alice", "changed-secret");

  ASSERT_TRUE(manager->restoreBackupWithID(backups[0].backupID, &error))
      << error.localizedDescription;
  EXPECT_EQ(progress.back(), "Hoàn thành! 1.00");
  // Library: backed-up files overwritten, later files kept, caches untouched.
  EXPECT_EQ(readFile(data("Library/Application Support/db.sqlite")), std::string(5000, 'd'));
  EXPECT_EQ(readFile(data("Library/Application Support/later.db")), "made later in Library");
  EXPECT_EQ(readFile(data("Library/Caches/thumbs/1.png")), "cache changed");
  EXPECT_TRUE(platform::Settings(posix, testHost.host().preferencesPath()).stringForKey("theme"));
  // Documents: top-level items replaced whole, later top-level items kept.
  EXPECT_EQ(readFile(documents("notes.txt")), "my notes");
  EXPECT_EQ(readFile(documents("later.txt")), "made later");
  EXPECT_FALSE(exists(documents("Projects/new-inside.txt")));
  EXPECT_EQ(readFile(documents("Projects/2024/plan.md")), "# plan");
  EXPECT_EQ(readFile(documents("Projects/big.bin")), std::string(1500000, 'p'));
  EXPECT_EQ(readFile(documents("notes.metadata")), "not backed up");  // never in the backup
  // SystemData replaced whole; keychain values back.
  EXPECT_EQ(readFile(data("SystemData/com.apple.state")), "system");
  EXPECT_FALSE(exists(data("SystemData/extra")));
  EXPECT_EQ(keychainSecret("alice"), "secret-1");
  EXPECT_EQ(keychainSecret("bob"), "secret-2");
  EXPECT_FALSE(exists(testHost.host().temporaryDirectory() + "/restore_temp"));
  for (const auto& name : rootNames()) {
    EXPECT_FALSE(platform::contains(name, ".restoring-") || platform::contains(name, ".replaced-"))
        << name;
  }
  const std::string log = readFile(*logger.currentLogFile());
  EXPECT_NE(log.find("] Integrity verified\n"), std::string::npos);
  EXPECT_NE(log.find("]   Exported 2 keychain items\n"), std::string::npos);
}

TEST_F(BackupEndToEndTest, WhatIsWrittenReadsInOtherToolsWithTheRightTypes) {
  // A name with "/" and non-ASCII text for the staging folder.
  testing::TestHost::Options options;
  options.displayName = "Ghi chú/Notes";
  options.version = "";
  testing::TestHost other(options);
  auto env = environment();
  env.host = other.host();
  writeFile(other.documents("Tiếng Việt.txt"), "xin chào");
  writeFile(other.data("Library/Preferences/x.plist"), "prefs");
  BackupManager otherManager(env);
  runtime.mainQueue().drain();
  Error error;
  ASSERT_TRUE(otherManager.createBackupWithName("Sao lưu ✅", &error));

  const auto backups = otherManager.getAllBackups();
  ASSERT_EQ(backups.size(), 1u);
  const std::string zip = other.documents("com.example.notes_2024-01-15_17_30.tarsekbackup");
  auto test = testing::run("unzip -t " + zip);
  EXPECT_EQ(test.exitCode, 0) << test.output;
  auto check = runPython(R"PY(
import datetime, hashlib, io, plistlib, sys, zipfile
zip_path, sidecar_path = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(zip_path)
names = z.namelist()
top = names[0].split("/")[0]
assert top.startswith("tarsekbackup_Ghi ch\u00fa-Notes_20240115-1730"), top
assert all(n.startswith(top + "/") for n in names), names
assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
info = plistlib.loads(z.read(top + "/Info.plist"))
assert set(info) == {"backupID", "backupName", "createdDate", "bundleID", "appVersion",
                     "deviceModel", "iOSVersion", "backupFolderName"}, info
assert info["backupName"] == "Sao l\u01b0u \u2705" and info["appVersion"] == "Unknown"
assert isinstance(info["createdDate"], datetime.datetime) and info["backupFolderName"] == top
manifest = plistlib.loads(z.read(top + "/Manifest.plist"))
assert set(manifest) == {"backupID", "timestamp", "containerID"} and manifest["timestamp"].isdigit()
assert manifest["backupID"] == info["backupID"]
keychain = plistlib.loads(z.read(top + "/Keychain.plist"))
assert isinstance(keychain, list) and len(keychain) == 2
assert {k["acct"] for k in keychain} == {"alice", "bob"} and isinstance(keychain[0]["v_Data"], bytes)
data_prefix = "%s/Containers/%s/main_backup/%s/data/" % (top, manifest["containerID"], manifest["timestamp"])
files = sorted((n[len(data_prefix):] for n in names if n.startswith(data_prefix)),
               key=lambda p: p.encode("utf-16-be"))
assert "Documents/Ti\u1ebfng Vi\u1ec7t.txt" in files, files
h = hashlib.sha256()
for f in files:
    h.update(z.read(data_prefix + f))
digest = z.read(top + "/integrity.sha256").decode()
assert digest == h.hexdigest(), (digest, h.hexdigest())
sidecar = plistlib.load(open(sidecar_path, "rb"))
assert set(sidecar) == {"backupID", "backupName", "createdDate", "backupFolderName",
                        "zipFileName", "isZipped", "size"}, sidecar
assert sidecar["isZipped"] is True and type(sidecar["size"]) is int
assert isinstance(sidecar["createdDate"], datetime.datetime)
assert sidecar["size"] == len(open(zip_path, "rb").read()) and sidecar["backupFolderName"] == top
print("ok")
)PY",
                         {zip, other.documents("." + backups[0].backupID + ".meta")});
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

TEST_F(BackupEndToEndTest, SecondAutomaticBackupWithinFiveSecondsIsRefused) {
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Auto 2024-01-15 10:30", &error));
  const auto before = rootNames();
  clock.advance(platform::seconds(1.7));  // 2 seconds after the first start, with its pause
  EXPECT_FALSE(manager->createBackupWithName("Auto again", &error));
  EXPECT_EQ(error.code, 409);
  EXPECT_EQ(error.localizedDescription, "Duplicate auto backup");
  EXPECT_EQ(rootNames(), before);
  EXPECT_TRUE(manager->createBackupWithName("Manual right after", &error));
  EXPECT_EQ(rootNamesEndingWith(".tarsekbackup"),
            (std::vector<std::string>{"Auto_com.example.notes_2024-01-15_17_30.tarsekbackup",
                                      "com.example.notes_2024-01-15_17_30.tarsekbackup"}));
}

TEST_F(BackupEndToEndTest, FailedPackingLeavesNoFileUnderABackupName) {
  // Writing the archive comes up short, as on a full disk.
  files.failOn(FaultInjectingFileManager::Op::writeData, ".zip");
  Error error;
  EXPECT_FALSE(manager->createBackupWithName("Doomed", &error));
  EXPECT_TRUE(rootNamesEndingWith(".tarsekbackup").empty());
  EXPECT_TRUE(rootNamesEndingWith(".meta").empty());
  EXPECT_TRUE(rootNamesEndingWith(".zip").empty());
  EXPECT_TRUE(manager->getAllBackups().empty());
  EXPECT_NE(readFile(*logger.currentLogFile()).find("] ERROR: Zip failed: Failed to create zip\n"),
            std::string::npos);
  // The staging folder stays for the junk scanner.
  bool staging = false;
  for (const auto& name : rootNames()) {
    staging = staging || platform::hasPrefix(name, "tarsekbackup_Notes_");
  }
  EXPECT_TRUE(staging);
}

TEST_F(BackupEndToEndTest, FailedMetadataWriteMakesNoBackupAndLeavesNothing) {
  // Each description of the backup, on a disk that refuses that one write.
  for (const std::string name :
       {"Info.plist", "Manifest.plist", "Keychain.plist", "integrity.sha256", ".meta"}) {
    files.clearFaults();
    files.failOn(FaultInjectingFileManager::Op::writeAtomically, name);
    Error error;
    EXPECT_FALSE(manager->createBackupWithName("Unwritten", &error)) << name;
    EXPECT_EQ(error.domain, "BackupManager") << name;
    EXPECT_EQ(error.code, 500) << name;
    EXPECT_NE(error.localizedDescription.find("couldn"), std::string::npos)
        << name << ": " << error.localizedDescription;
    EXPECT_TRUE(manager->getAllBackups().empty()) << name;
    EXPECT_TRUE(manager->findOrphanedBackupFiles().empty()) << name;
    EXPECT_TRUE(rootNamesEndingWith(".tarsekbackup").empty()) << name;
  }
  files.clearFaults();
  Error error;
  EXPECT_TRUE(manager->createBackupWithName("Written", &error));
  EXPECT_EQ(manager->getAllBackups().size(), 1u);
}

TEST_F(BackupEndToEndTest, StagingFolderThatResistsIsRecordedForLater) {
  const auto stagingFolder = [](const std::string& path) {
    return platform::hasPrefix(platform::lastPathComponent(path), "tarsekbackup_Notes_") &&
           !platform::hasSuffix(path, ".zip");
  };
  files.failWhen(FaultInjectingFileManager::Op::remove, stagingFolder);
  files.failWhen(FaultInjectingFileManager::Op::move, stagingFolder);
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Sticky", &error));
  const auto pending = defaults.arrayForKey(keys::kPendingCleanupFolders);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_TRUE(platform::hasPrefix(*pending->at(0).string(), documents("tarsekbackup_Notes_")));
  EXPECT_EQ(manager->getAllBackups().size(), 1u);
}

TEST_F(BackupEndToEndTest, AnItemThatCannotBePutBesideItsTargetFailsTheRestoreUntouched) {
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Base", &error));
  writeFile(documents("notes.txt"), "current notes");
  writeFile(documents("Projects/current.txt"), "current project");
  writeFile(data("Library/Application Support/db.sqlite"), "current db");
  const auto tree = [&] {
    return testing::describeTree(data("Library")) + testing::describeTree(data("SystemData")) +
           testing::describeTree(documents("Projects")) + readFile(documents("notes.txt"));
  };
  const std::string before = tree();
  const auto namesBefore = rootNames();
  // The copy of notes.txt cannot be put beside it, after others were.
  files.failOn(FaultInjectingFileManager::Op::move, ".notes.txt.restoring-");
  EXPECT_FALSE(manager->restoreBackupWithID(manager->getAllBackups()[0].backupID, &error));
  EXPECT_EQ(error.code, 500);
  EXPECT_TRUE(platform::hasPrefix(error.localizedDescription,
                                  "Cannot prepare " + documents("notes.txt") + " for restore: "))
      << error.localizedDescription;
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(rootNames(), namesBefore);
  EXPECT_TRUE(posix.contentsOfDirectory(testHost.host().temporaryDirectory())->empty());
}

TEST_F(BackupEndToEndTest, RestoreOfUnknownIdFailsAtOnce) {
  Error error;
  EXPECT_FALSE(manager->restoreBackupWithID("00000000-0000-0000-0000-000000000000", &error));
  EXPECT_EQ(error.code, 404);
  EXPECT_EQ(error.localizedDescription, "Backup not found");
  EXPECT_FALSE(exists(testHost.host().temporaryDirectory() + "/restore_temp"));
}

TEST_F(BackupEndToEndTest, ArchiveOfAnotherWriterImportsListsAndRestores) {
  const std::string archive =
      testHost.data("tmp/inbox/com.example.notes_2023-12-01_09_00.tarsekbackup");
  std::filesystem::create_directories(testHost.data("tmp/inbox"));
  auto made = runPython(R"PY(
import datetime, plistlib, sys, zipfile
top = "tarsekbackup_Notes_20231201-090000"
data = top + "/Containers/C0FFEE00-0000-4000-8000-000000000000/main_backup/1701421200/data/"
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(top + "/", "")
    z.writestr(data, "")
    z.writestr(top + "/Info.plist", plistlib.dumps({
        "backupID": "FOREIGN", "backupName": "From the old phone",
        "createdDate": datetime.datetime(2023, 12, 1, 9, 0, 0), "bundleID": "com.example.notes"}))
    z.writestr(top + "/Manifest.plist", plistlib.dumps({"backupID": "FOREIGN"}))
    z.writestr(data + "Documents/", "")
    z.writestr(data + "Documents/imported.txt", "from python")
    z.writestr(data + "Library/Preferences/com.example.notes.plist",
               plistlib.dumps({"theme": "light"}, fmt=plistlib.FMT_BINARY))
)PY",
                        {archive});
  ASSERT_EQ(made.exitCode, 0) << made.output;

  Error error;
  ASSERT_TRUE(manager->importBackupFromURL(platform::Url::fileUrlWithPath(archive), &error))
      << error.localizedDescription;
  EXPECT_TRUE(exists(archive));  // the source stays where it was
  const auto backups = manager->getAllBackups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].backupName, "From the old phone");
  EXPECT_NE(backups[0].backupID, "FOREIGN");
  EXPECT_DOUBLE_EQ(platform::secondsSince1970(backups[0].createdDate), 1701421200.0);
  EXPECT_FALSE(exists(testHost.host().temporaryDirectory() + "/import_temp"));

  ASSERT_TRUE(manager->restoreBackupWithID(backups[0].backupID, &error))
      << error.localizedDescription;
  EXPECT_EQ(readFile(documents("imported.txt")), "from python");
  EXPECT_EQ(*platform::Settings(posix, testHost.host().preferencesPath()).stringForKey("theme"),
            "light");
  EXPECT_NE(readFile(*logger.currentLogFile())
                .find("] WARNING: Integrity check failed - backup may be corrupted\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tarsek
