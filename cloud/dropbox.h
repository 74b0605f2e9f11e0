#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/access_tokens.h"
#include "cloud/backup_file_name.h"
#include "cloud/cloud_context.h"
#include "cloud/cloud_credentials.h"
#include "cloud/transfer_progress.h"
#include "platform/url_session.h"
#include "tarsek/backup_types.h"
#include "tarsek/cloud_types.h"

namespace tarsek {

// Sends backups to the user's Dropbox (API v2) and trims how many are kept there. A backup lies,
// under its sanitised cloud name, in the bundle folder: the root path ("DropboxPath",
// "TarsekBackup" when absent, begun with "/") joined with the host's bundle identifier.
//
// Every step goes to the lifecycle log with no token or secret. One object's uploads run one
// at a time, each with a fresh access token. The object and its context must outlive the
// operations it starts: `notifyWhenIdle` says when they are over.
class Dropbox {
 public:
  // Files up to this size go as one upload request; larger ones through an upload session,
  // which the service requires above it.
  static constexpr int64_t kSingleUploadLimit = 150LL * 1024 * 1024;
  // The size of each request of an upload session.
  static constexpr int64_t kSessionChunkSize = 8LL * 1024 * 1024;
  // Seconds an upload request may stay idle.
  static constexpr double kUploadTimeout = 300.0;

  Dropbox(CloudContext& context, CloudCredentials& credentials, AccessTokens& tokens,
          TransferProgress& progress)
      : context_(context), credentials_(credentials), tokens_(tokens), progress_(progress) {}
  Dropbox(const Dropbox&) = delete;
  Dropbox& operator=(const Dropbox&) = delete;

  // The bundle folder under `rootPath`. The account's root is "" in the API, so a root path of
  // "/" (or one ending in "/") never gives "//": "/" and "com.example.app" give
  // "/com.example.app".
  static std::string bundleFolderPath(std::string_view rootPath, std::string_view bundleIdentifier);
  // A folder path as the API takes it: without trailing "/", so the account's root is "".
  static std::string apiPath(std::string_view path);
  // Compact JSON text as an HTTP header may carry it ("Dropbox-API-Arg"): every character from
  // U+007F up is written as \uXXXX escapes of its UTF-16 code units (an emoji as a surrogate
  // pair); all else is kept. A byte that is not UTF-8 is written as \ufffd.
  static std::string headerSafeJson(std::string_view json);

  // Uploads `item` to the bundle folder, replacing a file of that name, then starts the
  // retention pass; streamed from disk, in one request up to kSingleUploadLimit and through an
  // upload session above it, never retried. An export's temporary copy is removed when the
  // upload ends; the stored backup never is. `completion` (may be empty) runs on the main queue
  // after this returned: false with no request when credentials are missing, else (the upload
  // runs on the global queue) true only when the service took the file. Uploads run one at a
  // time. Any thread; the main queue must stay free meanwhile, as the folder answer comes there.
  void uploadToDropbox(const BackupItem& item, UploadCompletion completion);

  // Creates the folder at `path`; true when it was made or a folder is already there. Any
  // other answer (a file in the way, a malformed path, no permission, no space) gives false
  // and logs the service's error. `completion` runs on the main queue. Any thread.
  // No retry is made whose wait would end after `deadline` (an uptime of the runtime's clock).
  void createDropboxFolderIfNeeded(const std::string& path, const std::string& accessToken,
                                   std::function<void(bool)> completion,
                                   std::optional<platform::SteadyTime> deadline = std::nullopt);

  // Starts the retention pass for the bundle folder under `rootPath` and returns. With
  // "MaxCloudBackups" above zero it reads every page of the folder and deletes the oldest
  // ".tarsekbackup" files (by server time) beyond that number, each by the bundle folder's path
  // and its name; a name that is not plain ("", ".", "..", one with "/") is not counted, so
  // nothing outside the folder is deleted. Over replies::kMaxListingPages pages, or a listing
  // that does not read, deletes nothing. `keptPath` (may be empty) counts but is never deleted.
  // Failures are only logged. Any thread.
  void manageDropboxBackupCount(const std::string& rootPath, const std::string& accessToken,
                                const std::string& keptPath = {});

