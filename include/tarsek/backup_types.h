#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

// The values that the engine's operations take and give: the facade, its parts and the cloud
// classes share them without depending on one another.
namespace tarsek {

// One local backup as the catalogue lists it.
struct BackupItem {
  std::string backupID;
  std::string backupName;
  platform::TimePoint createdDate;
  uint64_t size = 0;
  std::optional<std::string> sizeString;  // left unset by the catalogue
  bool isAutoBackup = false;              // left false by the catalogue
  // A cloud listing's digest of the file as the service stored it, in hex: Drive's
  // "md5Checksum", Dropbox's "content_hash", as listed; empty when none was.
  std::string serviceHash{};
};

// One leftover in the backup root: "type", "name", "path", "size" and "reason".
using JunkItem = std::map<std::string, std::string>;

// What a check of a backup file found: one line per problem, "<entry or file>: <what is
// wrong>", in the order found.
struct VerificationReport {
  std::vector<std::string> problems;
  bool ok() const { return problems.empty(); }
};

// What a backup that was made could not take in: the container's files that could not be read
// or copied, relative to the container ("Documents/a.txt", "Library/db.sqlite"), sorted. They
// are not in the backup, which holds everything else.
struct BackupReport {
  std::vector<std::string> skippedFiles;
  // The ID of the backup made; empty when none was.
  std::string backupID;
};

// Receives progress reports (status, progress from 0.0 to 1.0, detail) on the main queue.
using ProgressCallback =
    std::function<void(const std::string& status, float progress, const std::string& detail)>;

}  // namespace tarsek
