#include "core/copy_engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/manager_fixture.h"
#include "platform/system_log.h"
#include "platform/testing/fault_injecting_file_manager.h"

namespace tarsek {
namespace {

using platform::FaultInjectingFileManager;
using testing::exists;
using testing::ManagerFixture;
using testing::readFile;
using testing::writeFile;

TEST(SkipPatterns, MatchBySubstringOrByStarSuffix) {
  struct Case {
    const char* path;
    std::vector<std::string> patterns;
    bool skipped;
  };
  const Case cases[] = {
      {"Caches", {"Caches/"}, false},  // the folder itself has no trailing slash
      {"Caches/a.db", {"Caches/"}, true}, {"x.metadata", {".meta"}, true},
      {"deep/.meta/x", {".meta"}, true},  {"a/b.tmp", {"*.tmp"}, true},
      {"a.tmp.bak", {"*.tmp"}, false},    {"Cookies/.Trash", {".Trash"}, true},
      {"notes.txt", {}, false},           {"x.lock", {"*.tmp", "*.lock"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CopyEngine::matchesSkipPattern(c.path, c.patterns), c.skipped) << c.path;
  }
}

TEST(SkipPatterns, DocumentsLoseOnlyTheSystemsOwnTopLevelItemsAndTrash) {
  struct Case {
    const char* path;
    bool skipped;
  };
  const Case cases[] = {
      // The system's own items, directly in Documents.
      {"Notes_2024-01-15_17_30.tarsekbackup", true},
      {".5D1E4C2A-0000-4000-8000-000000000000.meta", true},
      {"tarsekbackup_Notes_20240115-173000", true},
      {"tarsekbackup_Notes_20240115-173000/Info.plist", true},
      {"tarsekbackup_Notes_20240115-173000.zip", true},
      {"BackupLogs", true},
      {"BackupLogs/backup_2024-01-15_17-30-00.log", true},
      {".notes.txt.restoring-1A2B3C4D", true},
      {".Projects.replaced-1A2B3C4D/plan.md", true},
      {".tarsekbackup-restore.journal", true},
      // Trash at any depth.
      {".Trash", true},
      {"Projects/.Trash/old.txt", true},
      // Everything else is the user's, whatever its name holds.
      {"photo.meta.json", false},
      {"notes.metadata", false},
      {".hidden-user-file", false},
      {"tarsekbackup-notes.txt", false},
      {"Projects/tarsekbackup-notes.txt", false},
      {"Projects/tarsekbackup_Notes_20240115-173000", false},
      {"Projects/old.tarsekbackup", false},
      {"Projects/.draft.meta", false},
      {"Projects/BackupLogs", false},
      {"BackupLogsOld/a.log", false},
      {"Projects/.Trashy", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CopyEngine::skipsDocumentsPath(c.path), c.skipped) << c.path;
  }
}

class CopyEngineTest : public ManagerFixture {
 protected:
  std::string src(const std::string& rel) const { return data("src/" + rel); }
  std::string dst(const std::string& rel = {}) const {
    return rel.empty() ? data("dst") : data("dst/" + rel);
  }
};

TEST_F(CopyEngineTest, CopiesTheTreeWithoutSkippedPaths) {
  writeFile(src("Preferences/com.example.notes.plist"), "prefs");
  writeFile(src("Caches/big.cache"), "cached");
  writeFile(src("Caches/sub/more"), "cached");
  writeFile(src("notes.metadata"), "meta");
  writeFile(src("Documents/a.tmp.bak"), "kept");
  writeFile(src("Documents/b.tmp"), "dropped");
  writeFile(src("empty.txt"), "");
  writeFile(src("dst-existing.txt"), "new");
  writeFile(dst("dst-existing.txt"), "old");

  platform::syslog::Capture capture;
  Error error;
  ASSERT_TRUE(
      manager->parallelCopyDirectory(data("src"), dst(), {"Caches/", ".meta", "*.tmp"}, &error));
  EXPECT_EQ(readFile(dst("Preferences/com.example.notes.plist")), "prefs");
  EXPECT_TRUE(exists(dst("Caches")));
  EXPECT_FALSE(exists(dst("Caches/big.cache")));
  EXPECT_FALSE(exists(dst("Caches/sub")));
  EXPECT_FALSE(exists(dst("notes.metadata")));
  EXPECT_EQ(readFile(dst("Documents/a.tmp.bak")), "kept");
  EXPECT_FALSE(exists(dst("Documents/b.tmp")));
  EXPECT_EQ(readFile(dst("empty.txt")), "");
  EXPECT_EQ(readFile(dst("dst-existing.txt")), "new");
  EXPECT_TRUE(capture.contains("[BackupManager] Copy completed: 4 success, 0 failed"));
}

TEST_F(CopyEngineTest, EmptySourceSucceedsWithZeroCounts) {
  ASSERT_TRUE(platform::PosixFileManager::shared().createDirectory(data("src"), true));
  platform::syslog::Capture capture;
  EXPECT_TRUE(manager->parallelCopyDirectory(data("src"), dst("nested/deeper"), {}, nullptr));
  EXPECT_TRUE(exists(dst("nested/deeper")));
  EXPECT_TRUE(capture.contains("[BackupManager] Copy completed: 0 success, 0 failed"));
}

TEST_F(CopyEngineTest, FilesAboveOneMebibyteAreStreamed) {
  // The platform copy fails for both; only the file that is streamed arrives.
  writeFile(src("exact.bin"), std::string(1048576, 'a'));
  writeFile(src("over.bin"), std::string(1048577, 'b'));
  files.failOn(FaultInjectingFileManager::Op::copy, ".bin");
  platform::syslog::Capture capture;
  ASSERT_TRUE(manager->parallelCopyDirectory(data("src"), dst(), {}, nullptr));
  EXPECT_FALSE(exists(dst("exact.bin")));
  EXPECT_EQ(readFile(dst("over.bin")), std::string(1048577, 'b'));
  EXPECT_TRUE(capture.contains("[BackupManager] Copy completed: 1 success, 1 failed"));
  EXPECT_TRUE(capture.contains("[BackupManager] Failed files:"));
}

TEST_F(CopyEngineTest, OneFailureAmongGoodFilesIsOnlyLoggedAllFailuresFail) {
  for (int i = 0; i < 12; ++i) {
    writeFile(src(platform::format("f%02d.txt", i)), std::to_string(i));
  }
  files.failOn(FaultInjectingFileManager::Op::copy, "f07.txt");
  platform::syslog::Capture capture;
  Error error;
  ASSERT_TRUE(manager->parallelCopyDirectory(data("src"), dst(), {}, &error));
  EXPECT_FALSE(exists(dst("f07.txt")));
  EXPECT_EQ(readFile(dst("f11.txt")), "11");
  const auto lines = capture.lines();
  EXPECT_TRUE(capture.contains("[BackupManager] Copy completed: 11 success, 1 failed"));
  bool recorded = false;
  for (const auto& line : lines) {
    recorded = recorded || platform::hasPrefix(line, "[BackupManager]   - f07.txt: ");
  }
  EXPECT_TRUE(recorded);

  files.clearFaults();
  files.failOn(FaultInjectingFileManager::Op::copy, ".txt");
  EXPECT_FALSE(manager->parallelCopyDirectory(data("src"), data("dst2"), {}, &error));
  EXPECT_EQ(error.domain, "BackupManager");
  EXPECT_EQ(error.code, 500);
  EXPECT_EQ(error.localizedDescription, "Failed to copy any files (12 errors)");

  files.failOn(FaultInjectingFileManager::Op::createDirectory, "dst3");
  EXPECT_FALSE(manager->parallelCopyDirectory(data("src"), data("dst3"), {}, &error));
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
}

TEST_F(CopyEngineTest, StreamCopyReportsItsErrors) {
  writeFile(src("big.bin"), std::string(300000, 'q'));
  Error error;
  ASSERT_TRUE(manager->fastCopyFile(src("big.bin"), data("copy.bin"), &error));
  EXPECT_EQ(readFile(data("copy.bin")), std::string(300000, 'q'));

  EXPECT_FALSE(manager->fastCopyFile(src("missing.bin"), data("x.bin"), &error));
  EXPECT_EQ(error.localizedDescription, "Cannot create streams");
  // A copy that fails part-way leaves no part of the file behind; a write that failed is told
  // as the platform tells it, a read as "Copy failed".
  files.failOn(FaultInjectingFileManager::Op::writeData, "short.bin");
  EXPECT_FALSE(manager->fastCopyFile(src("big.bin"), data("short.bin"), &error));
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
  EXPECT_EQ(error.code, 512);
  EXPECT_EQ(error.localizedDescription,
            "The file \u201cshort.bin\u201d couldn\u2019t be written. (Input/output error)");
  EXPECT_FALSE(exists(data("short.bin")));
  files.failOn(FaultInjectingFileManager::Op::readData, "big.bin");
  EXPECT_FALSE(manager->fastCopyFile(src("big.bin"), data("unread.bin"), &error));
  EXPECT_EQ(error.code, 500);
  EXPECT_EQ(error.localizedDescription, "Copy failed");
  EXPECT_FALSE(exists(data("unread.bin")));
}

TEST_F(CopyEngineTest, DigestMatchesAnIndependentComputationInUtf16Order) {
  // "～" (U+FF5E) sorts after "😀" (U+1F600) by UTF-16 code units but before it by bytes.
  writeFile(src("\xEF\xBD\x9E.txt"), "tilde");
  writeFile(src("\xF0\x9F\x98\x80.txt"), "face");
  writeFile(src("Library/Preferences/p.plist"), "prefs");
  writeFile(src("Library/a b/empty"), "");
  writeFile(src("Documents/Tiếng Việt.txt"), std::string(20000, 'v'));
  const std::string digest = manager->calculateIntegrityHashOptimized(data("src"));
  auto independent = testing::runPython(R"PY(
import hashlib, os, sys
root = sys.argv[1]
paths = []
for base, dirs, names in os.walk(root):
    for name in dirs + names:
        paths.append(os.path.relpath(os.path.join(base, name), root))
paths.sort(key=lambda p: p.encode("utf-16-be"))
h = hashlib.sha256()
for p in paths:
    full = os.path.join(root, p)
    if os.path.isfile(full):
        h.update(open(full, "rb").read())
print(h.hexdigest(), end="")
)PY",
                                        {data("src")});
  ASSERT_EQ(independent.exitCode, 0) << independent.output;
  EXPECT_EQ(digest, independent.output);

  // A rename that changes the order of the contents changes the digest; one that keeps the
  // order does not.
  ASSERT_TRUE(
      posix.moveItem(src("Library/Preferences/p.plist"), src("Library/Preferences/q.plist")));
  EXPECT_EQ(manager->calculateIntegrityHashOptimized(data("src")), digest);
  ASSERT_TRUE(posix.moveItem(src("\xEF\xBD\x9E.txt"), src("0.txt")));
  EXPECT_NE(manager->calculateIntegrityHashOptimized(data("src")), digest);

  EXPECT_EQ(manager->calculateIntegrityHashOptimized(data("nothing-here")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(CopyEngineTest, SizeSumsEveryEntry) {
  writeFile(src("a.bin"), std::string(1000, 'a'));
  writeFile(src("sub/b.bin"), std::string(24, 'b'));
  const uint64_t folderEntry = posix.attributesOfItem(src("sub"))->size;
  EXPECT_EQ(manager->getDirectorySize(data("src")), 1024u + folderEntry);
}

// The backup states its staging folder's size from the copies' reports instead of walking the
// copies again, so a report must give exactly what a walk of the copy would sum.
TEST_F(CopyEngineTest, ReportedBytesAreWhatAWalkOfTheCopySums) {
  // Enough long names that a folder outgrows its first block once its files are in it.
  for (int i = 0; i < 300; ++i) {
    writeFile(src(platform::format("crowded/%03d-a-name-long-enough-to-fill-blocks.txt", i)), "x");
  }
  writeFile(src("deep/er/est/file.txt"), std::string(5000, 'd'));
  writeFile(src("empty.txt"), "");
  writeFile(src("streamed.bin"), std::string(CopyEngine::kPlatformCopyLimit + 1, 's'));
  writeFile(src("Caches/skipped.bin"), std::string(7000, 'c'));
  writeFile(src("unreadable.txt"), "u");
  ASSERT_TRUE(posix.createDirectory(src("empty-folder"), true));
  std::filesystem::create_symlink("empty.txt", src("link"));
  writeFile(dst("empty.txt"), "replaced by the copy");
  files.failOn(FaultInjectingFileManager::Op::copy, "unreadable.txt");

  platform::dispatch::Group group(clock);
  std::mutex lock;
  CopyEngine engine(files, runtime.globalQueue(), group, lock);
  CopyEngine::Report report;
  ASSERT_TRUE(engine.parallelCopyDirectory(data("src"), dst(), {"Caches/"}, nullptr, &report));
  EXPECT_EQ(report.copied, 303);
  EXPECT_EQ(report.failed, std::vector<std::string>{"unreadable.txt"});
  EXPECT_EQ(report.bytes, posix.totalSizeBelow(dst()) + posix.attributesOfItem(dst())->size);

  // The staging folder's size counts a measured copy with its report and walks the rest.
  writeFile(data("outer/note.txt"), "12345");
  ASSERT_TRUE(engine.parallelCopyDirectory(data("src"), data("outer/copy"), {}, nullptr, &report));
  EXPECT_EQ(engine.directorySize(data("outer"), {{"copy", report.bytes}}),
            posix.totalSizeBelow(data("outer")));
}

}  // namespace
}  // namespace tarsek
