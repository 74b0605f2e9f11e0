#include "core/keychain_snapshot.h"

#include "layout/file_names.h"
#include "platform/system_log.h"

namespace tarsek {

namespace sec = platform::sec;
using platform::plist::Dictionary;
using platform::plist::Value;

namespace {

// The system's own cloud credentials share the host's keychain but are not the host's data:
// a backup is an unencrypted file that gets uploaded and shared, and a restore must not bring
// old credentials back.
bool isCredentialStoreItem(const Dictionary& item) {
  return platform::plist::stringFor(item, sec::kAttrService) == names::kCredentialStoreService;
}

}  // namespace

platform::plist::Array KeychainSnapshot::exportItems() {
  const Dictionary query{
      {sec::kClass, sec::kClassGenericPassword},
      {sec::kReturnAttributes, true},
      {sec::kReturnData, true},
      {sec::kMatchLimit, sec::kMatchLimitAll},
  };
  std::optional<Value> result;
  if (keychain_.copyMatching(query, &result) != sec::errSecSuccess || !result ||
      !result->isArray()) {
    return {};
  }
  platform::plist::Array items;
  for (const Value& entry : *result->array()) {
    if (entry.dictionary() == nullptr || !isCredentialStoreItem(*entry.dictionary())) {
      items.push_back(entry);
    }
  }
  return items;
}

void KeychainSnapshot::restoreItems(const platform::plist::Array& items) {
  for (const Value& entry : items) {
    const Dictionary* original = entry.dictionary();
    if (original == nullptr || isCredentialStoreItem(*original)) {
      continue;
    }
    Dictionary item = *original;
    item.erase(sec::kClass);
    item.emplace(sec::kClass, sec::kClassGenericPassword);
    // An item that is not there yet is not found; that is the usual case, not a failure.
    (void)keychain_.deleteItems(item);
    if (const sec::OSStatus status = keychain_.add(item); status != sec::errSecSuccess) {
      const auto account = platform::plist::stringFor(item, sec::kAttrAccount);
      platform::syslog::writef("[BackupManager] Keychain item not restored (%s): status %d",
                               account.value_or("?").c_str(), static_cast<int>(status));
    }
  }
}

}  // namespace tarsek
