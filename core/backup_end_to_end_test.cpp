#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/testing/backup_fixture.h"
#include "layout/file_names.h"
#include "platform/system_log.h"
#include "platform/testing/fault_injecting_file_manager.h"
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
  // Nothing of a backup in the root: no backup file, sidecar, staging folder or archive.
  void expectNothingOfABackupLeft() {
    for (const auto& name : rootNames()) {
      EXPECT_FALSE(platform::hasPrefix(name, "tarsekbackup_")) << name;
      EXPECT_FALSE(platform::hasSuffix(name, ".tarsekbackup")) << name;
      EXPECT_FALSE(platform::hasSuffix(name, ".meta")) << name;
    }
  }

  // The entries below the data folder's Documents in `zip`, as the bytes of their names
  // (relative to Documents, folders with their "/"), sorted.
  std::vector<std::string> documentsEntries(const std::string& zip) {
    const auto listed = runPython(R"PY(
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    name = i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437")
    at = name.find(b"/data/Documents/")
    if at >= 0 and len(name) > at + 16:
        sys.stdout.buffer.write(name[at + 16:] + b"\n")
)PY",
                                  {zip});
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    std::vector<std::string> entries;
    for (size_t start = 0, end = 0; start < listed.out.size(); start = end + 1) {
      end = listed.out.find('\n', start);
      entries.push_back(listed.out.substr(start, end - start));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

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
  writeFile(documents("notes.metadata"), "changed metadata");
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
  EXPECT_EQ(readFile(documents("notes.metadata")), "metadata of the notes");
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
  // The digest overlaps the packing, and the lines still tell the steps in their order.
  std::vector<std::string> steps;
  for (const std::string& line : otherManager.logger().logs()) {
    for (const char* step : {"Calculating integrity hash...", "  Hash calculated in ",
                             "Backup folder created successfully!",
                             "Backup size: ", "Compressing to zip...", "✓ Zip created: "}) {
      if (line.find(step) != std::string::npos) {
        steps.push_back(step);
      }
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "Calculating integrity hash...", "  Hash calculated in ",
                       "Backup folder created successfully!",
                       "Backup size: ", "Compressing to zip...", "✓ Zip created: "}));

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
assert all(i.compress_type == (zipfile.ZIP_STORED if i.is_dir() else zipfile.ZIP_DEFLATED)
           for i in z.infolist())
# Every entry carries a date that readers accept (a month or day of 0 raises here).
for i in z.infolist():
    datetime.datetime(*i.date_time)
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
# The digest is written while the rest is packed, and comes last.
assert names[-1] == top + "/integrity.sha256", names[-5:]
assert z.getinfo(names[-1]).external_attr >> 16 == 0o100600, oct(z.getinfo(names[-1]).external_attr >> 16)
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

