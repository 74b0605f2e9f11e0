#include "housekeeping/forced_deletion.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/text.h"
#include "tarsek/settings_keys.h"
#include "tests/support/test_support.h"

namespace tarsek {
namespace {

using platform::FaultInjectingFileManager;
using Op = platform::FaultInjectingFileManager::Op;

class ForcedDeletionTest : public ::testing::Test {
 protected:
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    const std::string text = testing::readFile(lifecycle.filePathForNow());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (platform::hasPrefix(line, "[")) {
        lines.push_back(line.substr(11));  // without "[HH:mm:ss] "
      }
      start = end + 1;
    }
    return lines;
  }
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (const auto& v :
         settings.arrayForKey(keys::kPendingCleanupFolders).value_or(platform::plist::Array{})) {
      out.push_back(*v.string());
    }
    return out;
  }
  std::string folder(const std::string& name) { return root / name; }
  void makeTree(const std::string& path) {
    testing::writeFile(path + "/a.txt", "a");
    testing::writeFile(path + "/sub/deeper/b.txt", "b");
  }

  testing::TempDir root;
  testing::TempDir temporary;
  testing::TempDir documents;
  platform::PosixFileManager posix;
  FaultInjectingFileManager files{posix};
  platform::Settings settings{files, root / "prefs.plist", "com.example.notes"};
  platform::VirtualClock clock{platform::fromSecondsSince1970(1705314600.75)};
  LifecycleLog lifecycle{files, clock, documents.path()};
  ForcedDeletion deletion{files, settings, clock, lifecycle, root.path(), temporary.path()};
};

TEST_F(ForcedDeletionTest, PlainRemovalLogsTwoLines) {
  const std::string path = folder("tarsekbackup_Notes_1");
  makeTree(path);
  EXPECT_TRUE(deletion.forceDeleteDirectory(path, nullptr));
  EXPECT_FALSE(testing::exists(path));
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"[forceDelete] Attempting to delete: " + path,
                                      "[forceDelete] \u2705 Deleted using removeItemAtPath"}));
}

TEST_F(ForcedDeletionTest, ContentRemovedPieceByPieceThenTheFolder) {
  const std::string path = folder("stubborn");
  makeTree(path);
  files.failOn(Op::remove, "stubborn", 1);  // only the first whole removal fails
  EXPECT_TRUE(deletion.forceDeleteDirectory(path, nullptr));
  EXPECT_FALSE(testing::exists(path));
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(
      platform::hasPrefix(lines[1], "[forceDelete] \u26a0\ufe0f removeItemAtPath failed: "));
  EXPECT_EQ(lines[2], "[forceDelete] Trying recursive delete...");
  EXPECT_EQ(lines[3], "[forceDelete] Deleted 4 sub-items");
  EXPECT_EQ(lines[4], "[forceDelete] \u2705 Deleted after recursive cleanup");
}

TEST_F(ForcedDeletionTest, FolderThatOnlyMovesIsParkedUnderATrashNameAndPending) {
  const std::string path = folder("tarsekbackup_Notes_2");
  makeTree(path);
  files.failOn(Op::remove, "tarsekbackup_Notes_2");
  EXPECT_TRUE(deletion.forceDeleteDirectory(path, nullptr));
  const std::string trash = folder(".trash_tarsekbackup_Notes_2_1705314600");
  EXPECT_TRUE(testing::exists(trash + "/sub/deeper/b.txt"));
  EXPECT_FALSE(testing::exists(path));
  EXPECT_EQ(pending(), std::vector<std::string>{trash});
  const auto lines = logLines();
  EXPECT_EQ(lines.at(lines.size() - 2),
            "[forceDelete] \u2705 Moved to trash: .trash_tarsekbackup_Notes_2_1705314600");
  EXPECT_EQ(lines.back(), "[markForCleanup] Added to pending: " + trash);
}

TEST_F(ForcedDeletionTest, AllMeansFailingReturnsTheRemovalError) {
  const std::string path = folder("locked");
  makeTree(path);
  files.failOn(Op::remove, "locked");
  files.failOn(Op::move, "locked");
  Error error;
  EXPECT_FALSE(deletion.forceDeleteDirectory(path, &error));
  EXPECT_EQ(error.code, 513);
  EXPECT_TRUE(testing::exists(path + "/a.txt"));
  EXPECT_EQ(logLines().back(), "[forceDelete] \u274c All methods failed");
  EXPECT_TRUE(pending().empty());
}

