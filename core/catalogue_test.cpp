#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/testing/backup_fixture.h"
#include "core/testing/stopping_file_manager.h"
#include "platform/system_log.h"
#include "platform/testing/fault_injecting_file_manager.h"

namespace tarsek {
namespace {

namespace plist = platform::plist;
using testing::exists;
using testing::readFile;
using testing::runPython;
using testing::writeFile;

class CatalogueTest : public testing::ManagerFixture {
 protected:
  void sidecar(const std::string& id, plist::Dictionary values) {
    values.emplace("backupID", id);
    values.emplace("backupName", "Backup " + id);
    writeFile(documents("." + id + ".meta"), plist::toXml(plist::Value(values)));
  }
  static plist::Value at(double secs) { return plist::Date{platform::fromSecondsSince1970(secs)}; }
  std::vector<std::string> listedIDs() {
    std::vector<std::string> ids;
    for (const auto& item : manager->getAllBackups()) {
      ids.push_back(item.backupID);
    }
    return ids;
  }
};

TEST_F(CatalogueTest, ListsReadableSidecarsNewestFirst) {
  EXPECT_TRUE(manager->getAllBackups().empty());
  sidecar("OLD", {{"createdDate", at(1000)}, {"size", 10}, {"zipFileName", "a.tarsekbackup"}});
  sidecar("NEW", {{"createdDate", at(3000)}, {"zipFileName", "missing.tarsekbackup"}});
  sidecar("MID",
          {{"createdDate", at(2000)}, {"size", static_cast<unsigned long long>(5000000000ull)}});
  writeFile(documents(".DAMAGED.meta"), "not a property list");
  writeFile(documents(".ARRAY.meta"), plist::toXml(plist::Value(plist::Array{})));
  writeFile(
      documents(".NODATE.meta"),
      plist::toXml(plist::Value(plist::Dictionary{{"backupID", "NODATE"}, {"backupName", "x"}})));
  writeFile(documents("orphan.tarsekbackup"), "PK\x03\x04");

  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"NEW", "MID", "OLD"}));
  const auto items = manager->getAllBackups();
  EXPECT_EQ(items[0].size, 0u);  // no "size": 0, and its missing file does not matter
  EXPECT_EQ(items[1].size, 5000000000ull);
  EXPECT_EQ(items[2].backupName, "Backup OLD");
  EXPECT_FALSE(items[0].sizeString);
  EXPECT_FALSE(items[0].isAutoBackup);
}

TEST_F(CatalogueTest, DeleteFollowsTheSidecar) {
  writeFile(documents("shared.tarsekbackup"), "PK\x03\x04 shared");
  writeFile(documents("kept.tarsekbackup"), "PK\x03\x04 kept");
  writeFile(documents("tarsekbackup_Notes_1/x"), "staging");
  sidecar("ONE", {{"createdDate", at(1)},
                  {"isZipped", true},
                  {"zipFileName", "shared.tarsekbackup"},
                  {"backupFolderName", "tarsekbackup_Notes_1"}});
  sidecar("TWO",
          {{"createdDate", at(2)}, {"isZipped", true}, {"zipFileName", "shared.tarsekbackup"}});
  sidecar("UNZIPPED",
          {{"createdDate", at(3)}, {"isZipped", false}, {"zipFileName", "kept.tarsekbackup"}});

  Error error;
  EXPECT_FALSE(manager->deleteBackupWithID("NOPE", &error));
  EXPECT_EQ(error.code, 404);
  EXPECT_EQ(error.localizedDescription, "Backup not found");

  EXPECT_TRUE(manager->deleteBackupWithID("ONE", &error));
  EXPECT_FALSE(exists(documents("shared.tarsekbackup")));
  EXPECT_FALSE(exists(documents("tarsekbackup_Notes_1")));
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"UNZIPPED", "TWO"}));  // TWO still lists

  EXPECT_TRUE(manager->deleteBackupWithID("UNZIPPED", nullptr));
  EXPECT_TRUE(exists(documents("kept.tarsekbackup")));
  EXPECT_FALSE(exists(documents(".UNZIPPED.meta")));
}

