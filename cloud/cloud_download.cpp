#include "cloud/cloud_download.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "cloud/dropbox.h"
#include "cloud/retrying_send.h"
#include "cloud/secret_masking.h"
#include "cloud/service_hash.h"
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

static_assert(std::string_view(CloudDownload::kFolderPrefix) == layout::kDownloadFolderPrefix);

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
  if (!name.ends_with(layout::kBackupExtension)) {
    name += layout::kBackupExtension;
  }
  if (name == layout::kBackupExtension) {
    name = std::string("backup") + layout::kBackupExtension;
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
  // The request of the first attempt; a resumed one adds its "Range".
  std::optional<net::URLRequest> request;
  // The most bytes the whole transfer may bring (0: no limit).
  uint64_t limit = 0;
  // The bytes kept so far, in `partial`, and the connection drops resumed from.
  std::string partial;
  uint64_t written = 0;
  int resumes = 0;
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
  download->request = downloadRequest(*download, *token, &localName);
  if (!makeFolder(*download, localName) || !limitToRoom(*download)) {
    return;
  }
  download->report("Đang bắt đầu tải xuống...", 0.3f, download->item.backupName);
  // Once the task runs, its completion may reach the caller, who may then drop this object:
  // nothing of it is touched after the transfer starts. The log is the context's, which
  // outlives it.
  LifecycleLog& log = context_.lifecycle;
  startTransfer(download);
  log.log("Download task started");
}

void CloudDownload::startTransfer(const std::shared_ptr<Download>& download) {
  net::URLRequest request = *download->request;
  // What the drop left out, from the first byte not yet kept: both services serve ranges.
  if (download->written > 0) {
    request.setValue(format("bytes=%llu-", static_cast<unsigned long long>(download->written)),
                     "Range");
  }
  if (download->limit > 0) {
    request.setMaximumResponseLength(
        static_cast<int64_t>(std::min<uint64_t>(download->limit - download->written, INT64_MAX)));
  }
  request.setKeepsPartialDownload(true);
  net::URLSessionConfiguration configuration =
      net::URLSessionConfiguration::defaultSessionConfiguration();
  configuration.downloadDirectory = download->folder;
  auto session = net::URLSession::sessionWithConfiguration(configuration);
  // A refusal the service may take back (429, 503, ...) asks for the same range again after
  // the retry policy's wait; a connection that drops while the file comes is handed on, so
  // that what arrived is kept and only the rest is asked for.
  downloadWithRetries(
      context_,
      [this, session, download, request = std::move(request)](
          int, net::DownloadTaskCompletion taskCompletion) {
        auto task = session->downloadTaskWithRequest(request, std::move(taskCompletion));
        progress_.trackDownloadProgress(task, download->progressBlock,
                                        static_cast<int64_t>(download->item.size),
                                        static_cast<int64_t>(download->written));
        return task;
      },
      [this](const std::string& location) { return leadingBytes(files_, location); },
      [this, download](const std::string* location, const net::HTTPURLResponse* response,
                       const Error* error,
                       const RetrySummary&) { endTransfer(download, location, response, error); },
      /*handsOnDrops=*/true);
}

void CloudDownload::resumeAfterDrop(const std::shared_ptr<Download>& download) {
  // The wait before the next attempt goes here; the drop itself says nothing of the service's
  // state, so the rest is asked for at once.
  startTransfer(download);
}