  // Starts the deletion of the file at `path` and returns; the outcome is logged only. Any
  // thread.
  void deleteDropboxFile(const std::string& path, const std::string& accessToken);

  // Runs `block` on the main queue once no upload, folder request, retention pass or deletion
  // started by this object is left (at once when none is). Any thread.
  void notifyWhenIdle(std::function<void()> block);

 private:
  class Activity;
  struct Upload;
  struct RetentionPass;
  using ActivityPtr = std::shared_ptr<Activity>;

  // Marks the start of an operation; the operation is over when the last copy goes.
  ActivityPtr beginActivity();
  void endActivity();

  // Runs `job` on the global queue once no other upload is running.
  void enqueueUpload(std::function<void()> job);
  void uploadEnded();

  void runUpload(const std::shared_ptr<Upload>& upload);
  // Step 2: the file to send, its size and its content hash; false (the upload failed) when
  // it cannot be prepared or read.
  bool prepareFile(const std::shared_ptr<Upload>& upload);
  // After a refusal that a stored file may explain (a lost answer, a name conflict): the
  // upload is done when the bundle folder holds a file of its name, size and hash. Blocking.
  void finishIfStoredAlready(const std::shared_ptr<Upload>& upload, long status);
  bool waitForFolder(const std::string& path, const std::string& accessToken);
  void sendSingle(const std::shared_ptr<Upload>& upload);
  // Sends `length` bytes of the upload's file from `offset` (-1: to its end) as the body of
  // `request`, retried under the context's policy; `tracked`: the request's byte counters
  // drive the progress reports.
  void sendUploadRequest(const std::shared_ptr<Upload>& upload, platform::net::URLRequest request,
                         int64_t offset, int64_t length, bool tracked,
                         platform::net::DataTaskCompletion completion);
  void sendSessionChunk(const std::shared_ptr<Upload>& upload, int64_t offset,
                        std::string sessionID);
  // The files and folders directly in the upload's bundle folder, every page; nothing when a
  // page fails. Blocking: never on the main queue or the session's queue.
  std::optional<std::vector<StoredCloudFile>> listBundleFolder(const Upload& upload);
  // Whether the upload reply `data` names a stored file of the local size and content_hash.
  bool storedCopyMatches(const Upload& upload, const std::string& data);
  void uploadAnswered(const std::shared_ptr<Upload>& upload, bool accepted, const std::string* data,
                      const platform::net::HTTPURLResponse* response, const Error* error);
  void removeTemporaryCopy(const Upload& upload);
  void fail(const std::shared_ptr<Upload>& upload, const std::string& message);
  // Calls the caller's completion on the main queue; with `keptPath` (a success) runs the
  // retention pass before the next upload may start.
  void finishUpload(const std::shared_ptr<Upload>& upload, bool success,
                    const std::optional<std::string>& keptPath);

  void retention(const std::string& rootPath, const std::string& accessToken,
                 const std::string& keptPath, std::function<void()> done);
  void listPage(const std::shared_ptr<RetentionPass>& pass, ActivityPtr activity,
                const std::string& cursor);
  void chooseSurplus(RetentionPass& pass);
  static void endPass(const std::shared_ptr<RetentionPass>& pass);

  CloudContext& context_;
  CloudCredentials& credentials_;
  AccessTokens& tokens_;
  TransferProgress& progress_;

  std::mutex mutex_;
  size_t activities_ = 0;
  std::vector<std::function<void()>> idleBlocks_;
  bool uploading_ = false;
  std::deque<std::function<void()>> waitingUploads_;
};

}  // namespace tarsek
