#include "cloud/dropbox.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "cloud/backup_file_name.h"
#include "cloud/cloud_replies.h"
#include "cloud/retrying_send.h"
#include "cloud/secret_masking.h"
#include "cloud/service_hash.h"
#include "cloud/token_requests.h"
#include "layout/file_names.h"
#include "logging/lifecycle_log.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/service_endpoints.h"
#include "platform/url_session.h"
#include "tarsek/settings_keys.h"

namespace tarsek {

namespace net = platform::net;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kUploadStatus = "Đang upload...";

// The next code point of UTF-8 `text` at `*pos`, moving `*pos` past it; nothing (and one byte
// on) for a byte that does not start a well-formed sequence.
std::optional<char32_t> nextCodePoint(std::string_view text, size_t* pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*pos);
  size_t length = 0;
  char32_t point = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    ++*pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, least = 0x10000;
  } else {
    ++*pos;
    return std::nullopt;
  }
  if (*pos + length > text.size()) {
    ++*pos;
    return std::nullopt;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(*pos + i) & 0xC0) != 0x80) {
      ++*pos;
      return std::nullopt;
    }
    point = (point << 6) | (byte(*pos + i) & 0x3F);
  }
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    ++*pos;
    return std::nullopt;
  }
  *pos += length;
  return point;
}

bool isUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (!nextCodePoint(text, &pos)) {
      return false;
    }
  }
  return true;
}

void appendUnitEscape(std::string* out, char32_t unit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  *out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    *out += kDigits[(unit >> shift) & 0xF];
  }
}

// Compact JSON; text that is not UTF-8 is replaced rather than thrown over.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string megabytes(int64_t done, int64_t total) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f / %.1f MB", static_cast<double>(done) / 1024.0 / 1024.0,
                static_cast<double>(total) / 1024.0 / 1024.0);
  return text;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

std::string headerDump(const net::HTTPURLResponse* response) {
  if (response == nullptr) {
    return "(null)";
  }
  json fields = json::object();
  for (const auto& [name, value] : response->allHeaderFields()) {
    fields[name] = value;
  }
  return maskedExcerpt(fields.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The "error_summary" of a Dropbox error reply, or "" when it has none that reads.
std::string errorSummary(const std::string* data) {
  std::string problem;
  return data == nullptr
             ? ""
             : replies::readStringMember(*data, "error_summary", Need::optional, &problem)
                   .value_or("");
}

// True when `name` names an entry directly inside a folder: not empty, no "/", not "." or "..".
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

// Everything one retention pass gathers while it reads the folder's pages.
struct Dropbox::RetentionPass {
  std::string bundlePath;
  std::string accessToken;
  std::string keptNameLower;  // the name of the file just uploaded, if any
  int64_t maximum = 0;
  std::vector<replies::DropboxEntry> backups;
  int pages = 0;
  std::function<void()> done;
};

namespace {

// The folder answer an upload waits for; shared with the answer, which may come after the wait
// has given up.
struct PendingFolder {
  explicit PendingFolder(platform::Clock& clock) : answered(0, clock) {}
  platform::dispatch::Semaphore answered;
  std::mutex mutex;
  bool abandoned = false;
  bool ready = false;
};

}  // namespace

// Counts an operation as running for as long as it lives.
class Dropbox::Activity {
 public:
  explicit Activity(Dropbox& owner) : owner_(owner) {}
  ~Activity() { owner_.endActivity(); }
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

 private:
  Dropbox& owner_;
};

struct Dropbox::Upload {
  BackupItem item;
  UploadCompletion completion;
  std::string refreshToken;
  std::string appKey;
  std::string appSecret;
  std::string rootPath;
  ActivityPtr activity;

  std::string accessToken;
  std::string filePath;  // empty until the file is prepared
  bool isOriginalFile = true;
  int64_t size = 0;
  std::string uploadPath;
  std::string bundlePath;
  std::string contentHash;  // the local file's, as the service computes it
  std::shared_ptr<net::URLSession> session;
};

std::string Dropbox::bundleFolderPath(std::string_view rootPath,
                                      std::string_view bundleIdentifier) {
  std::string path = apiPath(rootPath);
  path += '/';
  path += bundleIdentifier;
  return path;
}

std::string Dropbox::apiPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  return std::string(path);
}

std::string Dropbox::headerSafeJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const std::optional<char32_t> point = nextCodePoint(text, &pos);
    if (!point) {
      appendUnitEscape(&out, 0xFFFD);
    } else if (*point < 0x7F) {
      out += static_cast<char>(*point);
    } else if (*point < 0x10000) {
      appendUnitEscape(&out, *point);
    } else {
      const char32_t offset = *point - 0x10000;
      appendUnitEscape(&out, 0xD800 + (offset >> 10));
      appendUnitEscape(&out, 0xDC00 + (offset & 0x3FF));
    }
  }
  return out;
}

