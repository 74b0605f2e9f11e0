#include "core/keychain_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "core/testing/credential_items.h"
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

// Account, service and secret of every item the keychain holds, the credential store's too.
using Entry = std::tuple<std::string, std::string, std::string>;
std::vector<Entry> everyItem(platform::Keychain& keychain) {
  std::optional<Value> result;
  const Dictionary query{{sec::kClass, sec::kClassGenericPassword},
                         {sec::kReturnAttributes, true},
                         {sec::kReturnData, true},
                         {sec::kMatchLimit, sec::kMatchLimitAll}};
  std::vector<Entry> entries;
  if (keychain.copyMatching(query, &result) == sec::errSecSuccess) {
    for (const Value& item : *result->array()) {
      const Dictionary& attributes = *item.dictionary();
      entries.emplace_back(platform::plist::stringFor(attributes, sec::kAttrAccount).value_or("?"),
                           platform::plist::stringFor(attributes, sec::kAttrService).value_or("?"),
                           platform::plist::find(attributes, sec::kValueData)->data()->bytes);
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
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
  credential[sec::kAttrService] = layout::kCredentialStoreService;
  older.emplace_back(credential);
  manager->restoreKeychain(older);
  EXPECT_EQ(manager->credentialForKey(keys::kGoogleDriveRefreshToken), "refresh-now");
  EXPECT_EQ(manager->exportKeychain().size(), 1u);
}

TEST_F(KeychainSnapshotTest, AnItemReplacesOnlyTheStoredItemWithItsOwnAccountAndService) {
  const auto item = [](std::initializer_list<std::pair<const std::string, Value>> attributes) {
    Dictionary made(attributes);
    made.emplace(sec::kValueData, Data{"from the snapshot"});
    return made;
  };
  const std::string login = "com.example.notes.login";
  const std::string credentials = layout::kCredentialStoreService;
  struct Case {
    const char* name;
    Dictionary item;
    std::vector<Entry> expected;  // what the item makes of the keychain: one more, or a change
  };
  const Case cases[] = {
      {"a credential account without a service",
       item({{sec::kAttrAccount, keys::kDropboxRefreshToken}}),
       {{keys::kDropboxRefreshToken, "", "from the snapshot"}}},
      {"a credential account with the stored item's other attributes",
       item({{sec::kAttrAccount, keys::kDropboxRefreshToken},
             {sec::kAttrAccessGroup, "com.example.notes"},
             {sec::kAttrAccessible, sec::kAttrAccessibleWhenUnlocked}}),
       {{keys::kDropboxRefreshToken, "", "from the snapshot"}}},
      {"the credential service without an account", item({{sec::kAttrService, credentials}}), {}},
      {"a credential item",
       item({{sec::kAttrAccount, keys::kDropboxAppSecret}, {sec::kAttrService, credentials}}),
       {}},
      {"a host service without an account",
       item({{sec::kAttrService, login}}),
       {{"", login, "from the snapshot"}}},
      {"a host account without a service",
       item({{sec::kAttrAccount, "alice"}}),
       {{"alice", "", "from the snapshot"}}},
      {"an item stored without a service",
       item({{sec::kAttrAccount, "bare"}}),
       {{"bare", "", "from the snapshot"}}},
      {"a host account and service",
       item({{sec::kAttrAccount, "alice"}, {sec::kAttrService, login}}),
       {{"alice", login, "from the snapshot"}}},
      {"another application's item",
       item({{sec::kAttrAccount, "alice"},
             {sec::kAttrService, login},
             {sec::kAttrAccessGroup, "com.example.other"}}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)keychain.deleteItems({{sec::kClass, sec::kClassGenericPassword}});
    ASSERT_EQ(keychain.add(password("alice", "alice-secret")), sec::errSecSuccess);
    Dictionary elsewhere = password("alice", "alice-elsewhere");
    elsewhere[sec::kAttrService] = "com.example.notes.sync";
    ASSERT_EQ(keychain.add(elsewhere), sec::errSecSuccess);
    Dictionary bare = password("bare", "bare-secret");
    bare.erase(sec::kAttrService);
    ASSERT_EQ(keychain.add(bare), sec::errSecSuccess);
    ASSERT_TRUE(manager->setCredential("own-refresh", keys::kDropboxRefreshToken));
    ASSERT_TRUE(manager->setCredential("own-secret", keys::kDropboxAppSecret));
    std::vector<Entry> expected = everyItem(keychain);
    const auto stored = testing::credentialItems(keychain);
    ASSERT_TRUE(stored);
    clock.advance(platform::seconds(60));

    manager->restoreKeychain({Value(c.item)});
    for (const Entry& change : c.expected) {
      const auto same = std::find_if(expected.begin(), expected.end(), [&](const Entry& entry) {
        return std::get<0>(entry) == std::get<0>(change) &&
               std::get<1>(entry) == std::get<1>(change);
      });
      if (same != expected.end()) {
        *same = change;
      } else {
        expected.push_back(change);
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(everyItem(keychain), expected);
    EXPECT_EQ(testing::credentialItems(keychain), stored);
  }
  EXPECT_EQ(manager->credentialForKey(keys::kDropboxRefreshToken), "own-refresh");
}

}  // namespace
}  // namespace tarsek
