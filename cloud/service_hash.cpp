#include "cloud/service_hash.h"

#include <algorithm>
#include <vector>

#include "platform/file_manager.h"

namespace tarsek {

ServiceHash::ServiceHash(bool googleDrive) : google_(googleDrive) {
  if (google_) {
    md5_ = std::make_unique<platform::Md5>();
  } else {
    block_ = std::make_unique<platform::Sha256>();
  }
}

void ServiceHash::update(const char* bytes, size_t length) {
  if (google_) {
    md5_->update(bytes, length);
    return;
  }
  while (length > 0) {
    const size_t take = std::min(length, kDropboxBlock - inBlock_);
    block_->update(bytes, take);
    inBlock_ += take;
    anyBlock_ = true;
    bytes += take;
    length -= take;
    if (inBlock_ == kDropboxBlock) {
      blocks_.update(block_->finish().data(), 32);
      block_ = std::make_unique<platform::Sha256>();
      inBlock_ = 0;
      anyBlock_ = false;
    }
  }
}

std::string ServiceHash::finish() {
  if (google_) {
    return platform::toHex(md5_->finish());
  }
  // A last, shorter block counts; an empty file is the digest of no blocks at all.
  if (anyBlock_) {
    blocks_.update(block_->finish().data(), 32);
  }
  return platform::toHex(blocks_.finish());
}

bool ServiceHash::same(const std::string& listed, const std::string& computed) {
  return !listed.empty() && listed.size() == computed.size() &&
         std::equal(listed.begin(), listed.end(), computed.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

std::optional<std::string> ServiceHash::ofFile(const std::string& path, int64_t length,
                                               bool googleDrive) {
  std::unique_ptr<platform::FileHandle> file =
      platform::PosixFileManager::shared().openForReading(path);
  if (file == nullptr || length < 0) {
    return std::nullopt;
  }
  ServiceHash hash(googleDrive);
  std::vector<char> buffer(1u << 20);
  int64_t left = length;
  while (left > 0) {
    const long got =
        file->read(buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
    if (got <= 0) {
      return std::nullopt;
    }
    hash.update(buffer.data(), static_cast<size_t>(got));
    left -= got;
  }
  return hash.finish();
}

}  // namespace tarsek