TEST_F(CatalogueTest, ADeletionThatLeavesTheFileOrTheSidecarFailsAndCanBeRepeated) {
  using Op = platform::FaultInjectingFileManager::Op;
  struct Case {
    Op op;
    const char* stuck;  // the path part whose first such call fails
  };
  // Either way the backup stays whole: its file at its name, its sidecar beside it.
  const Case cases[] = {
      {Op::move, "gone.tarsekbackup"},
      {Op::remove, ".GONE.meta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stuck);
    writeFile(documents("gone.tarsekbackup"), "PK\x03\x04zip");
    sidecar("GONE",
            {{"createdDate", at(1)}, {"isZipped", true}, {"zipFileName", "gone.tarsekbackup"}});
    files.failOn(c.op, c.stuck, 1);

    Error error;
    EXPECT_FALSE(manager->deleteBackupWithID("GONE", &error));
    EXPECT_EQ(error.code, 500);
    EXPECT_EQ(error.localizedDescription, "Could not delete the backup");
    EXPECT_EQ(readFile(documents("gone.tarsekbackup")), "PK\x03\x04zip");
    EXPECT_EQ(listedIDs(), std::vector<std::string>{"GONE"});
    EXPECT_FALSE(exists(documents(".deleting-GONE.tarsekbackup")));

    EXPECT_TRUE(manager->deleteBackupWithID("GONE", &error));
    EXPECT_FALSE(exists(documents("gone.tarsekbackup")));
    EXPECT_TRUE(listedIDs().empty());
  }

  // The file cannot be removed once the sidecar is gone: the backup is deleted all the same,
  // and what is left under the work name goes at the next start.
  writeFile(documents("gone.tarsekbackup"), "PK\x03\x04zip");
  sidecar("GONE",
          {{"createdDate", at(1)}, {"isZipped", true}, {"zipFileName", "gone.tarsekbackup"}});
  files.failOn(Op::remove, ".deleting-GONE", 1);
  Error error;
  EXPECT_TRUE(manager->deleteBackupWithID("GONE", &error)) << error.localizedDescription;
  EXPECT_TRUE(listedIDs().empty());
  EXPECT_TRUE(exists(documents(".deleting-GONE.tarsekbackup")));
  manager.reset();
  runtime.mainQueue().drain();
  manager = std::make_unique<BackupManager>(environment());
  EXPECT_FALSE(exists(documents(".deleting-GONE.tarsekbackup")));
  EXPECT_FALSE(exists(documents("gone.tarsekbackup")));
}

TEST_F(CatalogueTest, ValidatesTheZipSignature) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    const char* line;
  };
  const Case cases[] = {
      {"empty.tarsekbackup", "", false, "[TarsekBackup] ❌ File rỗng: empty.tarsekbackup"},
      {"short.tarsekbackup", "PK\x03", false, "[TarsekBackup] ❌ File quá nhỏ: short.tarsekbackup"},
      {"eocd.tarsekbackup", std::string("PK\x05\x06", 4) + std::string(18, '\0'), true,
       "[TarsekBackup] ✅ File backup hợp lệ: eocd.tarsekbackup"},
      {"local.tarsekbackup", "PK\x03\x04rest", true,
       "[TarsekBackup] ✅ File backup hợp lệ: local.tarsekbackup"},
      {"mixed.tarsekbackup", "PK\x05\x04", true,
       "[TarsekBackup] ✅ File backup hợp lệ: mixed.tarsekbackup"},
      {"other.tarsekbackup", "PK\x01\x02", false,
       "[TarsekBackup] ❌ File không phải định dạng ZIP hợp lệ: other.tarsekbackup"},
  };
  for (const Case& c : cases) {
    writeFile(documents(c.name), c.bytes);
    platform::syslog::Capture capture;
    EXPECT_EQ(manager->validateBackupFile(documents(c.name)), c.valid) << c.name;
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line}) << c.name;
  }
  platform::syslog::Capture capture;
  EXPECT_FALSE(manager->validateBackupFile(documents("missing.tarsekbackup")));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(CatalogueTest, ExportHandsOutTheBackupFile) {
  writeFile(documents("com.example.notes_2024-01-15_10_30.tarsekbackup"), "PK\x03\x04 data");
  sidecar("READY", {{"createdDate", at(1)},
                    {"isZipped", true},
                    {"zipFileName", "com.example.notes_2024-01-15_10_30.tarsekbackup"}});
  sidecar("GONE",
          {{"createdDate", at(2)}, {"isZipped", true}, {"zipFileName", "deleted.tarsekbackup"}});
  sidecar("FOLDER", {{"createdDate", at(3)}, {"isZipped", false}});

  Error error;
  auto url = manager->prepareBackupForExport("READY", "ignored", &error);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->isFileUrl());
  EXPECT_EQ(url->path(), documents("com.example.notes_2024-01-15_10_30.tarsekbackup"));

  struct Refusal {
    const char* id;
    long code;
    const char* text;
  };
  for (const Refusal& r :
       {Refusal{"NONE", 404, "Backup không tồn tại"},
        Refusal{"GONE", 404, "File backup không tồn tại. Có thể backup chưa hoàn tất hoặc bị lỗi."},
        Refusal{"FOLDER", 404,
                "File backup không tồn tại. Có thể backup chưa hoàn tất hoặc bị lỗi."}}) {
    EXPECT_FALSE(manager->prepareBackupForExport(r.id, "", &error)) << r.id;
    EXPECT_EQ(error.code, r.code) << r.id;
    EXPECT_EQ(error.localizedDescription, r.text) << r.id;
  }

  ASSERT_TRUE(manager->exportBackupWithID("READY", data("tmp/out.tarsekbackup"), &error));
  EXPECT_EQ(readFile(data("tmp/out.tarsekbackup")), "PK\x03\x04 data");
  EXPECT_FALSE(manager->exportBackupWithID("READY", data("tmp/out.tarsekbackup"), &error));
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");  // the copy never overwrites
  EXPECT_FALSE(manager->exportBackupWithID("NONE", data("tmp/x"), &error));
  EXPECT_EQ(error.localizedDescription, "Backup not found");
  EXPECT_FALSE(manager->exportBackupWithID("FOLDER", data("tmp/x"), &error));
  EXPECT_EQ(error.code, 400);
  EXPECT_EQ(error.localizedDescription, "Backup chưa được nén");
}

