#include "core/verification.h"

#include <gtest/gtest.h>

#include "core/testing/memory_engine.h"

namespace tarsek {
namespace {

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

}  // namespace
}  // namespace tarsek
