#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "archive/zip_helper.h"
#include "core/catalogue.h"
#include "core/copy_engine.h"
#include "core/engine_context.h"
#include "core/keychain_snapshot.h"
#include "core/progress_reporter.h"
#include "logging/lifecycle_log.h"
#include "logging/log_view_controller.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/keychain.h"
#include "platform/memory_file_manager.h"
#include "platform/notifications.h"
#include "platform/plist.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek::testing {

// How `MemoryEngineFixture::backupArchive` departs from a whole backup.
struct BackupArchiveOptions {
  bool digestMatches = true;
  bool withInfo = true;
  platform::plist::Array keychainItems;

  static BackupArchiveOptions withWrongDigest() {
    BackupArchiveOptions options;
    options.digestMatches = false;
    return options;
  }
  static BackupArchiveOptions withoutInfo() {
    BackupArchiveOptions options;
    options.withInfo = false;
    return options;
  }
  static BackupArchiveOptions withKeychain(platform::plist::Array items) {
    BackupArchiveOptions options;
    options.keychainItems = std::move(items);
    return options;
  }
};

// Flips a byte inside the stored data of the entry named `entry`: near its start, or in the
// middle of its compressed data when `inTheMiddle` (the entry's record in the central
// directory gives the size).
inline void damageEntry(platform::FileManager& files, const std::string& archive,
                        const std::string& entry, bool inTheMiddle = false) {
  std::string bytes = files.contentsAtPath(archive).value();
  const size_t name = bytes.find(entry);
  ASSERT_NE(name, std::string::npos);
  const size_t header = name - 30;
  ASSERT_EQ(bytes.substr(header, 4), "PK\x03\x04");
  const auto le = [&](size_t at, int width) {
    size_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
  };
  const size_t data = header + 30 + le(header + 26, 2) + le(header + 28, 2);
  size_t offset = 5;
  if (inTheMiddle) {
    const size_t record = bytes.rfind("PK\x01\x02", bytes.rfind(entry));
    ASSERT_NE(record, std::string::npos);
    offset = le(record + 20, 4) / 2;
  }
  bytes[data + offset] = static_cast<char>(bytes[data + offset] ^ 0x5a);
  ASSERT_TRUE(files.writeAtomically(archive, bytes));
}

// The engine's parts over a container that lives in memory ("/host/Data"), a virtual clock
// and a keychain, without a manager. `backupArchive` writes a backup file as the engine
// lays it out.
class MemoryEngineFixture : public ::testing::Test {
 protected:
  static constexpr const char* kFolder = "tarsekbackup_Notes_20240115-103000";

  void SetUp() override {
    for (const std::string& folder :
         {paths.backupRoot, paths.temporaryDirectory, lockFolder.path()}) {
      ASSERT_TRUE(files.createDirectory(folder, true));
    }
  }

  std::string documents(const std::string& relative = {}) const {
    return relative.empty() ? paths.backupRoot : paths.backupRoot + "/" + relative;
  }
  std::string data(const std::string& relative) const { return paths.appData + "/" + relative; }

  void write(const std::string& path, const std::string& content) {
    ASSERT_TRUE(files.createDirectory(platform::deletingLastPathComponent(path), true));
    ASSERT_TRUE(files.writeAtomically(path, content));
  }
  std::string read(const std::string& path) {
    return files.contentsAtPath(path).value_or("<missing>");
  }