bool CloudDownload::keepReceived(Download& download, const std::string& location,
                                 const net::HTTPURLResponse& response) {
  LifecycleLog& lines = context_.lifecycle;
  const auto received = files_.attributesOfItem(location);
  if (!received) {
    return false;
  }
  if (response.statusCode() == 206) {
    // "bytes FIRST-LAST/TOTAL": the range must start at the first byte not yet kept, and the
    // whole must be the file the listing described.
    const std::string range = response.valueForHTTPHeaderField("Content-Range").value_or("");
    unsigned long long first = 0;
    unsigned long long last = 0;
    unsigned long long total = 0;
    const bool read =
        std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3;
    if (!read || first != download.written ||
        (download.item.size > 0 && total != download.item.size)) {
      lines.log("❌ Download resumed at the wrong place: " + maskedExcerpt(range));
      return false;
    }
  } else if (download.written > 0) {
    // A whole file in answer to a range: it replaces what was kept.
    lines.log("Download starts over: the service sent the whole file");
    download.written = 0;
  }
  if (download.written == 0) {
    Error moved;
    (void)files_.removeItem(download.partial);
    if (!files_.moveItem(location, download.partial, &moved)) {
      lines.log("❌ Move error: " + moved.localizedDescription);
      return false;
    }
  } else if (!appendFile(location, download.partial)) {
    lines.log("❌ Download could not be kept in " + download.partial);
    return false;
  } else {
    // Gone now rather than once this completion returns: by then the next attempt or the
    // caller may be removing the folder, which must not have a file vanish under it.
    (void)files_.removeItem(location);
  }
  download.written += received->size;
  return true;
}

bool CloudDownload::appendFile(const std::string& from, const std::string& to) {
  auto reader = files_.openForReading(from);
  auto writer = files_.openForWriting(to, platform::WriteMode::existing);
  if (reader == nullptr || writer == nullptr || !writer->seek(0, SEEK_END)) {
    return false;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const long got = reader->read(buffer.data(), buffer.size());
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    if (writer->write(buffer.data(), static_cast<size_t>(got)) != got) {
      return false;
    }
  }
  (void)reader->close();
  return writer->close();
}

std::optional<std::string> CloudDownload::serviceDigest(const Download& download) {
  ServiceHash hash(download.google);
  auto reader = files_.openForReading(download.partial);
  if (reader == nullptr) {
    return std::nullopt;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const long got = reader->read(buffer.data(), buffer.size());
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    hash.update(buffer.data(), static_cast<size_t>(got));
  }
  (void)reader->close();
  return hash.finish();
}

