#include "platform/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace tarsek::platform {
namespace {

using plist::Data;
using plist::Dictionary;
using plist::Value;

// The service is the same for every item, so the account alone tells them apart. Group, dates and
// accessibility are left for add to fill in.
Dictionary item(const std::string& account, const std::string& secret) {
  return Dictionary{{sec::kClass, sec::kClassGenericPassword},
                    {sec::kAttrAccount, account},
                    {sec::kAttrService, "svc"},
                    {sec::kValueData, Data{secret}}};
}

class KeychainTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  PosixFileManager files;
  VirtualClock clock{fromSecondsSince1970(1705314600)};
  std::string path = dir / "Keychain/keychain.plist";
  // Declared last because members are built in order: it refers to files and clock and takes its
  // path from the one above.
  Keychain keychain{files, clock, path, "com.example.notes"};
};

TEST_F(KeychainTest, AddCopyAndDeleteGenericPasswords) {
  ASSERT_EQ(keychain.add(item("alice", "s1")), sec::errSecSuccess);
  // The different secret does not help: it is no part of what identifies an item.
  EXPECT_EQ(keychain.add(item("alice", "other")), sec::errSecDuplicateItem);
  ASSERT_EQ(keychain.add(item("bob", "s2")), sec::errSecSuccess);

  std::optional<Value> result;
  Dictionary one{{sec::kClass, sec::kClassGenericPassword},
                 {sec::kAttrAccount, "bob"},
                 {sec::kReturnAttributes, true},
                 {sec::kReturnData, true}};
  ASSERT_EQ(keychain.copyMatching(one, &result), sec::errSecSuccess);
  ASSERT_TRUE(result->isDictionary());
  EXPECT_EQ(plist::find(*result->dictionary(), sec::kValueData)->data()->bytes, "s2");
  // item() never set this; it is the default that add filled in.
  EXPECT_EQ(*plist::stringFor(*result->dictionary(), sec::kAttrAccessible), "ak");

  Dictionary all{{sec::kClass, sec::kClassGenericPassword},
                 {sec::kReturnAttributes, true},
                 {sec::kMatchLimit, sec::kMatchLimitAll}};
  ASSERT_EQ(keychain.copyMatching(all, &result), sec::errSecSuccess);
  ASSERT_EQ(result->array()->size(), 2u);
  // Only attributes were asked for, so the secret must have been taken out of the copy.
  EXPECT_FALSE(plist::find(*result->array()->at(0).dictionary(), sec::kValueData));

  // Deletion identifies the item by its attributes, not by its secret or dates.
  Dictionary stale = item("alice", "not the stored secret");
  stale.emplace(sec::kAttrModificationDate, plist::Date{fromSecondsSince1970(0)});
  EXPECT_EQ(keychain.deleteItems(stale), sec::errSecSuccess);
  EXPECT_EQ(keychain.deleteItems(stale), sec::errSecItemNotFound);
  Dictionary alice{{sec::kClass, sec::kClassGenericPassword}, {sec::kAttrAccount, "alice"}};
  // Asks for neither attributes nor data, so only the status tells whether a match exists.
  EXPECT_EQ(keychain.copyMatching(alice, &result), sec::errSecItemNotFound);

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A primary key that names the empty string finds the item added without that attribute, and
// only that one.
TEST_F(KeychainTest, AnAccountOrServiceNotGivenIsStoredAsTheEmptyString) {
  Dictionary bare = item("alice", "bare");
  bare.erase(sec::kAttrService);
  ASSERT_EQ(keychain.add(bare), sec::errSecSuccess);
  EXPECT_EQ(keychain.add(bare), sec::errSecDuplicateItem);
  ASSERT_EQ(keychain.add(item("alice", "with a service")), sec::errSecSuccess);
  Dictionary nameless = item("", "nameless");
  nameless.erase(sec::kAttrAccount);
  ASSERT_EQ(keychain.add(nameless), sec::errSecSuccess);

  const auto secretsOf = [&](const std::string& account, const std::string& service) {
    std::optional<Value> result;
    const Dictionary query{{sec::kClass, sec::kClassGenericPassword},
                           {sec::kAttrAccount, account},
                           {sec::kAttrService, service},
                           {sec::kReturnData, true},
                           {sec::kMatchLimit, sec::kMatchLimitAll}};
    std::vector<std::string> secrets;
    if (keychain.copyMatching(query, &result) == sec::errSecSuccess) {
      for (const Value& data : *result->array()) {
        secrets.push_back(data.data()->bytes);
      }
    }
    return secrets;
  };
  EXPECT_EQ(secretsOf("alice", ""), std::vector<std::string>{"bare"});
  EXPECT_EQ(secretsOf("", "svc"), std::vector<std::string>{"nameless"});
  EXPECT_EQ(secretsOf("alice", "svc"), std::vector<std::string>{"with a service"});
}

TEST_F(KeychainTest, AnotherAccessGroupIsInvisibleAndRefused) {
  // Same file, different group: only the group check in matches() keeps the two apart.
  Keychain other(files, clock, path, "com.other.app");
  ASSERT_EQ(other.add(item("alice", "theirs")), sec::errSecSuccess);
  ASSERT_EQ(keychain.add(item("alice", "ours")), sec::errSecSuccess);  // not a duplicate

  Dictionary foreign = item("mallory", "x");
  foreign.emplace(sec::kAttrAccessGroup, "com.other.app");
  EXPECT_EQ(keychain.add(foreign), sec::errSecMissingEntitlement);

  std::optional<Value> result;
  Dictionary query{{sec::kClass, sec::kClassGenericPassword},
                   {sec::kReturnData, true},
                   {sec::kMatchLimit, sec::kMatchLimitAll}};
  ASSERT_EQ(keychain.copyMatching(query, &result), sec::errSecSuccess);
  // The file holds two items for alice, and the query names no group, yet one comes back.
  ASSERT_EQ(result->array()->size(), 1u);
  EXPECT_EQ(result->array()->at(0).data()->bytes, "ours");
}

TEST_F(KeychainTest, DamagedStoreReadsEmptyAndIsKeptUntilTheNextChange) {
  testing::writeFile(path, "damaged");
  std::optional<Value> result;
  Dictionary query{{sec::kClass, sec::kClassGenericPassword}, {sec::kReturnAttributes, true}};
  EXPECT_EQ(keychain.copyMatching(query, &result), sec::errSecItemNotFound);
  // Finding nothing to delete must not rewrite the store, which the next check confirms from the
  // raw text.
  EXPECT_EQ(keychain.deleteItems(item("alice", "")), sec::errSecItemNotFound);
  EXPECT_EQ(testing::readFile(path), "damaged");
  ASSERT_EQ(keychain.add(item("alice", "s")), sec::errSecSuccess);
  EXPECT_EQ(keychain.copyMatching(query, &result), sec::errSecSuccess);
}

// Each add reads the whole array and writes it back. If the two overlapped, the later write would
// drop the item the other had just added, and the final count would fall short.
TEST_F(KeychainTest, TwoWritersOnOneStoreLoseNothing) {
  // Two objects over one file stand for two processes: only the file lock orders them.
  Keychain second(files, clock, path, "com.example.notes");
  auto addMany = [](Keychain& target, const std::string& prefix) {
    for (int i = 0; i < 25; ++i) {
      // The prefixes give a0 to a24 and b0 to b24, so no add can be refused as a duplicate and all
      // 2 x 25 = 50 must remain.
      EXPECT_EQ(target.add(item(prefix + std::to_string(i), "s")), sec::errSecSuccess);
    }
  };
  std::thread a([&] { addMany(keychain, "a"); });
  std::thread b([&] { addMany(second, "b"); });
  a.join();
  b.join();
  std::optional<Value> result;
  Dictionary all{{sec::kClass, sec::kClassGenericPassword},
                 {sec::kReturnAttributes, true},
                 {sec::kMatchLimit, sec::kMatchLimitAll}};
  ASSERT_EQ(keychain.copyMatching(all, &result), sec::errSecSuccess);
  EXPECT_EQ(result->array()->size(), 50u);
}

}  // namespace
}  // namespace tarsek::platform
