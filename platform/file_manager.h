#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/clock.h"

namespace tarsek::platform {

enum class FileType { regular, directory, symbolicLink, other };

// Permissions for what only the owner may read: files and folders that can hold secrets.
constexpr mode_t kOwnerOnlyFileMode = 0600;
constexpr mode_t kOwnerOnlyFolderMode = 0700;

// The name of the item that a write through `writeAtomically` was for, when `name` is the
// temporary file such a write leaves beside it if it is stopped (".<name>.tmp-XXXXXX").
std::optional<std::string> atomicWriteTarget(std::string_view name);

// What `attributesOfItemAtPath:` reports. A symbolic link is described itself, not followed.
struct FileAttributes {
  FileType type = FileType::other;
  uint64_t size = 0;
  TimePoint creationDate;
  TimePoint modificationDate;
  uint32_t permissions = 0;
};

// An open file. Every call reports failure instead of throwing; after a failed or short read
// or write, errno tells why (ENOSPC or EDQUOT: the volume has no room left).
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  // Reads up to `length` bytes: the count read, 0 at the end, -1 on a read error.
  [[nodiscard]] virtual long read(void* buffer, size_t length) = 0;
  // Writes up to `length` bytes and returns how many were written (-1 on error).
  [[nodiscard]] virtual long write(const void* data, size_t length) = 0;
  // Moves to `offset` from the start (SEEK_SET), the current position (SEEK_CUR) or the end
  // (SEEK_END).
  [[nodiscard]] virtual bool seek(int64_t offset, int whence) = 0;
  bool seekToEnd() { return seek(0, 2); }
  // The current position, -1 on error.
  virtual int64_t tell() = 0;
  // Forces what was written to storage.
  [[nodiscard]] virtual bool synchronize() = 0;
  // Starts writing what was written so far to storage and returns without waiting for it, so
  // that a later `synchronize` has less to wait for; that call is still what makes it durable.
  // Does nothing where the storage has no such thing.
  virtual void startWriteback() {}
  [[nodiscard]] virtual bool close() = 0;
};

// Walks a folder tree in pre-order, yielding paths relative to the folder. Entries of one
// folder come in name order. Symbolic links are yielded but never followed into folders.
class DirectoryEnumerator {
 public:
  virtual ~DirectoryEnumerator() = default;
  virtual std::optional<std::string> nextObject() = 0;
  // Leaves out everything below the folder that `nextObject` returned last.
  virtual void skipDescendants() = 0;
  // The type of the item that `nextObject` returned last, as the walk found it (a link is a
  // link), without asking the file system again; nothing when the walk does not know it, and
  // the caller reads the item's attributes instead.
  virtual std::optional<FileType> lastObjectType() const { return std::nullopt; }
};

// How a file is opened for writing; such a handle can also read back what is there.
enum class WriteMode {
  existing,   // the file must exist; writing starts at its beginning (`fileHandleForWriting`)
  truncate,   // created when missing, emptied when present (an output stream)
  createNew,  // created; fails when anything (a link too) is already there
};

// The file manager the engine works through. Every call is safe from any thread. Errors
// come back in the platform's domain "NSCocoaErrorDomain" with the failing path named.
class FileManager {
 public:
  virtual ~FileManager() = default;

