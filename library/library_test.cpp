#include "tarsek/library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/text.h"
#include "tarsek/backup_manager.h"
#include "tests/support/test_support.h"

namespace tarsek {
namespace {

size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Each test runs in a process of its own, so this one sees the process as the loader left it.
TEST(EngineLibrary, LoadsWithoutThreadsAndWaitsForAHostInsteadOfAborting) {
  EXPECT_EQ(threadCount(), 1u);
  EXPECT_STREQ(libraryVersion(), TARSEK_VERSION);

  ::unsetenv("TARSEK_HOST");
  Error error;
  EXPECT_EQ(BackupManager::sharedManager(&error), nullptr);
  EXPECT_EQ(error.domain, "TarsekHost");
  EXPECT_EQ(error.code, 404);
  EXPECT_EQ(threadCount(), 1u);

  // Once there is a host, the next call makes the manager.
  testing::TestHost host;
  ::setenv("TARSEK_HOST", host.folder().c_str(), 1);
  BackupManager* manager = BackupManager::sharedManager(&error);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->backupRootPath(), host.documents());
  EXPECT_EQ(BackupManager::sharedManager(), manager);
}

TEST(EngineLibrary, ExportsOnlyTheMarkedInterface) {
  const testing::CommandResult symbols =
      testing::run("nm -DC --defined-only " + testing::shellQuote(TARSEK_LIBRARY));
  ASSERT_EQ(symbols.exitCode, 0) << symbols.output;
  const std::string exported[] = {
      "tarsek::BackupManager::", "tarsek::LogViewController::", "tarsek::libraryVersion()"};
  std::istringstream lines(symbols.out);
  std::string line;
  size_t engineSymbols = 0;
  bool createsBackups = false;
  while (std::getline(lines, line)) {
    const size_t at = line.find("tarsek::");
    if (at == std::string::npos) {
      continue;
    }
    ++engineSymbols;
    createsBackups = createsBackups || platform::contains(line, "createBackupWithName");
    bool marked = false;
    for (const std::string& prefix : exported) {
      marked = marked || line.compare(at, prefix.size(), prefix) == 0;
    }
    EXPECT_TRUE(marked) << line;
  }
  EXPECT_GT(engineSymbols, 20u);
  EXPECT_TRUE(createsBackups);
}

}  // namespace
}  // namespace tarsek
