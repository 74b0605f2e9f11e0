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
  return platform::plist::stringFor(item, sec::kAttrService) == layout::kCredentialStoreService;
}

// The query that finds exactly the stored item with `item`'s class, account, service and
// access group. The keychain stores an account or service that an item does not give as the
// empty string, so the query names the empty string for it: leaving the attribute out would
// match every account of a service, or every service of an account, the credential store's
// among them.
Dictionary primaryKeyQuery(const Dictionary& item) {
  const auto attribute = [&](const char* key) {
    const Value* value = platform::plist::find(item, key);
    return value != nullptr ? *value : Value(std::string());
  };
  Dictionary query{{sec::kClass, sec::kClassGenericPassword},
                   {sec::kAttrAccount, attribute(sec::kAttrAccount)},
                   {sec::kAttrService, attribute(sec::kAttrService)}};
  if (const Value* group = platform::plist::find(item, sec::kAttrAccessGroup)) {
    query.emplace(sec::kAttrAccessGroup, *group);
  }
  return query;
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
    // Only the stored version of this very item goes: the query names its primary key and
    // nothing else, so a snapshot item can never stand for a wider search. An item that is
    // not there yet is not found; that is the usual case, not a failure.
    (void)keychain_.deleteItems(primaryKeyQuery(item));
    if (const sec::OSStatus status = keychain_.add(item); status != sec::errSecSuccess) {
      const auto account = platform::plist::stringFor(item, sec::kAttrAccount);
      platform::syslog::writef("[BackupManager] Keychain item not restored (%s): status %d",
                               account.value_or("?").c_str(), static_cast<int>(status));
    }
  }
}

}  // namespace tarsek
