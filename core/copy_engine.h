#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"

namespace tarsek {

// Tree copies with skip patterns, the streamed single-file copy, the tree digest and the
// tree size. Blocking; called from background threads.
class CopyEngine {
 public:
  // Files up to this size go through the platform copy; larger ones are streamed.
  static constexpr uint64_t kPlatformCopyLimit = 1048576;
  static constexpr size_t kStreamBufferSize = 65536;
  static constexpr size_t kDigestBlockSize = 8192;
  static constexpr long kParallelJobs = 4;

  // `lock` guards the counters of a running tree copy; `group` joins its file jobs.
  CopyEngine(platform::FileManager& files, platform::dispatch::Queue& queue,
             platform::dispatch::Group& group, std::mutex& lock);

  [[nodiscard]] bool fastCopyFile(const std::string& source, const std::string& destination,
                                  Error* error);
  [[nodiscard]] bool parallelCopyDirectory(const std::string& source,
                                           const std::string& destination,
                                           const std::vector<std::string>& skipPatterns,
                                           Error* error);
  std::string calculateIntegrityHash(const std::string& folder);
  // The paths below `folder`, relative, in the order the digest reads them: by UTF-16 code
  // units, as the platform's literal comparison sorts. Folders are among them (they add
  // nothing, as they do not open).
  static std::vector<std::string> integrityOrder(platform::FileManager& files,
                                                 const std::string& folder);
  uint64_t directorySize(const std::string& folder);

  // A relative path is skipped when it contains a pattern; a pattern "*x" instead matches
  // every path that ends with "x".
  static bool matchesSkipPattern(const std::string& relativePath,
                                 const std::vector<std::string>& patterns);

 private:
  platform::FileManager& files_;
  platform::dispatch::Queue& queue_;
  platform::dispatch::Group& group_;
  std::mutex& lock_;
};

}  // namespace tarsek
