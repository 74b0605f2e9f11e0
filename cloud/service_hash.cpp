#include "cloud/service_hash.h"

#include <algorithm>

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

}  // namespace tarsek
