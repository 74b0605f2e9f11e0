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
// from a path the service supplies. The bytes take that name only once they are whole: status
// 200 (or 206 for the rest), each answer's announced length, the listed size, and the
// service's digest ("md5Checksum", "content_hash") when the listing gave one. A dropped
// connection is resumed with a "Range" request from the first byte not yet kept; progress
// never goes back. The transfer stops at the record's size (or the free space) and does not
// start when that size does not fit. A failure leaves nothing. The folder is held in use
// (layout::holdDownloadFolder) from before it is made until removeDownloadedFile or this
// object's end, so an engine start in any process removes it only once its holder has let go
// of it or died.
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

  // Connection drops in a row, each bringing less than kResumeProgress, that one download
  // resumes from before it fails.
  static constexpr int kMaxResumes = 5;
  static constexpr uint64_t kResumeProgress = 1 << 20;

  // The local name of a download: one path component ending in ".tarsekbackup".
  static std::string localFileName(const std::string& candidate);
  // The request for the whole of a listed backup's file (a "Range" may be added).
  static platform::net::URLRequest fileRequest(bool google, const BackupItem& item,
                                               const std::string& accessToken);
  // The local name of a listed backup's file: Dropbox's own name when it is a backup's, else
  // one made from the backup's name.
  static std::string localNameFor(bool google, const BackupItem& item);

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
  bool limitToRoom(Download& download);
  // One attempt: the request, from the first byte not yet kept.
  void startTransfer(const std::shared_ptr<Download>& download);
  // An attempt's end: a drop while the file came keeps what arrived and starts the next
  // attempt; anything else finishes.
  void endTransfer(const std::shared_ptr<Download>& download, const std::string* location,
                   const platform::net::HTTPURLResponse* response, const Error* error);
  // Where the wait between a drop and the next attempt belongs.
  void resumeAfterDrop(const std::shared_ptr<Download>& download);
  // Adds an answer's body to the bytes kept: a 206 must continue them exactly, a 200 starts
  // them over. False when it does not fit or cannot be kept.
  bool keepReceived(Download& download, const std::string& location,
                    const platform::net::HTTPURLResponse& response);
  bool appendFile(const std::string& from, const std::string& to);
  // The service's kind of digest over the bytes kept, or nothing when they cannot be read.
  std::optional<std::string> serviceDigest(const Download& download);
  // Whether the bytes kept are the file the service listed: its digest, when it gave one
  // (bytes changed on the way, or another file than the one listed, are refused before
  // anyone imports them).
  bool matchesServiceDigest(const Download& download);
  // The transfer's end: the reply checked, the size and the service's digest compared with
  // the listing's, the file moved to its name, the completion.
  void finishTransfer(Download& download, const std::string* location,
                      const platform::net::HTTPURLResponse* response, const Error* error);
  void failTransfer(const Download& download, const Error& error);
};

}  // namespace tarsek