TEST_F(BackupEndToEndTest, FailedPackingLeavesNothingAndSaysWhy) {
  // Writing the archive comes up short, as on a full disk.
  files.failOn(FaultInjectingFileManager::Op::writeData, ".zip");
  Error error;
  EXPECT_FALSE(manager->createBackupWithName("Doomed", &error));
  EXPECT_EQ(error.domain, "ZipHelper");
  EXPECT_EQ(error.code, 500);
  EXPECT_EQ(error.localizedDescription, "Failed to create zip");
  EXPECT_TRUE(manager->getAllBackups().empty());
  EXPECT_NE(readFile(*logger.currentLogFile()).find("] ERROR: Zip failed: Failed to create zip\n"),
            std::string::npos);
  // Neither the staging folder nor the temporary archive keeps the disk full.
  expectNothingOfABackupLeft();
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
  // Only the host's operation lock file stays there.
  EXPECT_EQ(*posix.contentsOfDirectory(testHost.host().temporaryDirectory()),
            std::vector<std::string>{layout::kOperationLockFile});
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

TEST_F(BackupEndToEndTest, EveryUserDocumentAndEmptyItemRoundTripsButNoneOfTheSystemsOwn) {
  // User files whose names hold what the system's own names hold, empty files and folders,
  // and a name that is not UTF-8.
  const std::string latin1 = "caf\xe9.txt";
  writeFile(documents("photo.meta.json"), "{\"w\": 4032}");
  writeFile(documents("Projects/tarsekbackup-notes.txt"), "notes on the backup tool");
  writeFile(documents("my-tarsekbackup-notes.txt"), "at the top, and the user's");
  writeFile(documents("Projects/.draft.meta"), "a hidden user file deeper down");
  writeFile(documents(".hidden-user-file"), "hidden at the top, but the user's");
  writeFile(documents(latin1), "latin-1 name");
  std::filesystem::create_directories(documents("Projects/empty-folder"));
  std::filesystem::create_directories(documents("Inbox"));
  writeFile(data("Library/Application Support/empty.db"), "");
  // The system's own items at the top of Documents, and trash at any depth.
  writeFile(documents(".notes.txt.restoring-1A2B3C4D"), "half-restored");
  writeFile(documents(".Projects.replaced-1A2B3C4D/plan.md"), "replaced");
  writeFile(documents(".tarsekbackup-restore.journal"), "journal");
  writeFile(documents("tarsekbackup_Notes_20230101-000000/leftover"), "old staging");
  writeFile(documents("tarsekbackup_Notes_20230101-000000.zip"), "old archive");
  writeFile(documents("Old.tarsekbackup"), "PK old backup");
  writeFile(documents(".OLD.meta"), "old sidecar");
  writeFile(documents(".Trash/gone.txt"), "trashed");
  writeFile(documents("Projects/.Trash/gone.txt"), "trashed");

  BackupReport report;
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Everything", &error, &report))
      << error.localizedDescription;
  EXPECT_TRUE(report.skippedFiles.empty());
  const auto zip = manager->backupFilePathForID(manager->getAllBackups()[0].backupID);
  ASSERT_TRUE(zip);
  std::vector<std::string> expected{".hidden-user-file",
                                    "Inbox/",
                                    "Projects/",
                                    "Projects/.draft.meta",
                                    "Projects/2024/",
                                    "Projects/2024/plan.md",
                                    "Projects/big.bin",
                                    "Projects/empty-folder/",
                                    "Projects/tarsekbackup-notes.txt",
                                    latin1,
                                    "empty.txt",
                                    "my-tarsekbackup-notes.txt",
                                    "notes.metadata",
                                    "notes.txt",
                                    "photo.meta.json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(documentsEntries(*zip), expected);
  EXPECT_TRUE(manager->verifyBackupFile(*zip).ok());

  // Everything of the user's goes; the restore brings it back as it was.
  for (const std::string& item :
       {std::string("photo.meta.json"), std::string("Projects"), std::string("empty.txt"),
        std::string("Inbox"), latin1, std::string("notes.metadata"),
        std::string(".hidden-user-file"), std::string("my-tarsekbackup-notes.txt")}) {
    std::filesystem::remove_all(documents(item));
  }
  std::filesystem::remove(data("Library/Application Support/empty.db"));
  ASSERT_TRUE(manager->restoreBackupWithID(manager->getAllBackups()[0].backupID, &error))
      << error.localizedDescription;
  EXPECT_EQ(readFile(documents("photo.meta.json")), "{\"w\": 4032}");
  EXPECT_EQ(readFile(documents("notes.metadata")), "metadata of the notes");
  EXPECT_EQ(readFile(documents("Projects/tarsekbackup-notes.txt")), "notes on the backup tool");
  EXPECT_EQ(readFile(documents("Projects/.draft.meta")), "a hidden user file deeper down");
  EXPECT_EQ(readFile(documents(".hidden-user-file")), "hidden at the top, but the user's");
  EXPECT_EQ(readFile(documents("my-tarsekbackup-notes.txt")), "at the top, and the user's");
  EXPECT_EQ(readFile(documents(latin1)), "latin-1 name");
  EXPECT_EQ(readFile(documents("empty.txt")), "");
  EXPECT_EQ(readFile(data("Library/Application Support/empty.db")), "");
  EXPECT_TRUE(std::filesystem::is_directory(documents("Projects/empty-folder")));
  EXPECT_TRUE(std::filesystem::is_directory(documents("Inbox")));
}

TEST_F(BackupEndToEndTest, AFileThatCannotBeReadIsLeftOutAndNamedOneThatCannotBeWrittenFails) {
  struct Case {
    const char* copy;
    std::string file;  // relative to Documents
    bool writing;      // the staging side fails, not the source
    std::function<void()> inject;
  };
  const auto inStaging = [](const std::string& path, const std::string& file) {
    return platform::contains(path, "/tarsekbackup_") &&
           platform::hasSuffix(path, "/Documents/" + file);
  };
  const Case cases[] = {
      // The source cannot be opened: the backup stands without it and names it.
      {"platform copy, unreadable source", "notes.txt", false,
       [&] { files.failOn(FaultInjectingFileManager::Op::copy, documents("notes.txt")); }},
      {"streamed copy, unreadable source", "Projects/big.bin", false,
       [&] {
         files.failWhen(FaultInjectingFileManager::Op::readData, [&](const std::string& path) {
           return path == documents("Projects/big.bin");
         });
       }},
      // The platform copy stops part-way into the staging folder and leaves what it wrote.
      {"platform copy, failed write", "notes.txt", true,
       [&] {
         files.failWhen(FaultInjectingFileManager::Op::copy, [&](const std::string& path) {
           if (!inStaging(path, "notes.txt")) {
             return false;
           }
           EXPECT_TRUE(posix.writeAtomically(path, "my no"));
           return true;
         });
       }},
      // The device fails while the streamed copy writes.
      {"streamed copy, failed write", "Projects/big.bin", true,
       [&] {
         files.failWhen(FaultInjectingFileManager::Op::writeData, [&](const std::string& path) {
           return inStaging(path, "Projects/big.bin");
         });
       }},
  };
  ASSERT_TRUE(manager->createBackupWithName("earlier", nullptr));
  const std::string earlier = manager->getAllBackups()[0].backupID;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    files.clearFaults();
    c.inject();
    clock.advance(platform::seconds(60));  // a backup file name of its own
    const size_t backups = manager->getAllBackups().size();
    BackupReport report;
    Error error;
    const bool made = manager->createBackupWithName(c.copy, &error, &report);
    files.clearFaults();
    if (c.writing) {
      // A backup without the file would pass for a whole one: there is none.
      EXPECT_FALSE(made);
      EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
      EXPECT_TRUE(
          platform::contains(error.localizedDescription, platform::lastPathComponent(c.file)))
          << error.localizedDescription;
      EXPECT_EQ(manager->getAllBackups().size(), backups);
      for (const auto& name : rootNames()) {
        EXPECT_FALSE(platform::hasPrefix(name, "tarsekbackup_")) << name;
      }
      EXPECT_TRUE(manager->verifyBackupFile(*manager->backupFilePathForID(earlier)).ok());
      continue;
    }
    ASSERT_TRUE(made) << error.localizedDescription;
    EXPECT_EQ(report.skippedFiles, std::vector<std::string>{"Documents/" + c.file});
    const auto zip = manager->backupFilePathForID(manager->getAllBackups()[0].backupID);
    ASSERT_TRUE(zip);
    const auto entries = documentsEntries(*zip);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), c.file), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "notes.metadata"), 1);
    EXPECT_TRUE(manager->verifyBackupFile(*zip).ok());
    const std::string log = readFile(*logger.currentLogFile());
    EXPECT_NE(log.find("] ⚠️ Files that could not be read and are not in the backup: 1\n"),
              std::string::npos);
    EXPECT_NE(log.find("]   - Documents/" + c.file + "\n"), std::string::npos);
  }
}