TEST_F(ForcedDeletionTest, MarkingTwiceKeepsOneEntryAndLogsOnce) {
  deletion.markFolderForCleanup("/x/y");
  deletion.markFolderForCleanup("/x/y");
  EXPECT_EQ(pending(), std::vector<std::string>{"/x/y"});
  EXPECT_EQ(logLines(), std::vector<std::string>{"[markForCleanup] Added to pending: /x/y"});
  EXPECT_TRUE(platform::Settings(posix, root / "prefs.plist")
                  .arrayForKey(keys::kPendingCleanupFolders));  // synchronized to disk
}

TEST_F(ForcedDeletionTest, PassDropsGoneFoldersKeepsStuckOnesAndAddsTrashFolders) {
  const std::string gone = folder("gone");
  const std::string deletable = folder("deletable");
  const std::string stuck = folder("stuck");
  const std::string movable = folder("movable");
  for (const auto& path : {deletable, stuck, movable}) {
    makeTree(path);
  }
  platform::plist::Array list;
  for (const auto& path : {gone, deletable, stuck, movable}) {
    list.emplace_back(path);
  }
  settings.setObject(platform::plist::Value(list), keys::kPendingCleanupFolders);
  files.failOn(Op::remove, "stuck");
  files.failOn(Op::move, "stuck");
  files.failOn(Op::remove, "movable");

  deletion.cleanupPendingFolders();
  EXPECT_EQ(pending(), (std::vector<std::string>{stuck, folder(".trash_movable_1705314600")}));
  const auto lines = logLines();
  EXPECT_EQ(lines.front(), "[cleanupPending] Found 4 pending folders");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[cleanupPending] \u2705 Already gone: gone"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[cleanupPending] \u2705 Deleted: deletable"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[cleanupPending] \u26a0\ufe0f Still cannot delete: stuck"),
            lines.end());
  EXPECT_EQ(lines.back(), "[cleanupPending] Done. Still pending: 2");

  // Next pass: everything goes, and the key with it.
  files.clearFaults();
  deletion.cleanupPendingFolders();
  EXPECT_FALSE(settings.objectForKey(keys::kPendingCleanupFolders));
  EXPECT_FALSE(testing::exists(stuck));
}

// The list comes back with a restored backup's preferences, so it may name anything.
TEST_F(ForcedDeletionTest, PassDeletesOnlyBelowTheBackupRootOrTheTemporaryDirectory) {
  using namespace std::string_literals;
  const testing::MarkerFolder marker;
  const std::string insideRoot = folder("tarsekbackup_Notes_1");
  const std::string insideTemporary = temporary / "restore_temp";
  makeTree(insideRoot);
  makeTree(insideTemporary);
  makeTree(folder("kept"));
  std::filesystem::create_symlink(marker.path(), root / "link");
  const std::string refused[] = {
      root.path(),
      root.path() + "/",
      temporary.path(),
      marker.path(),
      marker.path() + "/victim",
      "victim",
      "../" + marker.name(),
      root / ("../" + marker.name()),
      temporary / ("x/../../" + marker.name()),
      root / "./kept",
      root / "link/victim",
      root / ("kept\0/../../"s + marker.name()),
  };
  platform::plist::Array list{platform::plist::Value(insideRoot),
                              platform::plist::Value(insideTemporary)};
  for (const std::string& path : refused) {
    list.emplace_back(path);
  }
  settings.setObject(platform::plist::Value(list), keys::kPendingCleanupFolders);

  deletion.cleanupPendingFolders();
  EXPECT_TRUE(marker.unchanged()) << testing::describeTree(marker.path());
  EXPECT_FALSE(testing::exists(insideRoot));
  EXPECT_FALSE(testing::exists(insideTemporary));
  EXPECT_EQ(testing::readFile(root / "kept/a.txt"), "a");
  EXPECT_TRUE(testing::exists(root / "link"));
  EXPECT_TRUE(testing::exists(temporary.path()));
  // Dropped, not kept for another try.
  EXPECT_FALSE(settings.objectForKey(keys::kPendingCleanupFolders));
  const auto lines = logLines();
  for (const std::string& path : refused) {
    const std::string expected =
        "[cleanupPending] \u26a0\ufe0f Dropped, not inside the backup or temporary folder: " +
        std::string(path.c_str());
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  EXPECT_EQ(lines.back(), "[cleanupPending] Done. Still pending: 0");
}

TEST_F(ForcedDeletionTest, EmptyOrAbsentListLogsNothing) {
  deletion.cleanupPendingFolders();
  settings.setObject(platform::plist::Value(platform::plist::Array{}),
                     keys::kPendingCleanupFolders);
  deletion.cleanupPendingFolders();
  EXPECT_FALSE(testing::exists(lifecycle.filePathForNow()));
}

}  // namespace
}  // namespace tarsek
