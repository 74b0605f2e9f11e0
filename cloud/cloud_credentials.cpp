#include "cloud/cloud_credentials.h"

#include <array>

#include "layout/file_names.h"
#include "platform/keychain.h"
#include "platform/settings.h"
#include "platform/system_log.h"
#include "tarsek/settings_keys.h"

namespace tarsek {

namespace sec = platform::sec;
using platform::plist::Dictionary;

namespace {

constexpr std::array<std::string_view, 6> kSecretKeys = {
    keys::kGoogleDriveClientSecret, keys::kGoogleDriveRefreshToken, keys::kGoogleDriveAuthCode,
    keys::kDropboxAppSecret,        keys::kDropboxRefreshToken,     keys::kDropboxAuthCode,
};

Dictionary itemQuery(const std::string& key) {
  return {{sec::kClass, sec::kClassGenericPassword},
          {sec::kAttrService, layout::kCredentialStoreService},
          {sec::kAttrAccount, key}};
}

}  // namespace

bool CloudCredentials::isSecretKey(std::string_view key) {
  for (std::string_view secret : kSecretKeys) {
    if (secret == key) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> CloudCredentials::credentialForKey(const std::string& key) {
  if (!isSecretKey(key)) {
    return defaults_.stringForKey(key);
  }
  if (auto secret = readSecret(key)) {
    return secret;
  }
  // A value an earlier version kept in the settings store: honoured, and moved where secrets
  // belong so that it no longer sits in a plain file.
  std::optional<std::string> legacy = defaults_.stringForKey(key);
  if (legacy && writeSecret(*legacy, key)) {
    defaults_.removeObjectForKey(key);
    (void)defaults_.synchronize();
  }
  return legacy;
}

bool CloudCredentials::setCredential(const std::optional<std::string>& value,
                                     const std::string& key) {
  if (!isSecretKey(key)) {
    if (value) {
      defaults_.setString(*value, key);
    } else {
      defaults_.removeObjectForKey(key);
    }
    return defaults_.synchronize();
  }
  if (value) {
    if (!writeSecret(*value, key)) {
      // Never fall back to the plain settings file for a secret.
      platform::syslog::writef("[CloudConfig] ❌ Could not store %s in the keychain", key.c_str());
      return false;
    }
  } else if (!removeSecret(key)) {
    platform::syslog::writef("[CloudConfig] ❌ Could not remove %s from the keychain", key.c_str());
    return false;
  }
  if (defaults_.objectForKey(key)) {
    defaults_.removeObjectForKey(key);
    return defaults_.synchronize();
  }
  return true;
}

std::optional<ServiceCredentials> CloudCredentials::serviceCredentials(CloudService service) {
  const bool google = service == CloudService::googleDrive;
  auto refresh =
      credentialForKey(google ? keys::kGoogleDriveRefreshToken : keys::kDropboxRefreshToken);
  auto client = credentialForKey(google ? keys::kGoogleDriveClientID : keys::kDropboxAppKey);
  auto secret = credentialForKey(google ? keys::kGoogleDriveClientSecret : keys::kDropboxAppSecret);
  if (!refresh || !client || !secret) {
    return std::nullopt;
  }
  return ServiceCredentials{std::move(*refresh), std::move(*client), std::move(*secret)};
}

CloudService CloudCredentials::storageType() const {
  return defaults_.integerForKey(keys::kCloudStorageType) == 0 ? CloudService::googleDrive
                                                               : CloudService::dropbox;
}

bool CloudCredentials::isCloudConfigured() const {
  return defaults_.boolForKey(keys::kCloudBackupConfigured);
}

int64_t CloudCredentials::maxCloudBackups() const {
  return defaults_.integerForKey(keys::kMaxCloudBackups);
}

std::string CloudCredentials::googleDriveFolderName() {
  const std::optional<std::string> name = credentialForKey(keys::kGoogleDriveFolder);
  return name && !name->empty() ? *name : "AppBackups";
}

std::string CloudCredentials::dropboxRootPath() {
  return normalizeDropboxPath(credentialForKey(keys::kDropboxPath).value_or("TarsekBackup"));
}

std::string CloudCredentials::normalizeDropboxPath(const std::optional<std::string>& path) {
  if (!path || path->empty()) {
    return "/";
  }
  constexpr std::string_view kWhite = " \t\n\r\v\f";
  const size_t first = path->find_first_not_of(kWhite);
  if (first == std::string::npos) {
    return "/";
  }
  const size_t last = path->find_last_not_of(kWhite);
  std::string trimmed = path->substr(first, last - first + 1);
  if (trimmed.front() != '/') {
    trimmed.insert(trimmed.begin(), '/');
  }
  return trimmed;
}

std::optional<std::string> CloudCredentials::readSecret(const std::string& key) {
  Dictionary query = itemQuery(key);
  query.emplace(sec::kReturnData, true);
  std::optional<platform::plist::Value> result;
  if (keychain_.copyMatching(query, &result) != sec::errSecSuccess || !result ||
      result->data() == nullptr) {
    return std::nullopt;
  }
  return result->data()->bytes;
}

bool CloudCredentials::writeSecret(const std::string& value, const std::string& key) {
  (void)removeSecret(key);
  Dictionary item = itemQuery(key);
  item.emplace(sec::kAttrAccessible, sec::kAttrAccessibleWhenUnlocked);
  item.emplace(sec::kValueData, platform::plist::Data{value});
  return keychain_.add(item) == sec::errSecSuccess;
}

bool CloudCredentials::removeSecret(const std::string& key) {
  // Nothing stored is the usual case, not a failure.
  const platform::sec::OSStatus status = keychain_.deleteItems(itemQuery(key));
  return status == sec::errSecSuccess || status == sec::errSecItemNotFound;
}

}  // namespace tarsek
