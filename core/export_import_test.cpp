#include "core/export_import.h"

#include <gtest/gtest.h>

#include "archive/parallel_unzip.h"
#include "archive/zip_helper.h"
#include "core/testing/memory_engine.h"
#include "platform/file_error.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tarsek {
namespace {

namespace plist = platform::plist;

class ExportTest : public testing::MemoryEngineFixture {
 protected:
  ExportImport exportImport{context, catalogue};
};

TEST_F(ExportTest, HandsOutTheBackupFileOnlyWhenItIsThere) {
  const std::string archive = backupArchive("b1", {{"Documents/a.txt", "a"}});
  Error error;
  const auto url = exportImport.prepareBackupForExport("b1", "Notes", &error);
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->isFileUrl());
  EXPECT_EQ(url->path(), archive);
  ASSERT_TRUE(files.createDirectory("/out", true));
  ASSERT_TRUE(exportImport.exportBackupWithID("b1", "/out/copy.tarsekbackup", &error))
      << error.localizedDescription;
  EXPECT_EQ(read("/out/copy.tarsekbackup"), read(archive));

  // A sidecar whose file is gone, one that was never packed, and no sidecar at all.
  ASSERT_TRUE(files.removeItem(archive));
  ASSERT_TRUE(catalogue.writeSidecar(
      "folder", plist::Dictionary{{"backupID", "folder"}, {"backupFolderName", kFolder}}, nullptr));
  const struct {
    const char* backupID;
    const char* prepareText;
    const char* exportDomain;  // the copy's own error when the sidecar names a file
    long exportCode;           // 0: the file manager's code
  } cases[] = {
      {"b1", "File backup không tồn tại. Có thể backup chưa hoàn tất hoặc bị lỗi.",
       "NSCocoaErrorDomain", 0},
      {"folder", "File backup không tồn tại. Có thể backup chưa hoàn tất hoặc bị lỗi.",
       "BackupManager", 400},
      {"none", "Backup không tồn tại", "BackupManager", 404},
  };
  for (const auto& c : cases) {
    Error prepareError;
    EXPECT_FALSE(exportImport.prepareBackupForExport(c.backupID, "", &prepareError)) << c.backupID;
    EXPECT_EQ(prepareError.code, 404) << c.backupID;
    EXPECT_EQ(prepareError.localizedDescription, c.prepareText) << c.backupID;
    Error exportError;
    EXPECT_FALSE(exportImport.exportBackupWithID(c.backupID, "/out/again", &exportError))
        << c.backupID;
    EXPECT_EQ(exportError.domain, c.exportDomain) << c.backupID;
    if (c.exportCode != 0) {
      EXPECT_EQ(exportError.code, c.exportCode) << c.backupID;
    }
  }
  EXPECT_FALSE(files.fileExists("/out/again"));
}

