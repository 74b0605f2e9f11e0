#include "core/keychain_snapshot.h"

#include <gtest/gtest.h>

#include "core/testing/manager_fixture.h"
#include "layout/file_names.h"
#include "tarsek/settings_keys.h"

namespace tarsek {
namespace {

namespace sec = platform::sec;
using platform::plist::Data;
using platform::plist::Dictionary;
using platform::plist::Value;

Dictionary password(const std::string& account, const std::string& secret) {
  return Dictionary{{sec::kClass, sec::kClassGenericPassword},
                    {sec::kAttrAccount, account},
                    {sec::kAttrService, "com.example.notes.login"},
                    {sec::kValueData, Data{secret}}};
}

std::string secretOf(platform::Keychain& keychain, const std::string& account) {
  std::optional<Value> result;
  const Dictionary query{{sec::kClass, sec::kClassGenericPassword},
                         {sec::kAttrAccount, account},
                         {sec::kReturnData, true}};
  if (keychain.copyMatching(query, &result) != sec::errSecSuccess) {
    return "<none>";
  }
  return result->data()->bytes;
}

class KeychainSnapshotTest : public testing::ManagerFixture {};

TEST_F(KeychainSnapshotTest, EmptyKeychainExportsAnEmptyArray) {
  EXPECT_TRUE(manager->exportKeychain().empty());
  manager->restoreKeychain({});
  EXPECT_TRUE(manager->exportKeychain().empty());
}

TEST_F(KeychainSnapshotTest, RestoreReplacesChangedItemsAndNeverDuplicates) {
  ASSERT_EQ(keychain.add(password("alice", "old-secret")), sec::errSecSuccess);
  ASSERT_EQ(keychain.add(password("bob", "bob-secret")), sec::errSecSuccess);
  const platform::plist::Array snapshot = manager->exportKeychain();
  ASSERT_EQ(snapshot.size(), 2u);
  const Dictionary& first = *snapshot[0].dictionary();
  EXPECT_EQ(*platform::plist::stringFor(first, sec::kAttrAccessGroup), "com.example.notes");
  EXPECT_TRUE(platform::plist::find(first, sec::kAttrCreationDate)->isDate());
  EXPECT_TRUE(platform::plist::find(first, sec::kValueData)->isData());

  // The value and the dates change after the snapshot; a new item appears.
  clock.advance(platform::seconds(60));
  ASSERT_EQ(keychain.deleteItems(password("alice", "")), sec::errSecSuccess);
  ASSERT_EQ(keychain.add(password("alice", "new-secret")), sec::errSecSuccess);
  ASSERT_EQ(keychain.add(password("carol", "later")), sec::errSecSuccess);

  manager->restoreKeychain(snapshot);
  manager->restoreKeychain(snapshot);
  EXPECT_EQ(secretOf(keychain, "alice"), "old-secret");
  EXPECT_EQ(secretOf(keychain, "bob"), "bob-secret");
  EXPECT_EQ(secretOf(keychain, "carol"), "later");  // not in the snapshot: left alone
  EXPECT_EQ(manager->exportKeychain().size(), 3u);
}

TEST_F(KeychainSnapshotTest, TheCloudCredentialsAreNeitherExportedNorRestored) {
  ASSERT_EQ(keychain.add(password("alice", "alice-secret")), sec::errSecSuccess);
  manager->setCredential("refresh-now", keys::kGoogleDriveRefreshToken);
  const platform::plist::Array snapshot = manager->exportKeychain();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(platform::plist::stringFor(*snapshot[0].dictionary(), sec::kAttrAccount), "alice");

  // A snapshot that carries a credential (an older backup) neither brings it back nor removes
  // the one stored now.
  platform::plist::Array older = snapshot;
  Dictionary credential = password(keys::kGoogleDriveRefreshToken, "refresh-then");
  credential[sec::kAttrService] = names::kCredentialStoreService;
  older.emplace_back(credential);
  manager->restoreKeychain(older);
  EXPECT_EQ(manager->credentialForKey(keys::kGoogleDriveRefreshToken), "refresh-now");
  EXPECT_EQ(manager->exportKeychain().size(), 1u);
}

}  // namespace
}  // namespace tarsek