  // True when an item exists at `path` (a symbolic link is followed); `isDirectory` tells
  // whether it is a folder.
  virtual bool fileExists(const std::string& path, bool* isDirectory = nullptr) = 0;
  // Makes a folder (and, with `withIntermediates`, every missing folder above it) with the
  // permission bits `mode`, less the process's file-creation mask; folders already there are
  // left as they are.
  [[nodiscard]] virtual bool createDirectory(const std::string& path, bool withIntermediates,
                                             Error* error = nullptr, mode_t mode = 0755) = 0;
  // Names of the folder's entries, one level, in name order.
  virtual std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                      Error* error = nullptr) = 0;
  // Null when the folder cannot be opened.
  virtual std::unique_ptr<DirectoryEnumerator> enumerator(const std::string& path) = 0;
  // Copies a file, a symbolic link (as a link) or a folder tree, keeping permissions and
  // modification dates. Fails when something exists at `to`. Every permission bit outside
  // `permissionMask` is cleared in the copy, which never has it at any moment (files are made
  // 0600 and folders 0700, and get their permissions once complete); a folder also keeps the
  // search bit of each class whose read bit the mask keeps, so 0600 makes folders 0700.
  [[nodiscard]] virtual bool copyItem(const std::string& from, const std::string& to,
                                      Error* error = nullptr, mode_t permissionMask = 07777) = 0;
  // Moves an item. Fails (EEXIST) when something exists at `to`, also when another writer puts
  // it there at the same moment: the rename itself refuses to replace.
  [[nodiscard]] virtual bool moveItem(const std::string& from, const std::string& to,
                                      Error* error = nullptr) = 0;
  // Renames `from` to `to`, replacing a file at `to` in one step.
  [[nodiscard]] virtual bool replaceItem(const std::string& from, const std::string& to,
                                         Error* error = nullptr) = 0;
  // Gives the file at `from` a second name, `to`: both name the same file until one of them
  // is removed. Fails when something exists at `to`, when `from` is a folder, and where the
  // volume keeps one name per file or `to` is on another volume; this default makes none.
  [[nodiscard]] virtual bool linkItem(const std::string& from, const std::string& to,
                                      Error* error = nullptr);
  // Copies the regular file at `from` into a file without a name in `to`'s folder, syncs it,
  // and only then names it `to`, which never replaces an item there: a process that dies
  // meanwhile leaves nothing anywhere. The copy keeps the modification date and the permission
  // bits that `permissionMask` leaves, and is 0600 while it is written. Nothing when the volume
  // cannot make a file without a name (nothing was made; the caller copies another way, as
  // this default always asks); else whether it worked, with the error.
  [[nodiscard]] virtual std::optional<bool> copyFileWithoutName(const std::string& from,
                                                                const std::string& to,
                                                                Error* error = nullptr,
                                                                mode_t permissionMask = 07777);
  // Removes a file, link or whole folder tree. Fails when nothing exists at `path`.
  [[nodiscard]] virtual bool removeItem(const std::string& path, Error* error = nullptr) = 0;
  // The same removal, with up to `workers` threads removing separate subtrees of a folder at
  // once (the caller's thread among them). On failure some of the tree may be gone; the error
  // names `path`. This default removes with `removeItem`.
  [[nodiscard]] virtual bool removeItemInParallel(const std::string& path, int workers,
                                                  Error* error = nullptr) {
    (void)workers;
    return removeItem(path, error);
  }
  // Removes the item at `path`, strictly inside the folder `root` (isStrictlyInside), reached
  // from `root` one folder at a time without following a link: a link or a non-folder on the
  // way fails the call and removes nothing, so a path read from a file anything can write never
  // leads the removal out of `root` (`root` itself is taken as it is). The item goes as itself
  // (a link as the link), a folder through its own folders, never through a link in it. Fails
  // when nothing is at `path`. This default: `reachesWithoutLink` on the way, then `removeItem`.
  [[nodiscard]] virtual bool removeItemBelow(const std::string& root, const std::string& path,
                                             Error* error = nullptr);
  virtual std::optional<FileAttributes> attributesOfItem(const std::string& path,
                                                         Error* error = nullptr) = 0;
  virtual std::optional<std::string> contentsAtPath(const std::string& path) = 0;
  // Writes through a temporary file that is synced and renamed into place, then syncs the
  // folder, so readers see the old or the new content and never a part.
  [[nodiscard]] virtual bool writeAtomically(const std::string& path, std::string_view data,
                                             Error* error = nullptr, mode_t mode = 0644) = 0;
  // Null when nothing is there, it cannot be opened, or it is a folder.
  virtual std::unique_ptr<FileHandle> openForReading(const std::string& path) = 0;
  // Opens the regular file at `path` for reading without following a symbolic link there and
  // without blocking: null when `path` is a link (even one to a file), a folder, a device, a
  // FIFO or a socket, or cannot be opened. Links in the folders above `path` are followed.
  virtual std::unique_ptr<FileHandle> openRegularFile(const std::string& path) = 0;
  // A file that `mode` creates gets the permission bits `permissions`, less the process's
  // file-creation mask, from the start; an existing file keeps its own.
  virtual std::unique_ptr<FileHandle> openForWriting(const std::string& path, WriteMode mode,
                                                     mode_t permissions = 0644) = 0;
  // The resource value that keeps an item out of the platform's own device backups.
  [[nodiscard]] virtual bool setExcludedFromBackup(const std::string& path, bool excluded,
                                                   Error* error = nullptr) = 0;
  // The bytes an unprivileged writer may still put on the volume that holds `path` (which
  // must exist), as the platform's available-capacity resource value gives them. Nothing
  // when the volume cannot be asked.
  virtual std::optional<uint64_t> freeSpaceForPath(const std::string& path) = 0;

  // The whole content of the regular file at `path`, read through `openRegularFile`: nothing
  // for a link, a folder, a device, a FIFO or a socket.
  std::optional<std::string> contentsOfRegularFile(const std::string& path);
  // True when `path` lies strictly inside `root` and no item between them (not `root`, not
  // `path`) is a link or anything else but a folder, each looked at without following it. A
  // folder that is missing leads nowhere and passes.
  bool reachesWithoutLink(const std::string& root, const std::string& path);
  // Every path below `path`, relative to it, in enumeration order.
  std::vector<std::string> subpaths(const std::string& path);
  // The sum of the sizes of every entry below `path` whose attributes can be read (folder
  // entries count with their own size).
  uint64_t totalSizeBelow(const std::string& path);
  // Removes a work file or folder that is no longer wanted, when one is there. Nothing depends
  // on it being gone, so a failure is only written to the system log ("[FileManager] ..."):
  // the item stays behind as a leftover. True when nothing is at `path` afterwards.
  bool discardItem(const std::string& path);
  // Appends `data` at the end of an existing file, written through at once (a process that
  // dies afterwards leaves it in the file), and with `synchronize` forces it to storage.
  // `opened` tells whether the file could be opened at all.
  [[nodiscard]] bool appendToExistingFile(const std::string& path, std::string_view data,
                                          bool* opened, bool synchronize = true);
  // Forces what was written to the existing file at `path` to storage.
  [[nodiscard]] bool synchronizeFile(const std::string& path);
};