// The bytes go to a hidden copy beside the destination; only a whole copy takes the
// destination's name, and never from an item that took it meanwhile. Whatever fails, the
// destination's folder holds the destination or nothing.
TEST_F(ExportTest, AnExportIsUnderItsDestinationsNameWholeOrNotAtAll) {
  using Op = platform::FaultInjectingFileManager::Op;
  const std::string archive = backupArchive("b1", {{"Documents/a.txt", std::string(3000, 'a')}});
  ASSERT_TRUE(files.createDirectory("/out", true));
  const std::string destination = "/out/copy.tarsekbackup";
  platform::FaultInjectingFileManager faulty{files};
  EngineContext faultyContext{platform::Host{}, paths,     faulty, clock,   runtime.mainQueue(),
                              notifications,    lifecycle, logger, progress};
  Catalogue faultyCatalogue{faulty, paths.backupRoot};
  ExportImport exporter{faultyContext, faultyCatalogue};
  const auto isCopy = [](const std::string& path) {
    return platform::contains(path, "/out/.copy.tarsekbackup.tarsek-export-");
  };
  const struct {
    const char* what;
    Op op;
    int times;
    bool takenMeanwhile;  // another writer puts a file under the name before it is placed
    bool exported;
    const char* domain;
    long code;
  } cases[] = {
      {"the copy fails", Op::copy, -1, false, false, "NSCocoaErrorDomain", 0},
      {"the copy cannot be synced", Op::openForWriting, -1, false, false, "BackupManager", 500},
      {"a volume without second names", Op::move, 1, false, true, "", 0},
      {"neither link nor move", Op::move, -1, false, false, "NSCocoaErrorDomain", 0},
      {"the name is taken meanwhile", Op::move, 0, true, false, "NSCocoaErrorDomain", 516},
      {"nothing fails", Op::move, 0, false, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> copiedTo;
    bool destinationSeenDuringCopy = false;
    // The memory volume makes no unnamed files, so the copy goes to a hidden name.
    faulty.failWhen(Op::copy, [&](const std::string& path) {
      if (path != archive && path != destination) {
        copiedTo.push_back(path);
        destinationSeenDuringCopy = destinationSeenDuringCopy || files.fileExists(destination);
      }
      return false;
    });
    if (c.times != 0) {
      faulty.failWhen(c.op, isCopy, c.times);
    }
    if (c.takenMeanwhile) {
      faulty.failWhen(Op::move, [&](const std::string& path) {
        if (isCopy(path)) {
          write(destination, "another writer's");
        }
        return false;
      });
    }
    Error error;
    EXPECT_EQ(exporter.exportBackupWithID("b1", destination, &error), c.exported)
        << error.localizedDescription;
    faulty.clearFaults();
    ASSERT_EQ(copiedTo.size(), 1u);
    EXPECT_TRUE(isCopy(copiedTo[0])) << copiedTo[0];
    EXPECT_FALSE(destinationSeenDuringCopy);
    if (c.exported) {
      EXPECT_EQ(read(destination), read(archive));
      EXPECT_EQ(files.attributesOfItem(destination)->permissions, 0600u);
    } else {
      EXPECT_EQ(error.domain, c.domain);
      if (c.code != 0) {
        EXPECT_EQ(error.code, c.code);
      }
      EXPECT_EQ(files.fileExists(destination), c.takenMeanwhile);
    }
    if (c.takenMeanwhile) {
      EXPECT_EQ(read(destination), "another writer's");
    }
    const auto left = files.contentsOfDirectory("/out").value();
    EXPECT_EQ(left, files.fileExists(destination) ? std::vector<std::string>{"copy.tarsekbackup"}
                                                  : std::vector<std::string>{});
    files.discardItem(destination);
  }
  // An item already there is refused before anything is copied.
  write(destination, "mine");
  Error error;
  EXPECT_FALSE(exporter.exportBackupWithID("b1", destination, &error));
  EXPECT_EQ(error.code, 516);
  EXPECT_EQ(read(destination), "mine");
  EXPECT_EQ(files.contentsOfDirectory("/out").value(),
            std::vector<std::string>{"copy.tarsekbackup"});
}

TEST_F(ExportTest, ImportRefusesAnArchiveLargerThanTheFreeSpaceAndLeavesNothing) {
  const std::string packed = backupArchive("b1", {{"Documents/a.txt", std::string(5000, 'a')}});
  ASSERT_TRUE(files.createDirectory("/inbox", true));
  ASSERT_TRUE(files.copyItem(packed, "/inbox/In.tarsekbackup"));
  const uint64_t declared = archive::ParallelUnzip::declaredSize(packed, files).value();
  const auto url = platform::Url::fileUrlWithPath("/inbox/In.tarsekbackup");
  const auto rootBefore = files.contentsOfDirectory(paths.backupRoot);

  memory.setFreeSpace(declared - 1);
  Error error;
  EXPECT_FALSE(exportImport.importBackupFromURL(url, &error));
  EXPECT_EQ(error.domain, std::string(kZipHelperErrorDomain));
  EXPECT_EQ(error.code, 507);
  EXPECT_EQ(error.localizedDescription,
            platform::format("Not enough free space to unzip: the archive holds %llu bytes, the "
                             "volume has %llu free",
                             static_cast<unsigned long long>(declared),
                             static_cast<unsigned long long>(declared - 1)));
  EXPECT_EQ(files.contentsOfDirectory(paths.backupRoot), rootBefore);
  EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty());
  EXPECT_TRUE(files.fileExists("/inbox/In.tarsekbackup"));  // the source is never touched

  // Room by the count, but the copy of the file fills the volume before it is whole.
  memory.setFreeSpace(UINT64_MAX);
  const uint64_t fileSize = files.attributesOfItem("/inbox/In.tarsekbackup")->size;
  memory.setSpaceLimit(memory.usedSpace() + fileSize - 1);
  EXPECT_FALSE(exportImport.importBackupFromURL(url, &error));
  memory.setSpaceLimit(std::nullopt);
  EXPECT_EQ(error.domain, "BackupManager");
  EXPECT_EQ(error.code, 507);
  EXPECT_TRUE(platform::hasPrefix(error.localizedDescription,
                                  "Not enough free space to import the backup: "))
      << error.localizedDescription;
  EXPECT_EQ(files.contentsOfDirectory(paths.backupRoot), rootBefore);
  EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty());

  memory.setFreeSpace(declared);
  EXPECT_TRUE(exportImport.importBackupFromURL(url, &error)) << error.localizedDescription;
  EXPECT_TRUE(files.fileExists(documents("In.tarsekbackup")));
  EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty());
}

