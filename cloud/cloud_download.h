#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/access_tokens.h"
#include "cloud/cloud_context.h"
#include "cloud/cloud_credentials.h"
#include "cloud/transfer_progress.h"
#include "platform/file_lock.h"
#include "platform/url_session.h"
#include "tarsek/backup_types.h"
#include "tarsek/cloud_types.h"

namespace tarsek {

namespace platform {
class FileManager;
}

// Fetches one cloud backup into a folder of its own in the temporary directory
// ("cloud_download-<UUID>"), under a plain ".tarsekbackup" name made from the record, never
// from a path the service supplies. The bytes take that name only once the reply is complete
// (status 200, and the announced length if any); the transfer stops at the record's size (or
// the free space) and does not start when that size does not fit. A failure leaves nothing.
// The folder is held in use (layout::holdDownloadFolder) from before it is made until
// removeDownloadedFile or this object's end, so an engine start in any process removes it
// only once its holder has let go of it or died.
class CloudDownload {
 public:
  // What every download folder's name begins with.
  static constexpr const char* kFolderPrefix = "cloud_download-";

  CloudDownload(CloudContext& context, CloudCredentials& credentials, AccessTokens& tokens,
                TransferProgress& progress, platform::FileManager& files)
      : context_(context),
        credentials_(credentials),
        tokens_(tokens),
        progress_(progress),
        files_(files) {}

  // Reports to `progressBlock` (may be empty) on the main queue and completes once there with
  // the file, or with the error. Returns at once; any thread.
  void downloadBackupFromCloud(const BackupItem& item, TransferProgressBlock progressBlock,
                               CloudDownloadCompletion completion);
  // Removes a file that `downloadBackupFromCloud` gave, with its folder. Anything else is
  // left alone. Any thread.
  void removeDownloadedFile(const platform::Url& file);

  // The local name of a download: one path component ending in ".tarsekbackup".
  static std::string localFileName(const std::string& candidate);

 private:
  CloudContext& context_;
  CloudCredentials& credentials_;
  AccessTokens& tokens_;
  TransferProgress& progress_;
  platform::FileManager& files_;
  // The locks that hold this object's download folders in use, by folder.
  std::mutex holdsMutex_;
  std::map<std::string, std::unique_ptr<platform::FileLock>> holds_;

  // Removes `folder`, then lets go of it.
  void discardFolder(const std::string& folder);

  struct Download;
  // The stages of one download on the global queue: the access token, the request, the
  // folder of its own, the limit of its size, the transfer. A stage that fails has logged
  // why, removed the folder and completed; the caller then stops.
  void runDownload(CloudService service, const std::shared_ptr<Download>& download);
  std::optional<std::string> accessTokenFor(CloudService service, const Download& download);
  // The request for the service's file; `localName` gets the file's local name.
  platform::net::URLRequest downloadRequest(const Download& download,
                                            const std::string& accessToken, std::string* localName);
  bool makeFolder(Download& download, const std::string& localName);
  bool limitToRoom(const Download& download, platform::net::URLRequest& request);
  // The transfer's end: the reply checked, the file moved to its name, the completion.
  void finishTransfer(const Download& download, const std::string* location,
                      const platform::net::HTTPURLResponse* response, const Error* error);
  void failTransfer(const Download& download, const Error& error);
};

}  // namespace tarsek
