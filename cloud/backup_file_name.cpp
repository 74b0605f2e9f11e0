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

}  // namespace tarsek
