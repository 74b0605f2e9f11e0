#include "core/verification.h"

#include <gtest/gtest.h>

#include "archive/bundle_packer.h"
#include "archive/parallel_unzip.h"
#include "core/testing/memory_engine.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/text.h"

namespace tarsek {
namespace {

using testing::damageEntry;

class VerificationTest : public testing::MemoryEngineFixture {
 protected:
  Verification verification{context, catalogue, copyEngine};
};

TEST_F(VerificationTest, AWholeBackupPassesAndProgressEndsAtOne) {
  const std::string archive = backupArchive(
      "b1", {{"Documents/a.txt", "a"}, {"Library/big.bin", std::string(3 << 20, 'x')}});
  std::vector<std::pair<std::string, float>> reports;
  progress.setCallback([&](const std::string& status, float fraction, const std::string&) {
    reports.emplace_back(status, fraction);
  });
  const VerificationReport report = verification.verifyBackupFile(archive);
  EXPECT_TRUE(report.ok()) << ::testing::PrintToString(report.problems);
  drainMainQueue();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().second, 0.0f);
  EXPECT_EQ(reports.back(), (std::pair<std::string, float>{"Verified", 1.0f}));
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].second, reports[i - 1].second);
  }
  // The unpacked copy is gone.
  EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty());
}

TEST_F(VerificationTest, NamesEachProblemWhereItIs) {
  const std::string top = kFolder;
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the file to check
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"digest",
       [&] {
         return backupArchive("d", {{"Documents/a.txt", "a"}}, BackupOptions::withWrongDigest());
       },
       {top + "/integrity.sha256: digest 0000000000000000000000000000000000000000000000000000000"
              "000000000 does not match the data, whose digest is "
              "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"}},
      {"info",
       [&] {
         return backupArchive("i", {{"Documents/a.txt", "a"}}, BackupOptions::withoutInfo());
       },
       {top + "/Info.plist: missing or not a property-list dictionary"}},
      {"not a zip",
       [&] {
         write(documents("junk.tarsekbackup"), "these bytes are no archive");
         return documents("junk.tarsekbackup");
       },
       {"junk.tarsekbackup: missing, empty or not a ZIP archive"}},
      {"missing",
       [&] { return documents("nothing.tarsekbackup"); },
       {"nothing.tarsekbackup: missing, empty or not a ZIP archive"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verification.verifyBackupFile(c.make()).problems, c.problems) << c.what;
    EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty()) << c.what;
  }
}

// The first central-directory record's uncompressed size set to `size`: an archive that
// declares far more than it holds.
void declareUncompressedSize(platform::FileManager& files, const std::string& archive,
                             uint32_t size) {
  std::string bytes = files.contentsAtPath(archive).value();
  const size_t record = bytes.find("PK\x01\x02");
  ASSERT_NE(record, std::string::npos);
  for (int i = 0; i < 4; ++i) {
    bytes[record + 24 + i] = static_cast<char>(size >> (8 * i));
  }
  ASSERT_TRUE(files.writeAtomically(archive, bytes));
}

