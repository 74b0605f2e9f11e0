#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "cloud/access_tokens.h"
#include "cloud/cloud_context.h"
#include "platform/file_manager.h"
#include "tarsek/backup_types.h"

namespace tarsek {

// A listed cloud backup read in place, for a check that keeps no copy of it: the file appears
// at `path()` and reads are served by ranged requests to the service ("Range: bytes=A-B",
// answered 206), one block at a time; every other path goes to the local files below. A few
// recent blocks are kept for every reader of the file to share, so memory stays at
// kCachedBlocks blocks plus one per open handle, whatever the backup's size. A request that
// loses its connection is sent again, at most kMaxResumes times; a block the service answers
// otherwise (another status, another range, another total size) fails the read, which the
// reader sees as the end of the file. Blocking reads; any thread.
class CloudBackupReader final : public platform::FileManagerWrapper {
 public:
  static constexpr uint64_t kBlockSize = 2u << 20;
  static constexpr size_t kCachedBlocks = 4;
  static constexpr int kMaxResumes = 5;

  // Gets an access token for the configured service; nothing (with the error the download
  // gives for it) when there is none.
  static std::unique_ptr<CloudBackupReader> open(CloudContext& context, AccessTokens& tokens,
                                                 CloudService service, const BackupItem& item,
                                                 platform::FileManager& local, Error* error);

  // Where the backup appears: "<temporary directory>/cloud/<local file name>"; nothing is
  // ever written there.
  const std::string& path() const { return path_; }
  // Body bytes the service sent so far, over every request.
  uint64_t bytesFetched() const;
  // The failure that ended a read, if one did.
  std::optional<Error> readFailure() const;

  bool fileExists(const std::string& path, bool* isDirectory) override;
  std::optional<platform::FileAttributes> attributesOfItem(const std::string& path,
                                                           Error* error) override;
  std::optional<std::string> contentsAtPath(const std::string& path) override;
  std::unique_ptr<platform::FileHandle> openForReading(const std::string& path) override;
  std::unique_ptr<platform::FileHandle> openRegularFile(const std::string& path) override;

  // Block `index` of the backup: kBlockSize bytes from index * kBlockSize, fewer at the end;
  // null when the service did not give them.
  std::shared_ptr<const std::string> block(uint64_t index);
  uint64_t size() const { return item_.size; }

 private:
  CloudBackupReader(CloudContext& context, CloudService service, BackupItem item,
                    std::string accessToken, platform::FileManager& local);
  std::optional<std::string> fetch(uint64_t offset, uint64_t length);

  CloudContext& context_;
  const bool google_;
  const BackupItem item_;
  const std::string token_;
  std::string path_;
  mutable std::mutex mutex_;
  std::list<std::pair<uint64_t, std::shared_ptr<const std::string>>> cache_;  // newest first
  std::set<uint64_t> fetching_;  // blocks a reader is fetching
  std::condition_variable fetched;
  uint64_t fetched_ = 0;
  std::optional<Error> failure_;
};

}  // namespace tarsek
