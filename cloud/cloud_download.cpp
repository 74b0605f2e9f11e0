#include "cloud/cloud_download.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "cloud/dropbox.h"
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

void CloudDownload::downloadBackupFromCloud(const BackupItem& item,
                                            TransferProgressBlock progressBlock,
                                            CloudDownloadCompletion completion) {
  const CloudService service = credentials_.storageType();
  context_.lifecycle.log("=== downloadBackupFromCloud: " + item.backupName + " ===");
  platform::dispatch::MainQueue& mainQueue = context_.runtime.mainQueue();
  // Every report and the completion go through the main queue, in order.
  auto report = [&mainQueue, progressBlock](const std::string& status, float value,
                                            const std::string& detail) {
    if (progressBlock) {
      mainQueue.async(
          [progressBlock, status, value, detail] { progressBlock(status, value, detail); });
    }
  };
  auto complete = [&mainQueue, completion = std::move(completion)](
                      std::optional<platform::Url> file, std::optional<Error> error) {
    mainQueue.async([completion, file = std::move(file), error = std::move(error)] {
      completion(file, error);
    });
  };
  context_.runtime.globalQueue().async([this, service, item, report, complete, progressBlock] {
    logging::LifecycleLog& log = context_.lifecycle;
    const bool google = service == CloudService::googleDrive;
    log.log(google ? "Step 1: Getting Google Drive access token..."
                   : "Step 1: Getting Dropbox access token...");
    const std::optional<ServiceCredentials> stored = credentials_.serviceCredentials(service);
    if (!stored) {
      log.log(google ? "❌ Missing Google Drive credentials" : "❌ Missing Dropbox credentials");
      complete(std::nullopt, google ? errors::kGoogleDriveNotConfigured.error()
                                    : errors::kDropboxNotConfigured.error());
      return;
    }
    report("Đang lấy access token...", 0.15f, "");
    const AccessTokenResult token =
        google ? tokens_.googleDriveAccessToken(stored->refreshToken, stored->clientID,
                                                stored->clientSecret)
               : tokens_.dropboxAccessToken(stored->refreshToken, stored->clientID,
                                            stored->clientSecret);
    if (!token.token) {
      log.log("❌ Failed to get access token");
      complete(std::nullopt, google ? errors::kNoGoogleDriveAccessToken.error()
                                    : errors::kNoDropboxAccessToken.error());
      return;
    }
    log.log(format("✅ Got access token: %zu chars", token.token->size()));
    report("Đã lấy access token", 0.2f, "");

    const net::ServiceEndpoints endpoints = net::ServiceEndpoints::current();
    std::optional<net::URLRequest> request;
    std::string localName;
    if (google) {
      log.log("Step 2: Downloading file ID: " + item.backupID);
      request.emplace(
          endpoints.url(net::Service::googleApi,
                        "/drive/v3/files/" + platform::encodeQueryValue(item.backupID)) +
          "?alt=media");
      localName = localFileName(item.backupName);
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
      localName = localFileName(last.ends_with(names::kBackupExtension) ? last : item.backupName);
    }
    request->setValue("Bearer " + *token.token, "Authorization");

    // A folder of this download's own: nothing it does can touch another file.
    const std::string folder =
        context_.temporaryDirectory + "/" + kFolderPrefix + platform::makeUuidString();
    Error folderError;
    auto hold = files_.createDirectory(context_.temporaryDirectory, true, &folderError)
                    ? layout::holdDownloadFolder(folder, &folderError)
                    : nullptr;
    if (!hold) {
      log.log("❌ Move error: " + folderError.localizedDescription);
      complete(std::nullopt, folderError);
      return;
    }
    {
      std::lock_guard guard(holdsMutex_);
      holds_.emplace(folder, std::move(hold));
    }
    if (!files_.createDirectory(folder, true, &folderError, 0700)) {
      log.log("❌ Move error: " + folderError.localizedDescription);
      discardFolder(folder);
      complete(std::nullopt, folderError);
      return;
    }
    const std::string target = folder + "/" + localName;

    // The transfer takes no byte past the size the listing gave, nor past the room the volume
    // has: a service that sends more cannot fill the disk.
    const std::optional<uint64_t> room = files_.freeSpaceForPath(folder);
    if (room && item.size > *room) {
      log.log(format("❌ Not enough free space: %llu bytes needed, %llu free",
                     static_cast<unsigned long long>(item.size),
                     static_cast<unsigned long long>(*room)));
      discardFolder(folder);
      complete(std::nullopt,
               errors::kDownloadNoSpace.error(format(errors::kDownloadNoSpace.description,
                                                     static_cast<unsigned long long>(item.size),
                                                     static_cast<unsigned long long>(*room))));
      return;
    }
    const uint64_t limit = item.size > 0 ? item.size : room.value_or(0);
    if (limit > 0) {
      request->setMaximumResponseLength(static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX)));
    }

    report("Đang bắt đầu tải xuống...", 0.3f, item.backupName);
    net::URLSessionConfiguration configuration =
        net::URLSessionConfiguration::defaultSessionConfiguration();
    configuration.downloadDirectory = folder;
    auto session = net::URLSession::sessionWithConfiguration(configuration);
    auto task = session->downloadTaskWithRequest(
        std::move(*request),
        [this, google, folder, target, report, complete, listed = item.size](
            const std::string* location, const net::HTTPURLResponse* response, const Error* error) {
          logging::LifecycleLog& lines = context_.lifecycle;
          const long status = response ? response->statusCode() : 0;
          lines.log(format("Download response code: %ld", status));
          const auto discard = [&] { discardFolder(folder); };
          if (error != nullptr) {
            lines.log("❌ Download error: " + error->localizedDescription);
            discard();
            const bool tooLarge = listed > 0 && error->domain == net::kURLErrorDomain &&
                                  error->code == net::kURLErrorDataLengthExceedsMaximum;
            if (tooLarge) {
              complete(std::nullopt, errors::kDownloadTooLarge.error(
                                         format(errors::kDownloadTooLarge.description,
                                                static_cast<unsigned long long>(listed))));
              return;
            }
            // Short of room when the volume, given back what this download wrote, no longer
            // holds the backup: the room check passed before it began, so the volume filled.
            const bool unwritten = error->domain == net::kURLErrorDomain &&
                                   error->code == net::kURLErrorCannotWriteToFile;
            const std::optional<uint64_t> free =
                unwritten && listed > 0 ? files_.freeSpaceForPath(context_.temporaryDirectory)
                                        : std::nullopt;
            if (free && *free < listed) {
              lines.log(format("❌ Not enough free space: %llu bytes needed, %llu free",
                               static_cast<unsigned long long>(listed),
                               static_cast<unsigned long long>(*free)));
              complete(std::nullopt, errors::kDownloadNoSpace.error(
                                         format(errors::kDownloadNoSpace.description,
                                                static_cast<unsigned long long>(listed),
                                                static_cast<unsigned long long>(*free))));
              return;
            }
            complete(std::nullopt, *error);
            return;
          }
          if (status != 200 || location == nullptr) {
            lines.log(format("❌ Download failed with HTTP %ld", status));
            if (!google && location != nullptr) {
              lines.log("Error response: " + maskedExcerpt(leadingBytes(files_, *location)));
            }
            discard();
            complete(std::nullopt,
                     Error(errors::kDomain, status, format(errors::kDownloadFailed, status)));
            return;
          }
          const auto received = files_.attributesOfItem(*location);
          const int64_t announced = response->expectedContentLength();
          if (!received || (announced >= 0 && static_cast<int64_t>(received->size) != announced)) {
            lines.log(format("❌ Download incomplete: %llu of %lld bytes",
                             static_cast<unsigned long long>(received ? received->size : 0),
                             static_cast<long long>(announced)));
            discard();
            complete(std::nullopt, errors::kDownloadIncomplete.error());
            return;
          }
          report("Đã tải xuống", 0.8f, "Đang di chuyển file...");
          lines.log("Step 3: Moving file to temp location...");
          Error moveError;
          if (!files_.moveItem(*location, target, &moveError)) {
            lines.log("❌ Move error: " + moveError.localizedDescription);
            discard();
            report("Tải xuống hoàn tất", 0.9f, "");
            complete(std::nullopt, moveError);
            return;
          }
          lines.log("✅ Downloaded to: " + target);
          lines.log(
              format("File size: %.2f MB", static_cast<double>(received->size) / 1024.0 / 1024.0));
          report("Tải xuống hoàn tất", 0.9f, "");
          complete(platform::Url::fileUrlWithPath(target), std::nullopt);
        });
    progress_.trackDownloadProgress(task, progressBlock, static_cast<int64_t>(item.size));
    task->resume();
    log.log("Download task started");
  });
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
