#pragma once

#include <string>

#include "tarsek/error.h"

namespace tarsek::tools {

// Creates a host folder with an application's usual data: preferences, caches, documents,
// system data and two keychain items. Fails when `folder` exists and is not empty.
bool makeDemoHost(const std::string& folder, const std::string& bundleIdentifier,
                  const std::string& displayName, Error* error);

}  // namespace tarsek::tools
