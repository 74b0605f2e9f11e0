#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/access_tokens.h"
#include "cloud/backup_file_name.h"
#include "cloud/cloud_context.h"
#include "cloud/cloud_credentials.h"
#include "cloud/transfer_progress.h"
#include "platform/file_manager.h"
#include "platform/url.h"
#include "tarsek/backup_types.h"
#include "tarsek/cloud_types.h"

namespace tarsek {

// Sends backups to the user's Google Drive (Drive API v3) and keeps at most "MaxCloudBackups"
// there. The folder scheme, which the cloud listing and download rely on: in the Drive root,
// the root folder named after "GoogleDriveFolder" ("AppBackups" when absent) and marked with
// the file property "isMainFolder" = "true", which tells it from other folders of that name;
// in it one folder per bundle identifier; in that the backups, named by
// `sanitizedCloudFileName`.
//
// Every step goes to the lifecycle log with no token or secret (lengths only, reply bodies
// masked). One object's uploads run one at a time, in order. The object must outlive every
// upload, folder operation and retention pass it started.
class GoogleDrive {
 public:
  static constexpr const char* kDefaultFolderName = "AppBackups";
  static constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";

  // A folder's Drive ID, or nothing when it could not be found or made.
  using FolderCompletion = std::function<void(const std::optional<std::string>& folderID)>;
  using MarkCompletion = std::function<void(bool marked)>;

  // `files` reads the size of the file to send and removes temporary copies.
  GoogleDrive(CloudContext& context, CloudCredentials& credentials, AccessTokens& tokens,
              TransferProgress& progress,
              platform::FileManager& files = platform::PosixFileManager::shared());
  GoogleDrive(const GoogleDrive&) = delete;
  // A name inside a Drive query literal: quote and backslash escaped, as the query syntax
  // wants.
  static std::string queryLiteral(const std::string& value);
  GoogleDrive& operator=(const GoogleDrive&) = delete;

  // Uploads `item` into the application's bundle folder, making the root and bundle folders
  // when they are missing, then starts the retention pass. `completion` gets true only when
  // Drive took the file (status 200); it always runs on the main queue, after this returned
  // (missing credentials: false, and no request is sent). The upload runs on the global queue
  // once every upload asked for earlier on this object has completed. Any thread.
  void uploadToGoogleDrive(const BackupItem& item, UploadCompletion completion);

  // The folder operations return at once; their requests go out one after another on the
  // global queue, their completions run on the main queue. A look-up goes on (older folders,
  // creating one) only after a 200 with an empty list: any other answer completes with
  // nothing, its status logged, so that a passing failure never makes a second folder.
  //
  // The root folder named `name`: the marked one, else the oldest of that name in the Drive
  // root (marked now), else a new one.
  void findOrCreateGoogleDriveFolder(const std::string& name, const std::string& accessToken,
                                     FolderCompletion completion);
  // The same, waiting at most as long as an upload waits for its folders (`driveFolderChain`);
  // nothing on failure or when the wait runs out, and a late answer then goes no further.
  // Blocking: never on the main or the session's queue. For the cloud listing's root look-up.
  std::optional<std::string> rootFolderID(const std::string& folderName,
                                          const std::string& accessToken);
  // The oldest folder named `name` in the Drive root, marked now; a new marked folder when
  // there is none.
  void findOldestFolderAndMarkAsMain(const std::string& name, const std::string& accessToken,
                                     FolderCompletion completion);
  // Sets the "isMainFolder" property of `folderID`. The completion runs on the main queue.
  void markFolderAsMain(const std::string& folderID, const std::string& accessToken,
                        MarkCompletion completion);
  // Makes a folder named `name` in the Drive root with the "isMainFolder" property.
  void createFolderWithProperty(const std::string& name, const std::string& accessToken,
                                FolderCompletion completion);
  // The folder named `name` directly inside `parentFolderId`, made when missing. An empty
  // parent completes with nothing, without a request.
  void findOrCreateGoogleDriveSubfolder(const std::string& name, const std::string& parentFolderId,
                                        const std::string& accessToken,
                                        FolderCompletion completion);
  // Makes a folder named `name` inside `parentFolderId`. An empty parent completes with
  // nothing, without a request.
  void createGoogleDriveSubfolder(const std::string& name, const std::string& parentFolderId,
                                  const std::string& accessToken, FolderCompletion completion);

  // Sends the file at `filePath` as `fileName` into `folderId` (one multipart request, the
  // file streamed from disk, never held in memory), with progress reports against the body
  // length. When the reply arrives, `fileURL` is removed if it is a copy (`isOriginalFile`
  // false) inside the temporary directory. The stored file counts only when Drive reports the
  // file's size and `md5` (its md5Checksum): then the retention pass starts; a copy that
  // differs is deleted and nothing else is. A retry first looks for a file of the name that an
  // earlier attempt stored with its answer lost. `completion` runs on the main queue, true only
  // for a 200 whose stored copy matches. Any thread.
  void uploadFileToGoogleDrive(const std::string& filePath, const std::string& fileName,
                               const std::string& folderId, const std::string& accessToken,
                               bool isOriginalFile, const platform::Url& fileURL,
                               const std::string& md5, UploadCompletion completion);

