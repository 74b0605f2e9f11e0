#include "core/export_import.h"

#include <gtest/gtest.h>

#include "archive/bundle_packer.h"
#include "archive/zip_helper.h"
#include "core/testing/memory_engine.h"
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

TEST_F(ExportTest, ImportRefusesAnArchiveLargerThanTheFreeSpaceAndLeavesNothing) {
  const std::string packed = backupArchive("b1", {{"Documents/a.txt", std::string(5000, 'a')}});
  ASSERT_TRUE(files.createDirectory("/inbox", true));
  ASSERT_TRUE(files.copyItem(packed, "/inbox/In.tarsekbackup"));
  const uint64_t declared = BundlePacker::declaredSize(packed, files).value();
  const auto url = platform::Url::fileUrlWithPath("/inbox/In.tarsekbackup");
  const auto rootBefore = files.contentsOfDirectory(paths.backupRoot);

  files.setFreeSpace(declared - 1);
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
  files.setFreeSpace(UINT64_MAX);
  const uint64_t fileSize = files.attributesOfItem("/inbox/In.tarsekbackup")->size;
  files.setSpaceLimit(files.usedSpace() + fileSize - 1);
  EXPECT_FALSE(exportImport.importBackupFromURL(url, &error));
  files.setSpaceLimit(std::nullopt);
  EXPECT_EQ(error.domain, "BackupManager");
  EXPECT_EQ(error.code, 507);
  EXPECT_TRUE(platform::hasPrefix(error.localizedDescription,
                                  "Not enough free space to import the backup: "))
      << error.localizedDescription;
  EXPECT_EQ(files.contentsOfDirectory(paths.backupRoot), rootBefore);
  EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty());

  files.setFreeSpace(declared);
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
                        files.setFreeSpace(0);
                      }
                      return true;
                    });
    Error error;
    EXPECT_FALSE(importer.importBackupFromURL(
        platform::Url::fileUrlWithPath("/inbox/b1.tarsekbackup"), &error));
    faulty.clearFaults();
    files.setFreeSpace(UINT64_MAX);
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
  EXPECT_EQ(read(existing), read("/inbox/b1.tarsekbackup"));
  const auto listed = catalogue.getAllBackups();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].backupID, "b1");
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
