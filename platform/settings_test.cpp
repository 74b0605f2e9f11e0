#include "platform/settings.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarsek::platform
