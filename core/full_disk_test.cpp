#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/backup_creation.h"
#include "core/testing/memory_engine.h"
#include "core/verification.h"
#include "housekeeping/forced_deletion.h"
#include "platform/settings.h"
#include "platform/testing/fault_injecting_file_manager.h"

namespace tarsek {
namespace {

// Bytes that do not compress, as a database's do: the archive needs about as much room as
// the staged copy.
std::string noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char& byte : out) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string digestOf(const std::string& content) {
  platform::Sha256 digest;
  digest.update(content);
  return platform::toHex(digest.finish());
}

// Backups on a volume of a set size, filled to every point of a backup's life.
class FullDiskTest : public testing::MemoryEngineFixture {
 protected:
  void SetUp() override {
    MemoryEngineFixture::SetUp();
    write(data("Library/Application Support/db.sqlite"), noise(1200000, 1));
    write(data("Library/Preferences/settings.txt"), "dark");
    write(documents("notes.txt"), "my notes");
    write(documents("Projects/big.bin"), noise(CopyEngine::kPlatformCopyLimit + 300000, 2));
    write(data("SystemData/state"), "system");
  }

  // The regular files of the container that a backup holds, by their path in the data folder,
  // with the digests of their contents.
  std::map<std::string, std::string> userFiles() {
    std::map<std::string, std::string> out;
    for (const char* folder : {"Library", "Documents", "SystemData"}) {
      for (const std::string& relative : files.subpaths(data(folder))) {
        const std::string path = data(folder) + "/" + relative;
        const std::string inData = std::string(folder) + "/" + relative;
        if (files.attributesOfItem(path)->type == platform::FileType::regular &&
            (std::string(folder) != "Documents" || !CopyEngine::skipsDocumentsPath(relative))) {
          out[inData] = digestOf(*files.contentsAtPath(path));
        }
      }
    }
    return out;
  }

  // What the backup file holds below its data folder, unpacked, in the same form.
  std::map<std::string, std::string> unpacked(const std::string& archive) {
    const std::string into = "/unpacked";
    Error error;
    EXPECT_TRUE(ZipHelper::unzipFileAtPath(archive, into, &error, files))
        << error.localizedDescription;
    std::map<std::string, std::string> out;
    for (const std::string& relative : files.subpaths(into)) {
      const std::string path = into + "/" + relative;
      const size_t at = relative.find("/data/");
      if (at != std::string::npos &&
          files.attributesOfItem(path)->type == platform::FileType::regular) {
        out[relative.substr(at + 6)] = digestOf(*files.contentsAtPath(path));
      }
    }
    EXPECT_TRUE(files.removeItem(into));
    return out;
  }

  std::set<std::string> workItems() {
    std::set<std::string> out;
    const auto names = files.contentsOfDirectory(documents());
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
      if (platform::hasPrefix(name, "tarsekbackup_") || platform::hasPrefix(name, ".")) {
        out.insert(name);
      }
    }
    return out;
  }

  platform::Settings defaults{files, data("Library/Preferences/com.example.notes.plist"),
                              "com.example.notes"};
  ForcedDeletion forcedDeletion{files,     defaults,         clock,
                                lifecycle, paths.backupRoot, paths.temporaryDirectory};
  BackupCreation creation{context,    defaults,       catalogue,
                          copyEngine, forcedDeletion, keychainSnapshot};
  Verification verification{context, catalogue, copyEngine};
};

TEST_F(FullDiskTest, ABackupHoldsEveryFileOrFailsForLackOfSpaceAndLeavesNothing) {
  Error error;
  ASSERT_TRUE(creation.createBackupWithName("earlier", &error)) << error.localizedDescription;
  const auto earlier = catalogue.getAllBackups();
  ASSERT_EQ(earlier.size(), 1u);
  const std::string earlierFile = *catalogue.backupFilePathForID(earlier[0].backupID);
  const std::set<std::string> workBefore = workItems();
  const std::map<std::string, std::string> expected = userFiles();

  // From no room at all to more than the staged copy and its archive together need.
  const uint64_t used = memory.usedSpace();
  const uint64_t span = 3 * 2600000;
  std::set<std::string> failures;
  bool succeeded = false;
  for (uint64_t point = 0; point <= span; point += span / 24) {
    SCOPED_TRACE(point);
    clock.advance(platform::seconds(61));  // a file name of its own
    memory.setSpaceLimit(used + point);
    BackupReport report;
    const bool made = creation.createBackupWithName("full", &error, &report);
    memory.setSpaceLimit(std::nullopt);
    const auto backups = catalogue.getAllBackups();
    if (made) {
      // A backup that stands holds every file the user has, whole.
      succeeded = true;
      EXPECT_TRUE(report.skippedFiles.empty());
      ASSERT_EQ(backups.size(), 2u);
      const std::string file = *catalogue.backupFilePathForID(backups[0].backupID);
      EXPECT_EQ(unpacked(file), expected);
      EXPECT_TRUE(verification.verifyBackupFile(file).ok());
      ASSERT_TRUE(catalogue.deleteBackupWithID(backups[0].backupID, &error));
    } else {
      EXPECT_EQ(error.code, 507) << error.localizedDescription;
      EXPECT_TRUE(platform::hasPrefix(error.localizedDescription, "Not enough free space to"))
          << error.localizedDescription;
      failures.insert(error.domain + " " +
                      error.localizedDescription.substr(0, error.localizedDescription.find(':')));
      EXPECT_EQ(backups.size(), 1u);
    }
    // Nothing of the attempt stays: no staging folder, no temporary archive, no copy.
    EXPECT_EQ(workItems(), workBefore);
    EXPECT_TRUE(verification.verifyBackupFile(earlierFile).ok());
  }
  EXPECT_TRUE(succeeded);
  // The volume filled while the files were copied and while the archive was written.
  EXPECT_EQ(failures, (std::set<std::string>{"BackupManager Not enough free space to create the "
                                             "backup",
                                             "ZipHelper Not enough free space to create zip"}));
}

TEST_F(FullDiskTest, AFileThatCannotBeReadIsLeftOutAndNamed) {
  platform::FaultInjectingFileManager faulty(files);
  EngineContext faultyContext{context.host,  paths,     faulty, clock,   runtime.mainQueue(),
                              notifications, lifecycle, logger, progress};
  CopyEngine faultyCopy{faulty, *copyQueue, copyGroup, copyLock};
  BackupCreation faultyCreation{faultyContext, defaults,       catalogue,
                                faultyCopy,    forcedDeletion, keychainSnapshot};
  faulty.failOn(platform::FaultInjectingFileManager::Op::copy, documents("notes.txt"));
  faulty.failWhen(platform::FaultInjectingFileManager::Op::readData,
                  [&](const std::string& path) { return path == documents("Projects/big.bin"); });
  BackupReport report;
  Error error;
  ASSERT_TRUE(faultyCreation.createBackupWithName("partial", &error, &report))
      << error.localizedDescription;
  EXPECT_EQ(report.skippedFiles,
            (std::vector<std::string>{"Documents/Projects/big.bin", "Documents/notes.txt"}));
  auto expected = userFiles();
  expected.erase("Documents/notes.txt");
  expected.erase("Documents/Projects/big.bin");
  const auto backups = catalogue.getAllBackups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(unpacked(*catalogue.backupFilePathForID(backups[0].backupID)), expected);
}

}  // namespace
}  // namespace tarsek
