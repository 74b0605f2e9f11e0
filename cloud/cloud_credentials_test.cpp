#include "cloud/cloud_credentials.h"

#include <gtest/gtest.h>

#include "layout/file_names.h"
#include "platform/clock.h"
#include "platform/file_manager.h"
#include "platform/keychain.h"
#include "platform/settings.h"
#include "tarsek/settings_keys.h"
#include "tests/support/test_support.h"

namespace tarsek {
namespace {

namespace sec = platform::sec;

class CloudCredentialsTest : public ::testing::Test {
 protected:
  std::string preferencesFile() { return files.contentsAtPath(defaults.path()).value_or(""); }
  std::string keychainFile() { return files.contentsAtPath(keychainPath).value_or(""); }

  testing::TestHost testHost;
  platform::PosixFileManager files;
  platform::VirtualClock clock{platform::fromSecondsSince1970(1705314600)};
  platform::Settings defaults{files, testHost.host().preferencesPath(),
                              testHost.host().bundleIdentifier()};
  std::string keychainPath = testHost.folder() + "/Keychain/keychain.plist";
  platform::Keychain keychain{files, clock, keychainPath, testHost.host().bundleIdentifier()};
  CloudCredentials credentials{defaults, keychain};
};

TEST_F(CloudCredentialsTest, SecretsGoToTheKeychainAndTheOtherKeysToTheSettings) {
  credentials.setCredential("secret-value-1", keys::kGoogleDriveClientSecret);
  credentials.setCredential("client-id-1", keys::kGoogleDriveClientID);

  EXPECT_EQ(credentials.credentialForKey(keys::kGoogleDriveClientSecret), "secret-value-1");
  EXPECT_EQ(credentials.credentialForKey(keys::kGoogleDriveClientID), "client-id-1");
  EXPECT_EQ(defaults.stringForKey(keys::kGoogleDriveClientID), "client-id-1");
  EXPECT_FALSE(defaults.objectForKey(keys::kGoogleDriveClientSecret));
  EXPECT_EQ(preferencesFile().find("secret-value-1"), std::string::npos);
  EXPECT_NE(preferencesFile().find("client-id-1"), std::string::npos);

  // One item under the store's service, the key as its account, readable by another process.
  platform::Keychain other(files, clock, keychainPath, testHost.host().bundleIdentifier());
  std::optional<platform::plist::Value> item;
  ASSERT_EQ(other.copyMatching({{sec::kClass, sec::kClassGenericPassword},
                                {sec::kAttrService, layout::kCredentialStoreService},
                                {sec::kAttrAccount, keys::kGoogleDriveClientSecret},
                                {sec::kReturnData, true}},
                               &item),
            sec::errSecSuccess);
  EXPECT_EQ(item->data()->bytes, "secret-value-1");

  // Writing again replaces; nothing removes; an empty string is a value.
  credentials.setCredential("secret-value-2", keys::kGoogleDriveClientSecret);
  EXPECT_EQ(credentials.credentialForKey(keys::kGoogleDriveClientSecret), "secret-value-2");
  credentials.setCredential("", keys::kDropboxRefreshToken);
  EXPECT_EQ(credentials.credentialForKey(keys::kDropboxRefreshToken), "");
  credentials.setCredential(std::nullopt, keys::kGoogleDriveClientSecret);
  credentials.setCredential(std::nullopt, keys::kGoogleDriveClientID);
  EXPECT_EQ(credentials.credentialForKey(keys::kGoogleDriveClientSecret), std::nullopt);
  EXPECT_EQ(credentials.credentialForKey(keys::kGoogleDriveClientID), std::nullopt);
  EXPECT_EQ(keychainFile().find("secret-value"), std::string::npos);
}

TEST_F(CloudCredentialsTest, ASecretLeftInTheSettingsIsFoundAndMovedIntoTheKeychain) {
  defaults.setString("legacy-refresh", keys::kDropboxRefreshToken);
  defaults.setString("legacy-code", keys::kGoogleDriveAuthCode);
  ASSERT_TRUE(defaults.synchronize());

  EXPECT_EQ(credentials.credentialForKey(keys::kDropboxRefreshToken), "legacy-refresh");
  EXPECT_FALSE(defaults.objectForKey(keys::kDropboxRefreshToken));
  EXPECT_EQ(preferencesFile().find("legacy-refresh"), std::string::npos);
  EXPECT_EQ(credentials.credentialForKey(keys::kDropboxRefreshToken), "legacy-refresh");

  // A write moves nothing back and leaves no copy behind.
  credentials.setCredential("new-code", keys::kGoogleDriveAuthCode);
  EXPECT_FALSE(defaults.objectForKey(keys::kGoogleDriveAuthCode));
  EXPECT_EQ(credentials.credentialForKey(keys::kGoogleDriveAuthCode), "new-code");
  EXPECT_EQ(preferencesFile().find("legacy-code"), std::string::npos);
}

TEST_F(CloudCredentialsTest, StorageTypeZeroOrAbsentIsGoogleDriveAndAnythingElseDropbox) {
  EXPECT_EQ(credentials.storageType(), CloudService::googleDrive);
  for (const auto& [value, expected] :
       std::vector<std::pair<int64_t, CloudService>>{{0, CloudService::googleDrive},
                                                     {1, CloudService::dropbox},
                                                     {2, CloudService::dropbox},
                                                     {-1, CloudService::dropbox}}) {
    defaults.setInteger(value, keys::kCloudStorageType);
    EXPECT_EQ(credentials.storageType(), expected) << value;
  }
  EXPECT_FALSE(credentials.isCloudConfigured());
  defaults.setBool(true, keys::kCloudBackupConfigured);
  EXPECT_TRUE(credentials.isCloudConfigured());
}

TEST(NormalizeDropboxPath, TrimsBlanksAndPutsASlashInFront) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/"},
      {"", "/"},
      {"   \n\t", "/"},
      {"  TarsekBackup \n", "/TarsekBackup"},
      {"/My Backups/", "/My Backups/"},
      {"Sao lưu của tôi", "/Sao lưu của tôi"},
      {"/", "/"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(CloudCredentials::normalizeDropboxPath(input), expected)
        << input.value_or("(nothing)");
  }
}

}  // namespace
}  // namespace tarsek