// The file manager over POSIX calls.
class PosixFileManager final : public FileManager {
 public:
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
  [[nodiscard]] std::optional<bool> copyFileWithoutName(const std::string& from,
                                                        const std::string& to, Error* error,
                                                        mode_t permissionMask) override;
  [[nodiscard]] bool removeItem(const std::string& path, Error* error) override;
  [[nodiscard]] bool removeItemInParallel(const std::string& path, int workers,
                                          Error* error) override;
  [[nodiscard]] bool removeItemBelow(const std::string& root, const std::string& path,
                                     Error* error) override;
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
  std::optional<uint64_t> freeSpaceForPath(const std::string& path) override;

  // The process-wide instance (`defaultManager`), through the interface that the calls'
  // defaults belong to.
  static FileManager& shared();
};

// Forwards every call to a target file manager. A test double derives from it and overrides
// only the calls it changes; everything else reaches the target unchanged. The target must
// outlive the wrapper. As thread-safe as the target.
class FileManagerWrapper : public FileManager {
 public:
  explicit FileManagerWrapper(FileManager& target) : target_(target) {}

  FileManager& target() const { return target_; }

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
  [[nodiscard]] std::optional<bool> copyFileWithoutName(const std::string& from,
                                                        const std::string& to, Error* error,
                                                        mode_t permissionMask) override;
  [[nodiscard]] bool removeItem(const std::string& path, Error* error) override;
  [[nodiscard]] bool removeItemInParallel(const std::string& path, int workers,
                                          Error* error) override;
  [[nodiscard]] bool removeItemBelow(const std::string& root, const std::string& path,
                                     Error* error) override;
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
  std::optional<uint64_t> freeSpaceForPath(const std::string& path) override;

 private:
  FileManager& target_;
};

}  // namespace tarsek::platform