  // What a backup holds below its data folder, relative path to content.
  using Tree = std::vector<std::pair<std::string, std::string>>;
  using BackupOptions = BackupArchiveOptions;
  // Packs a staging folder with `tree` into "<id>.tarsekbackup" in the backup root and writes
  // its sidecar. Returns the backup file's path.
  std::string backupArchive(const std::string& backupID, const Tree& tree,
                            const BackupOptions& options = BackupOptions()) {
    namespace plist = platform::plist;
    const std::string staging = "/staging/" + std::string(kFolder);
    const std::string dataFolder = staging + "/Containers/C1/main_backup/1705314600/data";
    EXPECT_TRUE(files.createDirectory(dataFolder, true));
    for (const auto& [relative, content] : tree) {
      write(dataFolder + "/" + relative, content);
    }
    if (options.withInfo) {
      write(staging + "/Info.plist",
            plist::toXml(plist::Value(plist::Dictionary{{"backupName", "Notes"}})));
    }
    write(staging + "/Keychain.plist", plist::toXml(plist::Value(options.keychainItems)));
    const std::string digest = copyEngine.calculateIntegrityHash(dataFolder);
    write(staging + "/integrity.sha256", options.digestMatches ? digest : std::string(64, '0'));
    const std::string fileName = backupID + ".tarsekbackup";
    const std::string archive = documents(fileName);
    Error error;
    EXPECT_TRUE(ZipHelper::createZipFileAtPath(archive, staging, &error, files))
        << error.localizedDescription;
    EXPECT_TRUE(files.removeItem("/staging"));
    EXPECT_TRUE(catalogue.writeSidecar(backupID,
                                       plist::Dictionary{{"backupID", backupID},
                                                         {"backupName", "Notes"},
                                                         {"backupFolderName", kFolder},
                                                         {"zipFileName", fileName},
                                                         {"isZipped", true}},
                                       &error));
    return archive;
  }

  // Everything in the container (the temporary directory too) but the logs, with kinds,
  // permissions and contents (the SHA-256 of what is not short text), then the keychain items:
  // equal texts, equal containers.
  std::string describeContainer() {
    std::string out;
    for (const std::string& relative : files.subpaths(paths.appData)) {
      if (platform::hasPrefix(relative, "Documents/BackupLogs")) {
        continue;
      }
      const std::string path = data(relative);
      const auto attributes = files.attributesOfItem(path);
      std::string content = "/";
      if (attributes->type != platform::FileType::directory) {
        content = files.contentsAtPath(path).value_or("?");
        if (content.size() > 200 || content.find('\0') != std::string::npos) {
          platform::Sha256 digest;
          digest.update(content);
          content = platform::toHex(digest.finish());
        }
      }
      out += relative + platform::format(" %o ", attributes->permissions) + content + "\n";
    }
    return out + platform::plist::toXml(platform::plist::Value(keychainSnapshot.exportItems()));
  }

  // Runs what the operations queued on the main queue.
  void drainMainQueue() { runtime.mainQueue().drain(); }

  platform::VirtualClock clock{platform::fromSecondsSince1970(1705314600)};
  platform::MemoryFileManager memory{clock};
  platform::FileManager& files = memory;
  platform::dispatch::Runtime runtime{clock};
  platform::NotificationCenter notifications{runtime.mainQueue()};
  BackupPaths paths{"/host/Data/Documents", "/host/Data", "/host/Data/tmp"};
  LifecycleLog lifecycle{files, clock, paths.backupRoot};
  LogViewController logger{files, clock, runtime.mainQueue(), paths.backupRoot};
  ProgressReporter progress{runtime.mainQueue()};
  EngineContext context{platform::Host{}, paths,     files,  clock,   runtime.mainQueue(),
                        notifications,    lifecycle, logger, progress};
  std::shared_ptr<platform::dispatch::ConcurrentQueue> copyQueue =
      runtime.createConcurrentQueue("test.copy");
  platform::dispatch::Group copyGroup;
  std::mutex copyLock;
  CopyEngine copyEngine{files, *copyQueue, copyGroup, copyLock};
  Catalogue catalogue{files, paths.backupRoot};
  // The keychain's store lies in memory; only its cross-process lock needs a real folder.
  TempDir lockFolder;
  platform::Keychain keychain{files, clock, lockFolder.path() + "/keychain.plist",
                              "com.example.notes"};
  KeychainSnapshot keychainSnapshot{keychain};
};

}  // namespace tarsek::testing