TEST_F(ExportTest, ImportOntoAVolumeThatFillsSaysSoAndKeepsTheBackupOfThatName) {
  const std::string existing = backupArchive("b1", {{"Documents/a.txt", "old"}});
  backupArchive("incoming", {{"Documents/a.txt", std::string(5000, 'n')}});
  ASSERT_TRUE(files.createDirectory("/inbox", true));
  ASSERT_TRUE(files.moveItem(documents("incoming.tarsekbackup"), "/inbox/b1.tarsekbackup"));
  ASSERT_TRUE(files.removeItem(catalogue.sidecarPath("incoming")));
  const std::string fileBefore = read(existing);
  const std::string sidecarBefore = read(catalogue.sidecarPath("b1"));
  // The backup root but the log folder, which the import's log lines may start.
  const auto backupRootNames = [&] {
    auto names = files.contentsOfDirectory(paths.backupRoot).value();
    std::erase(names, "BackupLogs");
    return names;
  };
  const auto rootBefore = backupRootNames();

  platform::FaultInjectingFileManager faulty{files};
  EngineContext faultyContext{platform::Host{}, paths,     faulty, clock,   runtime.mainQueue(),
                              notifications,    lifecycle, logger, progress};
  Catalogue faultyCatalogue{faulty, paths.backupRoot};
  ExportImport importer{faultyContext, faultyCatalogue};
  const struct {
    bool volumeFills;  // else the write fails for a reason of its own
    long code;
    const char* descriptionStart;
  } cases[] = {
      {true, 507, "Not enough free space to unzip: "},
      {false, 500, "Failed to unzip: "},
  };
  for (const auto& c : cases) {
    // Another writer takes the last free bytes once the unpacking has begun.
    faulty.failWhen(platform::FaultInjectingFileManager::Op::openForWriting,
                    [&](const std::string& path) {
                      if (!platform::contains(path, "/import_temp/")) {
                        return false;
                      }
                      if (c.volumeFills) {
                        memory.setFreeSpace(0);
                      }
                      return true;
                    });
    Error error;
    EXPECT_FALSE(importer.importBackupFromURL(
        platform::Url::fileUrlWithPath("/inbox/b1.tarsekbackup"), &error));
    faulty.clearFaults();
    memory.setFreeSpace(UINT64_MAX);
    EXPECT_EQ(error.domain, std::string(kZipHelperErrorDomain)) << c.code;
    EXPECT_EQ(error.code, c.code);
    EXPECT_TRUE(platform::hasPrefix(error.localizedDescription, c.descriptionStart))
        << error.localizedDescription;
    EXPECT_EQ(read(existing), fileBefore);
    EXPECT_EQ(read(catalogue.sidecarPath("b1")), sidecarBefore);
    EXPECT_EQ(backupRootNames(), rootBefore);
    EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty());
  }

  Error error;
  ASSERT_TRUE(importer.importBackupFromURL(platform::Url::fileUrlWithPath("/inbox/b1.tarsekbackup"),
                                           &error))
      << error.localizedDescription;
  EXPECT_EQ(read(existing), fileBefore);
  EXPECT_EQ(read(catalogue.sidecarPath("b1")), sidecarBefore);
  EXPECT_EQ(read(documents("b1_2.tarsekbackup")), read("/inbox/b1.tarsekbackup"));
  const auto listed = catalogue.getAllBackups();
  ASSERT_EQ(listed.size(), 1u);  // the fixture's sidecar has no date to be listed with
  EXPECT_EQ(catalogue.backupFilePathForID(listed[0].backupID), documents("b1_2.tarsekbackup"));
}

