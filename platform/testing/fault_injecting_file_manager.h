#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_manager.h"

namespace tarsek::platform {

// Wraps another file manager and makes chosen calls fail, for tests: every root-run test can
// read and delete everything, so faults are injected instead of provoked with permissions.
// `fileExists` and `setExcludedFromBackup` never fail here.
class FaultInjectingFileManager final : public FileManagerWrapper {
 public:
  enum class Op {
    createDirectory,
    contentsOfDirectory,
    enumerate,
    copy,
    move,  // also replaceItem and linkItem
    remove,
    attributes,
    readContents,
    writeAtomically,
    openForReading,  // also openRegularFile
    openForWriting,
    readData,   // reads through an opened file fail
    writeData,  // writes through an opened file come up short
  };
  using Matcher = std::function<bool(const std::string& path)>;

  explicit FaultInjectingFileManager(FileManager& target) : FileManagerWrapper(target) {}

  // Makes `op` fail for paths that contain `pathPart` (for copy and move: either path), the
  // next `times` times (-1: always). The error is the platform's 513 (a write refused), or 257
  // (a read refused) for a copy whose source matched.
  void failOn(Op op, std::string pathPart, int times = -1);
  void failWhen(Op op, Matcher matcher, int times = -1);
  void clearFaults();
  // How many calls of `op` failed because of a fault.
  int injectedFailures(Op op) const;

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

 private:
  struct Fault {
    Op op;
    Matcher matcher;
    int remaining;  // under `mutex_`
    // Held while `matcher` runs: one call at a time, which a matcher with state relies on;
    // recursive, since a matcher may reach the same operation again.
    std::recursive_mutex matching{};
  };
  // `onOther` (may be null) tells whether only `other` matched.
  bool shouldFail(Op op, const std::string& path, const std::string& other = {},
                  bool* onOther = nullptr);
  bool fail(Op op, const std::string& path, Error* error, const std::string& other = {});

  mutable std::mutex mutex_;
  // Shared with the calls that run a fault's matcher, which they do without `mutex_`.
  std::vector<std::shared_ptr<Fault>> faults_;
  std::vector<std::pair<Op, int>> counts_;
};

}  // namespace tarsek::platform