Dropbox::ActivityPtr Dropbox::beginActivity() {
  std::lock_guard guard(mutex_);
  ++activities_;
  return std::make_shared<Activity>(*this);
}

void Dropbox::endActivity() {
  // The first block handed over may destroy this object: the loop below uses only locals.
  platform::dispatch::Queue& mainQueue = context_.runtime.mainQueue();
  std::vector<std::function<void()>> blocks;
  {
    std::lock_guard guard(mutex_);
    if (--activities_ > 0) {
      return;
    }
    blocks.swap(idleBlocks_);
  }
  for (auto& block : blocks) {
    mainQueue.async(std::move(block));
  }
}

void Dropbox::notifyWhenIdle(std::function<void()> block) {
  {
    std::lock_guard guard(mutex_);
    if (activities_ > 0) {
      idleBlocks_.push_back(std::move(block));
      return;
    }
  }
  context_.runtime.mainQueue().async(std::move(block));
}

void Dropbox::enqueueUpload(std::function<void()> job) {
  {
    std::lock_guard guard(mutex_);
    if (uploading_) {
      waitingUploads_.push_back(std::move(job));
      return;
    }
    uploading_ = true;
  }
  context_.runtime.globalQueue().async(std::move(job));
}

void Dropbox::uploadEnded() {
  std::function<void()> next;
  {
    std::lock_guard guard(mutex_);
    if (waitingUploads_.empty()) {
      uploading_ = false;
      return;
    }
    next = std::move(waitingUploads_.front());
    waitingUploads_.pop_front();
  }
  context_.runtime.globalQueue().async(std::move(next));
}

void Dropbox::uploadToDropbox(const BackupItem& item, UploadCompletion completion) {
  auto upload = std::make_shared<Upload>();
  upload->item = item;
  upload->completion = std::move(completion);
  const auto refresh = credentials_.credentialForKey(keys::kDropboxRefreshToken);
  const auto appKey = credentials_.credentialForKey(keys::kDropboxAppKey);
  const auto appSecret = credentials_.credentialForKey(keys::kDropboxAppSecret);
  upload->rootPath = credentials_.dropboxRootPath();

  LifecycleLog& log = context_.lifecycle;
  log.log("=== uploadToDropbox START ===");
  log.log("Backup: " + item.backupName);
  log.log("Refresh Token length: " + std::to_string(refresh ? refresh->size() : 0));
  if (!refresh || !appKey || !appSecret) {
    log.log("❌ Dropbox credentials not configured");
    context_.runtime.mainQueue().async([upload] {
      if (upload->completion) {
        upload->completion(false);
      }
    });
    return;
  }
  upload->refreshToken = *refresh;
  upload->appKey = *appKey;
  upload->appSecret = *appSecret;
  log.log("Step 1: Getting access token from refresh token...");
  upload->activity = beginActivity();
  enqueueUpload([this, upload] { runUpload(upload); });
}