class ImportTest : public testing::BackupFixture {
 protected:
  // A data folder in a container, as a backup has: with Info.plist, and without a digest file
  // (as a backup made elsewhere), what an import takes in.
  inline static const std::string kData = "('T/Containers/C/main_backup/1/data/a.txt', 'a')";
  // Writes an archive with Python's zipfile; `entries` maps names to contents.
  std::string archive(const std::string& name, const std::string& entriesLiteral) {
    const std::string path = data("tmp/inbox/" + name);
    std::filesystem::create_directories(data("tmp/inbox"));
    auto made = runPython(
        "import plistlib, sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for name, content in " +
            entriesLiteral +
            ":\n"
            "        z.writestr(name, content)\n",
        {path});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return path;
  }
  void expectNothingLeft(const std::string& fileName) {
    EXPECT_FALSE(exists(documents(fileName))) << fileName;
    EXPECT_FALSE(exists(testHost.host().temporaryDirectory() + "/import_temp")) << fileName;
    EXPECT_TRUE(rootNamesEndingWith(".tarsekbackup").empty()) << fileName;  // no hidden copy
    EXPECT_TRUE(manager->getAllBackups().empty()) << fileName;
  }
};

TEST_F(ImportTest, RefusesWhatIsNoBackupAndLeavesNothingBehind) {
  struct Case {
    std::string fileName;
    std::string content;  // a Python literal of (name, content) pairs, or raw bytes
    bool isArchive;
    long code;
    const char* text;
  };
  const std::string info = "plistlib.dumps({'backupName': 'x'})";
  const Case cases[] = {
      {"backup.zip", "[('T/Info.plist', " + info + ")]", true, 400,
       "Chỉ hỗ trợ file .tarsekbackup"},
      {"upper.TARSEKBACKUP", "[('T/Info.plist', " + info + ")]", true, 400,
       "Chỉ hỗ trợ file .tarsekbackup"},
      {"text.tarsekbackup", "no archive at all", false, 500, "Failed to unzip"},
      {"files-only.tarsekbackup", "[('Info.plist', " + info + "), ('a.txt', 'a')]", true, 400,
       "Cấu trúc backup không hợp lệ"},
      {"hidden-only.tarsekbackup", "[('.hidden/Info.plist', " + info + ")]", true, 400,
       "Cấu trúc backup không hợp lệ"},
      {"no-info.tarsekbackup", "[('T/Manifest.plist', " + info + ")]", true, 400,
       "File backup không hợp lệ"},
      {"bad-info.tarsekbackup", "[('T/Info.plist', 'garbage')]", true, 400,
       "File backup không hợp lệ"},
      {"climbing.tarsekbackup", "[('../../escaped/Info.plist', " + info + ")]", true, 500,
       "Failed to unzip: ../../escaped/Info.plist: name leads outside the destination"},
  };
  for (const Case& c : cases) {
    std::string path;
    if (c.isArchive) {
      path = archive(c.fileName, c.content);
    } else {
      path = data("tmp/inbox/" + c.fileName);
      writeFile(path, c.content);
    }
    Error error;
    EXPECT_FALSE(manager->importBackupFromURL(platform::Url::fileUrlWithPath(path), &error))
        << c.fileName;
    EXPECT_EQ(error.code, c.code) << c.fileName;
    EXPECT_EQ(error.localizedDescription, c.text) << c.fileName;
    expectNothingLeft(c.fileName);
  }
  EXPECT_FALSE(exists(data("escaped")));  // import_temp/../../escaped

  Error error;
  EXPECT_FALSE(manager->importBackupFromURL(
      platform::Url::fileUrlWithPath(data("nope.tarsekbackup")), &error));
  EXPECT_EQ(error.code, 404);
  EXPECT_EQ(error.localizedDescription, "File không tồn tại");
  EXPECT_FALSE(manager->importBackupFromURL(
      *platform::Url::fromString("https://example.com/a.tarsekbackup"), &error));
  EXPECT_EQ(error.localizedDescription, "File không tồn tại");
}

