#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/plist.h"

namespace tarsek::platform {
class FileManager;
}

namespace tarsek::layout {

// Keys of "Info.plist", "Manifest.plist" and the sidecar.
inline constexpr const char* kBackupID = "backupID";
inline constexpr const char* kBackupName = "backupName";
inline constexpr const char* kCreatedDate = "createdDate";
inline constexpr const char* kBundleID = "bundleID";
inline constexpr const char* kAppVersion = "appVersion";
inline constexpr const char* kDeviceModel = "deviceModel";
inline constexpr const char* kIOSVersion = "iOSVersion";
inline constexpr const char* kBackupFolderName = "backupFolderName";
inline constexpr const char* kTimestamp = "timestamp";
inline constexpr const char* kContainerID = "containerID";
inline constexpr const char* kZipFileName = "zipFileName";
inline constexpr const char* kIsZipped = "isZipped";
inline constexpr const char* kSize = "size";

// A name that begins with "Auto" marks an automatic backup.
bool isAutoBackupName(const std::string& name);
// The name of a backup given none: "<bundle id> <yyyy-MM-dd HH:mm>".
std::string defaultBackupName(const std::string& bundleIdentifier, platform::TimePoint when);
// True for a name that is empty or holds nothing but blanks (spaces, tabs, line breaks): a
// backup given such a name takes the default one, so that no backup is listed without a name.
bool isBlankBackupName(const std::string& name);
// "tarsekbackup_<display name>_<yyyyMMdd-HHmmss>"; a "/" in the display name becomes "-" so
// that the name stays one path component.
std::string stagingFolderName(const std::string& displayName, platform::TimePoint created);
// "<bundle id>_<yyyy-MM-dd_HH_mm>.tarsekbackup", with "Auto_" in front for automatic backups:
// the name of the first backup packed in that minute. A later one of the same minute takes the
// numbered form of it (numberedFileName) that no file has.
std::string backupFileName(const std::string& bundleIdentifier, platform::TimePoint packing,
                           bool automatic);
// `fileName` itself for `number` 1; for 2 and above, `fileName` with "_<number>" before its
// ".tarsekbackup" extension (or at its end when it has none): "…_13_53.tarsekbackup" gives
// "…_13_53_2.tarsekbackup", "…_13_53_3.tarsekbackup", …
std::string numberedFileName(const std::string& fileName, unsigned number);
// ".<backup ID>.meta".
std::string sidecarFileName(const std::string& backupID);
// True for a name of the sidecar form: "." first, ".meta" last.
bool isSidecarFileName(const std::string& name);
// True when each of the sidecar's "zipFileName" and "backupFolderName" that is a string is
// one plain name component (see platform::isPlainNameComponent), so that what it names lies
// directly in the backup root. Anything in the document directory can plant a sidecar; one
// that fails this is unusable and no operation may follow either of its names.
bool hasUsableFileNames(const platform::plist::Dictionary& sidecar);
// The sidecar's "zipFileName" when its "isZipped" is YES and the name is one plain name
// component: the backup file to use.
std::optional<std::string> zippedFileName(const platform::plist::Dictionary& sidecar);
// The sidecar's "backupFolderName" when it is one plain name component.
std::optional<std::string> backupFolderName(const platform::plist::Dictionary& sidecar);
// The backup folder of an unpacked backup file: the first folder directly in `unpacked` whose
// name does not begin with ".".
std::optional<std::string> findBackupFolder(platform::FileManager& files,
                                            const std::string& unpacked);

// Where a backup folder keeps the container's data:
// Containers/<first container>/main_backup/<last timestamp>/data.
struct DataLocation {
  std::vector<std::string> containers;  // names in Containers
  std::vector<std::string> timestamps;  // names in the first container's main_backup
  std::string dataFolder;               // empty unless both lists have a name
};
DataLocation locateData(platform::FileManager& files, const std::string& backupFolder);

// True for the first bytes of a ZIP archive: "P", "K", then 3 or 5, then 4 or 6.
bool hasZipSignature(const std::string& firstBytes);

}  // namespace tarsek::layout
