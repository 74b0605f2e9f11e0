#pragma once

#include "platform/keychain.h"
#include "platform/plist.h"

namespace tarsek {

// The host's generic-password items as an array of item dictionaries, and back. The items of
// the cloud credential store are never part of it.
class KeychainSnapshot {
 public:
  explicit KeychainSnapshot(platform::Keychain& keychain) : keychain_(keychain) {}

  // Attributes and data of every item; empty when there are none or the query fails.
  platform::plist::Array exportItems();
  // For each item: delete the stored item with its class, account, service and access group,
  // then add it (an account or service the item lacks is the empty string). Items of the cloud
  // credential store are passed over, so a restore never removes, adds or changes one.
  // Failures are passed over.
  void restoreItems(const platform::plist::Array& items);

 private:
  platform::Keychain& keychain_;
};

}  // namespace tarsek