bool Dropbox::prepareFile(const std::shared_ptr<Upload>& upload) {
  LifecycleLog& log = context_.lifecycle;
  log.log("Step 2: Preparing backup file...");

  Error error;
  std::optional<platform::Url> url;
  if (context_.prepareBackupForExport) {
    url = context_.prepareBackupForExport(upload->item.backupID, upload->item.backupName, &error);
  }
  const bool failed = !error.domain.empty() || !error.localizedDescription.empty();
  if (!url || failed) {
    fail(upload, "❌ Failed to prepare backup: " +
                     (failed ? error.localizedDescription : std::string("(null)")));
    return false;
  }
  upload->filePath = url->path();
  log.log("✅ Prepared file URL: " + upload->filePath);
  // A path under the backup root is the stored backup itself, which must never be removed.
  upload->isOriginalFile = upload->filePath.starts_with(context_.backupRootPath);
  log.log(std::string("Is original file: ") + (upload->isOriginalFile ? "YES" : "NO"));

  // The file is streamed from disk as it is sent, so only its size is read here; opening it
  // shows that it can be read.
  std::unique_ptr<platform::FileHandle> file =
      upload->filePath.empty()
          ? nullptr
          : platform::PosixFileManager::shared().openForReading(upload->filePath);
  if (file == nullptr || !file->seek(0, SEEK_END) || file->tell() < 0) {
    fail(upload, "❌ Failed to read backup file");
    return false;
  }
  upload->size = file->tell();
  (void)file->close();
  char sizeLine[64];
  std::snprintf(sizeLine, sizeof sizeLine, "✅ Read file data: %.2f MB",
                static_cast<double>(upload->size) / 1024.0 / 1024.0);
  log.log(sizeLine);

  // One pass over the file before it is sent: the digest decides the cloud name and checks
  // the stored copy.
  const std::optional<std::string> hash =
      ServiceHash::ofFile(upload->filePath, upload->size, false);
  if (!hash) {
    fail(upload, "❌ Failed to read backup file");
    return false;
  }
  upload->contentHash = *hash;
  log.log("Local content_hash: " + upload->contentHash);

  return true;
}

void Dropbox::runUpload(const std::shared_ptr<Upload>& upload) {
  LifecycleLog& log = context_.lifecycle;
  context_.lastFailure->clear();
  const AccessTokenResult token =
      tokens_.dropboxAccessToken(upload->refreshToken, upload->appKey, upload->appSecret);
  if (!token.token) {
    fail(upload, "❌ Failed to get access token");
    return;
  }
  upload->accessToken = *token.token;
  log.log("✅ Got access token: " + std::to_string(upload->accessToken.size()) + " chars");
  if (!prepareFile(upload)) {
    return;
  }

  const std::string bundlePath =
      bundleFolderPath(upload->rootPath, context_.host.bundleIdentifier());
  upload->bundlePath = bundlePath;
  const std::string cloudName = sanitizedCloudFileName(upload->item.backupName);
  log.log("Upload path with bundle: " + bundlePath + "/" + cloudName);

  if (!waitForFolder(bundlePath, upload->accessToken)) {
    fail(upload, "❌ Failed to create bundle folder");
    return;
  }
  // A file of the cloud name that is another backup is never replaced: the upload takes a
  // numbered name. One with the same size and digest is this backup, already stored.
  const std::optional<std::vector<StoredCloudFile>> stored = listBundleFolder(*upload);
  if (!stored) {
    fail(upload, "❌ Failed to list bundle folder");
    return;
  }
  const CloudNameChoice choice =
      chooseCloudFileName(cloudName, upload->size, upload->contentHash, *stored);
  upload->uploadPath = bundlePath + "/" + choice.name;
  if (choice.sameBackup != nullptr) {
    log.log("✅ Same backup already in Dropbox: " + upload->uploadPath);
    removeTemporaryCopy(*upload);
    finishUpload(upload, true, lowerAscii(upload->uploadPath));
    return;
  }
  if (choice.name != cloudName) {
    log.log("⚠️ " + cloudName + " holds another backup, uploading as " + choice.name);
  }

  log.log("Step 3: Creating upload request...");
  log.log("Sending upload request to Dropbox...");
  char timeoutLine[64];
  std::snprintf(timeoutLine, sizeof timeoutLine, "Request timeout: %.0f seconds", kUploadTimeout);
  log.log(timeoutLine);
  upload->session = net::URLSession::sessionWithConfiguration(
      net::URLSessionConfiguration::defaultSessionConfiguration(),
      context_.runtime.createSerialQueue("dropbox.upload"));
  if (upload->size <= kSingleUploadLimit) {
    sendSingle(upload);
  } else {
    sendSessionChunk(upload, 0, "");
  }
}

bool Dropbox::waitForFolder(const std::string& path, const std::string& accessToken) {
  auto pending = std::make_shared<PendingFolder>(context_.runtime.clock());
  const platform::SteadyTime deadline =
      pending->answered.deadlineAfter(context_.timeouts.dropboxFolder);
  createDropboxFolderIfNeeded(
      path, accessToken,
      [pending](bool ready) {
        std::lock_guard guard(pending->mutex);
        if (pending->abandoned) {
          return;  // the upload has already failed; a late answer changes nothing
        }
        pending->ready = ready;
        pending->answered.signal();
      },
      deadline);
  if (!pending->answered.waitUntil(deadline)) {
    std::lock_guard guard(pending->mutex);
    // An answer that came between the time-out and the lock still counts.
    if (!pending->answered.waitFor(platform::Duration::zero())) {
      pending->abandoned = true;
      return false;
    }
  }
  std::lock_guard guard(pending->mutex);
  return pending->ready;
}