TEST_F(ImportTest, FailedSidecarWriteIsNoImportAndTakesTheCopyBack) {
  const std::string name = "com.example.notes_2023-01-01_00_00.tarsekbackup";
  const std::string path =
      archive(name, "[('T/Info.plist', plistlib.dumps({'backupName': 'x'})), " + kData + "]");
  files.failOn(platform::FaultInjectingFileManager::Op::writeAtomically, ".meta");
  Error error;
  EXPECT_FALSE(manager->importBackupFromURL(platform::Url::fileUrlWithPath(path), &error));
  EXPECT_EQ(error.domain, "BackupManager");
  EXPECT_EQ(error.code, 500);
  expectNothingLeft(name);
  EXPECT_TRUE(manager->findOrphanedBackupFiles().empty());
  EXPECT_TRUE(exists(path));  // the user's own file stays

  // A file that already lay in the backup root is never removed.
  files.clearFaults();
  std::filesystem::copy_file(path, documents(name));
  files.failOn(platform::FaultInjectingFileManager::Op::writeAtomically, ".meta");
  EXPECT_FALSE(
      manager->importBackupFromURL(platform::Url::fileUrlWithPath(documents(name)), &error));
  EXPECT_EQ(error.code, 500);
  EXPECT_TRUE(exists(documents(name)));
}

