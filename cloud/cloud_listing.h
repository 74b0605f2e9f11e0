#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloud/access_tokens.h"
#include "cloud/cloud_context.h"
#include "cloud/cloud_credentials.h"
#include "tarsek/backup_types.h"
#include "tarsek/cloud_types.h"

namespace tarsek {

namespace platform::net {
class URLRequest;
}

// Lists the application folders of the configured service and the backups in one of them.
// Both return at once, hold one global-queue thread while their requests run (each as long as
// the session's time-out allows) and complete once on the main queue. Every page is read, up
// to replies::kMaxListingPages (more is an error saying so); a reply other than 200 is an error
// with the status as its code, and a 200 that is not the listing's JSON an error naming the
// member, never an empty list.
class CloudListing {
 public:
  // Finds (or makes) the Drive root folder by name with the access token; blocking; the
  // folder's ID, or nothing on failure.
  using RootFolderLookup = std::function<std::optional<std::string>(
      const std::string& folderName, const std::string& accessToken)>;

  CloudListing(CloudContext& context, CloudCredentials& credentials, AccessTokens& tokens,
               RootFolderLookup rootFolder)
      : context_(context),
        credentials_(credentials),
        tokens_(tokens),
        rootFolder_(std::move(rootFolder)) {}

  // The application folders: on Drive the folders in the root folder, by name; on Dropbox
  // the folders in the root path.
  void listCloudBundleFolders(CloudFoldersCompletion completion);
  // The backups in one application folder (an entry's "id"): on Drive everything in it that
  // is not in the trash, newest first; on Dropbox its ".tarsekbackup" files.
  void listCloudBackupsInBundleFolder(const std::string& folderID,
                                      CloudBackupsCompletion completion);

  // A Drive or Dropbox time stamp ("2024-01-15T10:30:00.123Z" or without the fraction), UTC.
  static std::optional<platform::TimePoint> parseTimestamp(const std::string& text);

 private:
  struct Reply;
  // Sends one request on the context's session and waits for its answer.
  Reply send(platform::net::URLRequest request);
  // The access token of the configured service, or the error of a missing configuration or
  // a failed exchange.
  std::optional<std::string> accessToken(CloudService service, Error* error);

  std::optional<std::vector<CloudFolderEntry>> googleFolders(const std::string& token,
                                                             Error* error);
  std::optional<std::vector<CloudFolderEntry>> dropboxFolders(const std::string& token,
                                                              Error* error);
  std::optional<std::vector<BackupItem>> googleBackups(const std::string& folderID,
                                                       const std::string& token, Error* error);
  std::optional<std::vector<BackupItem>> dropboxBackups(const std::string& folderPath,
                                                        const std::string& token, Error* error);

  CloudContext& context_;
  CloudCredentials& credentials_;
  AccessTokens& tokens_;
  RootFolderLookup rootFolder_;
};

}  // namespace tarsek
