#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_manager.h"
#include "platform/plist.h"

namespace tarsek::platform {

// Attribute keys and values, spelled as the platform spells them, so that item dictionaries
// written to property lists read the same as those of a device.
namespace sec {
inline constexpr const char* kClass = "class";
inline constexpr const char* kClassGenericPassword = "genp";
inline constexpr const char* kAttrAccount = "acct";
inline constexpr const char* kAttrService = "svce";
inline constexpr const char* kAttrAccessGroup = "agrp";
inline constexpr const char* kAttrAccessible = "pdmn";
inline constexpr const char* kAttrAccessibleWhenUnlocked = "ak";
inline constexpr const char* kAttrLabel = "labl";
inline constexpr const char* kAttrDescription = "desc";
inline constexpr const char* kAttrGeneric = "gena";
inline constexpr const char* kAttrSynchronizable = "sync";
inline constexpr const char* kAttrCreationDate = "cdat";
inline constexpr const char* kAttrModificationDate = "mdat";
inline constexpr const char* kValueData = "v_Data";
inline constexpr const char* kReturnAttributes = "r_Attributes";
inline constexpr const char* kReturnData = "r_Data";
inline constexpr const char* kMatchLimit = "m_Limit";
inline constexpr const char* kMatchLimitOne = "m_LimitOne";
inline constexpr const char* kMatchLimitAll = "m_LimitAll";

using OSStatus = int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecMissingEntitlement = -34018;
}  // namespace sec

// The device keychain, generic passwords only, as one application sees it: the items of its
// own access group. The store is a property list (an array of item dictionaries, each with
// its "agrp") at <host>/Keychain/keychain.plist, mode 0600, written atomically under a file
// lock so that two processes can share it. A damaged store reads as empty and is replaced
// only by the next successful change. Thread-safe.
class Keychain {
 public:
  Keychain(FileManager& files, Clock& clock, std::string storePath, std::string accessGroup);

  // The keychain of the current host, its access group being the bundle identifier; null,
  // with the host's error, when the process has no host.
  static Keychain* forCurrentHost(Error* error = nullptr);

  // `SecItemCopyMatching`: items whose attributes equal every attribute of the query. With
  // "r_Attributes" and/or "r_Data" the result holds dictionaries (a data value alone when
  // only data is asked for); "m_Limit" "m_LimitAll" gives an array, else the first match.
  [[nodiscard]] sec::OSStatus copyMatching(const plist::Dictionary& query,
                                           std::optional<plist::Value>* result);
  // `SecItemAdd`: refuses an item whose account, service, access group and synchronizable
  // flag equal those of a stored one. Creation and modification dates are kept when given;
  // an account or service not given is stored as the empty string.
  [[nodiscard]] sec::OSStatus add(const plist::Dictionary& attributes);
  // `SecItemDelete`: removes every match. Secret data and dates in the query identify
  // nothing and are not compared.
  [[nodiscard]] sec::OSStatus deleteItems(const plist::Dictionary& query);

  // Removes the temporary files that writes of the store left beside it when their process
  // was stopped (they hold the items' secrets), under the store's lock, so that no write that
  // is running loses its file. Only files named as the store's own atomic writes name them are
  // touched. The names removed.
  std::vector<std::string> discardUnfinishedWrites();

  const std::string& accessGroup() const { return accessGroup_; }

 private:
  class FileLock;
  plist::Array load();
  [[nodiscard]] bool store(const plist::Array& items);
  bool matches(const plist::Dictionary& item, const plist::Dictionary& query,
               bool compareSecrets) const;

  FileManager& files_;
  Clock& clock_;
  const std::string storePath_;
  const std::string accessGroup_;
  std::mutex mutex_;
};

}  // namespace tarsek::platform