// Another writer that puts a file under the name a placement chose, at the last moment before
// the rename: the first `times` renames to a backup file name in the root find it taken.
class RacingWriter : public platform::FileManagerWrapper {
 public:
  RacingWriter(platform::FileManager& target, std::string root, int times)
      : FileManagerWrapper(target), root_(std::move(root)), times_(times) {}

  [[nodiscard]] bool moveItem(const std::string& from, const std::string& to,
                              Error* error) override {
    if (times_ != 0 && platform::deletingLastPathComponent(to) == root_ &&
        !platform::hasPrefix(platform::lastPathComponent(to), ".")) {
      --times_;
      EXPECT_TRUE(target().writeAtomically(to, "the other writer's " + to));
      taken.push_back(platform::lastPathComponent(to));
    }
    return FileManagerWrapper::moveItem(from, to, error);
  }

  std::vector<std::string> taken;

 private:
  const std::string root_;
  int times_;
};

TEST_F(ExportTest, APlacementWhoseNameIsTakenAtTheLastMomentTakesTheNextAndReplacesNothing) {
  const struct {
    int racedRenames;
    const char* placed;  // nothing: the placement gives up
    std::vector<std::string> taken;
  } cases[] = {
      {0, "b1.tarsekbackup", {}},
      {1, "b1_2.tarsekbackup", {"b1.tarsekbackup"}},
      {2, "b1_3.tarsekbackup", {"b1.tarsekbackup", "b1_2.tarsekbackup"}},
      {-1, nullptr, {}},  // every name: taken.size() is the bound
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files.removeItem(paths.backupRoot));
    ASSERT_TRUE(files.createDirectory(paths.backupRoot, true));
    RacingWriter racing{files, paths.backupRoot, c.racedRenames};
    Catalogue racingCatalogue{racing, paths.backupRoot};
    const std::string incoming = racingCatalogue.incomingCopyPath("N");
    write(incoming, "the new backup");
    std::string placedName;
    const auto failure = racingCatalogue.placeBackupFile(
        "N", incoming,
        plist::Dictionary{
            {"backupID", "N"}, {"zipFileName", "b1.tarsekbackup"}, {"isZipped", true}},
        &placedName);
    for (const std::string& name : racing.taken) {
      EXPECT_EQ(read(documents(name)), "the other writer's " + documents(name)) << name;
    }
    EXPECT_FALSE(files.fileExists(racingCatalogue.placementMarkPath("N"))) << c.racedRenames;
    if (c.placed == nullptr) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->step, Catalogue::PlacementFailure::Step::rename);
      EXPECT_EQ(failure->error.code, platform::kFileExistsErrorCode);
      EXPECT_GT(racing.taken.size(), 2u);
      EXPECT_EQ(read(incoming), "the new backup");
      EXPECT_FALSE(files.fileExists(catalogue.sidecarPath("N")));
      continue;
    }
    ASSERT_FALSE(failure) << failure->error.localizedDescription;
    EXPECT_EQ(racing.taken, c.taken);
    EXPECT_EQ(placedName, c.placed);
    EXPECT_EQ(read(documents(c.placed)), "the new backup");
    EXPECT_FALSE(files.fileExists(incoming));
    EXPECT_EQ(catalogue.backupFilePathForID("N"), documents(c.placed));
  }
}

