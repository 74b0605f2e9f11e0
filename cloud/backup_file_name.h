#pragma once

#include <string>
#include <string_view>

namespace tarsek {

// The name a backup gets in the cloud: each blank, and each UTF-16 code unit that is not an
// ASCII letter, digit, ".", "-" or "_", becomes "_" (an emoji, two units, becomes "__"); the
// first 100 units are kept and ".tarsekbackup" is appended.
std::string sanitizedCloudFileName(std::string_view backupName);

}  // namespace tarsek