namespace {

net::URLRequest contentRequest(const std::string& path, const std::string& accessToken,
                               const ordered_json& argument) {
  net::URLRequest request(net::ServiceEndpoints::current().url(net::Service::dropboxContent, path),
                          Dropbox::kUploadTimeout);
  request.setHTTPMethod("POST");
  request.setValue("Bearer " + accessToken, "Authorization");
  request.setValue("application/octet-stream", "Content-Type");
  request.setValue(Dropbox::headerSafeJson(compact(argument)), "Dropbox-API-Arg");
  return request;
}

net::URLRequest rpcRequest(const std::string& path, const std::string& accessToken,
                           const ordered_json& body) {
  net::URLRequest request(net::ServiceEndpoints::current().url(net::Service::dropboxApi, path));
  request.setHTTPMethod("POST");
  request.setValue("Bearer " + accessToken, "Authorization");
  request.setValue("application/json", "Content-Type");
  request.setHTTPBody(compact(body));
  return request;
}

// "add": a file that appeared at the path meanwhile is a conflict, never replaced.
ordered_json commitInfo(const std::string& path) {
  return {{"path", path}, {"mode", "add"}, {"autorename", false}, {"mute", false}};
}

}  // namespace

void Dropbox::sendSingle(const std::shared_ptr<Upload>& upload) {
  sendUploadRequest(
      upload,
      contentRequest("/2/files/upload", upload->accessToken, commitInfo(upload->uploadPath)), 0, -1,
      true,
      [this, upload](const std::string* data, const net::HTTPURLResponse* response,
                     const Error* error) {
        const bool accepted = error == nullptr && response && response->statusCode() == 200;
        uploadAnswered(upload, accepted, data, response, error);
      });
}

void Dropbox::sendUploadRequest(const std::shared_ptr<Upload>& upload, net::URLRequest request,
                                int64_t offset, int64_t length, bool tracked,
                                net::DataTaskCompletion completion) {
  // Every attempt sends the same range of the file again, from its start.
  sendWithRetries(
      context_,
      [this, upload, request = std::move(request), offset, length, tracked](
          int, net::DataTaskCompletion taskCompletion) {
        auto task = upload->session->uploadTaskWithRequestFromParts(
            request, {net::BodyPart::file(upload->filePath, offset, length)},
            std::move(taskCompletion));
        if (tracked) {
          progress_.trackUploadProgress(task, upload->size);
        }
        return task;
      },
      [completion = std::move(completion)](
          const std::string* data, const net::HTTPURLResponse* response, const Error* error,
          const RetrySummary&) { completion(data, response, error); });
}

void Dropbox::sendSessionChunk(const std::shared_ptr<Upload>& upload, int64_t offset,
                               std::string sessionID) {
  const int64_t length = std::min(kSessionChunkSize, upload->size - offset);
  const bool start = sessionID.empty();
  const bool last = offset + length == upload->size;
  const ordered_json cursor = {{"session_id", sessionID}, {"offset", offset}};
  net::URLRequest request =
      start
          ? contentRequest("/2/files/upload_session/start", upload->accessToken, {{"close", false}})
      : last ? contentRequest("/2/files/upload_session/finish", upload->accessToken,
                              {{"cursor", cursor}, {"commit", commitInfo(upload->uploadPath)}})
             : contentRequest("/2/files/upload_session/append_v2", upload->accessToken,
                              {{"cursor", cursor}, {"close", false}});
  sendUploadRequest(
      upload, std::move(request), offset, length, false,
      [this, upload, offset, length, start, last, sessionID](
          const std::string* data, const net::HTTPURLResponse* response, const Error* error) {
        const bool ok = error == nullptr && response && response->statusCode() == 200;
        std::string nextID = sessionID;
        if (ok && start) {
          std::string problem;
          nextID = replies::readStringMember(data ? *data : std::string(), "session_id",
                                             Need::required, &problem)
                       .value_or("");
          if (!problem.empty()) {
            context_.lifecycle.log("❌ Unreadable reply: " + problem);
          }
        }
        if (!ok || nextID.empty()) {
          uploadAnswered(upload, false, data, response, error);
          return;
        }
        const int64_t sent = offset + length;
        // One request carries one chunk, so its byte counters cannot tell how far the whole
        // file has gone: the chunks that have arrived do.
        if (context_.reportProgress) {
          context_.reportProgress(kUploadStatus,
                                  static_cast<float>(0.1 + 0.8 * static_cast<double>(sent) /
                                                               static_cast<double>(upload->size)),
                                  megabytes(sent, upload->size));
        }
        if (last) {
          uploadAnswered(upload, true, data, response, error);
        } else {
          sendSessionChunk(upload, sent, nextID);
        }
      });
}

