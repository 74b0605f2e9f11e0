#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_manager.h"

// The POSIX calls that the file manager's sources share: listing a folder, copying and
// removing trees. Only those sources include this.
namespace tarsek::platform::detail {

// Everything `reader` reads from where it stands; nothing when it is null or a read fails.
std::optional<std::string> readToEnd(std::unique_ptr<FileHandle> reader);

// One entry of a folder, with the type that the folder listing gives (DT_UNKNOWN where the
// file system does not say).
struct ListedEntry {
  std::string name;
  unsigned char type;
  bool operator<(const ListedEntry& other) const { return name < other.name; }
};

// The entries of the folder at `path` in name order, without "." and ".."; on failure none,
// and `errorOut` gets the errno (0 on success) (file_manager_listing.cpp).
std::vector<ListedEntry> listedEntries(const std::string& path, int* errorOut);
// The same entries' names.
std::vector<std::string> sortedEntries(const std::string& path, int* errorOut);

// Copies the data of one open file into another, reflink first (file_manager_copy.cpp).
bool copyFileData(int in, int out, uint64_t size, dev_t volume, bool* writing);
// Copies the item `from`, whose lstat is `st`, to `to`, keeping what `mask` leaves of its
// permissions (file_manager_copy.cpp).
bool copyTree(const std::string& from, const struct stat& st, const std::string& to, mode_t mask,
              int* err, bool* created, bool* writing);

// Removes the item at `path`, a folder with everything below it; `err` gets the errno.
bool removeTree(const std::string& path, int* err);
// Removes the folder tree at `root` with `workers` threads: 0, or the first error's errno.
int removeTreeInParallel(const std::string& root, int workers);
// The names of the components of `path` below `root`; `path` must lie strictly inside it.
std::vector<std::string> componentsBelow(const std::string& root, const std::string& path);
// Removes the entry `name` of the open folder `parent` as itself, never through a link: 0, or
// the errno of the first failure.
int removeEntryAt(int parent, const char* name);

}  // namespace tarsek::platform::detail
