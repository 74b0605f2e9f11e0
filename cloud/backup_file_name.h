#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarsek {

// The name a backup gets in the cloud: each blank, and each UTF-16 code unit that is not an
// ASCII letter, digit, ".", "-" or "_", becomes "_" (an emoji, two units, becomes "__"); the
// first 100 units are kept and ".tarsekbackup" is appended.
std::string sanitizedCloudFileName(std::string_view backupName);

// A file already in the bundle folder, as the service lists it.
struct StoredCloudFile {
  std::string id;  // the service's handle for it (Drive's ID; Dropbox's path)
  std::string name;
  int64_t size = -1;
  std::string hash;  // the service's own digest (see ServiceHash); empty when not listed
};

// Where an upload of a file of `size` and service digest `hash` goes among `stored`.
struct CloudNameChoice {
  std::string name;
  // Set when a file of one of the backup's names already has this size and digest: that file
  // is this backup, and nothing is sent.
  const StoredCloudFile* sameBackup = nullptr;
};

// The cloud name `name` when no file has it, else the first of "STEM-2.EXT", "STEM-3.EXT", ...
// that no file has, so that an upload never replaces or shadows a different backup. Names are
// compared without regard to ASCII case, as Dropbox compares paths. A file under any of those
// names with the same size and digest is the same backup.
CloudNameChoice chooseCloudFileName(const std::string& name, int64_t size, const std::string& hash,
                                    const std::vector<StoredCloudFile>& stored);

}  // namespace tarsek
