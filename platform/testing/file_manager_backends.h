#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_manager.h"
#include "platform/memory_file_manager.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek::testing {

// The file managers that the shared file-manager tests run against. Each gives the manager
// under test, a root folder that exists and is empty, and ways to build and inspect the tree
// around the manager: with the disk's own calls for the POSIX manager, with the memory
// manager's extras otherwise. All paths are absolute.

inline const platform::TimePoint kMemoryTime =
    platform::fromSecondsSince1970(1705314600);  // 2024-01-15 10:30 UTC

class PosixBackend {
 public:
  static constexpr const char* kName = "Posix";

  platform::FileManager& files() { return files_; }
  const std::string& root() const { return dir_.path(); }

  void put(const std::string& path, const std::string& content) { writeFile(path, content); }
  std::string get(const std::string& path) { return readFile(path); }
  bool present(const std::string& path) { return exists(path); }
  void link(const std::string& path, const std::string& destination) {
    std::filesystem::create_symlink(destination, path);
  }
  std::optional<std::string> linkDestination(const std::string& path) {
    std::error_code error;
    auto destination = std::filesystem::read_symlink(path, error);
    return error ? std::nullopt : std::optional<std::string>(destination.string());
  }
  void setDate(const std::string& path, platform::TimePoint date) {
    const auto since = date.time_since_epoch();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    const struct timespec modified = {
        static_cast<time_t>(whole.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count())};
    const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  void setPermissions(const std::string& path, uint32_t permissions) {
    ASSERT_EQ(chmod(path.c_str(), permissions), 0) << path;
  }
  // The extended attribute that stands for the platform's resource value.
  bool excluded(const std::string& path) {
    char value[8];
    return getxattr(path.c_str(), "user.com.apple.metadata.excludedFromBackup", value,
                    sizeof value) > 0;
  }

 private:
  TempDir dir_;
  platform::PosixFileManager files_;
};

// The memory manager's tree sits at a path that is not on this machine's disk.
class MemoryBackend {
 public:
  static constexpr const char* kName = "Memory";
  static constexpr const char* kRoot = "/nonexistent-tarsek-memory/tree";

  MemoryBackend() { EXPECT_TRUE(files().createDirectory(kRoot, true)); }

  platform::FileManager& files() { return memory_; }
  std::string root() const { return kRoot; }

  void put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(files().createDirectory(platform::deletingLastPathComponent(path), true)) << path;
    ASSERT_TRUE(files().writeAtomically(path, content)) << path;
  }
  std::string get(const std::string& path) {
    return memory_.contentsAtPath(path).value_or("<missing>");
  }
  bool present(const std::string& path) { return files().attributesOfItem(path).has_value(); }
  void link(const std::string& path, const std::string& destination) {
    ASSERT_TRUE(memory_.createSymbolicLink(path, destination)) << path;
  }
  std::optional<std::string> linkDestination(const std::string& path) {
    return memory_.destinationOfSymbolicLink(path);
  }
  void setDate(const std::string& path, platform::TimePoint date) {
    ASSERT_TRUE(memory_.setModificationDate(path, date)) << path;
  }
  void setPermissions(const std::string& path, uint32_t permissions) {
    ASSERT_TRUE(memory_.setPermissions(path, permissions)) << path;
  }
  bool excluded(const std::string& path) { return memory_.isExcludedFromBackup(path); }

 protected:
  platform::MemoryFileManager memory_{kMemoryTime};
};

// A wrapper that overrides nothing, over a memory manager: the tree is built and inspected on
// the target while every call under test goes through the wrapper.
class WrappedMemoryBackend : public MemoryBackend {
 public:
  static constexpr const char* kName = "Wrapper";
  platform::FileManager& files() { return wrapper_; }

 private:
  platform::FileManagerWrapper wrapper_{memory_};
};

struct BackendNames {
  template <typename Backend>
  static std::string GetName(int) {
    return Backend::kName;
  }
};

}  // namespace tarsek::testing
