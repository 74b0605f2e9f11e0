#include "cloud/backup_file_name.h"

#include "layout/file_names.h"
#include "platform/text.h"

namespace tarsek {

namespace {

constexpr size_t kMaxUnits = 100;

bool isKept(char16_t unit) {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
         (unit >= u'0' && unit <= u'9') || unit == u'.' || unit == u'-' || unit == u'_';
}

}  // namespace

std::string sanitizedCloudFileName(std::string_view backupName) {
  std::string name;
  for (const char16_t unit : platform::toUtf16(backupName)) {
    if (name.size() == kMaxUnits) {
      break;
    }
    name += isKept(unit) ? static_cast<char>(unit) : '_';
  }
  return name + layout::kBackupExtension;
}

namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// The name with "-N" before its extension; N = 1 is the name itself.
std::string numberedName(const std::string& name, size_t number) {
  if (number == 1) {
    return name;
  }
  const size_t dot = name.rfind('.');
  const size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
  return name.substr(0, cut) + "-" + std::to_string(number) + name.substr(cut);
}

}  // namespace

CloudNameChoice chooseCloudFileName(const std::string& name, int64_t size, const std::string& hash,
                                    const std::vector<StoredCloudFile>& stored) {
  CloudNameChoice choice;
  // Every taken name is among the first stored.size() + 1 candidates' reach: one more than
  // there are files is always free.
  for (size_t number = 1; number <= stored.size() + 1; ++number) {
    const std::string candidate = numberedName(name, number);
    const std::string lower = lowerAscii(candidate);
    bool taken = false;
    for (const StoredCloudFile& file : stored) {
      if (lowerAscii(file.name) != lower) {
        continue;
      }
      taken = true;
      if (file.size == size && !hash.empty() && lowerAscii(file.hash) == lowerAscii(hash)) {
        choice.name = file.name;
        choice.sameBackup = &file;
        return choice;
      }
    }
    if (!taken && choice.name.empty()) {
      choice.name = candidate;
    }
  }
  return choice;
}

}  // namespace tarsek
