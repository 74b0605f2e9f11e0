#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarsek {

namespace platform {
class Keychain;
class Settings;
}  // namespace platform

// What a token exchange of one service needs.
struct ServiceCredentials {
  std::string refreshToken;
  std::string clientID;  // Google's client ID, Dropbox's app key
  std::string clientSecret;
};

// Which service the cloud operations use ("CloudStorageType": 0 Google Drive, any other value
// Dropbox).
enum class CloudService { googleDrive, dropbox };

// The cloud configuration: the chosen service, the credentials, the configured flag. Secret
// keys live in the keychain, in the credential store (one generic-password item per key under
// `layout::kCredentialStoreService`, the key as its account); the others in the settings store.
// A secret that an earlier version left in the settings store is still found, and is moved
// into the credential store the first time it is read. Thread-safe as the stores are.
class CloudCredentials {
 public:
  CloudCredentials(platform::Settings& defaults, platform::Keychain& keychain)
      : defaults_(defaults), keychain_(keychain) {}

  // True for "GoogleDriveClientSecret", "GoogleDriveRefreshToken", "GoogleDriveAuthCode",
  // "DropboxAppSecret", "DropboxRefreshToken" and "DropboxAuthCode".
  static bool isSecretKey(std::string_view key);

  // The value under `key`, or nothing when it was never written or was removed. An empty
  // string is a value.
  std::optional<std::string> credentialForKey(const std::string& key);
  // Writes `value` under `key`; nothing removes the entry. For a secret key any copy left in
  // the settings store is removed. False when the value (or its removal) did not reach the
  // store: the settings file could not be written, or the keychain refused a secret, which is
  // then never put into the settings.
  bool setCredential(const std::optional<std::string>& value, const std::string& key);

  // The refresh token, client ID (or app key) and secret of `service`; nothing when one of
  // them is missing.
  std::optional<ServiceCredentials> serviceCredentials(CloudService service);

  CloudService storageType() const;
  // "CloudBackupConfigured" (false when absent).
  bool isCloudConfigured() const;
  // "MaxCloudBackups"; zero or less means no limit.
  int64_t maxCloudBackups() const;

  // The Drive root folder's name: "GoogleDriveFolder", "AppBackups" when absent or empty.
  std::string googleDriveFolderName();
  // The Dropbox root path: "DropboxPath" ("TarsekBackup" when absent), normalised.
  std::string dropboxRootPath();

  // The Dropbox root path: "/" for nothing, an empty string or blanks; otherwise trimmed of
  // white space and line breaks at both ends, with "/" put in front when missing.
  static std::string normalizeDropboxPath(const std::optional<std::string>& path);

 private:
  std::optional<std::string> readSecret(const std::string& key);
  bool writeSecret(const std::string& value, const std::string& key);
  bool removeSecret(const std::string& key);

  platform::Settings& defaults_;
  platform::Keychain& keychain_;
};

}  // namespace tarsek
