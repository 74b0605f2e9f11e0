#include "cloud/cloud_listing.h"

#include <chrono>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "cloud/cloud_replies.h"
#include "cloud/dropbox.h"
#include "cloud/google_drive.h"
#include "cloud/secret_masking.h"
#include "cloud/token_requests.h"
#include "logging/lifecycle_log.h"
#include "platform/dispatch.h"
#include "platform/service_endpoints.h"
#include "platform/text.h"
#include "platform/url.h"
#include "platform/url_session.h"
#include "tarsek/errors.h"
#include "tarsek/settings_keys.h"

namespace tarsek {

namespace net = platform::net;
using nlohmann::json;
using platform::format;

struct CloudListing::Reply {
  long status = 0;  // 0: no answer
  std::optional<std::string> body;
  std::optional<Error> error;  // a transport failure
};

namespace {

// The error of a listing reply that is not a readable 200 (`problem` says what could not be
// read), else nothing.
std::optional<Error> replyError(long status, const std::optional<Error>& transport,
                                const std::string& problem) {
  if (transport) {
    return transport;
  }
  if (status != 200) {
    return Error(errors::kDomain, status, format(errors::kListingFailed, status));
  }
  if (!problem.empty()) {
    return Error(errors::kDomain, errors::kFailed,
                 format(errors::kListingFailed, status) + ": " + problem);
  }
  return std::nullopt;
}

// A listing that still says there is more after the most pages one listing reads.
Error tooLong(LifecycleLog& log) {
  log.log(format("❌ Listing stopped after %d pages", replies::kMaxListingPages));
  return Error(errors::kDomain, errors::kFailed,
               format(errors::kListingTooLong, replies::kMaxListingPages));
}

// Reads a 200 reply with `read`; `problem` says why it could not be read.
template <typename Read>
auto readPage(long status, const std::optional<Error>& transport,
              const std::optional<std::string>& body, Read read, std::string* problem) {
  return transport || status != 200 ? std::nullopt : read(body.value_or(""), problem);
}

}  // namespace

std::optional<platform::TimePoint> CloudListing::parseTimestamp(const std::string& text) {
  // yyyy-MM-ddTHH:mm:ss, then ".SSS" or nothing, then "Z".
  const auto digits = [&](size_t at, size_t count, int* value) {
    if (at + count > text.size()) {
      return false;
    }
    int v = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return false;
      }
      v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (text.size() < 20 || !digits(0, 4, &year) || text[4] != '-' || !digits(5, 2, &month) ||
      text[7] != '-' || !digits(8, 2, &day) || text[10] != 'T' || !digits(11, 2, &hour) ||
      text[13] != ':' || !digits(14, 2, &minute) || text[16] != ':' || !digits(17, 2, &second)) {
    return std::nullopt;
  }
  if (text.size() == 24 && text[19] == '.' && digits(20, 3, &millis) && text[23] == 'Z') {
    // with milliseconds
  } else if (text.size() != 20 || text[19] != 'Z') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  // A time point holds nanoseconds since 1970 and overflows some 292 years either side: a
  // service's time stamp lies well inside, and anything outside is not one.
  if (!date.ok() || year < 1700 || year > 2200 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  return platform::TimePoint(std::chrono::sys_days(date).time_since_epoch() +
                             std::chrono::hours(hour) + std::chrono::minutes(minute) +
                             std::chrono::seconds(second) + std::chrono::milliseconds(millis));
}

CloudListing::Reply CloudListing::send(net::URLRequest request) {
  // The session's time-outs and the retry policy end every request; no limit of its own here.
  std::optional<HTTPReply> answer = sendAndWait(context_, std::move(request), std::nullopt);
  Reply reply;
  if (answer) {
    reply.status = answer->status;
    reply.body = std::move(answer->body);
    reply.error = std::move(answer->error);
  }
  return reply;
}

std::optional<std::string> CloudListing::accessToken(CloudService service, Error* error) {
  AccessTokenResult token = tokens_.accessTokenFor(service);
  if (token.failure == TokenFailure::notConfigured) {
    *error = service == CloudService::googleDrive ? errors::kGoogleDriveNotConfigured.error()
                                                  : errors::kDropboxNotConfigured.error();
  } else if (!token.token) {
    *error = errors::kNoAccessToken.error();
  }
  return std::move(token.token);
}

void CloudListing::listCloudBundleFolders(CloudFoldersCompletion completion) {
  const CloudService service = credentials_.storageType();
  context_.lifecycle.log("=== listCloudBundleFolders START ===");
  platform::dispatch::MainQueue& mainQueue = context_.runtime.mainQueue();
  context_.runtime.globalQueue().async(
      [this, service, &mainQueue, completion = std::move(completion)]() mutable {
        Error error;
        std::optional<std::vector<CloudFolderEntry>> entries;
        if (const auto token = accessToken(service, &error)) {
          entries = service == CloudService::googleDrive ? googleFolders(*token, &error)
                                                         : dropboxFolders(*token, &error);
        }
        if (entries) {
          context_.lifecycle.log(format("Found %zu bundle folders", entries->size()));
        }
        mainQueue.async([completion = std::move(completion), entries = std::move(entries), error] {
          completion(entries, entries ? std::nullopt : std::optional<Error>(error));
        });
      });
}

std::optional<std::vector<CloudFolderEntry>> CloudListing::googleFolders(const std::string& token,
                                                                         Error* error) {
  LifecycleLog& log = context_.lifecycle;
  const std::string folderName = credentials_.googleDriveFolderName();
  const std::optional<std::string> rootID = rootFolder_(folderName, token);
  log.log("Root folder callback - ID: " + rootID.value_or("nil"));
  if (!rootID) {
    log.log("❌ Root folder not found");
    *error = errors::kNoRootFolder.error();
    return std::nullopt;
  }
  log.log("✅ Root folder ID: " + *rootID);
  const std::string query = "'" + GoogleDrive::queryLiteral(*rootID) +
                            "' in parents and mimeType='" + GoogleDrive::kFolderMimeType +
                            "' and trashed=false";
  log.log("[listBundles] Query: " + query);

  std::vector<CloudFolderEntry> entries;
  std::optional<std::string> pageToken;
  const net::ServiceEndpoints endpoints = net::ServiceEndpoints::current();
  int pages = 0;
  do {
    if (pages++ == replies::kMaxListingPages) {
      *error = tooLong(log);
      return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> items = {
        {"q", query},
        {"fields", "files(id,name,mimeType,createdTime,owners),nextPageToken"},
        {"pageSize", "100"},
        {"orderBy", "name"}};
    if (pageToken) {
      items.emplace_back("pageToken", *pageToken);
    }
    net::URLRequest request(endpoints.url(net::Service::googleApi, "/drive/v3/files") + "?" +
                            platform::queryString(items));
    request.setValue("Bearer " + token, "Authorization");
    const Reply reply = send(std::move(request));
    if (reply.body) {
      log.log("📄 Response: " + maskedExcerpt(*reply.body));
    }
    std::string problem;
    const auto page =
        readPage(reply.status, reply.error, reply.body, replies::readDriveFilePage, &problem);
    if (auto failed = replyError(reply.status, reply.error, problem)) {
      log.log(format("❌ Listing failed: HTTP %ld", reply.status));
      if (!problem.empty()) {
        log.log("❌ Unreadable reply: " + problem);
      }
      *error = std::move(*failed);
      return std::nullopt;
    }
    pageToken = page->nextPageToken;
    log.log(format("📊 Page items: %zu | Next token: %s", page->files.size(),
                   pageToken.value_or("none").c_str()));
    for (const replies::DriveFile& file : page->files) {
      if (file.mimeType.value_or("unknown") == GoogleDrive::kFolderMimeType) {
        entries.push_back({{"id", file.id}, {"name", file.name}});
        log.log("  📁 Added: " + file.name);
      } else {
        log.log("  ⏭️ Skipped (not folder): " + file.name);
      }
    }
    log.log(std::string("📄 Has more pages: ") + (pageToken ? "YES" : "NO"));
  } while (pageToken);
  return entries;
}

namespace {

// Every entry of a Dropbox folder: list_folder, then list_folder/continue while "has_more".
template <typename Send>
std::optional<std::vector<replies::DropboxEntry>> dropboxEntries(const std::string& path,
                                                                 const std::string& token,
                                                                 LifecycleLog& log, Send send,
                                                                 Error* error) {
  const net::ServiceEndpoints endpoints = net::ServiceEndpoints::current();
  std::vector<replies::DropboxEntry> entries;
  json arg = {{"path", Dropbox::apiPath(path)}, {"recursive", false}};
  std::string endpoint = "/2/files/list_folder";
  for (int pages = 1;; ++pages) {
    net::URLRequest request(endpoints.url(net::Service::dropboxApi, endpoint));
    request.setHTTPMethod("POST");
    request.setValue("Bearer " + token, "Authorization");
    request.setValue("application/json", "Content-Type");
    request.setHTTPBody(arg.dump(-1, ' ', false, json::error_handler_t::replace));
    const auto reply = send(std::move(request));
    std::string problem;
    auto page =
        readPage(reply.status, reply.error, reply.body, replies::readDropboxFolderPage, &problem);
    if (auto failed = replyError(reply.status, reply.error, problem)) {
      log.log(format("❌ Dropbox listing failed: HTTP %ld", reply.status));
      if (reply.body && !reply.body->empty()) {
        log.log("Error response: " + maskedExcerpt(*reply.body));
      }
      if (!problem.empty()) {
        log.log("❌ Unreadable reply: " + problem);
      }
      *error = std::move(*failed);
      return std::nullopt;
    }
    std::move(page->entries.begin(), page->entries.end(), std::back_inserter(entries));
    if (!page->hasMore || page->cursor.empty()) {
      return entries;
    }
    if (pages == replies::kMaxListingPages) {
      *error = tooLong(log);
      return std::nullopt;
    }
    arg = {{"cursor", page->cursor}};
    endpoint = "/2/files/list_folder/continue";
  }
}

}  // namespace

std::optional<std::vector<CloudFolderEntry>> CloudListing::dropboxFolders(const std::string& token,
                                                                          Error* error) {
  const std::string root = credentials_.dropboxRootPath();
  const auto entries = dropboxEntries(
      root, token, context_.lifecycle, [this](net::URLRequest r) { return send(std::move(r)); },
      error);
  if (!entries) {
    return std::nullopt;
  }
  std::vector<CloudFolderEntry> folders;
  for (const replies::DropboxEntry& entry : *entries) {
    if (entry.tag == "folder") {
      folders.push_back({{"id", entry.pathDisplay}, {"name", entry.name}});
    }
  }
  return folders;
}

void CloudListing::listCloudBackupsInBundleFolder(const std::string& folderID,
                                                  CloudBackupsCompletion completion) {
  const CloudService service = credentials_.storageType();
  context_.lifecycle.log("[listBackupsInBundle] Bundle: " + folderID);
  platform::dispatch::MainQueue& mainQueue = context_.runtime.mainQueue();
  context_.runtime.globalQueue().async(
      [this, service, folderID, &mainQueue, completion = std::move(completion)]() mutable {
        Error error;
        std::optional<std::vector<BackupItem>> backups;
        if (const auto token = accessToken(service, &error)) {
          backups = service == CloudService::googleDrive ? googleBackups(folderID, *token, &error)
                                                         : dropboxBackups(folderID, *token, &error);
        }
        if (backups) {
          context_.lifecycle.log(format("Found %zu backups in bundle", backups->size()));
        }
        mainQueue.async([completion = std::move(completion), backups = std::move(backups), error] {
          completion(backups, backups ? std::nullopt : std::optional<Error>(error));
        });
      });
}

std::optional<std::vector<BackupItem>> CloudListing::googleBackups(const std::string& folderID,
                                                                   const std::string& token,
                                                                   Error* error) {
  LifecycleLog& log = context_.lifecycle;
  const std::string query =
      "'" + GoogleDrive::queryLiteral(folderID) + "' in parents and trashed=false";
  const net::ServiceEndpoints endpoints = net::ServiceEndpoints::current();
  std::vector<BackupItem> backups;
  std::optional<std::string> pageToken;
  int pages = 0;
  do {
    if (pages++ == replies::kMaxListingPages) {
      *error = tooLong(log);
      return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> items = {
        {"q", query},
        {"fields", "files(id,name,createdTime,size,md5Checksum),nextPageToken"},
        {"orderBy", "createdTime desc"}};
    if (pageToken) {
      items.emplace_back("pageToken", *pageToken);
    }
    const std::string url = endpoints.url(net::Service::googleApi, "/drive/v3/files") + "?" +
                            platform::queryString(items);
    log.log("[listBackupsInBundle] Query: " + query);
    log.log("[listBackupsInBundle] URL: " + url);
    net::URLRequest request(url);
    request.setValue("Bearer " + token, "Authorization");
    const Reply reply = send(std::move(request));
    log.log(format("[listBackupsInBundle] Response code: %ld", reply.status));
    if (reply.error) {
      log.log("[listBackupsInBundle] Error: " + reply.error->localizedDescription);
    }
    if (reply.body) {
      log.log("[listBackupsInBundle] Response: " + maskedExcerpt(*reply.body));
    }
    std::string problem;
    const auto page =
        readPage(reply.status, reply.error, reply.body, replies::readDriveFilePage, &problem);
    if (auto failed = replyError(reply.status, reply.error, problem)) {
      if (!problem.empty()) {
        log.log("[listBackupsInBundle] ❌ Unreadable reply: " + problem);
      }
      *error = std::move(*failed);
      return std::nullopt;
    }
    log.log(format("[listBackupsInBundle] Found %zu files", page->files.size()));
    for (const replies::DriveFile& file : page->files) {
      BackupItem item;
      const std::string& name = file.name;
      log.log("[listBackupsInBundle] File: " + name);
      // The last extension, whatever it is, goes.
      const size_t dot = name.rfind('.');
      item.backupName = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
      item.backupID = file.id;
      item.createdDate =
          parseTimestamp(file.createdTime.value_or("")).value_or(context_.runtime.clock().now());
      const std::string size = file.size.value_or("");
      try {
        item.size = size.empty() ? 0 : static_cast<uint64_t>(std::stoll(size));
      } catch (const std::exception&) {
        item.size = 0;
      }
      item.serviceHash = file.md5Checksum.value_or("");
      backups.push_back(std::move(item));
    }
    pageToken = page->nextPageToken;
  } while (pageToken);
  return backups;
}

std::optional<std::vector<BackupItem>> CloudListing::dropboxBackups(const std::string& folderPath,
                                                                    const std::string& token,
                                                                    Error* error) {
  const auto entries = dropboxEntries(
      folderPath, token, context_.lifecycle,
      [this](net::URLRequest r) { return send(std::move(r)); }, error);
  if (!entries) {
    return std::nullopt;
  }
  constexpr std::string_view kExtension = ".tarsekbackup";
  std::vector<BackupItem> backups;
  for (const replies::DropboxEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (entry.tag != "file" || !name.ends_with(kExtension)) {
      continue;
    }
    BackupItem item;
    item.backupName = name.substr(0, name.size() - kExtension.size());
    item.backupID = entry.pathDisplay;
    // A missing or unreadable time stamp leaves the date at its zero.
    item.createdDate =
        parseTimestamp(entry.serverModified.value_or("")).value_or(platform::TimePoint{});
    item.size = entry.size;
    item.serviceHash = entry.contentHash.value_or("");
    backups.push_back(std::move(item));
  }
  return backups;
}

}  // namespace tarsek