TEST_F(ExportTest, ImportsAKilledProcessLeftHalfwayAreUndoneOrFinished) {
  const std::string existing = backupArchive("b1", {{"Documents/a.txt", "old"}});
  const std::string oldFile = read(existing);
  const std::string oldSidecar = catalogue.sidecarPath("b1");
  const std::string copy = documents(".incoming-N.tarsekbackup");
  const std::string mark = documents(".incoming-N.replacing");
  const plist::Dictionary newSidecar{{"backupID", "N"},
                                     {"backupName", "Incoming"},
                                     {"backupFolderName", kFolder},
                                     {"zipFileName", "b1.tarsekbackup"},
                                     {"isZipped", true}};
  const struct {
    const char* killed;
    bool copyThere, markThere, newSidecarThere, renamed;
    const char* sidecarLeft;      // the one sidecar that names the file afterwards
    const char* unfinishedWrite;  // the temporary file of a stopped atomic write, if any
  } cases[] = {
      {"while copying", true, false, false, false, "b1", nullptr},
      {"while writing the mark", true, false, false, false, "b1",
       "..incoming-N.replacing.tmp-Ab12Cd"},
      {"after the mark", true, true, false, false, "b1", nullptr},
      {"while writing the new sidecar", true, true, false, false, "b1", "..N.meta.tmp-x9Y8z7"},
      {"after the new sidecar", true, true, true, false, "b1", nullptr},
      {"after the rename", false, true, true, true, "N", nullptr},
  };
  for (const auto& c : cases) {
    write(existing, oldFile);
    write(oldSidecar, plist::toXml(plist::Value(plist::Dictionary{
                          {"backupID", "b1"}, {"zipFileName", "b1.tarsekbackup"}})));
    if (c.copyThere) {
      write(copy, "PK incoming");
    }
    if (c.markThere) {
      write(mark, "b1.tarsekbackup");
    }
    if (c.newSidecarThere) {
      ASSERT_TRUE(catalogue.writeSidecar("N", newSidecar, nullptr));
    }
    if (c.renamed) {
      write(existing, "PK incoming");
    }
    if (c.unfinishedWrite != nullptr) {
      write(documents(c.unfinishedWrite), "<?xml");
    }
    // A user's file that only looks like one stays.
    write(documents(".notes.txt.tmp-Ab12Cd"), "mine");

    EXPECT_TRUE(exportImport.hasInterruptedPlacements()) << c.killed;
    exportImport.recoverInterruptedPlacements();
    EXPECT_FALSE(exportImport.hasInterruptedPlacements()) << c.killed;
    if (c.unfinishedWrite != nullptr) {
      EXPECT_FALSE(files.fileExists(documents(c.unfinishedWrite))) << c.killed;
    }
    EXPECT_EQ(read(documents(".notes.txt.tmp-Ab12Cd")), "mine") << c.killed;
    EXPECT_EQ(catalogue.sidecarsNamingFile("b1.tarsekbackup"),
              std::vector<std::string>{catalogue.sidecarPath(c.sidecarLeft)})
        << c.killed;
    EXPECT_EQ(read(existing), c.renamed ? "PK incoming" : oldFile) << c.killed;
    EXPECT_FALSE(files.fileExists(copy)) << c.killed;
    EXPECT_FALSE(files.fileExists(mark)) << c.killed;
    files.discardItem(catalogue.sidecarPath("N"));
  }
}

}  // namespace
}  // namespace tarsek