TEST_F(VerificationTest, StreamsEveryEntryAndTheDigestWithoutWritingAnything) {
  const std::string good =
      backupArchive("g", {{"Documents/a.txt", "a"},
                          {"Documents/\xe1\xba\xa2nh.txt", "b"},
                          {"Documents/\xf0\x9f\x93\x9d.txt", "c"},
                          // Before the emoji by bytes, after it by UTF-16 code units.
                          {"Documents/\xef\xbc\xa1.txt", "d"},
                          {"Library/big.bin", std::string(3 << 20, 'x')}});
  const std::string damaged =
      backupArchive("d", {{"Documents/a.txt", std::string(100000, 'a')}, {"Documents/b.txt", "b"}});
  damageEntry(files, damaged,
              std::string(kFolder) + "/Containers/C1/main_backup/1705314600/data/Documents/a.txt");

  // What unpacking finds in the damaged one, and the digest of what it writes.
  std::vector<EntryProblem> unpackProblems;
  ASSERT_TRUE(BundlePacker::unzipFileAtPath(damaged, "/scratch", files, &unpackProblems));
  ASSERT_EQ(unpackProblems.size(), 1u);
  const std::string unpackedDigest = copyEngine.calculateIntegrityHash(
      "/scratch/" + std::string(kFolder) + "/Containers/C1/main_backup/1705314600/data");
  ASSERT_TRUE(files.removeItem("/scratch"));

  // Every call that would write fails, and says so.
  platform::FaultInjectingFileManager readOnly(files);
  using Op = platform::FaultInjectingFileManager::Op;
  const Op writes[] = {Op::createDirectory, Op::copy, Op::move, Op::writeAtomically,
                       Op::openForWriting};
  for (Op op : writes) {
    readOnly.failWhen(op, [](const std::string&) { return true; });
  }
  EngineContext readOnlyContext{context.host,      context.paths,     readOnly,
                                context.clock,     context.mainQueue, context.notifications,
                                context.lifecycle, context.logger,    context.progress};
  Verification streaming{readOnlyContext, catalogue, copyEngine};

  const VerificationReport passed = streaming.verifyBackupFile(good);
  EXPECT_TRUE(passed.ok()) << ::testing::PrintToString(passed.problems);
  const VerificationReport failed = streaming.verifyBackupFile(damaged);
  ASSERT_EQ(failed.problems.size(), 2u) << ::testing::PrintToString(failed.problems);
  EXPECT_EQ(failed.problems[0], unpackProblems[0].entry + ": " + unpackProblems[0].problem);
  EXPECT_TRUE(failed.problems[1].starts_with(std::string(kFolder) + "/integrity.sha256: digest "))
      << failed.problems[1];
  EXPECT_TRUE(failed.problems[1].ends_with("whose digest is " + unpackedDigest))
      << failed.problems[1];
  for (Op op : writes) {
    EXPECT_EQ(readOnly.injectedFailures(op), 0) << static_cast<int>(op);
  }
  EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty());
}

TEST_F(VerificationTest, RefusesAnArchiveThatDeclaresMoreThanTheVolumeHolds) {
  const std::string archive = backupArchive("b", {{"Documents/a.txt", "a"}});
  const uint64_t declared = archive::ParallelUnzip::declaredSize(archive, files).value();
  memory.setFreeSpace(declared);  // exactly enough
  EXPECT_TRUE(verification.verifyBackupFile(archive).ok());

  memory.setFreeSpace(declared - 1);
  const auto expected = [](uint64_t holds, uint64_t free) {
    return platform::format(
        "b.tarsekbackup: Not enough free space to unzip: the archive holds "
        "%llu bytes, the volume has %llu free",
        static_cast<unsigned long long>(holds), static_cast<unsigned long long>(free));
  };
  EXPECT_EQ(verification.verifyBackupFile(archive).problems,
            std::vector<std::string>{expected(declared, declared - 1)});

  // A small archive whose directory declares a whole GiB for one entry.
  declareUncompressedSize(files, archive, 1u << 30);
  const uint64_t inflated = archive::ParallelUnzip::declaredSize(archive, files).value();
  EXPECT_GE(inflated, uint64_t{1} << 30);
  memory.setFreeSpace(512u << 20);
  EXPECT_EQ(verification.verifyBackupFile(archive).problems,
            std::vector<std::string>{expected(inflated, 512u << 20)});
  EXPECT_TRUE(files.contentsOfDirectory(paths.temporaryDirectory)->empty());
  // With room, what it really holds is checked entry by entry.
  memory.setFreeSpace(std::nullopt);
  const VerificationReport report = verification.verifyBackupFile(archive);
  EXPECT_FALSE(report.ok());
}

}  // namespace
}  // namespace tarsek
