#include "cloud/cloud_backup_reader.h"

#include <algorithm>
#include <cstdio>

#include "cloud/cloud_download.h"
#include "logging/lifecycle_log.h"
#include "platform/dispatch.h"
#include "platform/text.h"
#include "platform/url_session.h"
#include "tarsek/errors.h"

namespace tarsek {

namespace net = platform::net;
using platform::format;

namespace {

// One reader of the backup: a position and the block it last read.
class RangedHandle final : public platform::FileHandle {
 public:
  explicit RangedHandle(CloudBackupReader& reader) : reader_(reader) {}

  long read(void* buffer, size_t length) override {
    const uint64_t size = reader_.size();
    if (position_ >= size || length == 0) {
      return 0;
    }
    const uint64_t index = position_ / CloudBackupReader::kBlockSize;
    if (block_ == nullptr || index != index_) {
      block_ = reader_.block(index);
      index_ = index;
      if (block_ == nullptr) {
        errno = EIO;
        return -1;
      }
    }
    const uint64_t within = position_ - index * CloudBackupReader::kBlockSize;
    if (within >= block_->size()) {
      errno = EIO;
      return -1;
    }
    const size_t count = std::min<size_t>(length, block_->size() - within);
    std::copy_n(block_->data() + within, count, static_cast<char*>(buffer));
    position_ += count;
    return static_cast<long>(count);
  }
  long write(const void*, size_t) override {
    errno = EBADF;
    return -1;
  }
  bool seek(int64_t offset, int whence) override {
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(position_)
                         : whence == SEEK_END ? static_cast<int64_t>(reader_.size())
                                              : -1;
    if (base < 0 || base + offset < 0) {
      errno = EINVAL;
      return false;
    }
    position_ = static_cast<uint64_t>(base + offset);
    return true;
  }
  int64_t tell() override { return static_cast<int64_t>(position_); }
  bool synchronize() override { return false; }
  bool close() override {
    block_.reset();
    return true;
  }