TEST_F(ImportTest, SameFileTwiceGivesTwoEntriesAndDefaultsApply) {
  const std::string name = "com.example.notes_2023-01-01_00_00.tarsekbackup";
  const std::string second = "com.example.notes_2023-01-01_00_00_2.tarsekbackup";
  const std::string path = archive(
      name, "[('T/Info.plist', plistlib.dumps({'note': 'no name, no date'})), " + kData + "]");
  Error error;
  ASSERT_TRUE(manager->importBackupFromURL(platform::Url::fileUrlWithPath(path), &error));
  const std::string firstID = manager->getAllBackups().at(0).backupID;
  ASSERT_TRUE(manager->importBackupFromURL(platform::Url::fileUrlWithPath(path), &error));
  const auto backups = manager->getAllBackups();
  ASSERT_EQ(backups.size(), 2u);
  for (const BackupItem& backup : backups) {
    EXPECT_EQ(backup.backupName, "Imported Backup");
    EXPECT_EQ(backup.createdDate, clock.now());
    EXPECT_EQ(backup.size, std::filesystem::file_size(path));
    EXPECT_EQ(platform::lastPathComponent(*manager->backupFilePathForID(backup.backupID)),
              backup.backupID == firstID ? name : second);
  }
  EXPECT_EQ(rootNamesEndingWith(".tarsekbackup"), (std::vector<std::string>{name, second}));
  EXPECT_EQ(rootNamesEndingWith(".meta").size(), 2u);

  // A file already in the backup root under its own name is used in place, never removed: its
  // new entry takes the place of the one that named it.
  const std::string inRoot = documents(name);
  ASSERT_TRUE(manager->importBackupFromURL(platform::Url::fileUrlWithPath(inRoot), &error));
  EXPECT_TRUE(exists(inRoot));
  EXPECT_EQ(manager->getAllBackups().size(), 2u);
  EXPECT_FALSE(exists(documents("." + firstID + ".meta")));
  EXPECT_EQ(rootNamesEndingWith(".tarsekbackup"), (std::vector<std::string>{name, second}));
}

TEST_F(ImportTest, ARefusedFileUnderABackupsNameLeavesThatBackupAsItWas) {
  const std::string name = "com.example.notes_2023-01-01_00_00.tarsekbackup";
  Error error;
  ASSERT_TRUE(manager->importBackupFromURL(
      platform::Url::fileUrlWithPath(archive(
          name, "[('T/Info.plist', plistlib.dumps({'backupName': 'Kept'})), " + kData + "]")),
      &error))
      << error.localizedDescription;
  const BackupItem kept = manager->getAllBackups().at(0);
  const std::string keptSidecar = documents("." + kept.backupID + ".meta");
  const std::string fileBefore = readFile(documents(name));
  const std::string sidecarBefore = readFile(keptSidecar);

  const struct {
    const char* what;
    std::string entries;
    long code;
  } cases[] = {
      {"no Info.plist", "[('T/Manifest.plist', 'x')]", 400},
      {"no backup folder", "[('a.txt', 'a')]", 400},
      {"damaged Info.plist", "[('T/Info.plist', 'garbage')]", 400},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(manager->importBackupFromURL(
        platform::Url::fileUrlWithPath(archive(name, c.entries)), &error))
        << c.what;
    EXPECT_EQ(error.code, c.code) << c.what;
    EXPECT_EQ(readFile(documents(name)), fileBefore) << c.what;
    EXPECT_EQ(readFile(keptSidecar), sidecarBefore) << c.what;
    ASSERT_EQ(manager->getAllBackups().size(), 1u) << c.what;
    EXPECT_EQ(manager->getAllBackups()[0].backupID, kept.backupID) << c.what;
    EXPECT_EQ(rootNamesEndingWith(".tarsekbackup"), std::vector<std::string>{name}) << c.what;
    EXPECT_FALSE(exists(testHost.host().temporaryDirectory() + "/import_temp")) << c.what;
  }

  // A sidecar that cannot be written, or a rename that fails, fails the import the same way.
  const std::string valid =
      archive(name, "[('T/Info.plist', plistlib.dumps({'backupName': 'New'})), " + kData + "]");
  for (const auto op : {platform::FaultInjectingFileManager::Op::writeAtomically,
                        platform::FaultInjectingFileManager::Op::move}) {
    files.clearFaults();
    files.failOn(op, op == platform::FaultInjectingFileManager::Op::move ? ".incoming-" : ".meta");
    EXPECT_FALSE(manager->importBackupFromURL(platform::Url::fileUrlWithPath(valid), &error));
    files.clearFaults();
    EXPECT_EQ(readFile(documents(name)), fileBefore);
    EXPECT_EQ(readFile(keptSidecar), sidecarBefore);
    EXPECT_EQ(rootNamesEndingWith(".meta"),
              std::vector<std::string>{"." + kept.backupID + ".meta"});
    EXPECT_EQ(rootNamesEndingWith(".tarsekbackup"), std::vector<std::string>{name});
  }
}