std::optional<std::string> CloudDownload::accessTokenFor(CloudService service,
                                                         const Download& download) {
  LifecycleLog& log = context_.lifecycle;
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

net::URLRequest CloudDownload::fileRequest(bool google, const BackupItem& item,
                                           const std::string& accessToken) {
  const net::ServiceEndpoints endpoints = net::ServiceEndpoints::current();
  std::optional<net::URLRequest> request;
  if (google) {
    request.emplace(endpoints.url(net::Service::googleApi,
                                  "/drive/v3/files/" + platform::encodeQueryValue(item.backupID)) +
                    "?alt=media");
  } else {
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
  }
  request->setValue("Bearer " + accessToken, "Authorization");
  return std::move(*request);
}

std::string CloudDownload::localNameFor(bool google, const BackupItem& item) {
  const std::string last = platform::lastPathComponent(item.backupID);
  return localFileName(!google && last.ends_with(layout::kBackupExtension) ? last
                                                                           : item.backupName);
}

net::URLRequest CloudDownload::downloadRequest(const Download& download,
                                               const std::string& accessToken,
                                               std::string* localName) {
  LifecycleLog& log = context_.lifecycle;
  const BackupItem& item = download.item;
  log.log((download.google ? "Step 2: Downloading file ID: " : "Step 2: Downloading from: ") +
          item.backupID);
  net::URLRequest request = fileRequest(download.google, item, accessToken);
  if (!download.google) {
    log.log("Dropbox-API-Arg: " + request.valueForHTTPHeaderField("Dropbox-API-Arg").value_or(""));
  }
  *localName = localNameFor(download.google, item);
  return request;
}

bool CloudDownload::makeFolder(Download& download, const std::string& localName) {
  LifecycleLog& log = context_.lifecycle;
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
  download.partial = download.target + ".part";
  return true;
}

bool CloudDownload::limitToRoom(Download& download) {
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
  download.limit = size > 0 ? size : room.value_or(0);
  return true;
}

void CloudDownload::endTransfer(const std::shared_ptr<Download>& download,
                                const std::string* location, const net::HTTPURLResponse* response,
                                const Error* error) {
  LifecycleLog& lines = context_.lifecycle;
  const long status = response ? response->statusCode() : 0;
  lines.log(format("Download response code: %ld", status));
  const bool body = (status == 200 || status == 206) && location != nullptr;
  if (error == nullptr || !body) {
    finishTransfer(*download, location, response, error);
    return;
  }
  // The connection went while the file came: what arrived is kept, and the rest is asked for.
  const bool dropped =
      error->domain == net::kURLErrorDomain &&
      (error->code == net::kURLErrorNetworkConnectionLost || error->code == net::kURLErrorTimedOut);
  const uint64_t before = download->written;
  if (!dropped || !keepReceived(*download, *location, *response)) {
    failTransfer(*download, *error);
    return;
  }
  // A drop after a good stretch of the file is the network's, and the transfer goes on: only
  // drops that brought less than kResumeProgress count toward the limit.
  if (download->written - before >= kResumeProgress) {
    download->resumes = 0;
  }
  if (download->resumes >= kMaxResumes) {
    failTransfer(*download, *error);
    return;
  }
  ++download->resumes;
  lines.log(format("↻ Download dropped after %llu bytes; resuming (%d of %d)",
                   static_cast<unsigned long long>(download->written), download->resumes,
                   kMaxResumes));
  resumeAfterDrop(download);
}

void CloudDownload::finishTransfer(Download& download, const std::string* location,
                                   const net::HTTPURLResponse* response, const Error* error) {
  LifecycleLog& lines = context_.lifecycle;
  const long status = response ? response->statusCode() : 0;
  if (error != nullptr) {
    failTransfer(download, *error);
    return;
  }
  if ((status != 200 && status != 206) || location == nullptr) {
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
  const uint64_t listed = download.item.size;
  const uint64_t before = download.written;
  const bool whole =
      received && (announced < 0 || static_cast<int64_t>(received->size) == announced) &&
      keepReceived(download, *location, *response) && (listed == 0 || download.written == listed);
  if (!whole) {
    lines.log(
        format("❌ Download incomplete: %llu of %lld bytes",
               static_cast<unsigned long long>(received ? before + received->size : before),
               static_cast<long long>(listed > 0 ? static_cast<int64_t>(listed) : announced)));
    discardFolder(download.folder);
    download.complete(std::nullopt, errors::kDownloadIncomplete.error());
    return;
  }
  if (!matchesServiceDigest(download)) {
    discardFolder(download.folder);
    download.complete(std::nullopt, errors::kDownloadDamaged.error());
    return;
  }
  download.report("Đã tải xuống", 0.8f, "Đang di chuyển file...");
  lines.log("Step 3: Moving file to temp location...");
  Error moveError;
  if (!files_.moveItem(download.partial, download.target, &moveError)) {
    lines.log("❌ Move error: " + moveError.localizedDescription);
    discardFolder(download.folder);
    download.report("Tải xuống hoàn tất", 0.9f, "");
    download.complete(std::nullopt, moveError);
    return;
  }
  lines.log("✅ Downloaded to: " + download.target);
  lines.log(format("File size: %.2f MB", static_cast<double>(download.written) / 1024.0 / 1024.0));
  download.report("Tải xuống hoàn tất", 0.9f, "");
  download.complete(platform::Url::fileUrlWithPath(download.target), std::nullopt);
}

bool CloudDownload::matchesServiceDigest(const Download& download) {
  LifecycleLog& lines = context_.lifecycle;
  const char* kind = download.google ? "md5Checksum" : "content_hash";
  if (download.item.serviceHash.empty()) {
    lines.log("Download has no digest from the service: checked by its size only");
    return true;
  }
  const std::optional<std::string> digest = serviceDigest(download);
  if (!digest || !ServiceHash::same(download.item.serviceHash, *digest)) {
    lines.log(format("❌ Download damaged: %s %s, the file's is %s", kind,
                     maskedExcerpt(download.item.serviceHash).c_str(),
                     digest.value_or("unreadable").c_str()));
    return false;
  }
  lines.log(std::string("✅ Download matches the service's ") + kind);
  return true;
}

void CloudDownload::failTransfer(const Download& download, const Error& error) {
  LifecycleLog& lines = context_.lifecycle;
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