std::optional<std::vector<StoredCloudFile>> Dropbox::listBundleFolder(const Upload& upload) {
  std::vector<StoredCloudFile> files;
  std::string cursor;
  for (int page = 0; page < replies::kMaxListingPages; ++page) {
    net::URLRequest request =
        cursor.empty()
            ? rpcRequest("/2/files/list_folder", upload.accessToken,
                         {{"path", upload.bundlePath},
                          {"recursive", false},
                          {"include_media_info", false},
                          {"include_deleted", false},
                          {"include_has_explicit_shared_members", false}})
            : rpcRequest("/2/files/list_folder/continue", upload.accessToken, {{"cursor", cursor}});
    const std::optional<HTTPReply> reply = sendAndWait(context_, std::move(request), std::nullopt);
    if (!reply || reply->error || reply->status != 200) {
      context_.lifecycle.log("❌ Failed to list bundle folder: HTTP " +
                             std::to_string(reply ? reply->status : 0));
      return std::nullopt;
    }
    std::string problem;
    std::optional<replies::DropboxFolderPage> read =
        replies::readDropboxFolderPage(reply->body, &problem);
    if (!read) {
      context_.lifecycle.log("❌ Unreadable reply: " + problem);
      return std::nullopt;
    }
    for (const replies::DropboxEntry& entry : read->entries) {
      if (entry.tag == "file" || entry.tag == "folder") {
        // A folder of the name takes the name too; it never has the backup's digest.
        files.push_back({entry.pathLower, entry.name,
                         entry.tag == "file" ? static_cast<int64_t>(entry.size) : -1,
                         entry.contentHash.value_or("")});
      }
    }
    if (!read->hasMore || read->cursor.empty()) {
      return files;
    }
    cursor = read->cursor;
  }
  context_.lifecycle.log("❌ Bundle folder listing stopped after " +
                         std::to_string(replies::kMaxListingPages) + " pages");
  return std::nullopt;
}

bool Dropbox::storedCopyMatches(const Upload& upload, const std::string& data) {
  LifecycleLog& log = context_.lifecycle;
  std::string problem;
  const json reply = parseReply(data, &problem);
  const ReplyMembers members(reply, "the reply", problem);
  const std::optional<uint64_t> size = members.unsignedInteger("size");
  const std::string hash = members.string("content_hash").value_or("");
  if (!problem.empty()) {
    log.log("❌ Unreadable reply: " + problem);
  }
  if (size && *size == static_cast<uint64_t>(upload.size) &&
      ServiceHash::same(hash, upload.contentHash)) {
    log.log("✅ Stored copy matches: " + std::to_string(*size) + " bytes, content_hash " + hash);
    return true;
  }
  log.log("❌ Stored copy differs: " + (size ? std::to_string(*size) : std::string("(null)")) +
          " of " + std::to_string(upload.size) + " bytes, content_hash " +
          (hash.empty() ? std::string("(null)") : maskedExcerpt(hash)) + " against " +
          upload.contentHash);
  context_.lastFailure->record("the service stored a damaged copy, which was deleted");
  return false;
}