// Downloads from the cloud carry the cloud's cleaned backup name, not this application's
// prefix: the scan reads the Info.plist of the folder the sidecar names to tell whose it is.
TEST_F(ImportTest, AnImportUnderTheCloudsNameIsJunkOnlyWhenItIsAnotherApplications) {
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Sổ tay 📒", &error)) << error.localizedDescription;
  const std::string made = *manager->backupFilePathForID(manager->getAllBackups().at(0).backupID);
  const std::string foreign = "Tên file không đúng định dạng (có thể từ app khác)";
  const auto info = [](const std::string& bundleID) {
    return "[('T/Info.plist', plistlib.dumps({'backupName': 'x'" +
           (bundleID.empty() ? std::string() : ", 'bundleID': '" + bundleID + "'") + "})), " +
           kData + "]";
  };
  const struct {
    const char* cloudName;
    std::string entries;  // empty: the backup made here
    std::string reason;   // empty: not junk
  } cases[] = {
      {"S__tay___.tarsekbackup", "", ""},
      {"Other_app.tarsekbackup", info("com.other.app"), foreign},
      {"No_bundle.tarsekbackup", info(""), foreign},
      {"Info_elsewhere.tarsekbackup",
       "[('T/Info.plist', plistlib.dumps({'bundleID': 'com.other.app'})), ('U/Info.plist', "
       "plistlib.dumps({'bundleID': 'com.example.notes'})), " +
           kData + "]",
       foreign},
      {"Prefix_only.tarsekbackup", info("com.example.notes.extension"), foreign},
  };
  for (const auto& c : cases) {
    std::string source = data(std::string("tmp/inbox/") + c.cloudName);
    if (c.entries.empty()) {
      std::filesystem::create_directories(data("tmp/inbox"));
      std::filesystem::copy_file(made, source);
    } else {
      source = archive(c.cloudName, c.entries);
    }
    ASSERT_TRUE(manager->importBackupFromURL(platform::Url::fileUrlWithPath(source), &error))
        << c.cloudName << ": " << error.localizedDescription;
  }
  std::map<std::string, std::string> found;
  for (const JunkItem& item : manager->findOrphanedBackupFiles()) {
    found[item.at("name")] = item.at("reason");
  }
  std::map<std::string, std::string> expected;
  for (const auto& c : cases) {
    if (!c.reason.empty()) {
      expected[c.cloudName] = c.reason;
    }
  }
  EXPECT_EQ(found, expected);
}

