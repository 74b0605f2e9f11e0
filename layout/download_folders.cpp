#include "layout/download_folders.h"

#include <cerrno>

#include "layout/file_names.h"
#include "platform/text.h"

namespace tarsek::layout {

namespace {

bool isUuid(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (dash ? c != '-' : !hex) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isDownloadFolderName(std::string_view name) {
  return platform::hasPrefix(name, layout::kDownloadFolderPrefix) &&
         isUuid(name.substr(std::char_traits<char>::length(layout::kDownloadFolderPrefix)));
}

std::string downloadHoldPath(const std::string& folder) {
  return folder + layout::kDownloadHoldSuffix;
}

std::unique_ptr<platform::FileLock> holdDownloadFolder(const std::string& folder, Error* error) {
  bool busy = false;
  Error failure;
  auto lock = platform::FileLock::tryLock(downloadHoldPath(folder), &busy, &failure);
  if (!lock) {
    // A fresh UUID names each folder, so only a process cleaning up finds it busy.
    setError(error,
             busy ? Error("NSPOSIXErrorDomain", EBUSY, "The download folder is in use: " + folder)
                  : failure);
  }
  return lock;
}

bool isDownloadFolderHeld(const std::string& folder) {
  return platform::FileLock::isLocked(downloadHoldPath(folder));
}

std::optional<std::string> downloadFolderOf(const std::string& path) {
  const std::string name = platform::lastPathComponent(path);
  if (isDownloadFolderName(name)) {
    return path;
  }
  const std::string_view suffix = layout::kDownloadHoldSuffix;
  if (platform::hasSuffix(name, suffix) &&
      isDownloadFolderName(std::string_view(name).substr(0, name.size() - suffix.size()))) {
    return path.substr(0, path.size() - suffix.size());
  }
  return std::nullopt;
}

std::vector<std::string> abandonedDownloadItems(platform::FileManager& files,
                                                const std::string& temporaryDirectory) {
  std::vector<std::string> found;
  const std::string_view suffix = layout::kDownloadHoldSuffix;
  for (const std::string& name :
       files.contentsOfDirectory(temporaryDirectory).value_or(std::vector<std::string>{})) {
    const std::string path = platform::appendingPathComponent(temporaryDirectory, name);
    const auto attributes = files.attributesOfItem(path);
    if (!attributes) {
      continue;
    }
    if (isDownloadFolderName(name)) {
      if (attributes->type == platform::FileType::directory && !isDownloadFolderHeld(path)) {
        found.push_back(path);
      }
    } else if (platform::hasSuffix(name, suffix) &&
               isDownloadFolderName(
                   std::string_view(name).substr(0, name.size() - suffix.size()))) {
      const std::string folder = path.substr(0, path.size() - suffix.size());
      if (attributes->type == platform::FileType::regular && !files.attributesOfItem(folder) &&
          !platform::FileLock::isLocked(path)) {
        found.push_back(path);
      }
    }
  }
  return found;
}

std::vector<std::string> removeAbandonedDownloads(platform::FileManager& files,
                                                  const std::string& temporaryDirectory) {
  std::vector<std::string> removed;
  const std::string_view suffix = layout::kDownloadHoldSuffix;
  for (const std::string& path : abandonedDownloadItems(files, temporaryDirectory)) {
    const bool isHold = platform::hasSuffix(path, suffix);
    const std::string folder = isHold ? path.substr(0, path.size() - suffix.size()) : path;
    // Taken again here: a process that looked at the folder meanwhile may hold it now.
    auto hold = holdDownloadFolder(folder, nullptr);
    if (!hold) {
      continue;
    }
    // A folder that another start removed meanwhile leaves only its lock file to remove.
    if (!isHold && files.attributesOfItem(folder) &&
        !files.removeItemBelow(temporaryDirectory, folder)) {
      continue;
    }
    files.discardItem(downloadHoldPath(folder));
    removed.push_back(path);
  }
  return removed;
}

}  // namespace tarsek::layout