void Dropbox::uploadAnswered(const std::shared_ptr<Upload>& upload, bool accepted,
                             const std::string* data, const net::HTTPURLResponse* response,
                             const Error* error) {
  LifecycleLog& log = context_.lifecycle;
  const long status = response ? response->statusCode() : 0;
  log.log("===== UPLOAD RESPONSE =====");
  log.log("HTTP Status Code: " + std::to_string(status));
  if (error != nullptr) {
    log.log("❌ Network Error: " + error->localizedDescription);
    log.log("Error Code: " + std::to_string(error->code));
    log.log("Error Domain: " + error->domain);
  }
  if (data != nullptr && !data->empty()) {
    log.log("Response Body: " + (isUtf8(*data) ? maskedExcerpt(*data) : "(unable to decode)"));
    log.log("Response Length: " + std::to_string(data->size()) + " bytes");
  } else {
    log.log("❌ No response data");
  }
  log.log("Response Headers: " + headerDump(response));
  log.log("=========================");
  // Nothing more goes through the upload's own session; letting go of it closes its
  // connections now rather than when the progress timer lets go of the last task.
  upload->session.reset();

  if (accepted && !storedCopyMatches(*upload, data ? *data : std::string())) {
    // The damaged copy is the one just sent: it goes, and no retention pass runs, so that no
    // good backup is deleted in its favour.
    deleteDropboxFile(upload->uploadPath, upload->accessToken);
    removeTemporaryCopy(*upload);
    log.log("❌ Upload failed: the stored copy does not match the local file");
    finishUpload(upload, false, std::nullopt);
    return;
  }
  const std::string summary = errorSummary(data);
  if (!accepted &&
      (error != nullptr || (status == 409 && (summary.starts_with("path/conflict/") ||
                                              summary.starts_with("lookup_failed/"))))) {
    // The answer may have been lost after the file was stored (a retry then meets the stored
    // file, or a finished session): a file of the name with the same size and digest is this
    // upload, done.
    context_.runtime.globalQueue().async(
        [this, upload, status] { finishIfStoredAlready(upload, status); });
    return;
  }
  removeTemporaryCopy(*upload);

  if (accepted) {
    log.log("✅ Dropbox upload successful");
    // The stored file as the service names it; the retention pass must leave it alone. A
    // reply that does not say which file that is deletes nothing.
    std::string problem;
    const std::optional<std::string> stored = replies::readStringMember(
        data ? *data : std::string(), "path_lower", Need::optional, &problem);
    if (!problem.empty()) {
      log.log("⚠️ Unreadable upload reply, old backups are kept: " + problem);
      finishUpload(upload, true, std::nullopt);
    } else {
      finishUpload(upload, true, stored.value_or(upload->uploadPath));
    }
  } else {
    log.log("❌ Upload failed with HTTP " + std::to_string(status));
    finishUpload(upload, false, std::nullopt);
  }
}

void Dropbox::finishIfStoredAlready(const std::shared_ptr<Upload>& upload, long status) {
  const auto stored = listBundleFolder(*upload);
  const std::string name = upload->uploadPath.substr(upload->uploadPath.rfind('/') + 1);
  const bool found =
      stored && std::any_of(stored->begin(), stored->end(), [&](const StoredCloudFile& file) {
        return lowerAscii(file.name) == lowerAscii(name) && file.size == upload->size &&
               ServiceHash::same(file.hash, upload->contentHash);
      });
  removeTemporaryCopy(*upload);
  if (found) {
    context_.lastFailure->clear();
    context_.lifecycle.log("✅ Upload already stored, its answer was lost: " + upload->uploadPath);
    finishUpload(upload, true, lowerAscii(upload->uploadPath));
  } else {
    context_.lifecycle.log("❌ Upload failed with HTTP " + std::to_string(status));
    finishUpload(upload, false, std::nullopt);
  }
}

void Dropbox::removeTemporaryCopy(const Upload& upload) {
  std::string temporary = context_.temporaryDirectory;
  while (!temporary.empty() && temporary.back() == '/') {
    temporary.pop_back();
  }
  // Only a copy made for this upload inside the temporary directory goes; the stored backup
  // and anything elsewhere stay.
  if (!upload.isOriginalFile && !temporary.empty() &&
      upload.filePath.starts_with(temporary + "/")) {
    (void)platform::PosixFileManager::shared().removeItem(upload.filePath);
    context_.lifecycle.log("Cleaned up temp file");
  } else {
    context_.lifecycle.log("⚠️ Keeping original file (not deleting)");
  }
}

void Dropbox::fail(const std::shared_ptr<Upload>& upload, const std::string& message) {
  context_.lifecycle.log(message);
  if (!upload->filePath.empty()) {
    // A copy made for an upload that never sent it would otherwise stay behind for good.
    removeTemporaryCopy(*upload);
  }
  finishUpload(upload, false, std::nullopt);
}

