#pragma once

#include <string>
#include <vector>

#include "platform/file_manager.h"

namespace tarsek {

// An entry that was not extracted: its name in the archive and what was wrong with it.
struct EntryProblem {
  std::string entry;
  std::string problem;
};

// Packs a folder into a ZIP archive and unpacks archives, logging every step to the system
// log with the prefix "[BundlePacker]". Stateless; blocking; callable from any thread. Every
// file is read and written through `files`, which follows the operation's own parameters.
class BundlePacker {
 public:
  // Packs with the folder's own name as the prefix of every entry.
  [[nodiscard]] static bool createZipFileAtPath(const std::string& zipPath,
                                                const std::string& directory,
                                                platform::FileManager& files);
  // One Deflate entry per regular, non-empty file; files below 1 MiB are read whole, larger
  // ones streamed. Symbolic links are never followed or opened, nor are devices, FIFOs and
  // sockets: each is skipped with a log line. Per-file problems are logged and skipped. The
  // archive is created with mode 0600. True when the archive exists at the end.
  [[nodiscard]] static bool createZipFileAtPath(const std::string& zipPath,
                                                const std::string& directory,
                                                bool keepParentDirectory,
                                                platform::FileManager& files);
  // Extracts every folder and regular file whose name stays inside `destination`. Each file is
  // streamed into a temporary file beside its target, its CRC checked, then renamed into
  // place; a damaged entry leaves no file and the walk goes on. False only when the archive
  // cannot be opened or has no entries. Every entry passed over is added to `problems` when
  // it is given (it may be null).
  [[nodiscard]] static bool unzipFileAtPath(const std::string& zipPath,
                                            const std::string& destination,
                                            platform::FileManager& files,
                                            std::vector<EntryProblem>* problems = nullptr);
};

}  // namespace tarsek
