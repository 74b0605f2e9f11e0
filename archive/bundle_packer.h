#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_types.h"
#include "platform/file_manager.h"

namespace tarsek {

// The packer below ZipHelper: walks a folder into an archive through archive::ZipWriter,
// unpacks one through archive::ParallelUnzip and reads single entries with minizip, logging
// every step to the system log with the prefix "[BundlePacker]". Stateless; blocking; callable
// from any thread. Every file is read and written through `files`, which follows the
// operation's own parameters.
class BundlePacker {
 public:
  // Packs with the folder's own name as the prefix of every entry.
  [[nodiscard]] static bool createZipFileAtPath(const std::string& zipPath,
                                                const std::string& directory,
                                                platform::FileManager& files);
  // One Deflate entry per regular file (empty ones too) and one "name/" entry per folder, each
  // dated with the item's modification time, in enumeration order; from 1 MiB on a file is read
  // in chunks. `workers` threads compress (0: one per processor of the affinity mask). Links,
  // devices, FIFOs and sockets are never opened; they and files that fail are left out, logged
  // (a file that stops reading may leave an entry cut short). The archive is made 0600; true
  // when it exists at the end. `summary` (may be null) gets what was stored and left out;
  // `trailing` (may be null) is packed last, once it is ready.
  [[nodiscard]] static bool createZipFileAtPath(
      const std::string& zipPath, const std::string& directory, bool keepParentDirectory,
      platform::FileManager& files, PackSummary* summary = nullptr, unsigned workers = 0,
      const TrailingEntry* trailing = nullptr);
  // Extracts every folder and regular file (empty ones too) whose name stays inside
  // `destination`: each file streamed into a temporary file beside its target, CRC checked, then
  // renamed into place; a damaged entry leaves no file and the walk goes on. False only when the
  // archive cannot be opened, has no entries or is refused whole before anything is made
  // (crafted names or overlapping entries, archive::ParallelUnzip). `problems` (may be null)
  // names every entry passed over and the refusal.
  [[nodiscard]] static bool unzipFileAtPath(const std::string& zipPath,
                                            const std::string& destination,
                                            platform::FileManager& files,
                                            std::vector<EntryProblem>* problems = nullptr);

  // Inflates the entry at `location` into `sink`, checking its CRC and length; what went
  // wrong (as `problems` above word it), or nothing.
  static std::optional<std::string> readEntry(const std::string& zipPath,
                                              platform::FileManager& files, EntryLocation location,
                                              const std::function<void(const char*, size_t)>& sink);
  // The first entry whose decoded name (archive::decodeEntryName) is `name`, from the central
  // directory alone, nothing inflated; `declaredSize` (may be null) gets its declared size.
  // Nothing when the archive cannot be opened or holds no such entry.
  static std::optional<EntryLocation> locateEntry(const std::string& zipPath,
                                                  platform::FileManager& files,
                                                  const std::string& name,
                                                  uint64_t* declaredSize = nullptr);
};

}  // namespace tarsek
