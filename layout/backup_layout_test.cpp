#include "layout/backup_layout.h"

#include <gtest/gtest.h>

namespace tarsek::layout {
namespace {

namespace plist = platform::plist;
using namespace std::string_literals;

// A sidecar is planted by anything that writes to the document directory; its two file names
// are used only when each names one item directly in the backup root.
TEST(SidecarFileNames, OnlyPlainNamesAreUsable) {
  const plist::Dictionary good{{kZipFileName, "com.example.notes_2024-01-15_17_30.tarsekbackup"},
                               {kBackupFolderName, "tarsekbackup_Notes_20240115-173000"},
                               {kIsZipped, true}};
  EXPECT_TRUE(hasUsableFileNames(good));
  EXPECT_EQ(zippedFileName(good), "com.example.notes_2024-01-15_17_30.tarsekbackup");
  EXPECT_EQ(backupFolderName(good), "tarsekbackup_Notes_20240115-173000");
  // Absent names are no danger; the operations that need them say so in their own way.
  EXPECT_TRUE(hasUsableFileNames(plist::Dictionary{{kIsZipped, true}}));
  EXPECT_FALSE(zippedFileName(plist::Dictionary{{kIsZipped, true}}));

  for (const std::string& bad : {""s, "."s, ".."s, "../x"s, "../../../etc/passwd"s, "a/b"s,
                                 "/etc/passwd"s, "x.tarsekbackup\0.png"s, "\0"s}) {
    for (const char* key : {kZipFileName, kBackupFolderName}) {
      plist::Dictionary sidecar = good;
      sidecar[key] = plist::Value(bad);
      EXPECT_FALSE(hasUsableFileNames(sidecar)) << key << " = " << bad;
      EXPECT_EQ(zippedFileName(sidecar).has_value(), key != kZipFileName) << key << " = " << bad;
      EXPECT_EQ(backupFolderName(sidecar).has_value(), key != kBackupFolderName)
          << key << " = " << bad;
    }
  }
}

// The first backup of a minute keeps the minute-stamped name; later ones of that minute are
// told apart by a number before the extension, which the "Auto_" + bundle + "_" + day prefix
// and the extension that the other readers match on both survive.
// Only a name with nothing but blanks is replaced by the default; blanks around words stay.
TEST(BackupNames, OnlyBlankNamesAreBlank) {
  const struct {
    std::string name;
    bool blank;
  } cases[] = {
      {"", true},     {"   ", true}, {"\t", true},    {" \n\r\v\f", true},
      {" a ", false}, {".", false},  {"Auto", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isBlankBackupName(c.name), c.blank) << ::testing::PrintToString(c.name);
  }
}

TEST(BackupFileNames, LaterBackupsOfAMinuteAreNumberedBeforeTheExtension) {
  const std::string manual = "com.example.notes_2024-01-15_13_53.tarsekbackup";
  const std::string automatic = "Auto_com.example.notes_2024-01-15_13_53.tarsekbackup";
  const struct {
    std::string name;
    unsigned number;
    std::string expected;
  } cases[] = {
      {manual, 0, manual},
      {manual, 1, manual},
      {manual, 2, "com.example.notes_2024-01-15_13_53_2.tarsekbackup"},
      {manual, 3, "com.example.notes_2024-01-15_13_53_3.tarsekbackup"},
      {automatic, 12, "Auto_com.example.notes_2024-01-15_13_53_12.tarsekbackup"},
      // Imported files keep whatever name they came with.
      {"S__tay.tarsekbackup", 2, "S__tay_2.tarsekbackup"},
      {"S__tay_2.tarsekbackup", 2, "S__tay_2_2.tarsekbackup"},
      {"no-extension", 2, "no-extension_2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numberedFileName(c.name, c.number), c.expected) << c.name << " " << c.number;
  }
}

}  // namespace
}  // namespace tarsek::layout
