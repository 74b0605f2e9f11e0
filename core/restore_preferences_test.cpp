// The host's settings store around a restore that brings back the preferences file.

#include <gtest/gtest.h>

#include <atomic>

#include "cloud/cloud_credentials.h"
#include "core/restore.h"
#include "core/testing/credential_items.h"
#include "core/testing/memory_engine.h"
#include "layout/file_names.h"
#include "platform/settings.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "tarsek/settings_keys.h"

namespace tarsek {
namespace {

namespace plist = platform::plist;
namespace sec = platform::sec;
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

// A backup whose preferences hold cloud secrets and whose keychain items name the credential
// accounts, restored whole or stopped after its commit and finished by the next start: the
// settings file comes back without the secrets, and every credential stays the account's own.
TEST_F(RestorePreferencesTest, ABackupsCloudSecretsReachNeitherTheSettingsNorTheCredentialStore) {
  const std::vector<std::string> secretKeys = {
      keys::kGoogleDriveClientSecret, keys::kGoogleDriveRefreshToken, keys::kGoogleDriveAuthCode,
      keys::kDropboxAppSecret,        keys::kDropboxRefreshToken,     keys::kDropboxAuthCode};
  // Google and a Dropbox refresh token are configured here; the other secrets never were.
  const std::map<std::string, std::string> own = {
      {keys::kGoogleDriveClientSecret, "own-google-secret"},
      {keys::kGoogleDriveRefreshToken, "own-google-refresh"},
      {keys::kDropboxRefreshToken, "own-dropbox-refresh"}};
  plist::Dictionary restored{{"theme", "dark"}};
  plist::Array items;
  for (const std::string& key : secretKeys) {
    restored[key] = plist::Value("other-" + key);
    items.emplace_back(plist::Dictionary{{sec::kClass, sec::kClassGenericPassword},
                                         {sec::kAttrAccount, key},
                                         {sec::kValueData, plist::Data{"other-" + key}}});
  }
  // The same file under a name that a volume ignoring case takes for it.
  const std::string alias = "Library/preferences/COM.Example.Notes.plist";
  backupArchive(
      "b1",
      {{"Library/Preferences/com.example.notes.plist", plist::toXml(plist::Value(restored))},
       {alias, plist::toXml(plist::Value(restored))}},
      BackupOptions::withKeychain(items));

  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped after the commit" : "whole");
    (void)keychain.deleteItems({{sec::kClass, sec::kClassGenericPassword}});
    writePreferences({{"theme", "light"}});
    platform::Settings engineStore(files, preferences);
    CloudCredentials credentials(engineStore, keychain);
    for (const auto& [key, value] : own) {
      ASSERT_TRUE(credentials.setCredential(value, key));
    }
    const auto ownItems = testing::credentialItems(keychain);
    ASSERT_TRUE(ownItems);
    clock.advance(platform::seconds(60));

    // Once the journal is committed, nothing more changes on disk, as if the process ended.
    platform::FaultInjectingFileManager faulty(files);
    std::atomic<bool> committed = false;
    std::atomic<int> journalWrites = 0;
    if (stopped) {
      faulty.failWhen(Op::writeAtomically, [&](const std::string& path) {
        if (!committed && platform::contains(path, layout::kRestoreJournal) &&
            ++journalWrites == 2) {
          committed = true;
          return false;
        }
        return committed.load();
      });
      for (const Op op : {Op::copy, Op::move, Op::remove, Op::openForWriting}) {
        faulty.failWhen(op, [&](const std::string&) { return committed.load(); });
      }
    }
    const EngineContext faultyContext{context.host,      context.paths,     faulty,
                                      context.clock,     context.mainQueue, context.notifications,
                                      context.lifecycle, context.logger,    context.progress};
    BackupRestore restore(faultyContext, engineStore, catalogue, copyEngine, keychainSnapshot);
    Error error;
    EXPECT_EQ(restore.restoreBackupWithID("b1", &error), !stopped) << error.localizedDescription;
    if (stopped) {
      ASSERT_TRUE(committed);
      RestoreJournal(context, keychainSnapshot).recoverAtStart();
      engineStore.reload();
    }

    const plist::Dictionary onDisk = preferencesOnDisk();
    EXPECT_EQ(plist::stringFor(onDisk, "theme"), "dark");
    EXPECT_EQ(plist::readDictionary(files, data(alias)), std::optional(onDisk));
    platform::Settings nextStore(files, preferences);
    CloudCredentials next(nextStore, keychain);
    for (const std::string& key : secretKeys) {
      SCOPED_TRACE(key);
      EXPECT_FALSE(plist::find(onDisk, key));
      const auto found = own.find(key);
      const std::optional<std::string> expected =
          found == own.end() ? std::nullopt : std::optional(found->second);
      EXPECT_EQ(credentials.credentialForKey(key), expected);
      EXPECT_EQ(next.credentialForKey(key), expected);
    }
    EXPECT_EQ(testing::credentialItems(keychain), ownItems);
  }
}

}  // namespace
}  // namespace tarsek
