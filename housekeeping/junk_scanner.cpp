#include "housekeeping/junk_scanner.h"

#include <algorithm>
#include <set>

#include "housekeeping/operation_lock.h"
#include "layout/backup_layout.h"
#include "layout/download_folders.h"
#include "layout/file_names.h"
#include "platform/plist.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek {

namespace plist = platform::plist;
namespace syslog = platform::syslog;
using platform::format;
using platform::hasPrefix;
using platform::hasSuffix;

JunkScanner::JunkScanner(platform::FileManager& files, std::string root,
                         std::string bundleIdentifier, Validator validator,
                         const OperationLock* operations, BundleReader bundleReader,
                         std::string temporaryDirectory)
    : files_(files),
      root_(std::move(root)),
      bundleIdentifier_(std::move(bundleIdentifier)),
      validator_(std::move(validator)),
      operations_(operations),
      bundleReader_(std::move(bundleReader)),
      temporaryDirectory_(std::move(temporaryDirectory)) {}

std::string JunkScanner::formatFileSize(uint64_t bytes) {
  const auto value = static_cast<double>(bytes);
  if (bytes < 1024) {
    return format("%llu B", static_cast<unsigned long long>(bytes));
  }
  if (bytes < 1048576) {
    return format("%.1f KB", value / 1024.0);
  }
  if (bytes < 1073741824) {
    return format("%.1f MB", value / 1048576.0);
  }
  return format("%.1f GB", value / 1073741824.0);
}

std::string JunkScanner::formattedSizeForPath(const std::string& path) {
  const auto attributes = files_.attributesOfItem(path);
  if (!attributes) {
    return "N/A";
  }
  return formatFileSize(attributes->type == platform::FileType::directory
                            ? files_.totalSizeBelow(path)
                            : attributes->size);
}

namespace {

std::string withoutAll(std::string text, const std::string& part) {
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
  return text;
}

}  // namespace

// The sidecars of the root and the names they make valid.
struct JunkScanner::Listing {
  // Sidecars that can be read and name both an ID and a backup file, by their ID.
  std::map<std::string, plist::Dictionary> sidecars;
  // Those sidecars' own names and the backup files they name.
  std::set<std::string> validNames;
};

JunkScanner::Listing JunkScanner::readListing(const std::vector<std::string>& names) {
  // A sidecar whose file names would lead out of the root is left out, so it is listed as an
  // invalid sidecar and the file it names is never looked at.
  Listing listing;
  std::map<std::string, plist::Dictionary>& sidecars = listing.sidecars;
  for (const std::string& name : names) {
    if (!layout::isSidecarFileName(name)) {
      continue;
    }
    auto dict = plist::readDictionary(files_, platform::appendingPathComponent(root_, name));
    if (!dict || !layout::hasUsableFileNames(*dict)) {
      continue;
    }
    const auto backupID = plist::stringFor(*dict, layout::kBackupID);
    if (backupID && plist::stringFor(*dict, layout::kZipFileName)) {
      sidecars.insert_or_assign(*backupID, std::move(*dict));
    }
  }
  syslog::writef("[TarsekBackup] 🔍 Tìm thấy %lu backup hợp lệ (có file .meta)",
                 static_cast<unsigned long>(sidecars.size()));
  std::set<std::string>& validNames = listing.validNames;
  for (const auto& [backupID, dict] : sidecars) {
    validNames.insert(layout::sidecarFileName(backupID));
    validNames.insert(*plist::stringFor(dict, layout::kZipFileName));
  }
  // Written as the platform describes a set.
  std::string listed = "{(";
  for (const std::string& name : validNames) {
    listed += (listed.size() > 2 ? ",\n    " : "\n    ") + name;
  }
  listed += validNames.empty() ? ")}" : "\n)}";
  syslog::writef("[TarsekBackup] 🔍 File hợp lệ: %s", listed.c_str());
  return listing;
}

