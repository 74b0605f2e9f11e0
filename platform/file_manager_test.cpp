#include "platform/file_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace tarsek::platform {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

TEST(FileManager, EnumeratesInPreOrderWithSkipAndWithoutFollowingLinks) {
  TempDir dir;
  writeFile(dir / "tree/b.txt", "b");
  writeFile(dir / "tree/a/one.txt", "1");
  writeFile(dir / "tree/a/deep/two.txt", "2");
  writeFile(dir / "tree/c/skipped.txt", "x");
  writeFile(dir / "outside/secret.txt", "s");
  fs::create_directory_symlink(dir / "outside", dir / "tree/link");

  PosixFileManager files;
  auto walker = files.enumerator(dir / "tree");
  ASSERT_NE(walker, nullptr);
  std::vector<std::string> seen;
  while (auto next = walker->nextObject()) {
    seen.push_back(*next);
    if (*next == "c") {
      walker->skipDescendants();
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/deep", "a/deep/two.txt", "a/one.txt", "b.txt",
                                            "c", "link"}));
  EXPECT_EQ(files.enumerator(dir / "missing"), nullptr);
}

TEST(FileManager, CopyBehavesLikeThePlatformCopy) {
  TempDir dir;
  writeFile(dir / "src/file.bin", std::string(200000, 'z'));
  writeFile(dir / "src/sub/note.txt", "note");
  chmod((dir / "src/sub/note.txt").c_str(), 0640);
  fs::create_symlink("sub/note.txt", dir / "src/alias");
  const auto old = fs::file_time_type(std::chrono::seconds(1000000000));
  fs::last_write_time(dir / "src/file.bin", old);

  PosixFileManager files;
  Error error;
  ASSERT_TRUE(files.copyItem(dir / "src", dir / "dst", &error)) << error.localizedDescription;
  EXPECT_EQ(readFile(dir / "dst/file.bin"), std::string(200000, 'z'));
  EXPECT_EQ(readFile(dir / "dst/sub/note.txt"), "note");
  EXPECT_TRUE(fs::is_symlink(dir / "dst/alias"));
  EXPECT_EQ(fs::read_symlink(dir / "dst/alias"), "sub/note.txt");
  EXPECT_EQ(fs::status(dir / "dst/sub/note.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::last_write_time(dir / "dst/file.bin"), old);

  // The platform copy never overwrites.
  EXPECT_FALSE(files.copyItem(dir / "src/file.bin", dir / "dst/file.bin", &error));
  EXPECT_EQ(error.code, 516);
  EXPECT_FALSE(files.copyItem(dir / "missing", dir / "other", &error));
  EXPECT_FALSE(testing::exists(dir / "other"));
}

TEST(FileManager, MoveRemoveAndAttributes) {
  TempDir dir;
  writeFile(dir / "a/x.txt", "12345");
  PosixFileManager files;
  auto attributes = files.attributesOfItem(dir / "a/x.txt");
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->type, FileType::regular);
  EXPECT_EQ(attributes->size, 5u);
  EXPECT_EQ(files.attributesOfItem(dir / "a")->type, FileType::directory);

  writeFile(dir / "b/x.txt", "other");
  Error error;
  EXPECT_FALSE(files.moveItem(dir / "a/x.txt", dir / "b/x.txt", &error));
  EXPECT_TRUE(files.moveItem(dir / "a", dir / "c", &error));
  EXPECT_EQ(readFile(dir / "c/x.txt"), "12345");
  EXPECT_TRUE(files.removeItem(dir / "c", &error));
  EXPECT_FALSE(testing::exists(dir / "c"));
  EXPECT_FALSE(files.removeItem(dir / "c", &error));
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
}

TEST(FileManager, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  PosixFileManager files;
  ASSERT_TRUE(files.writeAtomically(dir / "f.plist", "first"));
  ASSERT_TRUE(files.writeAtomically(dir / "f.plist", "second", nullptr, 0600));
  EXPECT_EQ(readFile(dir / "f.plist"), "second");
  EXPECT_EQ(fs::status(dir / "f.plist").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*files.contentsOfDirectory(dir.path()), std::vector<std::string>{"f.plist"});
  Error error;
  EXPECT_FALSE(files.writeAtomically(dir / "no/such/folder/f", "x", &error));
  EXPECT_FALSE(error.localizedDescription.empty());
}

TEST(FaultInjectingFileManager, FailsChosenCallsOnly) {
  TempDir dir;
  writeFile(dir / "keep.txt", "k");
  writeFile(dir / "stuck.txt", "s");
  PosixFileManager posix;
  FaultInjectingFileManager files(posix);
  files.failOn(FaultInjectingFileManager::Op::remove, "stuck", 1);

  Error error;
  EXPECT_FALSE(files.removeItem(dir / "stuck.txt", &error));
  EXPECT_EQ(error.code, 513);
  EXPECT_TRUE(testing::exists(dir / "stuck.txt"));
  EXPECT_TRUE(files.removeItem(dir / "stuck.txt"));  // the fault was for one call
  EXPECT_TRUE(files.removeItem(dir / "keep.txt"));
  EXPECT_EQ(files.injectedFailures(FaultInjectingFileManager::Op::remove), 1);

  writeFile(dir / "data.bin", "abcdef");
  files.failOn(FaultInjectingFileManager::Op::readData, "data.bin");
  files.failOn(FaultInjectingFileManager::Op::writeData, "out.bin");
  char buffer[8];
  EXPECT_EQ(files.openForReading(dir / "data.bin")->read(buffer, sizeof buffer), -1);
  EXPECT_EQ(files.openForWriting(dir / "out.bin", WriteMode::truncate)->write("abcd", 4), 2);
}

}  // namespace
}  // namespace tarsek::platform
