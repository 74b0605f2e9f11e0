#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"

namespace tarsek {

// Tree copies with skip patterns, the streamed single-file copy, the tree digest and the
// tree size. Blocking; called from background threads.
//
// None of them follows or opens a symbolic link, nor opens a device, a FIFO or a socket: a
// tree copy and the digest skip each such item with one system-log line ("[BackupManager]
// Skipping ..."), so the copy, the digest and the packer always agree on what a tree holds.
class CopyEngine {
 public:
  // Whether a tree copy leaves out an item: its path relative to the copy's source. A folder
  // that is left out is not entered.
  using SkipRule = std::function<bool(const std::string& relativePath)>;
  // What a tree copy did. Paths are relative to the copy's source.
  struct Report {
    long copied = 0;
    // Every regular file that could not be copied; nothing of it is left in the destination.
    std::vector<std::string> failed;
    // The sizes of the destination folder and of everything the copy put below it: the files
    // as copied, the folders as they stand once the copy is complete. The same sum as
    // `directorySize` of the destination right after the copy.
    uint64_t bytes = 0;
  };

  // Files up to this size go through the platform copy; larger ones are streamed.
  static constexpr uint64_t kPlatformCopyLimit = 1048576;
  static constexpr size_t kStreamBufferSize = 65536;
  static constexpr size_t kDigestBlockSize = 262144;
  static constexpr long kParallelJobs = 4;

  // `lock` guards the counters of a running tree copy; `group` joins its file jobs.
  CopyEngine(platform::FileManager& files, platform::dispatch::Queue& queue,
             platform::dispatch::Group& group, std::mutex& lock);

  // Streams the regular file `source` into `destination`, which is made with `permissions`
  // when it is new. Errors: 500 "Cannot create streams" (`source` cannot be opened, or is a
  // link, a device or a FIFO; `destination` is not touched then), 500 "Copy failed" (a read
  // that failed part-way), and the platform's write error when `destination` cannot be made,
  // written or closed (640 when the volume has no room left). What was written of
  // `destination` is removed on failure.
  [[nodiscard]] bool fastCopyFile(const std::string& source, const std::string& destination,
                                  Error* error, mode_t permissions = 0644);
  // Copies the folders and regular files below `source` into `destination`, skipping paths
  // that match `skipPatterns`. A symbolic link found at a place the copy writes to (the
  // destination itself, a folder or a file in it) is replaced, never written through, with a
  // log line. A file whose source cannot be read (gone, refused) is logged and skipped, and
  // leaves nothing at its destination; the error 500 "Failed to copy any files (N errors)"
  // comes back only when files failed so and none was copied. A write that fails (a full
  // volume, a quota, a file-size limit, an I/O error at the destination, a folder that cannot
  // be made) is never a skip: no further file is taken, the jobs that run end, and the copy
  // fails with that error, which for a lack of room is the engine's 507 (see spaceNamed); what
  // was copied stays for the caller to remove. The folder's creation error comes back when
  // `destination` cannot be made. `report` (may be null) gets the counts.
  [[nodiscard]] bool parallelCopyDirectory(const std::string& source,
                                           const std::string& destination,
                                           const std::vector<std::string>& skipPatterns,
                                           Error* error, Report* report = nullptr);
  // The same copy with the items that `skip` names left out.
  [[nodiscard]] bool parallelCopyTree(const std::string& source, const std::string& destination,
                                      const SkipRule& skip, Error* error, Report* report = nullptr);
  // The SHA-256 of the regular files below `folder`, in the platform's literal path order.
  std::string calculateIntegrityHash(const std::string& folder);
  // The paths below `folder`, relative, in the order the digest reads them: by UTF-16 code
  // units, as the platform's literal comparison sorts. Folders are among them (they add
  // nothing, as they do not open).
  static std::vector<std::string> integrityOrder(platform::FileManager& files,
                                                 const std::string& folder);
  // The sum of the sizes of every entry below `folder` (folders count with their own size). A
  // path in `measured`, relative to `folder`, counts with the figure given for it (the size of
  // that entry and everything below it, as a tree copy's report has it) and is not walked.
  uint64_t directorySize(const std::string& folder,
                         const std::map<std::string, uint64_t>& measured = {});

  // The engine's 507 "Not enough free space to create the backup: <the platform's
  // description>" when `failure` is a file manager's error for a volume with no room left;
  // else `failure` itself.
  static Error spaceNamed(const Error& failure);

  // A relative path is skipped when it contains a pattern; a pattern "*x" instead matches
  // every path that ends with "x".
  static bool matchesSkipPattern(const std::string& relativePath,
                                 const std::vector<std::string>& patterns);
  // Whether `name`, an item directly in the document directory, is one the system itself keeps
  // there: a backup file, a sidecar, a staging folder or its temporary archive, the log folder,
  // or a hidden work item of an operation (a restore's ".X.restoring-..." and
  // ".X.replaced-...", any hidden name with the backup word). Every other item is the user's.
  static bool isOwnDocumentsItem(const std::string& name);
  // The rule of the Documents copy: the system's own top-level items and a ".Trash" at any
  // depth are left out; every other user file is backed up, whatever its name holds.
  static bool skipsDocumentsPath(const std::string& relativePath);

 private:
  // Removes what is at `to` (a link as the link itself) and makes its folder.
  [[nodiscard]] bool prepareDestination(const std::string& to, Error* error);
  // One file job of a tree copy: `size` gets the size copied.
  [[nodiscard]] bool copyOneFile(const std::string& from, const std::string& to, uint64_t* size,
                                 Error* failure);
  // Makes `path` a real folder: a symbolic link there is removed first.
  [[nodiscard]] bool makeFolderAt(const std::string& path, Error* error);
  // The stages of a tree copy: the file jobs, the walk that feeds them, and the tally.
  struct TreeCopy;
  void copyFilesAsFound(TreeCopy& copy);
  void walkTree(TreeCopy& copy, const SkipRule& skip);
  [[nodiscard]] bool concludeTreeCopy(TreeCopy& copy, Error* error, Report* report);

  platform::FileManager& files_;
  platform::dispatch::Queue& queue_;
  platform::dispatch::Group& group_;
  std::mutex& lock_;
};

}  // namespace tarsek
