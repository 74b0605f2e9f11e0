// The host's settings store around a restore that brings back the preferences file.

#include <gtest/gtest.h>

#include <atomic>

#include "core/restore.h"
#include "core/testing/memory_engine.h"
#include "platform/settings.h"

namespace tarsek {
namespace {

namespace plist = platform::plist;
using Op = platform::FaultInjectingFileManager::Op;

class RestorePreferencesTest : public testing::MemoryEngineFixture {
 protected:
  const std::string preferences = data("Library/Preferences/com.example.notes.plist");

  void writePreferences(const plist::Dictionary& values) {
    write(preferences, plist::toXml(plist::Value(values)));
  }
  plist::Dictionary preferencesOnDisk() {
    return plist::readDictionary(files, preferences).value_or(plist::Dictionary{});
  }
};

TEST_F(RestorePreferencesTest, NeitherStoreWritesItsOldValuesOverTheRestoredFile) {
  writePreferences({{"theme", "light"}, {"onlyCurrent", "goes"}});
  const plist::Dictionary restored{{"theme", "dark"}, {"onlyInBackup", true}};
  backupArchive("b1", {{"Library/Preferences/com.example.notes.plist",
                        plist::toXml(plist::Value(restored))}});
  // The engine's store, and one that the application holds open beside it; both read the
  // current preferences.
  platform::Settings engineStore(files, preferences);
  platform::Settings appStore(files, preferences);
  ASSERT_EQ(appStore.stringForKey("theme"), "light");

  // The application writes at the first file operation of the restore after the backup's
  // preferences are in place.
  platform::FaultInjectingFileManager faulty(files);
  std::atomic<bool> wrote = false;
  const auto writeOnce = [&](const std::string&) {
    if (!wrote && plist::readDictionary(files, preferences) == std::optional(restored)) {
      wrote = true;
      appStore.setInteger(3, "launchCount");
      EXPECT_TRUE(appStore.synchronize());
    }
    return false;
  };
  for (const Op op : {Op::createDirectory, Op::contentsOfDirectory, Op::enumerate, Op::copy,
                      Op::move, Op::remove, Op::attributes, Op::readContents, Op::writeAtomically,
                      Op::openForReading, Op::openForWriting}) {
    faulty.failWhen(op, writeOnce);
  }
  const EngineContext faultyContext{context.host,      context.paths,     faulty,
                                    context.clock,     context.mainQueue, context.notifications,
                                    context.lifecycle, context.logger,    context.progress};
  BackupRestore restore(faultyContext, engineStore, catalogue, copyEngine, keychainSnapshot);
  Error error;
  ASSERT_TRUE(restore.restoreBackupWithID("b1", &error)) << error.localizedDescription;
  ASSERT_TRUE(wrote);

  // The engine's store holds the restored values, and its next write starts from them.
  EXPECT_EQ(engineStore.stringForKey("theme"), "dark");
  EXPECT_TRUE(engineStore.boolForKey("onlyInBackup"));
  EXPECT_FALSE(engineStore.objectForKey("onlyCurrent"));
  engineStore.setObject(plist::Value(plist::Array{plist::Value("/host/Data/tmp/x")}),
                        "PendingCleanupFolders");
  ASSERT_TRUE(engineStore.synchronize());
  plist::Dictionary expected = restored;
  expected["launchCount"] = plist::Value(3);
  expected["PendingCleanupFolders"] = plist::Value(plist::Array{plist::Value("/host/Data/tmp/x")});
  EXPECT_EQ(plist::Value(preferencesOnDisk()), plist::Value(expected))
      << plist::toXml(plist::Value(preferencesOnDisk()));
}

}  // namespace
}  // namespace tarsek
