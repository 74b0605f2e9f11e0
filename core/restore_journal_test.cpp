#include "core/restore_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "core/restore.h"
#include "core/testing/backup_fixture.h"
#include "core/testing/memory_engine.h"
#include "core/testing/stopping_file_manager.h"
#include "layout/file_names.h"
#include "platform/settings.h"

namespace tarsek {
namespace {

namespace plist = platform::plist;
namespace sec = platform::sec;

class InterruptedRestoreTest : public testing::MemoryEngineFixture {
 protected:
  platform::Settings defaults{files, data("Library/Preferences/com.example.notes.plist")};

  // A container and a backup that differ in every kind of change: a Library file over a
  // file, a Library folder where there is none, a file over a file, a folder over a folder
  // and a file over a folder in Documents, SystemData whole, a keychain item.
  void seed() {
    files.discardItem(paths.appData);
    for (const std::string& folder : {paths.backupRoot, paths.temporaryDirectory}) {
      ASSERT_TRUE(files.createDirectory(folder, true));
    }
    write(data("Library/Preferences/app.plist"), "old prefs");
    write(data("Library/only-here.db"), "stays");
    write(documents("notes.txt"), "old notes");
    write(documents("Projects/current.md"), "old project");
    write(documents("shape/inner.txt"), "a folder before");
    write(data("SystemData/state"), "old state");
    backupArchive("b1",
                  {{"Library/Preferences/app.plist", "new prefs"},
                   {"Library/Application Support/db.sqlite", "new db"},
                   {"Documents/notes.txt", "new notes"},
                   {"Documents/Projects/plan.md", "new plan"},
                   {"Documents/shape", "a file now"},
                   {"SystemData/state", "new state"}},
                  BackupOptions::withKeychain({keychainItem("new secret")}));
    (void)keychain.deleteItems({{sec::kClass, sec::kClassGenericPassword}});
    ASSERT_EQ(keychain.add(*keychainItem("old secret").dictionary()), sec::errSecSuccess);
  }
  static plist::Value keychainItem(const std::string& secret) {
    return plist::Value(plist::Dictionary{{sec::kClass, sec::kClassGenericPassword},
                                          {sec::kAttrAccount, "alice"},
                                          {sec::kValueData, plist::Data{secret}}});
  }

  // Restores "b1" through a file manager that stops when `picker` says; whether it stopped.
  bool restoreStoppedWhen(testing::StoppingFileManager::Picker picker) {
    stopping.stopWhen(std::move(picker));
    Error error;
    (void)stoppedRestore.restoreBackupWithID("b1", &error);
    return stopping.stopped();
  }
  // What the next start of the engine does.
  void startEngine() { RestoreJournal(context, keychainSnapshot).recoverAtStart(); }

