#include "housekeeping/forced_deletion.h"

#include <algorithm>

#include "housekeeping/operation_lock.h"
#include "platform/text.h"
#include "tarsek/settings_keys.h"

namespace tarsek {

using platform::format;
using platform::lastPathComponent;

ForcedDeletion::ForcedDeletion(platform::FileManager& files, platform::Settings& settings,
                               platform::Clock& clock, LifecycleLog& lifecycle,
                               std::string backupRoot, std::string temporaryDirectory,
                               const OperationLock* operations)
    : files_(files),
      settings_(settings),
      clock_(clock),
      lifecycle_(lifecycle),
      backupRoot_(std::move(backupRoot)),
      temporaryDirectory_(std::move(temporaryDirectory)),
      operations_(operations) {}

bool ForcedDeletion::mayDeletePending(const std::string& path) {
  for (const std::string& folder : {backupRoot_, temporaryDirectory_}) {
    if (!platform::isStrictlyInside(path, folder)) {
      continue;
    }
    // A link between the folder and the item would carry the removal to wherever it points;
    // the item itself may be a link, since removing one removes only the link.
    std::string parent = platform::deletingLastPathComponent(path);
    while (platform::isStrictlyInside(parent, folder)) {
      const auto attributes = files_.attributesOfItem(parent);
      if (attributes && attributes->type == platform::FileType::symbolicLink) {
        return false;
      }
      parent = platform::deletingLastPathComponent(parent);
    }
    return true;
  }
  return false;
}

bool ForcedDeletion::forceDeleteDirectory(const std::string& path, Error* error) {
  lifecycle_.log(format("[forceDelete] Attempting to delete: %s", path.c_str()));
  Error failure;
  // A staging folder holds the whole container: its subtrees go side by side.
  if (files_.removeItemInParallel(path, kRemovalWorkers, &failure)) {
    lifecycle_.log("[forceDelete] \u2705 Deleted using removeItemAtPath");
    return true;
  }
  lifecycle_.log(format("[forceDelete] \u26a0\ufe0f removeItemAtPath failed: %s",
                        failure.localizedDescription.c_str()));
  lifecycle_.log("[forceDelete] Trying recursive delete...");

  std::vector<std::string> subpaths = files_.subpaths(path);
  const auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(subpaths.begin(), subpaths.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  long removed = 0;
  for (const std::string& relative : subpaths) {
    if (files_.removeItem(platform::appendingPathComponent(path, relative))) {
      ++removed;
    }
  }
  lifecycle_.log(format("[forceDelete] Deleted %ld sub-items", removed));

  if (files_.removeItem(path, &failure)) {
    lifecycle_.log("[forceDelete] \u2705 Deleted after recursive cleanup");
    return true;
  }
  lifecycle_.log("[forceDelete] Trying rename to .trash...");
  const auto seconds = static_cast<long>(platform::secondsSince1970(clock_.now()));
  const std::string trashName = format(".trash_%s_%ld", lastPathComponent(path).c_str(), seconds);
  const std::string trashPath =
      platform::appendingPathComponent(platform::deletingLastPathComponent(path), trashName);
  if (files_.moveItem(path, trashPath)) {
    lifecycle_.log(format("[forceDelete] \u2705 Moved to trash: %s", trashName.c_str()));
    markFolderForCleanup(trashPath);
    return true;
  }
  lifecycle_.log("[forceDelete] \u274c All methods failed");
  setError(error, failure);
  return false;
}

std::vector<std::string> ForcedDeletion::pendingPaths() const {
  std::vector<std::string> paths;
  if (auto stored = settings_.arrayForKey(keys::kPendingCleanupFolders)) {
    for (const auto& value : *stored) {
      if (const std::string* text = value.string()) {
        paths.push_back(*text);
      }
    }
  }
  return paths;
}

namespace {

platform::plist::Value toArray(const std::vector<std::string>& paths) {
  platform::plist::Array array;
  for (const std::string& path : paths) {
    array.emplace_back(path);
  }
  return platform::plist::Value(std::move(array));
}

}  // namespace

void ForcedDeletion::savePendingList() {
  // A list that cannot be saved stays in the store's memory; its next write takes it along.
  Error error;
  if (!settings_.synchronize(&error)) {
    lifecycle_.log(format("[cleanupPending] \u26a0\ufe0f Cannot save the pending list: %s",
                          error.localizedDescription.c_str()));
  }
}

void ForcedDeletion::markFolderForCleanup(const std::string& path) {
  std::vector<std::string> paths = pendingPaths();
  if (std::find(paths.begin(), paths.end(), path) != paths.end()) {
    return;
  }
  paths.push_back(path);
  settings_.setObject(toArray(paths), keys::kPendingCleanupFolders);
  savePendingList();
  lifecycle_.log(format("[markForCleanup] Added to pending: %s", path.c_str()));
}

void ForcedDeletion::cleanupPendingFolders() {
  const std::vector<std::string> pending = pendingPaths();
  if (pending.empty()) {
    return;
  }
  lifecycle_.log(format("[cleanupPending] Found %lu pending folders",
                        static_cast<unsigned long>(pending.size())));
  std::vector<std::string> kept;
  for (const std::string& path : pending) {
    const std::string name = lastPathComponent(path);
    if (!mayDeletePending(path)) {
      lifecycle_.log(format(
          "[cleanupPending] \u26a0\ufe0f Dropped, not inside the backup or temporary folder: %s",
          path.c_str()));
    } else if (!files_.fileExists(path)) {
      lifecycle_.log(format("[cleanupPending] \u2705 Already gone: %s", name.c_str()));
    } else if (operations_ != nullptr && operations_->protects(path)) {
      lifecycle_.log(format(
          "[cleanupPending] \u26a0\ufe0f In use by a running backup, restore or import, kept: %s",
          name.c_str()));
      kept.push_back(path);
    } else if (forceDeleteDirectory(path, nullptr)) {
      lifecycle_.log(format("[cleanupPending] \u2705 Deleted: %s", name.c_str()));
    } else {
      lifecycle_.log(format("[cleanupPending] \u26a0\ufe0f Still cannot delete: %s", name.c_str()));
      kept.push_back(path);
    }
  }
  // Folders that this pass moved aside were marked meanwhile; they stay pending.
  for (const std::string& path : pendingPaths()) {
    const bool wasPending = std::find(pending.begin(), pending.end(), path) != pending.end();
    if (!wasPending && std::find(kept.begin(), kept.end(), path) == kept.end()) {
      kept.push_back(path);
    }
  }
  if (kept.empty()) {
    settings_.removeObjectForKey(keys::kPendingCleanupFolders);
  } else {
    settings_.setObject(toArray(kept), keys::kPendingCleanupFolders);
  }
  savePendingList();
  lifecycle_.log(
      format("[cleanupPending] Done. Still pending: %lu", static_cast<unsigned long>(kept.size())));
}

}  // namespace tarsek
