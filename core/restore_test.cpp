#include "core/restore.h"

#include <gtest/gtest.h>

#include "core/testing/memory_engine.h"
#include "platform/settings.h"

namespace tarsek {
namespace {

namespace plist = platform::plist;
namespace sec = platform::sec;

class RestoreTest : public testing::MemoryEngineFixture {
 protected:
  platform::Settings defaults{files, data("Library/Preferences/com.example.notes.plist")};
  BackupRestore restore{context, defaults, catalogue, copyEngine, keychainSnapshot};

  std::string logText() { return read(*logger.currentLogFile()); }
};

TEST_F(RestoreTest, PutsEachFolderBackTheWayItIsKept) {
  write(data("Library/Preferences/app.plist"), "current prefs");
  write(data("Library/only-here.db"), "kept: Library is restored file by file");
  write(documents("Projects/current.md"), "replaced: a Documents item comes back whole");
  write(documents("loose.txt"), "not in the backup: stays");
  write(data("SystemData/state"), "current state");
  backupArchive("b1",
                {{"Library/Preferences/app.plist", "backed-up prefs"},
                 {"Library/Caches/c.bin", "cache"},
                 {"Library/db.lock", "lock"},
                 {"Documents/Projects/plan.md", "plan"},
                 {"Documents/tarsekbackup_old/x", "never restored"},
                 {"Documents/BackupLogs/old.log", "never restored"},
                 {"SystemData/state", "backed-up state"}},
                BackupOptions::withKeychain(
                    {plist::Value(plist::Dictionary{{sec::kClass, sec::kClassGenericPassword},
                                                    {sec::kAttrAccount, "alice"},
                                                    {sec::kValueData, plist::Data{"secret"}}})}));

  Error error;
  ASSERT_TRUE(restore.restoreBackupWithID("b1", &error)) << error.localizedDescription;
  EXPECT_EQ(read(data("Library/Preferences/app.plist")), "backed-up prefs");
  EXPECT_EQ(read(data("Library/only-here.db")), "kept: Library is restored file by file");
  EXPECT_FALSE(files.fileExists(data("Library/Caches/c.bin")));
  EXPECT_FALSE(files.fileExists(data("Library/db.lock")));
  EXPECT_EQ(read(documents("Projects/plan.md")), "plan");
  EXPECT_FALSE(files.fileExists(documents("Projects/current.md")));
  EXPECT_EQ(read(documents("loose.txt")), "not in the backup: stays");
  EXPECT_FALSE(files.fileExists(documents("tarsekbackup_old")));
  EXPECT_FALSE(files.fileExists(documents("BackupLogs/old.log")));
  EXPECT_EQ(read(data("SystemData/state")), "backed-up state");
  std::optional<plist::Value> found;
  ASSERT_EQ(keychain.copyMatching({{sec::kClass, sec::kClassGenericPassword},
                                   {sec::kAttrAccount, "alice"},
                                   {sec::kReturnData, true}},
                                  &found),
            sec::errSecSuccess);
  EXPECT_EQ(found->data()->bytes, "secret");
  // Nothing of the work is left: no unpacked copy, no item moved aside.
  EXPECT_FALSE(files.fileExists(paths.temporaryDirectory + "/restore_temp"));
  const auto names = files.contentsOfDirectory(documents());
  ASSERT_TRUE(names);
  for (const std::string& name : *names) {
    EXPECT_FALSE(platform::contains(name, ".restoring-") || platform::contains(name, ".replaced-"))
        << name;
  }
  EXPECT_NE(logText().find("] Integrity verified\n"), std::string::npos);
  EXPECT_NE(logText().find("] SUCCESS: Restore completed!\n"), std::string::npos);
}

TEST_F(RestoreTest, ADigestThatDoesNotMatchOnlyWarns) {
  backupArchive("b1", {{"Documents/a.txt", "a"}}, BackupOptions::withWrongDigest());
  Error error;
  ASSERT_TRUE(restore.restoreBackupWithID("b1", &error));
  EXPECT_EQ(read(documents("a.txt")), "a");
  EXPECT_NE(logText().find("] WARNING: Integrity check failed - backup may be corrupted\n"),
            std::string::npos);
}

TEST_F(RestoreTest, FailsWithoutTouchingTheContainerWhenTheBackupIsNotThere) {
  write(documents("a.txt"), "current");
  struct Case {
    std::string backupID;
    std::function<void()> prepare;
    long code;
    const char* text;
  };
  const Case cases[] = {
      {"unknown", [] {}, 404, "Backup not found"},
      {"../b1", [] {}, 404, "Backup not found"},
      {"gone",
       [&] {
         backupArchive("gone", {{"Documents/a.txt", "backed up"}});
         ASSERT_TRUE(files.removeItem(documents("gone.tarsekbackup")));
       },
       404, "Zip file not found"},
      {"folderless",
       [&] {
         backupArchive("folderless", {{"Documents/a.txt", "backed up"}});
         auto sidecar = *catalogue.readSidecar("folderless");
         sidecar["backupFolderName"] = plist::Value("elsewhere");
         ASSERT_TRUE(catalogue.writeSidecar("folderless", sidecar, nullptr));
       },
       404, "Backup data not found"},
  };
  for (const Case& c : cases) {
    c.prepare();
    Error error;
    EXPECT_FALSE(restore.restoreBackupWithID(c.backupID, &error)) << c.backupID;
    EXPECT_EQ(error.code, c.code) << c.backupID;
    EXPECT_EQ(error.localizedDescription, c.text) << c.backupID;
    EXPECT_EQ(read(documents("a.txt")), "current") << c.backupID;
    EXPECT_FALSE(files.fileExists(paths.temporaryDirectory + "/restore_temp")) << c.backupID;
  }
}

}  // namespace
}  // namespace tarsek