  testing::StoppingFileManager stopping{files};
  EngineContext stoppingContext{context.host,      context.paths,     stopping,
                                context.clock,     context.mainQueue, context.notifications,
                                context.lifecycle, context.logger,    context.progress};
  platform::Keychain stoppingKeychain{stopping, clock, lockFolder.path() + "/keychain.plist",
                                      "com.example.notes"};
  KeychainSnapshot stoppingSnapshot{stoppingKeychain};
  BackupRestore stoppedRestore{stoppingContext, defaults, catalogue, copyEngine, stoppingSnapshot};
};

TEST_F(InterruptedRestoreTest, AStopAtEachStepEndsAllOldOrAllNewAtTheNextStart) {
  seed();
  const std::string before = describeContainer();
  {
    BackupRestore whole{context, defaults, catalogue, copyEngine, keychainSnapshot};
    Error error;
    ASSERT_TRUE(whole.restoreBackupWithID("b1", &error)) << error.localizedDescription;
  }
  const std::string after = describeContainer();
  ASSERT_NE(before, after);

  using Call = testing::StoppingFileManager::Call;
  const auto on = [](std::string op, std::string part, int occurrence = 1) {
    return [=, seen = 0](const Call& call) mutable {
      return call.op == op &&
             (platform::contains(call.path, part) || platform::contains(call.other, part)) &&
             ++seen == occurrence;
    };
  };
  const std::string journal = "/" + std::string(layout::kRestoreJournal);
  struct StopPoint {
    const char* step;
    testing::StoppingFileManager::Picker picker;
    bool committed;
  };
  const StopPoint stops[] = {
      {"unpacking", on("createDirectory", "/restore_temp"), false},
      {"writing an unpacked file", on("open", "/restore_temp/", 3), false},
      {"keeping the journal's token", on("write", "/restore_temp/.restore_token"), false},
      {"moving the keychain items to their place", on("replace", ".restore_keychain.plist"), false},
      {"writing the journal", on("write", journal), false},
      {"putting the first file beside its target", on("link", ".restoring-"), false},
      {"putting the first folder beside its target", on("move", ".restoring-"), false},
      {"putting the last item beside its target", on("move", ".SystemData.restoring-"), false},
      {"committing", on("write", journal, 2), false},
      {"renaming a file over its target", on("replace", ".app.plist.restoring-"), true},
      {"moving a folder aside", on("move", ".Projects.replaced-"), true},
      {"renaming a folder in", on("move", ".Projects.restoring-", 2), true},
      {"moving a folder aside for a file", on("move", ".shape.replaced-"), true},
      {"restoring the keychain items", on("write", "/keychain.plist"), true},
      {"adding the keychain items back", on("write", "/keychain.plist", 2), true},
      {"removing a put-aside item", on("remove", ".replaced-"), true},
      {"removing the journal", on("remove", journal), true},
      {"removing restore_temp", on("remove", "/restore_temp"), true},
  };
  for (const StopPoint& stop : stops) {
    SCOPED_TRACE(stop.step);
    seed();
    ASSERT_TRUE(restoreStoppedWhen(stop.picker));
    startEngine();
    EXPECT_EQ(describeContainer(), stop.committed ? after : before);
  }
}

// Every moment a kill can fall on, not only the named steps.
TEST_F(InterruptedRestoreTest, AStopAfterAnyNumberOfChangesEndsAllOldOrAllNew) {
  seed();
  const std::string before = describeContainer();
  {
    BackupRestore whole{context, defaults, catalogue, copyEngine, keychainSnapshot};
    Error error;
    ASSERT_TRUE(whole.restoreBackupWithID("b1", &error)) << error.localizedDescription;
  }
  const std::string after = describeContainer();
  bool sawOld = false;
  bool sawNew = false;
  for (int changes = 0;; ++changes) {
    SCOPED_TRACE(changes);
    seed();
    int seen = 0;
    if (!restoreStoppedWhen(
            [&](const testing::StoppingFileManager::Call&) { return seen++ == changes; })) {
      break;  // the whole restore made fewer changes
    }
    startEngine();
    const std::string now = describeContainer();
    EXPECT_TRUE(now == before || now == after) << now;
    sawOld = sawOld || now == before;
    sawNew = sawNew || now == after;
  }
  EXPECT_TRUE(sawOld && sawNew);
}

TEST_F(InterruptedRestoreTest, AJournalThatCannotBeUsedIsDroppedAndTheContainerLeftAlone) {
  write(documents("notes.txt"), "current");
  write(documents(".notes.txt.restoring-1234abcd"), "looks incoming");
  write(documents(".notes.txt.replaced-1234abcd"), "looks put aside");
  write("/elsewhere/.x.restoring-1234abcd", "outside the container");
  write("/elsewhere/notes.txt", "outside, behind a link");
  write("/elsewhere/.notes.txt.restoring-1234abcd", "outside, looks incoming");
  ASSERT_TRUE(memory.createSymbolicLink(documents("link"), "/elsewhere"));
  ASSERT_EQ(keychain.add(*keychainItem("current secret").dictionary()), sec::errSecSuccess);
  const auto changes = [](const std::string& incoming, const std::string& target,
                          const std::string& aside) {
    return plist::Array{plist::Value(
        plist::Dictionary{{"incoming", incoming}, {"target", target}, {"aside", aside}})};
  };
  const std::string incoming = documents(".notes.txt.restoring-1234abcd");
  const std::string aside = documents(".notes.txt.replaced-1234abcd");
  const std::string restoreTemp = paths.temporaryDirectory + "/restore_temp";
  const std::string keychainFile = restoreTemp + "/.restore_keychain.plist";
  const std::string token = "00112233445566778899aabbccddeeff";
  // Items that would replace the current one and add another, were they written.
  const std::string plantedItems = plist::toXml(plist::Value(
      plist::Array{keychainItem("planted secret"),
                   plist::Value(plist::Dictionary{{sec::kClass, sec::kClassGenericPassword},
                                                  {sec::kAttrAccount, "mallory"},
                                                  {sec::kValueData, plist::Data{"planted"}}})}));
  struct Case {
    const char* what;
    std::string bytes;
    const char* problem;
    // What is planted in restore_temp beside the journal.
    std::vector<std::pair<std::string, std::string>> planted = {};
    bool restoreTempIsALink = false;
    mode_t restoreTempMode = platform::kOwnerOnlyFolderMode;
  };
  const auto journalWith = [](const char* state, plist::Array list, plist::Dictionary more = {}) {
    more.emplace("state", state);
    more.emplace("changes", std::move(list));
    return plist::toXml(plist::Value(std::move(more)));
  };
  const plist::Array swapNotes = changes(incoming, documents("notes.txt"), aside);
  const Case cases[] = {
      {"garbage", "not a property list", "not a property-list dictionary"},
      {"unknown state", journalWith("halfway", swapNotes), "no known state"},
      {"target outside the container",
       journalWith("preparing", changes("/elsewhere/.x.restoring-1234abcd", "/elsewhere/x",
                                        "/elsewhere/.x.replaced-1234abcd")),
       "a change that names paths this engine does not write: /elsewhere/x"},
      {"incoming not beside its target",
       journalWith("committed", changes(documents("Projects/.notes.txt.restoring-1234abcd"),
                                        documents("notes.txt"), aside)),
       "a change that names paths this engine does not write: "},
      {"incoming of another name",
       journalWith("preparing",
                   changes(documents(".other.restoring-1234abcd"), documents("notes.txt"), aside)),
       "a change that names paths this engine does not write: "},
      {"a link on the way, with the kept token",
       journalWith(
           "committed",
           changes(documents("link/.notes.txt.restoring-1234abcd"), documents("link/notes.txt"),
                   documents("link/.notes.txt.replaced-1234abcd")),
           {{"token", token}}),
       "a change that names paths this engine does not write: ",
       {{".restore_token", token}}},
      {"a swap without a token", journalWith("committed", swapNotes), "it carries no token"},
      {"a swap with a token but no restore_temp",
       journalWith("committed", swapNotes, {{"token", token}}),
       "restore_temp is not the owner-only folder of a restore"},
      {"a swap with a token that restore_temp does not keep",
       journalWith("committed", swapNotes, {{"token", token}}),
       "its token is not the one kept in restore_temp",
       {{"other", "x"}}},
      {"a swap with the token in a restore_temp that others may write",
       journalWith("committed", swapNotes, {{"token", token}}),
       "restore_temp is not the owner-only folder of a restore",
       {{".restore_token", token}},
       false,
       0755},
      {"a swap with another token",
       journalWith("committed", swapNotes, {{"token", token}}),
       "its token is not the one kept in restore_temp",
       {{".restore_token", "ffeeddccbbaa99887766554433221100"}}},
      {"keychain items elsewhere in restore_temp",
       journalWith("committed", {}, {{"token", token}, {"keychainFile", restoreTemp + "/k.plist"}}),
       "the keychain file is not the one in restore_temp",
       {{".restore_token", token}, {"k.plist", plantedItems}}},
      {"keychain items without a token",
       journalWith("committed", {}, {{"keychainFile", keychainFile}}),
       "it carries no token",
       {{".restore_keychain.plist", plantedItems}}},
      {"keychain items with the token in a restore_temp that is a link",
       journalWith("committed", {}, {{"token", token}, {"keychainFile", keychainFile}}),
       "restore_temp is not the owner-only folder of a restore",
       {{".restore_token", token}, {".restore_keychain.plist", plantedItems}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = describeContainer();
    const std::string plantedIn = c.restoreTempIsALink ? "/elsewhere/restore_temp" : restoreTemp;
    if (!c.planted.empty()) {
      ASSERT_TRUE(files.createDirectory(plantedIn, true, nullptr, c.restoreTempMode));
    }
    for (const auto& [name, bytes] : c.planted) {
      write(plantedIn + "/" + name, bytes);
    }
    if (c.restoreTempIsALink) {
      ASSERT_TRUE(memory.createSymbolicLink(restoreTemp, plantedIn));
    }
    write(paths.temporaryDirectory + "/" + layout::kRestoreJournal, c.bytes);
    startEngine();
    EXPECT_FALSE(files.fileExists(paths.temporaryDirectory + "/" + layout::kRestoreJournal));
    EXPECT_FALSE(files.attributesOfItem(restoreTemp));
    EXPECT_EQ(describeContainer(), before);
    EXPECT_EQ(read("/elsewhere/.x.restoring-1234abcd"), "outside the container");
    EXPECT_EQ(read("/elsewhere/notes.txt"), "outside, behind a link");
    EXPECT_EQ(read("/elsewhere/.notes.txt.restoring-1234abcd"), "outside, looks incoming");
    if (c.restoreTempIsALink) {
      EXPECT_EQ(read(plantedIn + "/.restore_token"), token);
    }
    EXPECT_NE(read(lifecycle.filePathForNow())
                  .find(std::string("] [Restore] Cannot use the restore journal (") + c.problem),
              std::string::npos);
  }
}

// The manager runs the recovery when it is made, before anything else looks at the container.
class RecoveryAtStartTest : public testing::BackupFixture {};

TEST_F(RecoveryAtStartTest, TheNextManagerUndoesAStoppedPreparationAndRemovesTheWorkFolders) {
  const std::string temporary = testHost.host().temporaryDirectory();
  const std::string incoming = documents(".notes.txt.restoring-1234abcd");
  testing::writeFile(incoming, "half of a restore");
  testing::writeFile(temporary + "/restore_temp/tarsekbackup_x/Keychain.plist", "<plist/>");
  // The token that the stopped restore kept beside its journal.
  const std::string token = "00112233445566778899aabbccddeeff";
  testing::writeFile(temporary + "/restore_temp/.restore_token", token);
  ASSERT_EQ(chmod((temporary + "/restore_temp").c_str(), 0700), 0);
  testing::writeFile(temporary + "/import_temp/tarsekbackup_y/Info.plist", "<plist/>");
  // What a journal write stopped half-way leaves beside it.
  testing::writeFile(temporary + "/.restore_journal.plist.tmp-Ab12Cd", "<?xml");
  const plist::Dictionary journal{
      {"state", "preparing"},
      {"backupID", "B1"},
      {"token", token},
      {"changes", plist::Array{plist::Value(
                      plist::Dictionary{{"incoming", incoming},
                                        {"target", documents("notes.txt")},
                                        {"aside", documents(".notes.txt.replaced-1234abcd")}})}},
  };
  ASSERT_TRUE(plist::writeFile(posix, temporary + "/restore_journal.plist", plist::Value(journal)));
  const std::string documentsBefore = testing::describeTree(documents("Projects"));

  manager.reset();
  manager = std::make_unique<BackupManager>(environment());

  EXPECT_FALSE(testing::exists(incoming));
  EXPECT_EQ(testing::readFile(documents("notes.txt")), "my notes");
  EXPECT_EQ(testing::describeTree(documents("Projects")), documentsBefore);
  // Only the host's operation lock file stays there.
  EXPECT_EQ(*posix.contentsOfDirectory(temporary),
            std::vector<std::string>{layout::kOperationLockFile});
  std::string log;
  const auto logs = posix.contentsOfDirectory(documents("BackupLogs"));
  ASSERT_TRUE(logs);
  for (const std::string& name : *logs) {
    if (platform::hasPrefix(name, "tarsek_lifecycle_")) {
      log += testing::readFile(documents("BackupLogs/" + name));
    }
  }
  for (const std::string& line :
       {std::string("[Restore] Rolling back the unfinished restore of B1"),
        "[Restore] Removed incoming item: " + incoming,
        std::string("[Restore] Removed the restore journal"),
        std::string("[Restore] Removed leftover restore_temp"),
        std::string("[Restore] Removed leftover import_temp"),
        std::string("[Restore] Removed an unfinished write of the restore journal: "
                    ".restore_journal.plist.tmp-Ab12Cd")}) {
    EXPECT_NE(log.find("] " + line + "\n"), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace tarsek
