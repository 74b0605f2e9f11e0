#include "housekeeping/junk_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/plist.h"
#include "platform/system_log.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek {
namespace {

namespace plist = platform::plist;
using testing::writeFile;

class JunkScannerTest : public ::testing::Test {
 protected:
  void sidecar(const std::string& id, const std::optional<std::string>& zipFileName) {
    plist::Dictionary values{{"backupID", id}, {"backupName", "b"}};
    if (zipFileName) {
      values.emplace("zipFileName", *zipFileName);
    }
    writeFile(root / ("." + id + ".meta"), plist::toXml(plist::Value(values)));
  }
  std::map<std::string, std::string> reasons() {
    std::map<std::string, std::string> out;
    for (auto& item : scanner.findOrphanedBackupFiles()) {
      out[item["name"]] = item["type"] + ": " + item["reason"];
    }
    return out;
  }

  testing::TempDir root;
  platform::FileManager& files = platform::PosixFileManager::shared();
  JunkScanner scanner{files, root.path(), "com.example.notes", [](const std::string& path) {
                        const std::string head = testing::readFile(path).substr(0, 4);
                        return head == std::string("PK\x03\x04");
                      }};
};

TEST_F(JunkScannerTest, JudgesEveryEntryByTheFirstRuleThatHolds) {
  const std::string zip = "PK\x03\x04 archive";
  // Complete backups: no item for the file or its sidecar.
  writeFile(root / "com.example.notes_2024-01-15_10_30.tarsekbackup", zip);
  sidecar("GOOD", "com.example.notes_2024-01-15_10_30.tarsekbackup");
  writeFile(root / "Auto_com.example.notes_2024-01-15_10_31.tarsekbackup", zip);
  sidecar("AUTO", "Auto_com.example.notes_2024-01-15_10_31.tarsekbackup");
  // Rule 1.
  writeFile(root / "com.example.notes_2024-01-01_00_00.tarsekbackup", zip);
  writeFile(root / "com.example.notes_2024-01-02_00_00.tarsekbackup", "");
  sidecar("EMPTY", "com.example.notes_2024-01-02_00_00.tarsekbackup");
  writeFile(root / "com.other.app_2024-01-03_00_00.tarsekbackup", zip);
  sidecar("FOREIGN", "com.other.app_2024-01-03_00_00.tarsekbackup");
  // Rule 2.
  sidecar("NOZIP", std::nullopt);
  writeFile(root / ".BROKEN.meta", "not a property list");
  sidecar("LOST", "deleted.tarsekbackup");
  // Rules 3 to 6, and what is never junk.
  writeFile(root / "tarsekbackup_Notes_20240115-103000/x.txt", "staging");
  std::filesystem::create_directories(root / "BackupLogs");
  std::filesystem::create_directories(root / ".hidden-folder");
  writeFile(root / "a.tmp", "t");
  writeFile(root / "b.temp", "t");
  writeFile(root / "tarsekbackup_Notes_20240115-103000.zip", "partial");
  writeFile(root / ".hidden", "h");
  writeFile(root / ".DS_Store", "finder");
  writeFile(root / "photo.zip", "zip");
  writeFile(root / "notes.txt", "n");

  platform::syslog::Capture capture;
  EXPECT_EQ(
      reasons(),
      (std::map<std::string, std::string>{
          {"com.example.notes_2024-01-01_00_00.tarsekbackup",
           "file: Không có file .meta tương ứng"},
          {"com.example.notes_2024-01-02_00_00.tarsekbackup",
           "file: File bị hỏng hoặc không hoàn chỉnh"},
          {"com.other.app_2024-01-03_00_00.tarsekbackup",
           "file: Tên file không đúng định dạng (có thể từ app khác)"},
          {".NOZIP.meta", "file: File meta không hợp lệ"},
          {".BROKEN.meta", "file: File meta không hợp lệ"},
          {".LOST.meta", "file: Thiếu file backup: deleted.tarsekbackup"},
          {"tarsekbackup_Notes_20240115-103000", "folder: Thư mục tạm từ quá trình backup/restore"},
          {"a.tmp", "file: File tạm thời"},
          {"b.temp", "file: File tạm thời"},
          {"tarsekbackup_Notes_20240115-103000.zip", "file: File zip tạm trong quá trình nén"},
          {".hidden", "file: File ẩn không xác định"},
      }));
  EXPECT_TRUE(capture.contains("[TarsekBackup] 🔍 Tìm thấy 5 backup hợp lệ (có file .meta)"));
  EXPECT_TRUE(capture.contains("[TarsekBackup] 🔍 Tìm thấy 11 file/thư mục rác"));
}

// A backup file that came in under a name of its own (the cloud's cleaned backup name) is
// judged by the application its Info.plist names, asked only when the sidecar lists the file
// and its name lacks this application's prefixes.
TEST_F(JunkScannerTest, AListedFileUnderAnotherNameIsJudgedByTheApplicationItsInfoNames) {
  const std::string zip = "PK\x03\x04 archive";
  const auto listed = [&](const std::string& id, const std::string& file,
                          const std::optional<std::string>& folder) {
    writeFile(root / file, zip);
    plist::Dictionary values{{"backupID", id}, {"zipFileName", file}};
    if (folder) {
      values.emplace("backupFolderName", *folder);
    }
    writeFile(root / ("." + id + ".meta"), plist::toXml(plist::Value(values)));
  };
  // What each archive's Info.plist says, by the folder the reader is asked about.
  const std::map<std::string, std::optional<std::string>> bundleByFolder{
      {"tarsekbackup_Notes_1", "com.example.notes"},
      {"tarsekbackup_Other_1", "com.other.app"},
      {"tarsekbackup_Unreadable_1", std::nullopt},
  };
  listed("CLOUD", "S__tay_2024-01-15.tarsekbackup", "tarsekbackup_Notes_1");
  listed("CLOUD2", "S__tay_2024-01-15_2.tarsekbackup", "tarsekbackup_Notes_1");
  listed("FOREIGN", "Notes_backup.tarsekbackup", "tarsekbackup_Other_1");
  listed("UNREADABLE", "Broken_info.tarsekbackup", "tarsekbackup_Unreadable_1");
  listed("NOFOLDER", "No_folder.tarsekbackup", std::nullopt);
  listed("OWN", "com.example.notes_2024-01-15_13_53_2.tarsekbackup", "tarsekbackup_Notes_1");
  listed("OWNAUTO", "Auto_com.example.notes_2024-01-15_13_53_3.tarsekbackup",
         "tarsekbackup_Notes_1");
  writeFile(root / "Unlisted_cloud_name.tarsekbackup", zip);

  std::vector<std::string> asked;
  JunkScanner reading{
      files,
      root.path(),
      "com.example.notes",
      [](const std::string& path) { return testing::readFile(path).substr(0, 4) == "PK\x03\x04"; },
      nullptr,
      [&](const std::string& path, const std::string& folder) {
        asked.push_back(platform::lastPathComponent(path));
        return bundleByFolder.at(folder);
      }};
  std::map<std::string, std::string> found;
  for (auto& item : reading.findOrphanedBackupFiles()) {
    found[item["name"]] = item["reason"];
  }
  const std::string foreign = "Tên file không đúng định dạng (có thể từ app khác)";
  EXPECT_EQ(found, (std::map<std::string, std::string>{
                       {"Notes_backup.tarsekbackup", foreign},
                       {"Broken_info.tarsekbackup", foreign},
                       {"No_folder.tarsekbackup", foreign},
                       {"Unlisted_cloud_name.tarsekbackup", "Không có file .meta tương ứng"},
                   }));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "Broken_info.tarsekbackup", "Notes_backup.tarsekbackup",
                       "S__tay_2024-01-15.tarsekbackup", "S__tay_2024-01-15_2.tarsekbackup"}));
}

