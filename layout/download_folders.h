#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/file_manager.h"

// The cloud downloads' own folders in the temporary directory. A download locks a file beside
// its folder from before the folder is made until it is removed; the kernel drops a killed
// process's lock, so any process can tell a folder in use from one whose process died.
namespace tarsek::layout {

// "cloud_download-<UUID>", the UUID as platform::makeUuidString writes it.
bool isDownloadFolderName(std::string_view name);
// The lock file beside `folder`.
std::string downloadHoldPath(const std::string& folder);
// Takes the lock that marks `folder` in use (creating its file); null with the platform's
// error when it cannot be taken.
std::unique_ptr<platform::FileLock> holdDownloadFolder(const std::string& folder, Error* error);
// True while a process holds `folder` in use.
bool isDownloadFolderHeld(const std::string& folder);
// The download folder that `path` is, or whose lock file it is; nothing for any other path.
std::optional<std::string> downloadFolderOf(const std::string& path);
// The download folders directly in `temporaryDirectory` that no process holds, and the lock
// files left without their folder.
std::vector<std::string> abandonedDownloadItems(platform::FileManager& files,
                                                const std::string& temporaryDirectory);
// Removes what abandonedDownloadItems names, each while holding its lock so that nothing takes
// it up meanwhile, never following a link; the paths removed.
std::vector<std::string> removeAbandonedDownloads(platform::FileManager& files,
                                                  const std::string& temporaryDirectory);

}  // namespace tarsek::layout
