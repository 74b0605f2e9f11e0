#pragma once

#include <ioapi.h>

#include "platform/file_manager.h"

namespace tarsek::archive {

// minizip's file functions over the platform file manager, so that archives are read and
// written through the same layer (and the same injected faults) as every other file.
zlib_filefunc64_def fileFunctionsFor(platform::FileManager& files);

}  // namespace tarsek::archive
