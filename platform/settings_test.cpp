#include "platform/settings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek::platform {
namespace {

using testing::TempDir;

TEST(Settings, RoundTripsThroughItsFile) {
  TempDir dir;
  const std::string path = dir / "Library/Preferences/com.example.notes.plist";
  {
    Settings store(PosixFileManager::shared(), path, "com.example.notes");
    EXPECT_FALSE(store.boolForKey("AppBackupTweak_AutoBackupEnabled"));
    EXPECT_EQ(store.integerForKey("CloudStorageType"), 0);
    EXPECT_FALSE(store.stringForKey("DropboxPath"));
    store.setBool(true, "AppBackupTweak_AutoBackupEnabled");
    store.setInteger(1, "CloudStorageType");
    store.setString("Backups", "DropboxPath");
    store.setObject(plist::Value(plist::Array{plist::Value("/a"), plist::Value("/b")}),
                    "PendingCleanupFolders");
    store.setBool(true, "Removed");
    store.removeObjectForKey("Removed");
    ASSERT_TRUE(store.synchronize());
  }
  Settings reopened(PosixFileManager::shared(), path);
  EXPECT_TRUE(reopened.boolForKey("AppBackupTweak_AutoBackupEnabled"));
  EXPECT_EQ(reopened.integerForKey("CloudStorageType"), 1);
  EXPECT_EQ(*reopened.stringForKey("DropboxPath"), "Backups");
  EXPECT_EQ(reopened.arrayForKey("PendingCleanupFolders")->size(), 2u);
  EXPECT_FALSE(reopened.objectForKey("Removed"));

  auto check = testing::runPython(
      "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'));"
      "assert d['AppBackupTweak_AutoBackupEnabled'] is True and d['CloudStorageType']==1;"
      "assert d['PendingCleanupFolders']==['/a','/b'] and 'Removed' not in d",
      {path});
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

TEST(Settings, ReadsAFileWrittenByAnotherWriter) {
  TempDir dir;
  const std::string path = dir / "prefs.plist";
  auto wrote = testing::runPython(
      "import plistlib,sys; plistlib.dump({'UploadToCloud': True, 'MaxCloudBackups': 5,"
      "'GoogleDriveFolder': 'Sao l\\u01b0u'}, open(sys.argv[1],'wb'), fmt=plistlib.FMT_BINARY)",
      {path});
  ASSERT_EQ(wrote.exitCode, 0) << wrote.output;
  Settings store(PosixFileManager::shared(), path);
  EXPECT_TRUE(store.boolForKey("UploadToCloud"));
  EXPECT_EQ(store.integerForKey("MaxCloudBackups"), 5);
  EXPECT_EQ(*store.stringForKey("GoogleDriveFolder"), "Sao l\xc6\xb0u");
}

TEST(Settings, DamagedFileStartsEmptyAndFailedWriteIsReported) {
  TempDir dir;
  const std::string path = dir / "prefs.plist";
  testing::writeFile(path, "not a property list");
  PosixFileManager posix;
  FaultInjectingFileManager files(posix);
  Settings store(files, path, "com.example.damaged");
  EXPECT_FALSE(store.objectForKey("anything"));

  store.setBool(true, "AutoDeleteOldBackups");
  files.failOn(FaultInjectingFileManager::Op::writeAtomically, "prefs.plist", 1);
  Error error;
  EXPECT_FALSE(store.synchronize(&error));
  EXPECT_EQ(error.code, 513);
  EXPECT_TRUE(store.boolForKey("AutoDeleteOldBackups"));  // kept in memory
  EXPECT_TRUE(preferencesAppSynchronize("com.example.damaged"));
  EXPECT_TRUE(Settings(posix, path).boolForKey("AutoDeleteOldBackups"));
}

TEST(Settings, StoresOnOneFileWriteOnlyTheKeysTheyChanged) {
  TempDir dir;
  const std::string path = dir / "prefs.plist";
  PosixFileManager files;
  ASSERT_TRUE(plist::writeFile(files, path,
                               plist::Value(plist::Dictionary{{"theme", "light"}, {"gone", 1}})));
  Settings first(files, path);
  Settings second(files, path);

  first.setString("Backups", "DropboxPath");
  ASSERT_TRUE(first.synchronize());
  second.setInteger(5, "MaxCloudBackups");
  second.removeObjectForKey("gone");
  ASSERT_TRUE(second.synchronize());
  // The file is replaced from outside (a restore); `first` still holds the old theme.
  ASSERT_TRUE(plist::writeFile(
      files, path,
      plist::Value(plist::Dictionary{
          {"theme", "dark"}, {"DropboxPath", "Backups"}, {"MaxCloudBackups", 5}})));
  first.setBool(true, "UploadToCloud");
  ASSERT_TRUE(first.synchronize());

  const auto onDisk = plist::readDictionary(files, path);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(plist::Value(*onDisk), plist::Value(plist::Dictionary{{"theme", "dark"},
                                                                  {"DropboxPath", "Backups"},
                                                                  {"MaxCloudBackups", 5},
                                                                  {"UploadToCloud", true}}));
  // A write leaves each store holding what the file holds.
  EXPECT_EQ(first.stringForKey("theme"), "dark");
  EXPECT_EQ(first.integerForKey("MaxCloudBackups"), 5);
  EXPECT_FALSE(first.objectForKey("gone"));
  ASSERT_TRUE(second.synchronize());
  EXPECT_TRUE(second.boolForKey("UploadToCloud"));
}

TEST(Settings, ReloadTakesTheFileAndKeepsUnsavedChangesUnsaved) {
  TempDir dir;
  const std::string path = dir / "prefs.plist";
  PosixFileManager files;
  Settings store(files, path);
  store.setString("saved", "note");
  store.setBool(true, "removedHere");
  ASSERT_TRUE(store.synchronize());
  store.setString("unsaved", "note");
  store.removeObjectForKey("removedHere");
  ASSERT_TRUE(
      plist::writeFile(files, path,
                       plist::Value(plist::Dictionary{
                           {"restored", true}, {"removedHere", true}, {"note", "from the file"}})));
  const std::string restoredBytes = testing::readFile(path);

  store.reload();
  EXPECT_TRUE(store.boolForKey("restored"));
  EXPECT_EQ(store.stringForKey("note"), "unsaved");
  EXPECT_FALSE(store.objectForKey("removedHere"));
  EXPECT_EQ(testing::readFile(path), restoredBytes);  // nothing written
  ASSERT_TRUE(store.synchronize());
  const auto onDisk = plist::readDictionary(files, path);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(plist::Value(*onDisk),
            plist::Value(plist::Dictionary{{"restored", true}, {"note", "unsaved"}}));
}

TEST(Settings, WritesOfStoresOnOtherThreadsAreNeverLost) {
  TempDir dir;
  const std::string path = dir / "Preferences/prefs.plist";
  PosixFileManager files;
  constexpr int kWriters = 4;
  constexpr int kKeysEach = 10;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each its own store and its own open folder, as in separate processes.
      Settings store(files, path);
      for (int k = 0; k < kKeysEach; ++k) {
        store.setInteger(k, format("writer%d.key%d", w, k));
        EXPECT_TRUE(store.synchronize());
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  const auto onDisk = plist::readDictionary(files, path);
  ASSERT_TRUE(onDisk);
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeysEach; ++k) {
      EXPECT_EQ(onDisk->count(format("writer%d.key%d", w, k)), 1u) << w << " " << k;
    }
  }
}

}  // namespace
}  // namespace tarsek::platform
