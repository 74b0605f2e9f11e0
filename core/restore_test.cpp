#include "core/restore.h"

#include <gtest/gtest.h>

#include "archive/parallel_unzip.h"
#include "core/testing/memory_engine.h"
#include "core/verification.h"
#include "platform/file_manager.h"
#include "platform/settings.h"
#include "platform/testing/fault_injecting_file_manager.h"

namespace tarsek {
namespace {

namespace plist = platform::plist;
namespace sec = platform::sec;

using Op = platform::FaultInjectingFileManager::Op;

class RestoreTest : public testing::MemoryEngineFixture {
 protected:
  platform::Settings defaults{files, data("Library/Preferences/com.example.notes.plist")};
  BackupRestore restore{context, defaults, catalogue, copyEngine, keychainSnapshot};

  std::string logText() { return read(*logger.currentLogFile()); }

  // A restore whose file calls go through `faults`.
  platform::FaultInjectingFileManager faults{files};
  EngineContext faultyContext{context.host,      context.paths,     faults,
                              context.clock,     context.mainQueue, context.notifications,
                              context.lifecycle, context.logger,    context.progress};
  BackupRestore faultyRestore{faultyContext, defaults, catalogue, copyEngine, keychainSnapshot};
};

TEST_F(RestoreTest, PutsEachFolderBackTheWayItIsKept) {
  write(data("Library/Preferences/app.plist"), "current prefs");
  write(data("Library/only-here.db"), "kept: Library is restored file by file");
  write(documents("Projects/current.md"), "replaced: a Documents item comes back whole");
  write(documents("loose.txt"), "not in the backup: stays");
  write(documents(std::string(240, 'n')), "current");
  write(data("SystemData/state"), "current state");
  backupArchive("b1",
                {{"Library/Preferences/app.plist", "backed-up prefs"},
                 {"Library/Caches/c.bin", "cache"},
                 {"Library/db.lock", "lock"},
                 {"Documents/Projects/plan.md", "plan"},
                 {"Documents/" + std::string(240, 'n'), "a name as long as names go"},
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
  EXPECT_EQ(read(documents(std::string(240, 'n'))), "a name as long as names go");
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
  // Nothing of the work is left: no unpacked copy, no journal, no item moved aside.
  EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty());
  const auto names = files.contentsOfDirectory(documents());
  ASSERT_TRUE(names);
  for (const std::string& name : *names) {
    EXPECT_FALSE(platform::contains(name, ".restoring-") || platform::contains(name, ".replaced-"))
        << name;
  }
  EXPECT_NE(logText().find("] Integrity verified\n"), std::string::npos);
  EXPECT_NE(logText().find("] SUCCESS: Restore completed!\n"), std::string::npos);
}

// Data that is not what was backed up never goes over the current data.
TEST_F(RestoreTest, ADigestThatDoesNotMatchIsRefusedAndChangesNothing) {
  write(documents("a.txt"), "current");
  backupArchive("b1", {{"Documents/a.txt", "a"}}, BackupOptions::withWrongDigest());
  Error error;
  EXPECT_FALSE(restore.restoreBackupWithID("b1", &error));
  EXPECT_EQ(error.domain, "BackupManager");
  EXPECT_EQ(error.code, 500);
  EXPECT_EQ(error.localizedDescription,
            "Backup entry cannot be restored: " + std::string(kFolder) +
                "/integrity.sha256 (digest " + std::string(64, '0') +
                " does not match the data, whose digest is " +
                "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb" + ")");
  EXPECT_EQ(read(documents("a.txt")), "current");
  EXPECT_FALSE(files.fileExists(paths.temporaryDirectory + "/restore_temp"));
  const std::string log = logText();
  EXPECT_NE(log.find("] WARNING: Integrity check failed - backup may be corrupted\n"),
            std::string::npos);
  EXPECT_NE(log.find("] ERROR: Backup is damaged: " + std::string(kFolder) +
                     "/integrity.sha256: digest "),
            std::string::npos)
      << log;
}

// The data folder's digest is computed while the archive is unpacked, from the bytes as they
// are inflated while they fit the digest's blocks: a restore of a small backup whose reads of
// the unpacked files all fail still finds out whether the digest matches.
TEST_F(RestoreTest, TheDigestIsTakenWhileUnpackingWithoutReadingTheFilesAgain) {
  struct Case {
    const char* what;
    BackupOptions options;
    std::string line;
  };
  const Case cases[] = {
      {"a wrong digest", BackupOptions::withWrongDigest(),
       "] ERROR: Backup is damaged: " + std::string(kFolder) + "/integrity.sha256: digest "},
      {"a matching digest", BackupOptions(), "] Integrity verified\n"},
  };
  // Every read of the restore goes through `faults`, the digest's too.
  CopyEngine faultyCopies{faults, *copyQueue, copyGroup, copyLock};
  BackupRestore reading{faultyContext, defaults, catalogue, faultyCopies, keychainSnapshot};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backupArchive("b1",
                  {{"Documents/a.txt", "a"},
                   {"Documents/\xef\xbc\xa1.txt", "fullwidth"},
                   {"Documents/\xf0\x9f\x93\x9d.txt", "emoji"},
                   {"Library/big.bin", std::string(3 << 20, 'b')}},
                  c.options);
    faults.failOn(Op::openForReading, "/restore_temp/");
    const std::string earlier = logText();
    const size_t logged = earlier == "<missing>" ? 0 : earlier.size();
    Error error;
    EXPECT_EQ(reading.restoreBackupWithID("b1", &error), c.options.digestMatches)
        << error.localizedDescription;
    EXPECT_EQ(files.fileExists(documents("\xf0\x9f\x93\x9d.txt")), c.options.digestMatches);
    const std::string log = logText();
    EXPECT_NE(log.find(c.line, logged), std::string::npos) << log;
    faults.clearFaults();
  }
}

// A chunk that does not inflate deep inside a large entry is found by a restore, whatever the
// number of workers, before anything changes, and by a check.
TEST_F(RestoreTest, ADamagedChunkInTheMiddleOfALargeEntryChangesNothing) {
  write(documents("notes.txt"), "current notes");
  std::string large;
  for (uint64_t i = 0; large.size() < (5u << 20); ++i) {
    large += std::to_string(i * 2654435761u % 1000003) + (i % 7 == 0 ? "\n" : " ");
  }
  const std::string entries = std::string(kFolder) + "/Containers/C1/main_backup/1705314600/data/";
  const std::string archive =
      backupArchive("b1", {{"Library/large.bin", large}, {"Documents/notes.txt", "backed-up"}});
  testing::damageEntry(files, archive, entries + "Library/large.bin", true);
  Verification verification{context, catalogue, copyEngine};
  for (const unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    archive::ParallelUnzip::setWorkerCount(workers);
    const std::string before = describeContainer();
    Error error;
    EXPECT_FALSE(restore.restoreBackupWithID("b1", &error));
    EXPECT_TRUE(
        platform::hasPrefix(error.localizedDescription,
                            "Backup entry cannot be restored: " + entries + "Library/large.bin ("))
        << error.localizedDescription;
    EXPECT_EQ(describeContainer(), before);
    const VerificationReport report = verification.verifyBackupFile(archive);
    ASSERT_FALSE(report.problems.empty());
    EXPECT_TRUE(platform::hasPrefix(report.problems[0], entries + "Library/large.bin: "))
        << report.problems[0];
  }
  archive::ParallelUnzip::setWorkerCount(0);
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

// A backup kept as a folder in the backup root is copied, never moved, so it stays whole.
TEST_F(RestoreTest, ABackupKeptAsAFolderIsCopiedWholeAndStays) {
  write(documents("notes.txt"), "current notes");
  const std::string folder = documents(kFolder);
  const std::string dataFolder = folder + "/Containers/C1/main_backup/1705314600/data";
  write(dataFolder + "/Documents/notes.txt", "backed-up notes");
  write(dataFolder + "/Library/Preferences/app.plist", "backed-up prefs");
  write(folder + "/integrity.sha256", copyEngine.calculateIntegrityHash(dataFolder));
  write(folder + "/Info.plist", plist::toXml(plist::Value(plist::Dictionary{{"backupName", "X"}})));
  ASSERT_TRUE(catalogue.writeSidecar(
      "f1", {{"backupID", "f1"}, {"backupFolderName", kFolder}, {"isZipped", false}}, nullptr));
  const auto describe = [&] {
    std::string out;
    for (const std::string& relative : files.subpaths(folder)) {
      out += relative + " " + files.contentsAtPath(folder + "/" + relative).value_or("/") + "\n";
    }
    return out;
  };
  const std::string backupBefore = describe();

  // A copy that stops half-way is no copy of the backup.
  faults.failOn(Op::copy, "/app.plist", 1);
  Error error;
  EXPECT_FALSE(faultyRestore.restoreBackupWithID("f1", &error));
  EXPECT_TRUE(
      platform::hasPrefix(error.localizedDescription, "Cannot unpack the backup for restore: "))
      << error.localizedDescription;
  EXPECT_EQ(read(documents("notes.txt")), "current notes");
  EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty());

  ASSERT_TRUE(faultyRestore.restoreBackupWithID("f1", &error)) << error.localizedDescription;
  EXPECT_EQ(read(documents("notes.txt")), "backed-up notes");
  EXPECT_EQ(read(data("Library/Preferences/app.plist")), "backed-up prefs");
  EXPECT_EQ(describe(), backupBefore);
  EXPECT_NE(logText().find("] Integrity verified\n"), std::string::npos);
}

// Nothing in the container changes unless the whole backup came out of its file and every item
// could be put beside its target.
TEST_F(RestoreTest, ABackupThatCannotBeUnpackedOrPreparedWholeChangesNothing) {
  write(data("Library/Preferences/app.plist"), "current prefs");
  write(documents("Projects/current.md"), "current project");
  write(documents("notes.txt"), "current notes");
  const std::string entries = std::string(kFolder) + "/Containers/C1/main_backup/1705314600/data/";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* domain;
    long code;
    std::string text;  // the beginning of the error's text
  };
  const Case cases[] = {
      {"a flipped byte in an entry",
       [&] {
         testing::damageEntry(files, documents("b1.tarsekbackup"), entries + "Documents/notes.txt");
       },
       "BackupManager", 500,
       "Backup entry cannot be restored: " + entries + "Documents/notes.txt ("},
      {"a disk that fills while unpacking",
       [&] { faults.failOn(Op::writeData, "/restore_temp/" + entries + "Library/big.bin"); },
       "BackupManager", 500, "Backup entry cannot be restored: " + entries + "Library/big.bin ("},
      {"a disk without room for the unpacked backup", [&] { memory.setFreeSpace(1000); },
       "ZipHelper", 507, "Not enough free space to unzip: the archive holds "},
      {"an item that cannot be put beside its target",
       [&] { faults.failOn(Op::move, ".notes.txt.restoring-"); }, "BackupManager", 500,
       "Cannot prepare " + documents("notes.txt") + " for restore: "},
      {"a journal that cannot be written",
       [&] { faults.failOn(Op::writeAtomically, "/restore_journal.plist"); }, "BackupManager", 500,
       "Cannot write the restore journal: "},
      {"a commit that cannot be written",
       [&] {
         faults.failWhen(Op::writeAtomically, [seen = 0](const std::string& path) mutable {
           return platform::hasSuffix(path, "/restore_journal.plist") && ++seen == 2;
         });
       },
       "BackupManager", 500, "Cannot write the restore journal: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backupArchive("b1",
                  {{"Library/Preferences/app.plist", "backed-up prefs"},
                   {"Library/big.bin", std::string(100000, 'b')},
                   {"Documents/Projects/plan.md", "plan"},
                   {"Documents/notes.txt", "backed-up notes"},
                   {"SystemData/state", "backed-up state"}},
                  BackupOptions::withKeychain(
                      {plist::Value(plist::Dictionary{{sec::kClass, sec::kClassGenericPassword},
                                                      {sec::kAttrAccount, "alice"},
                                                      {sec::kValueData, plist::Data{"secret"}}})}));
    c.prepare();
    const std::string before = describeContainer();
    Error error;
    EXPECT_FALSE(faultyRestore.restoreBackupWithID("b1", &error));
    EXPECT_EQ(error.domain, c.domain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_TRUE(platform::hasPrefix(error.localizedDescription, c.text))
        << error.localizedDescription;
    EXPECT_EQ(describeContainer(), before);
    faults.clearFaults();
    memory.setFreeSpace(std::nullopt);
  }
}

TEST_F(RestoreTest, AnItemThatCannotBePutInPlaceFailsTheRestoreByName) {
  struct Case {
    const char* what;
    std::function<void()> inject;
    std::string item;  // the one that stays as it was
  };
  const Case cases[] = {
      {"a file that cannot be renamed over its target",
       [&] {
         faults.failWhen(Op::move,
                         [&](const std::string& path) { return path == documents("notes.txt"); });
       },
       documents("notes.txt")},
      {"a folder that cannot be moved aside",
       [&] {
         faults.failWhen(Op::move,
                         [&](const std::string& path) { return path == documents("Projects"); });
       },
       documents("Projects")},
      {"a folder that cannot be renamed in",
       [&] {
         // Its first move puts it beside the target, the second would rename it in.
         faults.failWhen(Op::move, [seen = 0](const std::string& path) mutable {
           return platform::contains(path, ".Projects.restoring-") && ++seen == 2;
         });
       },
       documents("Projects")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(documents("notes.txt"), "current notes");
    ASSERT_TRUE(files.discardItem(documents("Projects")));
    write(documents("Projects/current.md"), "current project");
    write(data("SystemData/state"), "current state");
    backupArchive("b1", {{"Documents/notes.txt", "backed-up notes"},
                         {"Documents/Projects/plan.md", "plan"},
                         {"SystemData/state", "backed-up state"}});
    c.inject();
    Error error;
    EXPECT_FALSE(faultyRestore.restoreBackupWithID("b1", &error));
    EXPECT_EQ(error.code, 500);
    EXPECT_TRUE(
        platform::hasPrefix(error.localizedDescription, "Could not restore " + c.item + ": "))
        << error.localizedDescription;
    EXPECT_EQ(read(documents("notes.txt")),
              c.item == documents("notes.txt") ? "current notes" : "backed-up notes");
    EXPECT_EQ(read(documents("Projects/current.md")),
              c.item == documents("Projects") ? "current project" : "<missing>");
    EXPECT_EQ(read(data("SystemData/state")), "backed-up state");
    const auto names = files.contentsOfDirectory(documents());
    ASSERT_TRUE(names);
    for (const std::string& name : *names) {
      EXPECT_FALSE(platform::contains(name, ".restoring-") ||
                   platform::contains(name, ".replaced-"))
          << name;
    }
    EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty());
    EXPECT_NE(logText().find("] ERROR: Could not restore " + c.item + ": "), std::string::npos);
    faults.clearFaults();
  }
}

}  // namespace
}  // namespace tarsek