  // Starts the retention pass for the bundle folder `folderID` and returns: with
  // "MaxCloudBackups" positive, lists every ".tarsekbackup" file in the folder (every page;
  // folders do not count) and deletes the oldest above the limit, never `keepFileID` (the file
  // just uploaded; may be empty). A failed listing deletes nothing; failures are only logged.
  void manageGoogleDriveBackupCount(const std::string& folderID, const std::string& accessToken,
                                    const std::string& keepFileID = {});
  // Starts the deletion of `fileID` and returns; the outcome reaches the log only. Deleting is
  // permanent. Any thread.
  void deleteGoogleDriveFile(const std::string& fileID, const std::string& accessToken);

  // Called each time a retention pass has ended: nothing to do, a failed listing, or every
  // deletion answered. Runs on the thread that ended the pass. For tests, which have no other
  // way to know that a pass they did not await is over; set before any upload starts.
  void setRetentionFinishedHandler(std::function<void()> handler) {
    retentionFinished_ = std::move(handler);
  }
  // Runs `block` on the main queue once no upload or retention pass of this object is left
  // (at once when none is): a process that ends after an upload waits for it, so that its
  // retention is not cut short. Any thread.
  void notifyWhenIdle(std::function<void()> block);

 private:
  class FolderChain;
  struct Retention;
  // The file an upload sends: where it is, whether it is the stored backup itself (never to
  // be removed), its size and its md5Checksum.
  struct PreparedFile {
    platform::Url url;
    std::string path;
    bool isOriginal = false;
    int64_t size = 0;
    std::string md5;
  };

  // The steps of an upload on the global queue, after the credentials were found.
  void runUpload(const BackupItem& item, const std::string& refreshToken,
                 const std::string& clientID, const std::string& clientSecret,
                 const std::string& folderName, UploadCompletion completion);
  // Step 2: the file prepared, read and hashed; nothing (logged, and a prepared copy removed)
  // when it cannot be.
  std::optional<PreparedFile> prepareFile(const BackupItem& item);
  // The root folder, its check and the bundle folder, within the chain budget. Blocking.
  std::optional<std::string> bundleFolderFor(const std::string& folderName,
                                             const std::string& accessToken);
  // Logs the file upload's reply; true for a 200 describing a file of `fileSize` bytes and
  // md5Checksum `md5`, which starts the retention pass sparing it. A 200 describing anything
  // else deletes the file it names.
  bool logFileUploadReply(long status, const std::string& body, const Error* error,
                          const std::string& folderId, const std::string& accessToken,
                          int64_t fileSize, const std::string& md5);
  // The files directly in `folderID`, every page; nothing when a page fails. Blocking.
  std::optional<std::vector<StoredCloudFile>> storedBackups(const std::string& folderID,
                                                            const std::string& accessToken);
  // Removes a temporary copy made for the upload; keeps everything else.
  void cleanUpPreparedFile(bool isOriginalFile, const platform::Url& fileURL);
  // Calls `completion(success)` on the main queue, then lets the next waiting upload start.
  void finishUpload(UploadCompletion completion, bool success);
  void startNextUpload();
  void listRetentionPage(std::shared_ptr<Retention> pass, const std::string& pageToken);
  void endRetention();
  void deleteFile(const std::string& fileID, const std::string& accessToken,
                  std::function<void()> done);

  // Runs `operation` on the global queue with a chain of no budget of its own and hands its
  // result to `completion` on the main queue.
  void runFolderOperation(std::function<std::optional<std::string>(FolderChain& chain)> operation,
                          FolderCompletion completion);
  // The steps of the folder operations, each request sent on `chain` and waited for on the
  // calling thread; nothing once the chain has run out, and then nothing more is logged.
  // Blocking: never on the main queue or the session's queue.
  std::optional<std::string> findRootFolder(const std::string& name, const std::string& accessToken,
                                            FolderChain& chain);
  std::optional<std::string> findOldestFolder(const std::string& name,
                                              const std::string& accessToken, FolderChain& chain);
  bool markFolder(const std::string& folderID, const std::string& accessToken, FolderChain& chain);
  std::optional<std::string> createRootFolder(const std::string& name,
                                              const std::string& accessToken, FolderChain& chain);
  std::optional<std::string> findSubfolder(const std::string& name,
                                           const std::string& parentFolderId,
                                           const std::string& accessToken, FolderChain& chain);
  std::optional<std::string> createSubfolder(const std::string& name,
                                             const std::string& parentFolderId,
                                             const std::string& accessToken, FolderChain& chain);

  CloudContext& context_;
  CloudCredentials& credentials_;
  AccessTokens& tokens_;
  TransferProgress& progress_;
  platform::FileManager& files_;
  std::function<void()> retentionFinished_;

  // Uploads asked for while another one runs, started one by one as each completes.
  std::mutex uploadsMutex_;
  bool uploading_ = false;
  std::deque<std::function<void()>> waitingUploads_;
  // Retention passes under way, and who waits for none to be left; under `uploadsMutex_`.
  int retentions_ = 0;
  std::vector<std::function<void()>> idleBlocks_;
  // The waiting blocks when nothing runs, else none. `uploadsMutex_` held.
  std::vector<std::function<void()>> takeIdleBlocksLocked();
};

}  // namespace tarsek
