#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/file_manager.h"

namespace tarsek::platform {

// A file manager whose whole tree lives in memory, for tests that need many files fast or a
// tree no disk holds; it never touches the disk.
//
// It behaves as `PosixFileManager` does on a local file system, with the same errors (domain,
// code, description) for the same failures: a missing item, a file where a folder is expected,
// an item in the way, a folder moved into itself, names over 255 bytes, paths of 4096 or more.
// Paths start at the tree's root ("a/b" is "/a/b"); ".", ".." and links resolve as the
// kernel resolves them. Items get the permissions their call asks for, with no creation mask
// (0755 and 0644 by default); a folder's size is 4096, a link's its destination's length.
// Dates come from the clock (or the fixed time) when an item is made or changed.
//
// Any thread: one lock guards the tree, and handles and enumerators, which keep the tree
// alive and may outlive the manager, take it too.
class MemoryFileManager final : public FileManager {
 public:
  // Dates come from `clock`, which must outlive the manager and its handles.
  explicit MemoryFileManager(const Clock& clock);
  // Every date is `fixedTime`.
  explicit MemoryFileManager(TimePoint fixedTime);
  ~MemoryFileManager() override;
  MemoryFileManager(const MemoryFileManager&) = delete;
  MemoryFileManager& operator=(const MemoryFileManager&) = delete;

  bool fileExists(const std::string& path, bool* isDirectory) override;
  [[nodiscard]] bool createDirectory(const std::string& path, bool withIntermediates, Error* error,
                                     mode_t mode) override;
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                              Error* error) override;
  std::unique_ptr<DirectoryEnumerator> enumerator(const std::string& path) override;
  [[nodiscard]] bool copyItem(const std::string& from, const std::string& to, Error* error,
                              mode_t permissionMask) override;
  [[nodiscard]] bool moveItem(const std::string& from, const std::string& to,
                              Error* error) override;
  [[nodiscard]] bool replaceItem(const std::string& from, const std::string& to,
                                 Error* error) override;
  [[nodiscard]] bool linkItem(const std::string& from, const std::string& to,
                              Error* error) override;
  [[nodiscard]] bool removeItem(const std::string& path, Error* error) override;
  std::optional<FileAttributes> attributesOfItem(const std::string& path, Error* error) override;
  std::optional<std::string> contentsAtPath(const std::string& path) override;
  [[nodiscard]] bool writeAtomically(const std::string& path, std::string_view data, Error* error,
                                     mode_t mode) override;
  std::unique_ptr<FileHandle> openForReading(const std::string& path) override;
  std::unique_ptr<FileHandle> openRegularFile(const std::string& path) override;
  std::unique_ptr<FileHandle> openForWriting(const std::string& path, WriteMode mode,
                                             mode_t permissions) override;
  [[nodiscard]] bool setExcludedFromBackup(const std::string& path, bool excluded,
                                           Error* error) override;
  // What `setFreeSpace` last set, for any existing path; unlimited (UINT64_MAX) until then.
  // Nothing when `path` does not exist or a test made the volume unaskable.
  std::optional<uint64_t> freeSpaceForPath(const std::string& path) override;

  // What a test needs to build and inspect a tree beyond the interface. Errors as above.

  // Makes a symbolic link at `path` that points at `destination` (kept as given, relative or
  // absolute; it need not exist). Fails when something is at `path`.
  [[nodiscard]] bool createSymbolicLink(const std::string& path, const std::string& destination,
                                        Error* error = nullptr);
  // The destination of the link at `path`; nothing when `path` is not a symbolic link.
  std::optional<std::string> destinationOfSymbolicLink(const std::string& path,
                                                       Error* error = nullptr);
  // Sets the modification date or the permission bits of the item at `path` (a link is
  // followed).
  [[nodiscard]] bool setModificationDate(const std::string& path, TimePoint date,
                                         Error* error = nullptr);
  [[nodiscard]] bool setPermissions(const std::string& path, uint32_t permissions,
                                    Error* error = nullptr);
  // Whether `setExcludedFromBackup` marked the item (a link is followed); false when nothing is
  // there.
  bool isExcludedFromBackup(const std::string& path);
  // The free space every path reports from now on (nothing: the volume cannot be asked).
  // Writing does not use it up; it is what a test says the volume has.
  void setFreeSpace(std::optional<uint64_t> bytes);
  // The most bytes the files of the tree may hold from now on (nothing: no limit), as a
  // volume of that size holds them: a write that would go past it writes what fits and fails
  // with ENOSPC (errno), a copy or an atomic write that does not fit fails with code 640 and
  // leaves nothing. Folders and links take no room; a file with two names counts once. It does
  // not change what `freeSpaceForPath` reports.
  void setSpaceLimit(std::optional<uint64_t> bytes);
  // The bytes the files of the tree hold now.
  uint64_t usedSpace();

 private:
  struct Tree;
  std::shared_ptr<Tree> tree_;
};

}  // namespace tarsek::platform
