// Folder listings, which copying, removal and the POSIX calls all read.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file_manager_detail.h"

namespace tarsek::platform {

namespace detail {

std::vector<ListedEntry> listedEntries(const std::string& path, int* errorOut) {
  std::vector<ListedEntry> entries;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    *errorOut = errno;
    return entries;
  }
  *errorOut = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      entries.push_back(ListedEntry{entry->d_name, entry->d_type});
    }
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> sortedEntries(const std::string& path, int* errorOut) {
  std::vector<std::string> names;
  for (ListedEntry& entry : listedEntries(path, errorOut)) {
    names.push_back(std::move(entry.name));
  }
  return names;
}

}  // namespace detail

}  // namespace tarsek::platform