 private:
  CloudBackupReader& reader_;
  uint64_t position_ = 0;
  uint64_t index_ = 0;
  std::shared_ptr<const std::string> block_;
};

// The answer to one ranged request.
struct RangeAnswer {
  long status = 0;
  std::string contentRange;
  std::optional<std::string> body;
  std::optional<Error> error;
};

// Asks for bytes [from, end) of the file `request` names and waits for the answer; the
// session's time-outs end it.
RangeAnswer sendRange(CloudContext& context, net::URLRequest request, uint64_t from, uint64_t end) {
  request.setValue(format("bytes=%llu-%llu", static_cast<unsigned long long>(from),
                          static_cast<unsigned long long>(end - 1)),
                   "Range");
  request.setMaximumResponseLength(static_cast<int64_t>(end - from));
  struct Pending {
    explicit Pending(platform::Clock& clock) : done(0, clock) {}
    platform::dispatch::Semaphore done;
    RangeAnswer answer;
  };
  auto pending = std::make_shared<Pending>(context.runtime.clock());
  auto task = context.session.dataTaskWithRequest(
      std::move(request),
      [pending](const std::string* data, const net::HTTPURLResponse* response, const Error* error) {
        RangeAnswer& answer = pending->answer;
        answer.status = response ? response->statusCode() : 0;
        if (response != nullptr) {
          answer.contentRange = response->valueForHTTPHeaderField("Content-Range").value_or("");
        }
        if (data != nullptr) {
          answer.body.emplace().assign(*data);
        }
        if (error != nullptr) {
          answer.error = *error;
        }
        pending->done.signal();
      });
  task->resume();
  pending->done.wait();
  return std::move(pending->answer);
}

// Whether the answer is the part of the file that begins at `from`: 206 with
// "bytes FIRST-LAST/TOTAL", FIRST at `from` and TOTAL the listed size.
bool continuesAt(const RangeAnswer& answer, uint64_t from, uint64_t size) {
  unsigned long long first = 0;
  unsigned long long last = 0;
  unsigned long long total = 0;
  return answer.status == 206 &&
         std::sscanf(answer.contentRange.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) ==
             3 &&
         first == from && total == size;
}

}  // namespace

std::unique_ptr<CloudBackupReader> CloudBackupReader::open(
    CloudContext& context, AccessTokens& tokens, CloudService service, const BackupItem& item,
    platform::FileManager& local, Error* error) {
  const bool google = service == CloudService::googleDrive;
  const AccessTokenResult token = tokens.accessTokenFor(service);
  if (!token.token) {
    if (token.failure == TokenFailure::notConfigured) {
      *error = google ? errors::kGoogleDriveNotConfigured.error()
                      : errors::kDropboxNotConfigured.error();
    } else {
      *error = google ? errors::kNoGoogleDriveAccessToken.error()
                      : errors::kNoDropboxAccessToken.error();
    }
    return nullptr;
  }
  return std::unique_ptr<CloudBackupReader>(
      new CloudBackupReader(context, service, item, *token.token, local));
}

CloudBackupReader::CloudBackupReader(CloudContext& context, CloudService service, BackupItem item,
                                     std::string accessToken, platform::FileManager& local)
    : FileManagerWrapper(local),
      context_(context),
      google_(service == CloudService::googleDrive),
      item_(std::move(item)),
      token_(std::move(accessToken)) {
  const std::string last = platform::lastPathComponent(item_.backupID);
  path_ = context_.temporaryDirectory + "/cloud/" +
          CloudDownload::localFileName(
              !google_ && last.ends_with(".tarsekbackup") ? last : item_.backupName);
}

uint64_t CloudBackupReader::bytesFetched() const {
  std::lock_guard guard(mutex_);
  return fetched_;
}

std::optional<Error> CloudBackupReader::readFailure() const {
  std::lock_guard guard(mutex_);
  return failure_;
}

bool CloudBackupReader::fileExists(const std::string& path, bool* isDirectory) {
  if (path != path_) {
    return FileManagerWrapper::fileExists(path, isDirectory);
  }
  if (isDirectory != nullptr) {
    *isDirectory = false;
  }
  return true;
}

std::optional<platform::FileAttributes> CloudBackupReader::attributesOfItem(const std::string& path,
                                                                            Error* error) {
  if (path != path_) {
    return FileManagerWrapper::attributesOfItem(path, error);
  }
  platform::FileAttributes attributes;
  attributes.type = platform::FileType::regular;
  attributes.size = item_.size;
  attributes.creationDate = attributes.modificationDate = item_.createdDate;
  attributes.permissions = 0400;
  return attributes;
}

std::optional<std::string> CloudBackupReader::contentsAtPath(const std::string& path) {
  // Never the whole backup in memory.
  return path == path_ ? std::nullopt : FileManagerWrapper::contentsAtPath(path);
}

std::unique_ptr<platform::FileHandle> CloudBackupReader::openForReading(const std::string& path) {
  if (path != path_) {
    return FileManagerWrapper::openForReading(path);
  }
  return std::make_unique<RangedHandle>(*this);
}

std::unique_ptr<platform::FileHandle> CloudBackupReader::openRegularFile(const std::string& path) {
  if (path != path_) {
    return FileManagerWrapper::openRegularFile(path);
  }
  return std::make_unique<RangedHandle>(*this);
}

std::shared_ptr<const std::string> CloudBackupReader::block(uint64_t index) {
  const uint64_t offset = index * kBlockSize;
  if (offset >= item_.size) {
    return nullptr;
  }
  {
    std::unique_lock lock(mutex_);
    // A block another reader is fetching is waited for, not fetched twice.
    for (;;) {
      const auto found = std::find_if(cache_.begin(), cache_.end(),
                                      [&](const auto& entry) { return entry.first == index; });
      if (found != cache_.end()) {
        cache_.splice(cache_.begin(), cache_, found);
        return cache_.front().second;
      }
      if (failure_) {
        return nullptr;
      }
      if (fetching_.insert(index).second) {
        break;
      }
      fetched.wait(lock);
    }
  }
  std::optional<std::string> bytes = fetch(offset, std::min(kBlockSize, item_.size - offset));
  std::shared_ptr<const std::string> shared;
  if (bytes) {
    shared = std::make_shared<const std::string>(std::move(*bytes));
  }
  {
    std::lock_guard guard(mutex_);
    fetching_.erase(index);
    if (shared) {
      cache_.emplace_front(index, shared);
      if (cache_.size() > kCachedBlocks) {
        cache_.pop_back();
      }
    }
  }
  fetched.notify_all();
  return shared;
}

std::optional<std::string> CloudBackupReader::fetch(uint64_t offset, uint64_t length) {
  const net::URLRequest request = CloudDownload::fileRequest(google_, item_, token_);
  const uint64_t end = offset + length;
  std::string got;
  // A dropped connection loses only what had not come: the next request asks for the rest.
  for (int attempt = 0;; ++attempt) {
    const uint64_t from = offset + got.size();
    RangeAnswer answer = sendRange(context_, request, from, end);
    const bool inPlace = continuesAt(answer, from, item_.size);
    if (inPlace && answer.body && !answer.error) {
      {
        std::lock_guard guard(mutex_);
        fetched_ += answer.body->size();
      }
      if (got.empty()) {
        got = std::move(*answer.body);
      } else {
        got += *answer.body;
      }
      if (got.size() == length) {
        return got;
      }
    }
    const bool dropped = answer.error && answer.error->domain == net::kURLErrorDomain &&
                         (answer.error->code == net::kURLErrorNetworkConnectionLost ||
                          answer.error->code == net::kURLErrorTimedOut);
    if ((dropped || (inPlace && answer.body)) && attempt < kMaxResumes) {
      continue;
    }
    // A part of the file other than the one asked for, or of another size than listed: the
    // file changed since it was listed, or the service did not keep to the range.
    const Error failure =
        answer.error ? *answer.error
        : answer.status == 206
            ? errors::kDownloadIncomplete.error()
            : Error(errors::kDomain, answer.status, format(errors::kDownloadFailed, answer.status));
    context_.lifecycle.log(
        format("❌ Cloud read of bytes %llu-%llu failed: %s", static_cast<unsigned long long>(from),
               static_cast<unsigned long long>(end - 1), failure.localizedDescription.c_str()));
    std::lock_guard guard(mutex_);
    failure_ = failure;
    return std::nullopt;
  }
}

}  // namespace tarsek
