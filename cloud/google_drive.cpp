#include "cloud/google_drive.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "cloud/backup_file_name.h"
#include "cloud/cloud_replies.h"
#include "cloud/google_drive_requests.h"
#include "cloud/retrying_send.h"
#include "cloud/secret_masking.h"
#include "cloud/service_hash.h"
#include "cloud/token_requests.h"
#include "logging/lifecycle_log.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/service_endpoints.h"
#include "platform/settings.h"
#include "platform/url_session.h"
#include "tarsek/settings_keys.h"

namespace tarsek {

namespace net = platform::net;
using nlohmann::json;
using namespace drive;

namespace drive {

std::string describeParents(const std::optional<std::vector<std::string>>& parents) {
  return parents ? json(*parents).dump() : "(null)";
}

// The callers encode ids and query values before they join them into the path; nothing is escaped
// here.
std::string apiURL(const std::string& pathAndQuery) {
  return net::ServiceEndpoints::current().url(net::Service::googleApi, pathAndQuery);
}

net::URLRequest authorizedRequest(const std::string& method, const std::string& url,
                                  const std::string& accessToken) {
  net::URLRequest request(url);
  request.setHTTPMethod(method);
  request.setValue("Bearer " + accessToken, "Authorization");
  return request;
}

void setJSONBody(net::URLRequest& request, const json& body) {
  // dump() yields a complete JSON text and escapes the strings in it, so names can be put into the
  // body as they are.
  request.setValue("application/json", "Content-Type");
  request.setHTTPBody(body.dump());
}

void send(CloudContext& context, net::URLRequest request,
          std::function<void(const Reply&)> handler) {
  sendWithRetries(
      context, std::move(request),
      [handler = std::move(handler)](const std::string* data, const net::HTTPURLResponse* response,
                                     const Error* error, const RetrySummary&) {
        Reply reply;
        reply.status = response != nullptr ? response->statusCode() : 0;
        if (data != nullptr) {
          reply.body = *data;
        }
        if (error != nullptr) {
          reply.status = 0;
          reply.error = error->localizedDescription;
        }
        handler(reply);
      });
}

}  // namespace drive

namespace {

constexpr const char* kBoundaryPrefix = "----BackupBoundary";
// The listing query in listRetentionPage spells this suffix out again, so the two have to change
// together.
constexpr const char* kBackupSuffix = ".tarsekbackup";

// True when `path` is `folder` or lies below it. A shared prefix of names ("/a/tmp2" and
// "/a/tmp") is not enough.
bool isInside(const std::string& path, std::string folder) {
  // Trailing slashes are dropped so that the character after the prefix can be tested. With
  // "/a/tmp/" cut to "/a/tmp", the path "/a/tmp/x" has a slash at index 6 and matches, while
  // "/a/tmp2/x" has a 2 there and does not. A lone "/" is kept.
  while (folder.size() > 1 && folder.back() == '/') {
    folder.pop_back();
  }
  // An empty folder would be a prefix of any path, so an unset folder setting has to match
  // nothing.
  if (folder.empty() || !path.starts_with(folder)) {
    return false;
  }
  // The root needs its own case: in "/x" the character after the prefix "/" is x, not another
  // slash.
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

std::string megabytes(uint64_t bytes) {
  char text[64];
  // Divides by 1024 twice, so 1572864 bytes give "1.50".
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1024.0 / 1024.0);
  return text;
}

}  // namespace

// One retention pass: the backups of every page read so far, oldest first.
struct GoogleDrive::Retention {
  std::string folderID;
  std::string accessToken;
  // The file just uploaded, which the pass must not delete. It still counts towards the total.
  std::string keepFileID;
  int64_t maximum = 0;
  // Filled by one reply at a time, because the next page is requested only after the current one
  // has been read. That is why it needs no lock.
  std::vector<std::string> fileIDs;
  // Page tokens already followed, kept to notice a listing that runs in a circle.
  std::set<std::string> pageTokens;
};

// Holds references only. The five objects have to outlive this one, and this one has to outlive
// its pending replies, since their handlers capture this.
GoogleDrive::GoogleDrive(CloudContext& context, CloudCredentials& credentials, AccessTokens& tokens,
                         TransferProgress& progress, platform::FileManager& files)
    : context_(context),
      credentials_(credentials),
      tokens_(tokens),
      progress_(progress),
      files_(files) {}

// ---- Upload ------------------------------------------------------------------------------------

void GoogleDrive::uploadToGoogleDrive(const BackupItem& item, UploadCompletion completion) {
  const auto refreshToken = credentials_.credentialForKey(keys::kGoogleDriveRefreshToken);
  const auto clientID = credentials_.credentialForKey(keys::kGoogleDriveClientID);
  const auto clientSecret = credentials_.credentialForKey(keys::kGoogleDriveClientSecret);
  const std::string folderName = credentials_.googleDriveFolderName();

  LifecycleLog& log = context_.lifecycle;
  log.log("=== uploadToGoogleDrive START ===");
  log.log("Backup: " + item.backupName);
  log.log("Refresh Token length: " + std::to_string(refreshToken ? refreshToken->size() : 0));
  if (!refreshToken || !clientID || !clientSecret) {
    log.log("❌ Google Drive credentials not configured");
    context_.runtime.mainQueue().async([completion = std::move(completion)] {
      if (completion) {
        completion(false);
      }
    });
    return;
  }
  log.log("Step 1: Getting access token from refresh token...");

  auto run = [this, item, refresh = *refreshToken, client = *clientID, secret = *clientSecret,
              folder = folderName, completion = std::move(completion)]() mutable {
    runUpload(item, refresh, client, secret, folder, std::move(completion));
  };
  std::lock_guard guard(uploadsMutex_);
  if (uploading_) {
    // Two uploads looking up the folders at once could both find none and both make one.
    waitingUploads_.push_back(std::move(run));
    return;
  }
  uploading_ = true;
  context_.runtime.globalQueue().async(std::move(run));
}

std::optional<GoogleDrive::PreparedFile> GoogleDrive::prepareFile(const BackupItem& item) {
  LifecycleLog& log = context_.lifecycle;
  log.log("Step 2: Preparing backup file...");

  Error error;
  std::optional<platform::Url> fileURL;
  if (context_.prepareBackupForExport) {
    fileURL = context_.prepareBackupForExport(item.backupID, item.backupName, &error);
  }
  if (!fileURL || !error.domain.empty() || !fileURL->isFileUrl()) {
    log.log("❌ Failed to prepare backup: " + (error.localizedDescription.empty()
                                                  ? std::string("(null)")
                                                  : error.localizedDescription));
    return std::nullopt;
  }
  const std::string path = fileURL->path();
  log.log("✅ Prepared file URL: " + path);
  const bool isOriginalFile = isInside(path, context_.backupRootPath);
  log.log(std::string("Is original file: ") + (isOriginalFile ? "YES" : "NO"));

  // The file is streamed when it is sent; its size is all that is needed now.
  const auto attributes = files_.attributesOfItem(path);
  if (!attributes || attributes->type != platform::FileType::regular) {
    log.log("❌ Failed to read backup file");
    cleanUpPreparedFile(isOriginalFile, *fileURL);
    return std::nullopt;
  }
  log.log("✅ Read file data: " + megabytes(attributes->size) + " MB");
  // One pass over the file before it is sent: the digest decides the cloud name and checks
  // the stored copy.
  const auto fileSize = static_cast<int64_t>(attributes->size);
  const std::optional<std::string> md5 = ServiceHash::ofFile(path, fileSize, true);
  if (!md5) {
    log.log("❌ Failed to read backup file");
    cleanUpPreparedFile(isOriginalFile, *fileURL);
    return std::nullopt;
  }
  log.log("Local md5Checksum: " + *md5);
  return PreparedFile{*fileURL, path, isOriginalFile, fileSize, *md5};
}

void GoogleDrive::runUpload(const BackupItem& item, const std::string& refreshToken,
                            const std::string& clientID, const std::string& clientSecret,
                            const std::string& folderName, UploadCompletion completion) {
  LifecycleLog& log = context_.lifecycle;
  context_.lastFailure->clear();
  const AccessTokenResult token =
      tokens_.googleDriveAccessToken(refreshToken, clientID, clientSecret);
  if (!token.token) {
    log.log("❌ Failed to get access token");
    finishUpload(std::move(completion), false);
    return;
  }
  const std::string& accessToken = *token.token;
  log.log("✅ Got access token: " + std::to_string(accessToken.size()) + " chars");
  const std::optional<PreparedFile> prepared = prepareFile(item);
  if (!prepared) {
    finishUpload(std::move(completion), false);
    return;
  }
  const std::string& path = prepared->path;
  const platform::Url& fileURL = prepared->url;
  const bool isOriginalFile = prepared->isOriginal;
  const int64_t fileSize = prepared->size;
  const std::string& md5 = prepared->md5;
  const std::string cloudName = sanitizedCloudFileName(item.backupName);
  log.log("Sanitized filename: " + cloudName);

  log.log("Step 3: Finding/creating bundle folder...");
  log.log("Bundle ID: " + context_.host.bundleIdentifier());
  const auto bundleFolder = bundleFolderFor(folderName, accessToken);
  if (!bundleFolder) {
    log.log("❌ Failed to get bundle folder");
    cleanUpPreparedFile(isOriginalFile, fileURL);
    finishUpload(std::move(completion), false);
    return;
  }
  // Drive keeps files of one name side by side: a second one of the cloud name would shadow
  // the first in every listing by name, so another backup takes a numbered name, and one with
  // the same size and digest is this backup, already stored.
  const std::optional<std::vector<StoredCloudFile>> stored =
      storedBackups(*bundleFolder, accessToken);
  if (!stored) {
    cleanUpPreparedFile(isOriginalFile, fileURL);
    finishUpload(std::move(completion), false);
    return;
  }
  const CloudNameChoice choice = chooseCloudFileName(cloudName, fileSize, md5, *stored);
  if (choice.sameBackup != nullptr) {
    log.log("✅ Same backup already in Google Drive: " + choice.name + " (" + choice.sameBackup->id +
            ")");
    cleanUpPreparedFile(isOriginalFile, fileURL);
    manageGoogleDriveBackupCount(*bundleFolder, accessToken, choice.sameBackup->id);
    finishUpload(std::move(completion), true);
    return;
  }
  if (choice.name != cloudName) {
    log.log("⚠️ " + cloudName + " holds another backup, uploading as " + choice.name);
  }
  log.log("✅ Ready to upload to folder: " + *bundleFolder);
  uploadFileToGoogleDrive(path, choice.name, *bundleFolder, accessToken, isOriginalFile, fileURL,
                          md5, [this, completion = std::move(completion)](bool success) {
                            if (completion) {
                              completion(success);
                            }
                            startNextUpload();
                          });
}

namespace {

// Hands the idle blocks to the main queue. A block may destroy the object they waited for, so
// this takes nothing from it.
void postIdleBlocks(platform::dispatch::Queue& mainQueue,
                    std::vector<std::function<void()>> blocks) {
  for (auto& block : blocks) {
    mainQueue.async(std::move(block));
  }
}

}  // namespace

// Ends an upload that failed before its file was sent. Because the caller's block and the
// hand-over run in the same main queue task, the next upload is not started until the block has
// returned.
void GoogleDrive::finishUpload(UploadCompletion completion, bool success) {
  context_.runtime.mainQueue().async([this, completion = std::move(completion), success] {
    if (completion) {
      completion(success);
    }
    startNextUpload();
  });
}

void GoogleDrive::startNextUpload() {
  platform::dispatch::Queue& mainQueue = context_.runtime.mainQueue();
  std::vector<std::function<void()>> idle;
  {
    std::lock_guard guard(uploadsMutex_);
    if (!waitingUploads_.empty()) {
      context_.runtime.globalQueue().async(std::move(waitingUploads_.front()));
      waitingUploads_.pop_front();
      return;
    }
    uploading_ = false;
    idle = takeIdleBlocksLocked();
  }
  postIdleBlocks(mainQueue, std::move(idle));
}

void GoogleDrive::cleanUpPreparedFile(bool isOriginalFile, const platform::Url& fileURL) {
  const std::string path = fileURL.path();
  // Both conditions must hold before anything is deleted: the file is not the stored backup, and
  // it lies in the temporary directory. A prepared file anywhere else is left alone.
  if (!isOriginalFile && isInside(path, context_.temporaryDirectory)) {
    // A failed removal does not change the outcome of the upload.
    Error ignored;
    (void)files_.removeItem(path, &ignored);
    context_.lifecycle.log("Cleaned up temp file");
  } else {
    context_.lifecycle.log("⚠️ Keeping original file (not deleting)");
  }
}

namespace {

constexpr const char* kStoredFileFields = "id,name,size,md5Checksum";

// A listed file as the name choice sees it; a size that does not read is no size.
StoredCloudFile storedFile(const replies::DriveFile& file) {
  int64_t size = -1;
  if (file.size && !file.size->empty() &&
      file.size->find_first_not_of("0123456789") == std::string::npos && file.size->size() < 19) {
    size = std::stoll(*file.size);
  }
  return {file.id, file.name, size, file.md5Checksum.value_or("")};
}

// The multipart body around a file of `fileSize` bytes: the metadata part, then the file's.
struct MultipartBody {
  std::string boundary;
  std::string head;
  std::string tail;
  int64_t length = 0;
};

MultipartBody multipartBody(const std::string& fileName, const std::string& folderId,
                            int64_t fileSize) {
  MultipartBody body;
  // A boundary that no file can be made to contain by chance.
  body.boundary = kBoundaryPrefix + platform::randomHex(16);
  const json metadata = {{"name", fileName}, {"parents", json::array({folderId})}};
  body.head = "--" + body.boundary + "\r\n" +
              "Content-Type: application/json; charset=UTF-8\r\n\r\n" + metadata.dump() + "\r\n" +
              "--" + body.boundary + "\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
  body.tail = "\r\n--" + body.boundary + "--\r\n";
  body.length =
      static_cast<int64_t>(body.head.size()) + fileSize + static_cast<int64_t>(body.tail.size());
  return body;
}

// What a look-up of the files of the upload's name tells: nothing (it failed), or whether a
// copy of this very file is stored, with its description standing for the upload's answer.
struct StoredCopy {
  bool known = false;
  std::optional<std::string> described;
};

StoredCopy findStoredCopy(const std::string* data, const net::HTTPURLResponse* response,
                          const Error* error, int64_t fileSize, const std::string& md5,
                          LifecycleLog& log) {
  std::string problem;
  const std::optional<replies::DriveFilePage> page =
      error == nullptr && response != nullptr && response->statusCode() == 200
          ? replies::readDriveFilePage(data != nullptr ? *data : "", &problem)
          : std::nullopt;
  if (!page) {
    return {};
  }
  for (const replies::DriveFile& file : page->files) {
    const StoredCloudFile stored = storedFile(file);
    if (stored.size == fileSize && ServiceHash::same(stored.hash, md5)) {
      log.log("✅ Upload already stored, its answer was lost: " + stored.id);
      return {true, json{{"id", stored.id},
                         {"name", stored.name},
                         {"size", std::to_string(stored.size)},
                         {"md5Checksum", stored.hash}}
                        .dump()};
    }
  }
  return {true, std::nullopt};
}

// The attempts of one upload. A retry after an attempt whose answer never came first looks
// for the file that attempt may have stored: a file of the name with the same size and digest
// is the upload, done, and its description stands for the upload's answer. A look-up that
// fails is the attempt's failure, so that nothing is sent again without knowing.
DataTaskMaker uploadAttempts(
    std::shared_ptr<net::URLSession> session, net::URLRequest lookup,
    std::function<std::shared_ptr<net::URLSessionTask>(net::DataTaskCompletion)> makeUpload,
    int64_t fileSize, std::string md5, LifecycleLog& log) {
  auto answerLost = std::make_shared<std::atomic<bool>>(false);
  return [session, lookup, makeUpload, fileSize, md5, answerLost, &log](
             int attempt, net::DataTaskCompletion given) {
    net::DataTaskCompletion taskCompletion =
        [answerLost, given = std::move(given)](
            const std::string* data, const net::HTTPURLResponse* response, const Error* error) {
          answerLost->store(error != nullptr);
          given(data, response, error);
        };
    if (attempt == 1 || !answerLost->load()) {
      return makeUpload(std::move(taskCompletion));
    }
    return session->dataTaskWithRequest(
        lookup,
        [makeUpload, fileSize, md5, taskCompletion, &log](
            const std::string* data, const net::HTTPURLResponse* response, const Error* error) {
          const StoredCopy copy = findStoredCopy(data, response, error, fileSize, md5, log);
          if (!copy.known) {
            taskCompletion(data, response, error);
          } else if (copy.described) {
            taskCompletion(&*copy.described, response, nullptr);
          } else {
            makeUpload(taskCompletion)->resume();
          }
        });
  };
}

}  // namespace

std::optional<std::vector<StoredCloudFile>> GoogleDrive::storedBackups(
    const std::string& folderID, const std::string& accessToken) {
  LifecycleLog& log = context_.lifecycle;
  std::vector<StoredCloudFile> files;
  std::string pageToken;
  for (int page = 0; page < replies::kMaxListingPages; ++page) {
    std::vector<std::pair<std::string, std::string>> items = {
        {"q", "'" + GoogleDrive::queryLiteral(folderID) + "' in parents and trashed=false"},
        {"fields", std::string("nextPageToken,files(") + kStoredFileFields + ")"}};
    if (!pageToken.empty()) {
      items.emplace_back("pageToken", pageToken);
    }
    const std::optional<HTTPReply> reply = sendAndWait(
        context_,
        authorizedRequest("GET", apiURL("/drive/v3/files?" + platform::queryString(items)),
                          accessToken),
        std::nullopt);
    std::string problem;
    const std::optional<replies::DriveFilePage> read =
        reply && !reply->error && reply->status == 200
            ? replies::readDriveFilePage(reply->body, &problem)
            : std::nullopt;
    if (!read) {
      log.log("❌ Failed to list bundle folder: HTTP " +
              std::to_string(reply && !reply->error ? reply->status : 0));
      if (!problem.empty()) {
        log.log("❌ Unreadable reply: " + problem);
      }
      return std::nullopt;
    }
    for (const replies::DriveFile& file : read->files) {
      files.push_back(storedFile(file));
    }
    pageToken = read->nextPageToken.value_or("");
    if (pageToken.empty()) {
      return files;
    }
  }
  log.log("❌ Bundle folder listing stopped after " + std::to_string(replies::kMaxListingPages) +
          " pages");
  return std::nullopt;
}

void GoogleDrive::uploadFileToGoogleDrive(const std::string& filePath, const std::string& fileName,
                                          const std::string& folderId,
                                          const std::string& accessToken, bool isOriginalFile,
                                          const platform::Url& fileURL, const std::string& md5,
                                          UploadCompletion completion) {
  LifecycleLog& log = context_.lifecycle;
  platform::dispatch::MainQueue& mainQueue = context_.runtime.mainQueue();
  const auto attributes = files_.attributesOfItem(filePath);
  if (!attributes || attributes->type != platform::FileType::regular) {
    log.log("❌ Failed to read backup file");
    cleanUpPreparedFile(isOriginalFile, fileURL);
    mainQueue.async([completion = std::move(completion)] {
      if (completion) {
        completion(false);
      }
    });
    return;
  }
  const auto fileSize = static_cast<int64_t>(attributes->size);
  MultipartBody body = multipartBody(fileName, folderId, fileSize);
  net::URLRequest request = authorizedRequest(
      "POST",
      apiURL("/upload/drive/v3/files?" +
             platform::queryString({{"uploadType", "multipart"}, {"fields", kStoredFileFields}})),
      accessToken);
  request.setValue("multipart/related; boundary=" + body.boundary, "Content-Type");
  // Files of this name in the folder, for a retry: an earlier attempt may have been stored
  // with its answer lost.
  const net::URLRequest lookup = authorizedRequest(
      "GET",
      apiURL("/drive/v3/files?" +
             platform::queryString(
                 {{"q", "name='" + GoogleDrive::queryLiteral(fileName) + "' and '" +
                            GoogleDrive::queryLiteral(folderId) + "' in parents and trashed=false"},
                  {"fields", std::string("files(") + kStoredFileFields + ")"}})),
      accessToken);

  log.log("Uploading file to Google Drive...");
  auto session = net::URLSession::sessionWithConfiguration(
      net::URLSessionConfiguration::defaultSessionConfiguration());
  // Every upload attempt sends the whole body again, from the start of the file.
  auto makeUpload = [this, session, request = std::move(request), head = std::move(body.head),
                     tail = std::move(body.tail), filePath, fileSize,
                     bodyLength = body.length](net::DataTaskCompletion taskCompletion) {
    std::vector<net::BodyPart> parts;
    parts.push_back(net::BodyPart::bytes(head));
    // The length read above: a file that shrank meanwhile fails the request instead of
    // sending a body shorter than announced.
    parts.push_back(net::BodyPart::file(filePath, 0, fileSize));
    parts.push_back(net::BodyPart::bytes(tail));
    auto task = session->uploadTaskWithRequestFromParts(request, std::move(parts),
                                                        std::move(taskCompletion));
    progress_.trackUploadProgress(task, bodyLength);
    return task;
  };
  sendWithRetries(
      context_,
      uploadAttempts(session, lookup, std::move(makeUpload), fileSize, md5, context_.lifecycle),
      [this, &mainQueue, folderId, accessToken, isOriginalFile, fileURL, fileSize, md5,
       completion = std::move(completion)](const std::string* data,
                                           const net::HTTPURLResponse* response, const Error* error,
                                           const RetrySummary&) mutable {
        const long status = error == nullptr && response != nullptr ? response->statusCode() : 0;
        cleanUpPreparedFile(isOriginalFile, fileURL);
        const bool success = logFileUploadReply(status, data != nullptr ? *data : std::string(),
                                                error, folderId, accessToken, fileSize, md5);
        mainQueue.async([completion = std::move(completion), success] {
          if (completion) {
            completion(success);
          }
        });
      });
}

bool GoogleDrive::logFileUploadReply(long status, const std::string& body, const Error* error,
                                     const std::string& folderId, const std::string& accessToken,
                                     int64_t fileSize, const std::string& md5) {
  LifecycleLog& log = context_.lifecycle;
  if (status == 200) {
    std::string problem;
    const json reply = parseReply(body, &problem);
    const ReplyMembers members(reply, "the reply", problem);
    const std::string id = members.string("id").value_or("");
    replies::DriveFile described;
    described.size = members.string("size");
    described.md5Checksum = members.string("md5Checksum");
    const StoredCloudFile stored = storedFile(described);
    if (stored.size != fileSize || !ServiceHash::same(stored.hash, md5)) {
      // The damaged copy is the one just sent: it goes, and no retention pass runs, so that no
      // good backup is deleted in its favour.
      log.log("❌ Stored copy differs: " + described.size.value_or("(null)") + " of " +
              std::to_string(fileSize) + " bytes, md5Checksum " +
              maskedExcerpt(described.md5Checksum.value_or("(null)")) + " against " + md5);
      if (!problem.empty()) {
        log.log("❌ Unreadable reply: " + problem);
      }
      if (!id.empty()) {
        // Counted as a pass, so that a process waiting for this object to be idle does not end
        // before the damaged copy is gone.
        {
          std::lock_guard guard(uploadsMutex_);
          ++retentions_;
        }
        deleteFile(id, accessToken, [this] { endRetention(); });
      }
      context_.lastFailure->record("the service stored a damaged copy, which was deleted");
      return false;
    }
    log.log("✅ Stored copy matches: " + std::to_string(fileSize) + " bytes, md5Checksum " + md5);
    log.log("✅ Google Drive upload successful");
    // The retention pass must spare the file just stored: a reply that does not say which it
    // is deletes nothing.
    if (problem.empty()) {
      manageGoogleDriveBackupCount(folderId, accessToken, id);
    } else {
      log.log("⚠️ Unreadable upload reply, old backups are kept: " + problem);
    }
    return true;
  }
  std::string message = "Unknown error";
  std::string problem;
  const json reply = parseReply(body);
  if (const json* details = ReplyMembers(reply, "the reply", problem).object("error")) {
    const std::string text =
        ReplyMembers(*details, "\"error\"", problem).string("message").value_or("");
    if (!text.empty()) {
      message = text;
    }
  }
  if (!body.empty()) {
    log.log("Full response: " + maskedExcerpt(body));
  }
  if (error != nullptr) {
    log.log("Error: " + maskSecrets(error->localizedDescription));
  }
  log.log("✗ Upload failed (HTTP " + std::to_string(status) + "): " + maskedExcerpt(message));
  return false;
}

// ---- Retention ---------------------------------------------------------------------------------

void GoogleDrive::manageGoogleDriveBackupCount(const std::string& folderID,
                                               const std::string& accessToken,
                                               const std::string& keepFileID) {
  {
    std::lock_guard guard(uploadsMutex_);
    ++retentions_;
  }
  const int64_t maximum = credentials_.maxCloudBackups();
  // Zero or a negative number means no limit, so nothing is listed or deleted.
  if (maximum <= 0) {
    endRetention();
    return;
  }
  auto pass = std::make_shared<Retention>();
  pass->folderID = folderID;
  pass->accessToken = accessToken;
  pass->keepFileID = keepFileID;
  pass->maximum = maximum;
  listRetentionPage(std::move(pass), "");
}

void GoogleDrive::listRetentionPage(std::shared_ptr<Retention> pass, const std::string& pageToken) {
  // "name contains" matches word prefixes, so folders and names that merely contain the word
  // come back too; they are sorted out below.
  const std::string query = "'" + GoogleDrive::queryLiteral(pass->folderID) +
                            "' in parents and trashed=false and name contains '.tarsekbackup'";
  std::vector<std::pair<std::string, std::string>> items = {
      {"q", query},
      {"orderBy", "createdTime"},
      {"fields", "nextPageToken,files(id,name,mimeType,createdTime)"}};
  if (!pageToken.empty()) {
    items.emplace_back("pageToken", pageToken);
  }
  send(context_,
       authorizedRequest("GET", apiURL("/drive/v3/files?" + platform::queryString(items)),
                         pass->accessToken),
       [this, pass](const Reply& reply) {
         std::string problem;
         const auto page = reply.filePage(&problem);
         if (!page) {
           if (!problem.empty()) {
             context_.lifecycle.log("❌ Retention listing unreadable: " + problem);
           }
           endRetention();  // nothing is chosen from a partial list
           return;
         }
         for (const replies::DriveFile& file : page->files) {
           if (!file.id.empty() && file.name.ends_with(kBackupSuffix) &&
               file.mimeType.value_or("") != kFolderMimeType) {
             pass->fileIDs.push_back(file.id);
           }
         }
         const std::string next = page->nextPageToken.value_or("");
         if (!next.empty()) {
           // A service that hands out the same page again, or always one more, would never end.
           if (!pass->pageTokens.insert(next).second ||
               pass->pageTokens.size() >= static_cast<size_t>(replies::kMaxListingPages)) {
             context_.lifecycle.log("❌ Retention listing stopped after " +
                                    std::to_string(pass->pageTokens.size()) + " pages");
             endRetention();
             return;
           }
           listRetentionPage(pass, next);
           return;
         }
         auto surplus = static_cast<int64_t>(pass->fileIDs.size()) - pass->maximum;
         std::vector<std::string> doomed;
         for (const std::string& id : pass->fileIDs) {
           if (surplus <= 0) {
             break;
           }
           if (id == pass->keepFileID) {
             continue;
           }
           doomed.push_back(id);
           --surplus;
         }
         if (doomed.empty()) {
           endRetention();
           return;
         }
         auto outstanding = std::make_shared<std::atomic<size_t>>(doomed.size());
         for (const std::string& id : doomed) {
           deleteFile(id, pass->accessToken, [this, outstanding] {
             if (outstanding->fetch_sub(1) == 1) {
               endRetention();
             }
           });
         }
       });
}

// Once the idle blocks are handed over, their owner may destroy this object at any moment: the
// last steps of a pass, and of an upload, therefore touch only what they copied beforehand.
void GoogleDrive::endRetention() {
  const std::function<void()> finished = retentionFinished_;
  platform::dispatch::Queue& mainQueue = context_.runtime.mainQueue();
  std::vector<std::function<void()>> idle;
  {
    std::lock_guard guard(uploadsMutex_);
    --retentions_;
    idle = takeIdleBlocksLocked();
  }
  if (finished) {
    finished();
  }
  postIdleBlocks(mainQueue, std::move(idle));
}

void GoogleDrive::notifyWhenIdle(std::function<void()> block) {
  platform::dispatch::Queue& mainQueue = context_.runtime.mainQueue();
  std::vector<std::function<void()>> idle;
  {
    std::lock_guard guard(uploadsMutex_);
    idleBlocks_.push_back(std::move(block));
    idle = takeIdleBlocksLocked();
  }
  postIdleBlocks(mainQueue, std::move(idle));
}

std::vector<std::function<void()>> GoogleDrive::takeIdleBlocksLocked() {
  if (uploading_ || retentions_ > 0) {
    return {};
  }
  return std::exchange(idleBlocks_, {});
}

// Not counted as a retention pass, so notifyWhenIdle does not wait for this deletion.
void GoogleDrive::deleteGoogleDriveFile(const std::string& fileID, const std::string& accessToken) {
  deleteFile(fileID, accessToken, nullptr);
}

void GoogleDrive::deleteFile(const std::string& fileID, const std::string& accessToken,
                             std::function<void()> done) {
  LifecycleLog& log = context_.lifecycle;
  log.log("Deleting old backup from Google Drive: " + fileID);
  send(context_,
       authorizedRequest("DELETE", apiURL("/drive/v3/files/" + platform::encodeQueryValue(fileID)),
                         accessToken),
       [&log, done = std::move(done)](const Reply& reply) {
         log.log(reply.status == 204 ? "Old backup deleted from Google Drive successfully"
                                     : "Failed to delete old backup from Google Drive");
         if (done) {
           done();
         }
       });
}

// Escapes text for a place between single quotes in a Drive query; the caller writes the quotes.
// Bob's becomes Bob\'s, and a backslash is doubled. Unescaped, a quote in a folder name would end
// the literal early and break the query. URL encoding is a separate step that follows later.
std::string GoogleDrive::queryLiteral(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\'' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace tarsek
