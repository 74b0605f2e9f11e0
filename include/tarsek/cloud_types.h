#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/url.h"

// What the cloud operations hand back.
namespace tarsek {

struct BackupItem;

// Completion of an upload: true only when the service took the file. Main queue, unless the
// upload ended before its first request (missing credentials), when it runs on the caller's
// thread before the call returns.
using UploadCompletion = std::function<void(bool success)>;

// What the validity check of the stored refresh token found.
enum class TokenValidity {
  valid,        // the service gave an access token
  invalid,      // not configured, or the service rejected the grant: configure again
  unreachable,  // no answer, a time-out, 429 or a server error: try again later
};

// Completion of the validity check, on the main queue. `message` is empty exactly when the
// result is `valid`.
using TokenValidityCompletion =
    std::function<void(TokenValidity result, const std::optional<std::string>& message)>;

// Receives the progress of a download (status, progress from 0.0 to 1.0, detail) on the main
// queue.
using TransferProgressBlock =
    std::function<void(const std::string& status, float progress, const std::string& detail)>;

// One application folder in the cloud: "id" (Drive: the folder's file ID; Dropbox: its full
// path) and "name" (a bundle identifier).
using CloudFolderEntry = std::map<std::string, std::string>;
// Completions of the listings, on the main queue: the entries, or nothing and the error.
using CloudFoldersCompletion =
    std::function<void(const std::optional<std::vector<CloudFolderEntry>>& entries,
                       const std::optional<Error>& error)>;
using CloudBackupsCompletion = std::function<void(
    const std::optional<std::vector<BackupItem>>& backups, const std::optional<Error>& error)>;
// Completion of a download, on the main queue: the downloaded file, or nothing and the error.
using CloudDownloadCompletion = std::function<void(const std::optional<platform::Url>& file,
                                                   const std::optional<Error>& error)>;

}  // namespace tarsek