TEST_F(ImportTest, AValidFileUnderABackupsNameTakesTheNextNumberAndLeavesThatBackup) {
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Made here", &error)) << error.localizedDescription;
  const BackupItem made = manager->getAllBackups().at(0);
  const std::string madeFile = *manager->backupFilePathForID(made.backupID);
  const std::string madeBytes = readFile(madeFile);
  const std::string name = platform::lastPathComponent(madeFile);
  const std::string numbered = name.substr(0, name.size() - 13) + "_2.tarsekbackup";
  const std::string incoming = archive(
      name, "[('T/Info.plist', plistlib.dumps({'backupName': 'From elsewhere'})), " + kData + "]");
  // A sidecar whose file is gone still names its file: no new file takes that name either.
  writeFile(documents(".STALE.meta"), platform::plist::toXml(platform::plist::Value(
                                          platform::plist::Dictionary{{"backupID", "STALE"},
                                                                      {"backupName", "Gone"},
                                                                      {"zipFileName", numbered},
                                                                      {"isZipped", true}})));

  ASSERT_TRUE(manager->importBackupFromURL(platform::Url::fileUrlWithPath(incoming), &error))
      << error.localizedDescription;
  std::map<std::string, std::string> fileByName;
  for (const BackupItem& backup : manager->getAllBackups()) {
    fileByName[backup.backupName] =
        platform::lastPathComponent(manager->backupFilePathForID(backup.backupID).value_or(""));
  }
  const std::string third = name.substr(0, name.size() - 13) + "_3.tarsekbackup";
  EXPECT_EQ(fileByName,
            (std::map<std::string, std::string>{{"Made here", name}, {"From elsewhere", third}}));
  EXPECT_EQ(readFile(madeFile), madeBytes);
  EXPECT_EQ(readFile(documents(third)), readFile(incoming));
  const auto mode = std::filesystem::status(documents(third)).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

class StoppedDeletionTest : public testing::BackupFixture {};

// A deletion killed before any one of its changes to the disk. Before the next start the list
// never shows the backup without its file at its name; after it, the backup is either whole,
// listed and sound, or gone with nothing of it left.
TEST_F(StoppedDeletionTest, ADeletionStoppedAtAnyStepLeavesTheBackupWholeOrGoneAfterTheNextStart) {
  bool sawWhole = false;
  bool sawGone = false;
  for (int stopAt = 0;; ++stopAt) {
    SCOPED_TRACE("stopped before change " + std::to_string(stopAt));
    clock.advance(platform::seconds(60));
    Error error;
    ASSERT_TRUE(manager->createBackupWithName("Doomed", &error)) << error.localizedDescription;
    runFor(0);
    const std::string id = manager->getAllBackups().at(0).backupID;
    const std::string file = *manager->backupFilePathForID(id);
    const std::string sidecar = documents("." + id + ".meta");
    const std::string bytes = readFile(file);

    testing::StoppingFileManager stopping{files};
    bool finished = false;
    {
      auto env = environment();
      env.files = &stopping;
      BackupManager killed(env);
      int changes = 0;
      stopping.stopWhen(
          [&](const testing::StoppingFileManager::Call&) { return changes++ == stopAt; });
      (void)killed.deleteBackupWithID(id, nullptr);
      finished = !stopping.stopped();
    }
    const auto listed = [&] {
      for (const BackupItem& item : manager->getAllBackups()) {
        if (item.backupID == id) {
          return true;
        }
      }
      return false;
    };
    if (listed()) {
      EXPECT_EQ(readFile(file), bytes);
    }

    manager.reset();
    runtime.mainQueue().drain();
    manager = std::make_unique<BackupManager>(environment());
    EXPECT_FALSE(exists(documents(".deleting-" + id + ".tarsekbackup")));
    EXPECT_TRUE(manager->findOrphanedBackupFiles().empty());
    if (listed()) {
      sawWhole = true;
      EXPECT_EQ(readFile(file), bytes);
      EXPECT_TRUE(manager->verifyBackupFile(file).ok());
      ASSERT_TRUE(manager->deleteBackupWithID(id, &error)) << error.localizedDescription;
    } else {
      sawGone = true;
      EXPECT_FALSE(exists(sidecar));
      EXPECT_FALSE(exists(file));
    }
    EXPECT_TRUE(manager->getAllBackups().empty());
    if (finished) {
      break;
    }
  }
  EXPECT_TRUE(sawWhole);
  EXPECT_TRUE(sawGone);
}

}  // namespace
}  // namespace tarsek