void Dropbox::finishUpload(const std::shared_ptr<Upload>& upload, bool success,
                           const std::optional<std::string>& keptPath) {
  context_.runtime.mainQueue().async([upload, success] {
    if (upload->completion) {
      upload->completion(success);
    }
  });
  // The next upload starts once this one's retention pass has read the folder, so that two
  // passes never choose from the same listing.
  auto release = [this, upload] {
    uploadEnded();
    upload->activity.reset();
  };
  if (keptPath) {
    retention(upload->rootPath, upload->accessToken, *keptPath, std::move(release));
  } else {
    release();
  }
}

void Dropbox::createDropboxFolderIfNeeded(const std::string& path, const std::string& accessToken,
                                          std::function<void(bool)> completion,
                                          std::optional<platform::SteadyTime> deadline) {
  ActivityPtr activity = beginActivity();
  LifecycleLog& log = context_.lifecycle;
  platform::dispatch::MainQueue& mainQueue = context_.runtime.mainQueue();
  sendWithRetries(
      context_,
      rpcRequest("/2/files/create_folder_v2", accessToken, {{"path", path}, {"autorename", false}}),
      [&log, &mainQueue, path, activity, completion = std::move(completion)](
          const std::string* data, const net::HTTPURLResponse* response, const Error* error,
          const RetrySummary&) mutable {
        const long status = response && error == nullptr ? response->statusCode() : 0;
        // Only a folder already at the path means it exists: any other conflict (a file in the
        // way, a malformed path, no permission, no space) leaves nowhere to upload to.
        const bool ready =
            status == 200 ||
            (status == 409 && errorSummary(data).starts_with("path/conflict/folder"));
        if (ready) {
          log.log("✅ Bundle folder ready: " + path);
        } else {
          log.log("❌ Failed to create folder: HTTP " + std::to_string(status));
          if (data != nullptr && !data->empty()) {
            log.log("Error response: " + maskedExcerpt(*data));
          }
        }
        mainQueue.async(
            [completion = std::move(completion), ready, activity = std::move(activity)]() mutable {
              if (completion) {
                completion(ready);
              }
              activity.reset();
            });
      },
      deadline);
}

void Dropbox::manageDropboxBackupCount(const std::string& rootPath, const std::string& accessToken,
                                       const std::string& keptPath) {
  retention(rootPath, accessToken, keptPath, nullptr);
}

void Dropbox::retention(const std::string& rootPath, const std::string& accessToken,
                        const std::string& keptPath, std::function<void()> done) {
  const int64_t maximum = credentials_.maxCloudBackups();
  if (maximum <= 0) {
    if (done) {
      done();
    }
    return;
  }
  auto pass = std::make_shared<RetentionPass>();
  pass->bundlePath = bundleFolderPath(rootPath, context_.host.bundleIdentifier());
  pass->accessToken = accessToken;
  // The file just uploaded lies in the bundle folder: its name alone tells it apart there.
  pass->keptNameLower =
      keptPath.empty() ? "" : lowerAscii(keptPath.substr(keptPath.rfind('/') + 1));
  pass->maximum = maximum;
  pass->done = std::move(done);
  context_.lifecycle.log("[manageDropboxBackupCount] Checking bundle path: " + pass->bundlePath);
  listPage(pass, beginActivity(), "");
}