TEST_F(BackupEndToEndTest, AStagingFolderThatChangesUnderTheBackupFailsIt) {
  // What another process does to the staging folder at one moment of the backup.
  const auto staging = [&] {
    for (const auto& name : rootNames()) {
      if (platform::hasPrefix(name, "tarsekbackup_Notes_") && !platform::hasSuffix(name, ".zip")) {
        return documents(name);
      }
    }
    return std::string();
  };
  struct Case {
    const char* moment;
    FaultInjectingFileManager::Op op;
    const char* pathEnd;
    bool recreate;  // another writer makes a folder of the same name at once
  };
  const Case cases[] = {
      {"replaced before its description is written", FaultInjectingFileManager::Op::writeAtomically,
       "/Info.plist", true},
      {"removed as packing starts", FaultInjectingFileManager::Op::openForWriting, ".zip", false},
      {"removed while packing reads it", FaultInjectingFileManager::Op::openForReading,
       "/Manifest.plist", false},
  };
  for (const Case& c : cases) {
    files.clearFaults();
    bool done = false;
    files.failWhen(c.op, [&](const std::string& path) {
      if (!done && platform::hasSuffix(path, c.pathEnd) &&
          platform::contains(path, "/tarsekbackup_")) {
        done = true;
        const std::string folder = staging();
        EXPECT_TRUE(posix.removeItem(folder)) << c.moment;
        if (c.recreate) {
          EXPECT_TRUE(posix.createDirectory(folder, false)) << c.moment;
        }
      }
      return false;
    });
    Error error;
    EXPECT_FALSE(manager->createBackupWithName("Shaken", &error)) << c.moment;
    EXPECT_TRUE(done) << c.moment;
    EXPECT_EQ(error.domain, "BackupManager") << c.moment;
    EXPECT_EQ(error.code, 500) << c.moment;
    EXPECT_TRUE(
        platform::hasPrefix(error.localizedDescription,
                            "Staging folder changed during the backup: tarsekbackup_Notes_"))
        << c.moment << ": " << error.localizedDescription;
    EXPECT_TRUE(manager->getAllBackups().empty()) << c.moment;
    expectNothingOfABackupLeft();
  }

  // A staging folder that is there already belongs to another backup of the same second: it is
  // neither written into nor removed.
  files.clearFaults();
  writeFile(documents("tarsekbackup_Notes_20240115-173000/theirs"), "another backup's");
  Error error;
  EXPECT_FALSE(manager->createBackupWithName("Second in the same second", &error));
  EXPECT_EQ(error.localizedDescription,
            "Staging folder already in use: tarsekbackup_Notes_20240115-173000");
  EXPECT_EQ(testing::describeTree(documents("tarsekbackup_Notes_20240115-173000")),
            "theirs = another backup's\n");
}

}  // namespace
}  // namespace tarsek
