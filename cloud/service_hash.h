#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/crypto.h"

namespace tarsek {

// The digest a cloud service keeps of a stored file, computed over bytes as they stream by:
// Google Drive's "md5Checksum" (MD5 of the whole file) or Dropbox's "content_hash" (SHA-256
// over the concatenated SHA-256 digests of each 4 MiB block). Memory stays at one digest state
// whatever the file's size.
class ServiceHash {
 public:
  static constexpr size_t kDropboxBlock = 4u << 20;

  explicit ServiceHash(bool googleDrive);

  void update(const char* bytes, size_t length);
  // Lower-case hex. Once only.
  std::string finish();

  // Whether `listed` (any case) is the digest `computed` names; an empty listing matches
  // nothing.
  static bool same(const std::string& listed, const std::string& computed);

  // The digest of the first `length` bytes of the file at `path`, read in blocks of 1 MiB;
  // nothing when the file cannot be read or is shorter.
  static std::optional<std::string> ofFile(const std::string& path, int64_t length,
                                           bool googleDrive);

 private:
  bool google_;
  std::unique_ptr<platform::Md5> md5_;
  std::unique_ptr<platform::Sha256> block_;  // the block under way
  platform::Sha256 blocks_;                  // over the finished blocks' digests
  size_t inBlock_ = 0;
  bool anyBlock_ = false;
};

}  // namespace tarsek
