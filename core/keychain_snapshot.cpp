#include "core/keychain_snapshot.h"

#include "platform/system_log.h"

namespace tarsek {

namespace sec = platform::sec;
using platform::plist::Dictionary;
using platform::plist::Value;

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
  return *result->array();
}

void KeychainSnapshot::restoreItems(const platform::plist::Array& items) {
  for (const Value& entry : items) {
    const Dictionary* original = entry.dictionary();
    if (original == nullptr) {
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