TEST_F(JunkScannerTest, ItemsComeLargestFirstWithTheirSizeText) {
  // A folder sorts by the size of its own entry but shows its content's total.
  writeFile(root / "tarsekbackup_x/inner.bin", std::string(1048576, 'i'));
  const uint64_t folderEntry = files.attributesOfItem(root / "tarsekbackup_x")->size;
  ASSERT_GT(folderEntry, 1023u);
  writeFile(root / "small.tmp", std::string(1023, 's'));
  writeFile(root / "large.tmp", std::string(folderEntry + 2048, 'l'));
  const auto items = scanner.findOrphanedBackupFiles();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("name"), "large.tmp");
  EXPECT_EQ(items[0].at("size"), JunkScanner::formatFileSize(folderEntry + 2048));
  EXPECT_EQ(items[1].at("name"), "tarsekbackup_x");
  EXPECT_EQ(items[1].at("size"), "1.0 MB");
  EXPECT_EQ(items[1].at("path"), root / "tarsekbackup_x");
  EXPECT_EQ(items[1].at("type"), "folder");
  EXPECT_EQ(items[2].at("name"), "small.tmp");
  EXPECT_EQ(items[2].at("size"), "1023 B");
  EXPECT_EQ(items[2].size(), 5u);
}

TEST(FormatFileSize, UsesUnitsOf1024WithOneDecimal) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5368709120ull, "5.0 GB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(JunkScanner::formatFileSize(bytes), text) << bytes;
  }
}

TEST_F(JunkScannerTest, DeletesOneItemAndReportsWhatIsMissing) {
  writeFile(root / "tarsekbackup_y/deep/file", "x");
  EXPECT_EQ(scanner.formattedSizeForPath(root / "missing"), "N/A");
  platform::syslog::Capture capture;
  EXPECT_TRUE(scanner.deleteOrphanedItem(root / "tarsekbackup_y"));
  EXPECT_FALSE(testing::exists(root / "tarsekbackup_y"));
  EXPECT_FALSE(scanner.deleteOrphanedItem(root / "tarsekbackup_y"));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "[TarsekBackup] ✅ Đã xóa: tarsekbackup_y",
                                 "[TarsekBackup] ⚠️ File không tồn tại: tarsekbackup_y"}));
  platform::PosixFileManager plain;
  platform::FaultInjectingFileManager failing(plain);
  failing.failOn(platform::FaultInjectingFileManager::Op::remove, "stuck.tmp");
  writeFile(root / "stuck.tmp", "s");
  JunkScanner stuck(failing, root.path(), "com.example.notes",
                    [](const std::string&) { return true; });
  EXPECT_FALSE(stuck.deleteOrphanedItem(root / "stuck.tmp"));
  EXPECT_TRUE(testing::exists(root / "stuck.tmp"));
}

}  // namespace
}  // namespace tarsek
