#pragma once

#include "base/export.h"

namespace tarsek {

// The version of the engine library, "major.minor.patch".
TARSEK_EXPORT const char* libraryVersion();

}  // namespace tarsek