bool JunkScanner::namesThisApplication(const Listing& listing, const std::string& name) {
  // A backup file listed under a name of its own (an import keeps the name it came with) is
  // this application's when the Info.plist in the folder a sidecar names for it says so.
  if (!bundleReader_) {
    return false;
  }
  const std::string path = platform::appendingPathComponent(root_, name);
  for (const auto& [backupID, dict] : listing.sidecars) {
    const auto folder = plist::stringFor(dict, layout::kBackupFolderName);
    if (folder && plist::stringFor(dict, layout::kZipFileName) == name &&
        bundleReader_(path, *folder) == bundleIdentifier_) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> JunkScanner::reasonFor(const Listing& listing, const std::string& name,
                                                  bool isFolder) {
  const std::string path = platform::appendingPathComponent(root_, name);
  if (isFolder) {
    if (platform::contains(name, layout::kBackupWord)) {
      return "Thư mục tạm từ quá trình backup/restore";
    }
    return std::nullopt;
  }
  if (hasSuffix(name, layout::kBackupExtension)) {
    const std::string autoPrefix = layout::kAutoBackupPrefix + bundleIdentifier_ + "_";
    const std::string manualPrefix = bundleIdentifier_ + "_";
    if (listing.validNames.count(name) == 0) {
      return "Không có file .meta tương ứng";
    }
    if (!validator_(path)) {
      return "File bị hỏng hoặc không hoàn chỉnh";
    }
    if (!hasPrefix(name, autoPrefix) && !hasPrefix(name, manualPrefix) &&
        !namesThisApplication(listing, name)) {
      return "Tên file không đúng định dạng (có thể từ app khác)";
    }
    return std::nullopt;
  }
  if (layout::isSidecarFileName(name)) {
    // The ID as the name reads without any "." or "meta" in it.
    const std::string key =
        withoutAll(withoutAll(name, layout::kSidecarPrefix), layout::kSidecarWord);
    const auto entry = listing.sidecars.find(key);
    if (entry == listing.sidecars.end()) {
      return "File meta không hợp lệ";
    }
    const std::string zipFileName = *plist::stringFor(entry->second, layout::kZipFileName);
    if (!files_.fileExists(platform::appendingPathComponent(root_, zipFileName))) {
      return format("Thiếu file backup: %s", zipFileName.c_str());
    }
    return std::nullopt;
  }
  if (hasSuffix(name, ".tmp") || hasSuffix(name, ".temp")) {
    return "File tạm thời";
  }
  if (hasSuffix(name, layout::kPartialArchiveExtension) &&
      platform::contains(name, layout::kBackupWord)) {
    return "File zip tạm trong quá trình nén";
  }
  if (hasPrefix(name, ".")) {
    return "File ẩn không xác định";
  }
  return std::nullopt;
}

std::vector<JunkScanner::Item> JunkScanner::findOrphanedBackupFiles() {
  Error error;
  const auto names = files_.contentsOfDirectory(root_, &error);
  if (!names) {
    syslog::writef("[TarsekBackup] ❌ Lỗi khi quét thư mục backup: %s",
                   error.localizedDescription.c_str());
    return {};
  }
  const Listing listing = readListing(*names);

  struct Found {
    Item item;
    uint64_t entrySize;
  };
  std::vector<Found> found;
  for (const std::string& name : *names) {
    const std::string path = platform::appendingPathComponent(root_, name);
    const auto attributes = files_.attributesOfItem(path);
    if (!attributes || name == ".DS_Store") {
      continue;
    }
    const bool isFolder = attributes->type == platform::FileType::directory;
    const std::optional<std::string> reason = reasonFor(listing, name, isFolder);
    if (!reason) {
      continue;
    }
    // What a running backup, restore or import works on is not a leftover yet: offering it
    // would only lead to a deletion that is refused.
    if (operations_ != nullptr && operations_->protects(path)) {
      syslog::writef(
          "[TarsekBackup] ⏳ In use by a running backup, restore or import, not listed: %s",
          name.c_str());
      continue;
    }
    Item item{{"type", isFolder ? "folder" : "file"},
              {"name", name},
              {"path", path},
              {"size", formattedSizeForPath(path)},
              {"reason", *reason}};
    found.push_back(Found{std::move(item), attributes->size});
  }
  // Cloud download folders whose process let go of them or died, and their lock files.
  if (!temporaryDirectory_.empty()) {
    for (const std::string& path : layout::abandonedDownloadItems(files_, temporaryDirectory_)) {
      const auto attributes = files_.attributesOfItem(path);
      if (!attributes) {
        continue;
      }
      const bool isFolder = attributes->type == platform::FileType::directory;
      Item item{{"type", isFolder ? "folder" : "file"},
                {"name", platform::lastPathComponent(path)},
                {"path", path},
                {"size", formattedSizeForPath(path)},
                {"reason", isFolder ? "Thư mục tạm từ quá trình backup/restore" : "File tạm thời"}};
      found.push_back(Found{std::move(item), attributes->size});
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.entrySize > b.entrySize; });

  std::vector<Item> items;
  syslog::writef("[TarsekBackup] 🔍 Tìm thấy %lu file/thư mục rác",
                 static_cast<unsigned long>(found.size()));
  for (Found& entry : found) {
    Item& item = entry.item;
    syslog::writef("[TarsekBackup]   - %s %s: %s (%s)", item["type"].c_str(), item["name"].c_str(),
                   item["size"].c_str(), item["reason"].c_str());
    items.push_back(std::move(item));
  }
  return items;
}

bool JunkScanner::deleteOrphanedItem(const std::string& path) {
  const std::string name = platform::lastPathComponent(path);
  if (!files_.attributesOfItem(path)) {
    syslog::writef("[TarsekBackup] ⚠️ File không tồn tại: %s", name.c_str());
    return false;
  }
  if (operations_ != nullptr && operations_->protects(path)) {
    syslog::writef("[TarsekBackup] ⚠️ In use by a running backup, restore or import, kept: %s",
                   name.c_str());
    return false;
  }
  const auto download = temporaryDirectory_.empty() ||
                                platform::deletingLastPathComponent(path) != temporaryDirectory_
                            ? std::nullopt
                            : layout::downloadFolderOf(path);
  // A lock file is held only while a download makes or removes its folder.
  if (download && layout::isDownloadFolderHeld(*download)) {
    syslog::writef("[TarsekBackup] ⚠️ In use by a running cloud download, kept: %s",
                   name.c_str());
    return false;
  }
  Error error;
  if (files_.removeItem(path, &error)) {
    if (download && *download == path) {
      files_.discardItem(layout::downloadHoldPath(path));
    }
    syslog::writef("[TarsekBackup] ✅ Đã xóa: %s", name.c_str());
    return true;
  }
  syslog::writef("[TarsekBackup] ❌ Lỗi xóa %s: %s", name.c_str(),
                 error.localizedDescription.c_str());
  return false;
}

}  // namespace tarsek