void Dropbox::listPage(const std::shared_ptr<RetentionPass>& pass, ActivityPtr activity,
                       const std::string& cursor) {
  net::URLRequest request =
      cursor.empty()
          ? rpcRequest("/2/files/list_folder", pass->accessToken,
                       {{"path", pass->bundlePath},
                        {"recursive", false},
                        {"include_media_info", false},
                        {"include_deleted", false},
                        {"include_has_explicit_shared_members", false}})
          : rpcRequest("/2/files/list_folder/continue", pass->accessToken, {{"cursor", cursor}});
  sendWithRetries(
      context_, std::move(request),
      [this, pass, activity](const std::string* data, const net::HTTPURLResponse* response,
                             const Error* error, const RetrySummary&) mutable {
        LifecycleLog& log = context_.lifecycle;
        const long status = response && error == nullptr ? response->statusCode() : 0;
        std::string problem;
        auto page = status == 200 ? replies::readDropboxFolderPage(data ? *data : "", &problem)
                                  : std::nullopt;
        const bool firstPage = pass->pages++ == 0;
        if (!page) {
          if (status == 409 && firstPage) {
            log.log("[manageDropboxBackupCount] Bundle folder not found yet: " + pass->bundlePath);
          } else {
            log.log("[manageDropboxBackupCount] ❌ Failed to list folder: HTTP " +
                    std::to_string(status));
            if (data != nullptr && !data->empty()) {
              log.log("Error response: " + maskedExcerpt(*data));
            }
            if (!problem.empty()) {
              log.log("[manageDropboxBackupCount] ❌ Unreadable reply: " + problem);
            }
          }
          endPass(pass);
          activity.reset();
          return;
        }
        for (replies::DropboxEntry& entry : page->entries) {
          if (entry.tag != "file" || !entry.name.ends_with(layout::kBackupExtension)) {
            continue;
          }
          // Only a file directly in the folder that was listed counts, and is deleted by the
          // path made of that folder and its name: nothing elsewhere is ever deleted, whatever
          // path or name the listing gives an entry.
          if (!isPlainName(entry.name)) {
            log.log("[manageDropboxBackupCount] ⚠️ Ignored, not a name in the folder: " +
                    entry.name);
            continue;
          }
          pass->backups.push_back(std::move(entry));
        }
        if (page->hasMore && !page->cursor.empty()) {
          if (pass->pages == replies::kMaxListingPages) {
            // Nothing is chosen from a partial list.
            log.log("[manageDropboxBackupCount] ❌ Listing stopped after " +
                    std::to_string(pass->pages) + " pages");
            endPass(pass);
            activity.reset();
            return;
          }
          listPage(pass, std::move(activity), page->cursor);
          return;
        }
        chooseSurplus(*pass);
        endPass(pass);
        activity.reset();
      });
}

void Dropbox::chooseSurplus(RetentionPass& pass) {
  LifecycleLog& log = context_.lifecycle;
  const size_t count = pass.backups.size();
  log.log("[manageDropboxBackupCount] Found " + std::to_string(count) + " backup files");
  // The service's time stamps have a fixed width in UTC, so their text order is time order.
  std::stable_sort(pass.backups.begin(), pass.backups.end(),
                   [](const replies::DropboxEntry& a, const replies::DropboxEntry& b) {
                     return a.serverModified.value_or("") < b.serverModified.value_or("");
                   });
  const int64_t surplus = static_cast<int64_t>(count) - pass.maximum;
  if (surplus <= 0) {
    log.log("[manageDropboxBackupCount] No cleanup needed (" + std::to_string(count) +
            " <= " + std::to_string(pass.maximum) + ")");
    return;
  }
  log.log("[manageDropboxBackupCount] Deleting " + std::to_string(surplus) +
          " old backups (max: " + std::to_string(pass.maximum) + ")");
  int64_t left = surplus;
  for (const replies::DropboxEntry& entry : pass.backups) {
    if (left == 0) {
      break;
    }
    if (!pass.keptNameLower.empty() && lowerAscii(entry.name) == pass.keptNameLower) {
      continue;
    }
    log.log("[manageDropboxBackupCount] Deleting: " + entry.name);
    deleteDropboxFile(pass.bundlePath + "/" + entry.name, pass.accessToken);
    --left;
  }
}

void Dropbox::endPass(const std::shared_ptr<RetentionPass>& pass) {
  if (pass->done) {
    auto done = std::move(pass->done);
    pass->done = nullptr;
    done();
  }
}

void Dropbox::deleteDropboxFile(const std::string& path, const std::string& accessToken) {
  ActivityPtr activity = beginActivity();
  LifecycleLog& log = context_.lifecycle;
  log.log("Deleting old backup from Dropbox: " + path);
  sendWithRetries(context_, rpcRequest("/2/files/delete_v2", accessToken, {{"path", path}}),
                  [&log, activity](const std::string*, const net::HTTPURLResponse* response,
                                   const Error* error, const RetrySummary&) mutable {
                    if (error == nullptr && response && response->statusCode() == 200) {
                      log.log("Old backup deleted from Dropbox successfully");
                    } else {
                      log.log("Failed to delete old backup from Dropbox");
                    }
                    activity.reset();
                  });
}

}  // namespace tarsek
