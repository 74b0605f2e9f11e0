#include "core/keychain_snapshot.h"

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
    keychain_.deleteItems(item);
    keychain_.add(item);
  }
}

}  // namespace tarsek
