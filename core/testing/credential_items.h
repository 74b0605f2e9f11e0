#pragma once

#include <optional>

#include "layout/file_names.h"
#include "platform/keychain.h"
#include "platform/plist.h"

namespace tarsek::testing {

// Every item of the engine's credential store in `keychain`, with its attributes and data:
// what no backup or restore may change.
inline std::optional<platform::plist::Value> credentialItems(platform::Keychain& keychain) {
  namespace sec = platform::sec;
  std::optional<platform::plist::Value> result;
  (void)keychain.copyMatching({{sec::kClass, sec::kClassGenericPassword},
                               {sec::kAttrService, layout::kCredentialStoreService},
                               {sec::kReturnAttributes, true},
                               {sec::kReturnData, true},
                               {sec::kMatchLimit, sec::kMatchLimitAll}},
                              &result);
  return result;
}

}  // namespace tarsek::testing
