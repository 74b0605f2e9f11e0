// Treats arbitrary bytes as a backup file: outlines it as verify does (every entry inflated
// and checked, its data entries read again), then unpacks it into an in-memory tree (nothing
// touches the disk), finds the backup folder and reads its property lists and data location,
// as import and restore do.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/bundle_packer.h"
#include "archive/parallel_unzip.h"
#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "platform/memory_file_manager.h"
#include "platform/plist.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace platform = tarsek::platform;
namespace layout = tarsek::layout;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each run logs every entry; on stderr that would drown libFuzzer's own report.
  platform::syslog::setEchoToStderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryFileManager memory{platform::TimePoint{}};
  platform::FileManager& files = memory;
  const std::string archivePath = "/in/backup.tarsekbackup";
  if (!files.createDirectory("/in", true) ||
      !files.writeAtomically(archivePath,
                             std::string_view(reinterpret_cast<const char*>(data), size))) {
    return 0;
  }
  (void)tarsek::layout::hasZipSignature(
      std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4)));
  (void)tarsek::archive::ParallelUnzip::declaredSize(archivePath, files);
  {
    platform::MemoryFileManager outlineTree{platform::TimePoint{}};
    platform::FileManager& outline = outlineTree;
    tarsek::archive::UnpackResult checked;
    const auto keepTopFiles = [](const std::string& relative, uint64_t entrySize) {
      return entrySize <= (1u << 20) && std::count(relative.begin(), relative.end(), '/') == 1;
    };
    if (outline.createDirectory("/outline", true) &&
        tarsek::archive::ParallelUnzip::check(archivePath, files, outline, "/outline", keepTopFiles,
                                              {}, &checked)) {
      for (const auto& [relative, location] : checked.locations) {
        (void)tarsek::BundlePacker::readEntry(archivePath, files, location,
                                              [](const char*, size_t) {});
      }
    }
  }
  const std::string unpacked = "/out";
  std::vector<tarsek::EntryProblem> problems;
  if (!files.createDirectory(unpacked, true) ||
      !tarsek::BundlePacker::unzipFileAtPath(archivePath, unpacked, files, &problems)) {
    return 0;
  }
  const auto folder = tarsek::layout::findBackupFolder(files, unpacked);
  if (!folder) {
    return 0;
  }
  const std::string backupFolder = platform::appendingPathComponent(unpacked, *folder);
  for (const char* name : {layout::kInfoPlist, layout::kManifestPlist, layout::kKeychainPlist}) {
    (void)platform::plist::readFile(files, platform::appendingPathComponent(backupFolder, name));
  }
  if (auto info = platform::plist::readDictionary(
          files, platform::appendingPathComponent(backupFolder, layout::kInfoPlist))) {
    (void)tarsek::layout::zippedFileName(*info);
  }
  const auto location = tarsek::layout::locateData(files, backupFolder);
  if (!location.dataFolder.empty()) {
    (void)files.contentsOfDirectory(location.dataFolder);
  }
  return 0;
}
