#include "cloud/cloud_download.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "cloud/dropbox.h"
#include "cloud/retrying_send.h"
#include "cloud/secret_masking.h"
#include "layout/download_folders.h"
#include "layout/file_names.h"
#include "logging/lifecycle_log.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/service_endpoints.h"
#include "platform/text.h"
#include "platform/url_session.h"
#include "tarsek/errors.h"
#include "tarsek/settings_keys.h"

namespace tarsek {

namespace net = platform::net;
using nlohmann::json;
using platform::format;

namespace {

// The first bytes of the file at `path`: what a log line's excerpt of an error reply needs,
// however long the reply was.
std::string leadingBytes(platform::FileManager& files, const std::string& path) {
  constexpr size_t kLength = 64 * 1024;
  std::string out;
  auto handle = files.openForReading(path);
  if (handle == nullptr) {
    return out;
  }
  out.resize(kLength);
  size_t got = 0;
  while (got < kLength) {
    const long n = handle->read(out.data() + got, kLength - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  (void)handle->close();
  return out;
}

}  // namespace

static_assert(std::string_view(CloudDownload::kFolderPrefix) == names::kDownloadFolderPrefix);

void CloudDownload::discardFolder(const std::string& folder) {
  (void)files_.removeItem(folder);
  std::unique_ptr<platform::FileLock> hold;
  {
    std::lock_guard guard(holdsMutex_);
    const auto found = holds_.find(folder);
    if (found == holds_.end()) {
      return;
    }
    hold = std::move(found->second);
    holds_.erase(found);
  }
  // The lock file goes while the lock is held, so no one else removes it from under a holder.
  files_.discardItem(layout::downloadHoldPath(folder));
}

std::string CloudDownload::localFileName(const std::string& candidate) {
  std::string name;
  for (char c : candidate) {
    // Only one component, and nothing that a terminal or a file system treats specially.
    name += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  }
  while (!name.empty() && name.front() == '.') {
    name.erase(name.begin());
  }
  if (!name.ends_with(names::kBackupExtension)) {
    name += names::kBackupExtension;
  }
  if (name == names::kBackupExtension) {
    name = std::string("backup") + names::kBackupExtension;
  }
  return name;
}

// One download under way: what its stages share.
struct CloudDownload::Download {
  BackupItem item;
  bool google = false;
  TransferProgressBlock progressBlock;
  // Hand a report, and the one completion, to the main queue, in order.
  std::function<void(const std::string& status, float value, const std::string& detail)> report;
  std::function<void(std::optional<platform::Url> file, std::optional<Error> error)> complete;
  std::string folder;  // this download's own, once made
  std::string target;  // where the file goes in it
};

void CloudDownload::downloadBackupFromCloud(const BackupItem& item,
                                            TransferProgressBlock progressBlock,
                                            CloudDownloadCompletion completion) {
  const CloudService service = credentials_.storageType();
  context_.lifecycle.log("=== downloadBackupFromCloud: " + item.backupName + " ===");
  platform::dispatch::MainQueue& mainQueue = context_.runtime.mainQueue();
  auto download = std::make_shared<Download>();
  download->item = item;
  download->google = service == CloudService::googleDrive;
  download->progressBlock = progressBlock;
  // Every report and the completion go through the main queue, in order.
  download->report = [&mainQueue, progressBlock](const std::string& status, float value,
                                                 const std::string& detail) {
    if (progressBlock) {
      mainQueue.async(
          [progressBlock, status, value, detail] { progressBlock(status, value, detail); });
    }
  };
  download->complete = [&mainQueue, completion = std::move(completion)](
                           std::optional<platform::Url> file, std::optional<Error> error) {
    mainQueue.async([completion, file = std::move(file), error = std::move(error)] {
      completion(file, error);
    });
  };
  context_.runtime.globalQueue().async(
      [this, service, download = std::move(download)] { runDownload(service, download); });
}

void CloudDownload::runDownload(CloudService service, const std::shared_ptr<Download>& download) {
  const std::optional<std::string> token = accessTokenFor(service, *download);
  if (!token) {
    return;
  }
  std::string localName;
  net::URLRequest request = downloadRequest(*download, *token, &localName);
  if (!makeFolder(*download, localName) || !limitToRoom(*download, request)) {
    return;
  }
  download->report("Đang bắt đầu tải xuống...", 0.3f, download->item.backupName);
  net::URLSessionConfiguration configuration =
      net::URLSessionConfiguration::defaultSessionConfiguration();
  configuration.downloadDirectory = download->folder;
  auto session = net::URLSession::sessionWithConfiguration(configuration);
  // A retry downloads the whole file again, into a file of its own.
  downloadWithRetries(
      context_,
      [this, session, download, request = std::move(request)](
          int, net::DownloadTaskCompletion taskCompletion) {
        auto task = session->downloadTaskWithRequest(request, std::move(taskCompletion));
        progress_.trackDownloadProgress(task, download->progressBlock,
                                        static_cast<int64_t>(download->item.size));
        return task;
      },
      [this](const std::string& location) { return leadingBytes(files_, location); },
      [this, download](const std::string* location, const net::HTTPURLResponse* response,
                       const Error* error, const RetrySummary&) {
        finishTransfer(*download, location, response, error);
      });
  context_.lifecycle.log("Download task started");
}

std::optional<std::string> CloudDownload::accessTokenFor(CloudService service,
                                                         const Download& download) {
  logging::LifecycleLog& log = context_.lifecycle;
  const bool google = download.google;
  log.log(google ? "Step 1: Getting Google Drive access token..."
                 : "Step 1: Getting Dropbox access token...");
  const std::optional<ServiceCredentials> stored = credentials_.serviceCredentials(service);
  if (!stored) {
    log.log(google ? "❌ Missing Google Drive credentials" : "❌ Missing Dropbox credentials");
    download.complete(std::nullopt, google ? errors::kGoogleDriveNotConfigured.error()
                                           : errors::kDropboxNotConfigured.error());
    return std::nullopt;
  }
  download.report("Đang lấy access token...", 0.15f, "");
  const AccessTokenResult token =
      google ? tokens_.googleDriveAccessToken(stored->refreshToken, stored->clientID,
                                              stored->clientSecret)
             : tokens_.dropboxAccessToken(stored->refreshToken, stored->clientID,
                                          stored->clientSecret);
  if (!token.token) {
    log.log("❌ Failed to get access token");
    download.complete(std::nullopt, google ? errors::kNoGoogleDriveAccessToken.error()
                                           : errors::kNoDropboxAccessToken.error());
    return std::nullopt;
  }
  log.log(format("✅ Got access token: %zu chars", token.token->size()));
  download.report("Đã lấy access token", 0.2f, "");
  return token.token;
}

net::URLRequest CloudDownload::downloadRequest(const Download& download,
                                               const std::string& accessToken,
                                               std::string* localName) {
  logging::LifecycleLog& log = context_.lifecycle;
  const BackupItem& item = download.item;
  const net::ServiceEndpoints endpoints = net::ServiceEndpoints::current();
  std::optional<net::URLRequest> request;
  if (download.google) {
    log.log("Step 2: Downloading file ID: " + item.backupID);
    request.emplace(endpoints.url(net::Service::googleApi,
                                  "/drive/v3/files/" + platform::encodeQueryValue(item.backupID)) +
                    "?alt=media");
    *localName = localFileName(item.backupName);
  } else {
    log.log("Step 2: Downloading from: " + item.backupID);
    request.emplace(endpoints.url(net::Service::dropboxContent, "/2/files/download"));
    request->setHTTPMethod("POST");
    // A path that is not UTF-8 is written with replacement characters rather than thrown over.
    const std::string arg = Dropbox::headerSafeJson(
        json{{"path", item.backupID}}.dump(-1, ' ', false, json::error_handler_t::replace));
    request->setValue(arg, "Dropbox-API-Arg");
    // An empty body, announced as such: without a length the request would wait for one,
    // and without a type libcurl would announce a form, which the service refuses.
    request->setHTTPBody("");
    request->setValue("application/octet-stream", "Content-Type");
    log.log("Dropbox-API-Arg: " + arg);
    const std::string last = platform::lastPathComponent(item.backupID);
    *localName = localFileName(last.ends_with(names::kBackupExtension) ? last : item.backupName);
  }
  request->setValue("Bearer " + accessToken, "Authorization");
  return std::move(*request);
}

bool CloudDownload::makeFolder(Download& download, const std::string& localName) {
  logging::LifecycleLog& log = context_.lifecycle;
  // A folder of this download's own: nothing it does can touch another file.
  const std::string folder =
      context_.temporaryDirectory + "/" + kFolderPrefix + platform::makeUuidString();
  Error folderError;
  auto hold = files_.createDirectory(context_.temporaryDirectory, true, &folderError)
                  ? layout::holdDownloadFolder(folder, &folderError)
                  : nullptr;
  if (!hold) {
    log.log("❌ Move error: " + folderError.localizedDescription);
    download.complete(std::nullopt, folderError);
    return false;
  }
  {
    std::lock_guard guard(holdsMutex_);
    holds_.emplace(folder, std::move(hold));
  }
  if (!files_.createDirectory(folder, true, &folderError, 0700)) {
    log.log("❌ Move error: " + folderError.localizedDescription);
    discardFolder(folder);
    download.complete(std::nullopt, folderError);
    return false;
  }
  download.folder = folder;
  download.target = folder + "/" + localName;
  return true;
}

bool CloudDownload::limitToRoom(const Download& download, net::URLRequest& request) {
  // The transfer takes no byte past the size the listing gave, nor past the room the volume
  // has: a service that sends more cannot fill the disk.
  const uint64_t size = download.item.size;
  const std::optional<uint64_t> room = files_.freeSpaceForPath(download.folder);
  if (room && size > *room) {
    context_.lifecycle.log(format("❌ Not enough free space: %llu bytes needed, %llu free",
                                  static_cast<unsigned long long>(size),
                                  static_cast<unsigned long long>(*room)));
    discardFolder(download.folder);
    download.complete(std::nullopt, errors::kDownloadNoSpace.error(
                                        format(errors::kDownloadNoSpace.description,
                                               static_cast<unsigned long long>(size),
                                               static_cast<unsigned long long>(*room))));
    return false;
  }
  const uint64_t limit = size > 0 ? size : room.value_or(0);
  if (limit > 0) {
    request.setMaximumResponseLength(static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX)));
  }
  return true;
}

void CloudDownload::finishTransfer(const Download& download, const std::string* location,
                                   const net::HTTPURLResponse* response, const Error* error) {
  logging::LifecycleLog& lines = context_.lifecycle;
  const long status = response ? response->statusCode() : 0;
  lines.log(format("Download response code: %ld", status));
  if (error != nullptr) {
    failTransfer(download, *error);
    return;
  }
  if (status != 200 || location == nullptr) {
    lines.log(format("❌ Download failed with HTTP %ld", status));
    if (!download.google && location != nullptr) {
      lines.log("Error response: " + maskedExcerpt(leadingBytes(files_, *location)));
    }
    discardFolder(download.folder);
    download.complete(std::nullopt,
                      Error(errors::kDomain, status, format(errors::kDownloadFailed, status)));
    return;
  }
  const auto received = files_.attributesOfItem(*location);
  const int64_t announced = response->expectedContentLength();
  if (!received || (announced >= 0 && static_cast<int64_t>(received->size) != announced)) {
    lines.log(format("❌ Download incomplete: %llu of %lld bytes",
                     static_cast<unsigned long long>(received ? received->size : 0),
                     static_cast<long long>(announced)));
    discardFolder(download.folder);
    download.complete(std::nullopt, errors::kDownloadIncomplete.error());
    return;
  }
  download.report("Đã tải xuống", 0.8f, "Đang di chuyển file...");
  lines.log("Step 3: Moving file to temp location...");
  Error moveError;
  if (!files_.moveItem(*location, download.target, &moveError)) {
    lines.log("❌ Move error: " + moveError.localizedDescription);
    discardFolder(download.folder);
    download.report("Tải xuống hoàn tất", 0.9f, "");
    download.complete(std::nullopt, moveError);
    return;
  }
  lines.log("✅ Downloaded to: " + download.target);
  lines.log(format("File size: %.2f MB", static_cast<double>(received->size) / 1024.0 / 1024.0));
  download.report("Tải xuống hoàn tất", 0.9f, "");
  download.complete(platform::Url::fileUrlWithPath(download.target), std::nullopt);
}

void CloudDownload::failTransfer(const Download& download, const Error& error) {
  logging::LifecycleLog& lines = context_.lifecycle;
  const uint64_t listed = download.item.size;
  lines.log("❌ Download error: " + error.localizedDescription);
  discardFolder(download.folder);
  const bool tooLarge = listed > 0 && error.domain == net::kURLErrorDomain &&
                        error.code == net::kURLErrorDataLengthExceedsMaximum;
  if (tooLarge) {
    download.complete(std::nullopt, errors::kDownloadTooLarge.error(
                                        format(errors::kDownloadTooLarge.description,
                                               static_cast<unsigned long long>(listed))));
    return;
  }
  // Short of room when the volume, given back what this download wrote, no longer holds the
  // backup: the room check passed before it began, so the volume filled.
  const bool unwritten =
      error.domain == net::kURLErrorDomain && error.code == net::kURLErrorCannotWriteToFile;
  const std::optional<uint64_t> free =
      unwritten && listed > 0 ? files_.freeSpaceForPath(context_.temporaryDirectory) : std::nullopt;
  if (free && *free < listed) {
    lines.log(format("❌ Not enough free space: %llu bytes needed, %llu free",
                     static_cast<unsigned long long>(listed),
                     static_cast<unsigned long long>(*free)));
    download.complete(std::nullopt, errors::kDownloadNoSpace.error(
                                        format(errors::kDownloadNoSpace.description,
                                               static_cast<unsigned long long>(listed),
                                               static_cast<unsigned long long>(*free))));
    return;
  }
  download.complete(std::nullopt, error);
}

void CloudDownload::removeDownloadedFile(const platform::Url& file) {
  if (!file.isFileUrl()) {
    return;
  }
  const std::string path = file.path();
  const std::string folder = platform::deletingLastPathComponent(path);
  if (platform::deletingLastPathComponent(folder) != context_.temporaryDirectory ||
      !platform::lastPathComponent(folder).starts_with(kFolderPrefix)) {
    return;
  }
  discardFolder(folder);
}

}  // namespace tarsek
