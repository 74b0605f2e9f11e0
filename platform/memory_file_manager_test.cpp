#include "platform/memory_file_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/file_error.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek::platform {
namespace {

using tarsek::testing::TempDir;
namespace fs = std::filesystem;

// The dates expected below are this instant plus or minus a duration, so no result depends on when
// the tests run.
const TimePoint kStart = fromSecondsSince1970(1705314600);

// The same small tree in any file manager; `link` makes a symbolic link the manager's own way.
void buildTree(FileManager& files, const std::string& root,
               const std::function<void(const std::string&, const std::string&)>& link) {
  // Asking for intermediates lets this call succeed whether or not `root` exists yet; the next
  // one, which does not ask, relies on `root` being there.
  ASSERT_TRUE(files.createDirectory(root + "/folder", true));
  ASSERT_TRUE(files.createDirectory(root + "/empty", false));
  ASSERT_TRUE(files.writeAtomically(root + "/file.txt", "f"));
  ASSERT_TRUE(files.writeAtomically(root + "/folder/entry.txt", "e"));
  link(root + "/dangling", root + "/nowhere");
  // The two links point at each other, so resolving either one never arrives at an item. The first
  // is made before its target exists, which a symbolic link allows.
  link(root + "/loop-a", root + "/loop-b");
  link(root + "/loop-b", root + "/loop-a");
}

TEST(MemoryFileManager, FailsAsThePosixManagerFails) {
  // Both trees sit at the same path, so that even the descriptions must agree word for word.
  TempDir dir;
  const std::string& r = dir.path();
  PosixFileManager posix;
  MemoryFileManager memoryTree(kStart);
  FileManager& memory = memoryTree;
  ASSERT_TRUE(memory.createDirectory(r, true));
  buildTree(posix, r,
            [](const std::string& at, const std::string& to) { fs::create_symlink(to, at); });
  buildTree(memory, r, [&](const std::string& at, const std::string& to) {
    ASSERT_TRUE(memoryTree.createSymbolicLink(at, to));
  });
  std::string deep = r;
  while (deep.size() < 4100) {
    deep += "/d";
  }
  const std::string longName = r + "/" + std::string(256, 'n');
  const std::string nameWithoutRoomForTemp = r + "/" + std::string(250, 'n');

  using Call = std::function<bool(FileManager&, Error*)>;
  struct Case {
    const char* what;
    Call call;
    long code;
  };
  const Case cases[] = {
      {"folder in a missing folder",
       [&](FileManager& f, Error* e) { return f.createDirectory(r + "/missing/sub", false, e); },
       4},
      {"folder over a file",
       [&](FileManager& f, Error* e) { return f.createDirectory(r + "/file.txt", true, e); }, 516},
      {"folder below a file",
       [&](FileManager& f, Error* e) { return f.createDirectory(r + "/file.txt/sub", false, e); },
       4},
      {"folder over a dangling link",
       [&](FileManager& f, Error* e) { return f.createDirectory(r + "/dangling", true, e); }, 516},
      {"list a missing folder",
       [&](FileManager& f, Error* e) {
         return f.contentsOfDirectory(r + "/missing", e).has_value();
       },
       260},
      {"list a file",
       [&](FileManager& f, Error* e) {
         return f.contentsOfDirectory(r + "/file.txt", e).has_value();
       },
       260},
      {"list a link loop",
       [&](FileManager& f, Error* e) {
         return f.contentsOfDirectory(r + "/loop-a", e).has_value();
       },
       256},
      {"copy a missing item",
       [&](FileManager& f, Error* e) { return f.copyItem(r + "/missing", r + "/copy", e); }, 260},
      {"copy onto a file",
       [&](FileManager& f, Error* e) {
         return f.copyItem(r + "/file.txt", r + "/folder/entry.txt", e);
       },
       516},
      {"copy onto a dangling link",
       [&](FileManager& f, Error* e) { return f.copyItem(r + "/file.txt", r + "/dangling", e); },
       516},
      {"copy into a missing folder",
       [&](FileManager& f, Error* e) { return f.copyItem(r + "/folder", r + "/missing/copy", e); },
       4},
      {"move a missing item",
       [&](FileManager& f, Error* e) { return f.moveItem(r + "/missing", r + "/moved", e); }, 260},
      {"move through a link loop",
       [&](FileManager& f, Error* e) { return f.moveItem(r + "/loop-a/x", r + "/moved", e); }, 256},
      {"move onto a file",
       [&](FileManager& f, Error* e) {
         return f.moveItem(r + "/file.txt", r + "/folder/entry.txt", e);
       },
       516},
      {"move a folder into itself",
       [&](FileManager& f, Error* e) { return f.moveItem(r + "/folder", r + "/folder/in", e); },
       512},
      {"move into a missing folder",
       [&](FileManager& f, Error* e) { return f.moveItem(r + "/file.txt", r + "/missing/x", e); },
       4},
      {"replace with a missing item",
       [&](FileManager& f, Error* e) { return f.replaceItem(r + "/missing", r + "/file.txt", e); },
       4},
      {"replace a folder with a file",
       [&](FileManager& f, Error* e) { return f.replaceItem(r + "/file.txt", r + "/folder", e); },
       512},
      {"replace a full folder",
       [&](FileManager& f, Error* e) { return f.replaceItem(r + "/empty", r + "/folder", e); },
       516},
      {"replace a file with a folder",
       [&](FileManager& f, Error* e) { return f.replaceItem(r + "/folder", r + "/file.txt", e); },
       4},
      {"replace below a file",
       [&](FileManager& f, Error* e) {
         return f.replaceItem(r + "/folder/entry.txt", r + "/file.txt/x", e);
       },
       4},
      {"remove a missing item",
       [&](FileManager& f, Error* e) { return f.removeItem(r + "/missing", e); }, 4},
      {"remove below a file",
       [&](FileManager& f, Error* e) { return f.removeItem(r + "/file.txt/x", e); }, 4},
      {"attributes of a missing item",
       [&](FileManager& f, Error* e) { return f.attributesOfItem(r + "/missing", e).has_value(); },
       260},
      {"attributes of a file named as a folder",
       [&](FileManager& f, Error* e) {
         return f.attributesOfItem(r + "/file.txt/", e).has_value();
       },
       260},
      {"attributes of an overlong path",
       [&](FileManager& f, Error* e) { return f.attributesOfItem(deep, e).has_value(); }, 256},
      {"atomic write into a missing folder",
       [&](FileManager& f, Error* e) { return f.writeAtomically(r + "/missing/f", "x", e); }, 4},
      {"atomic write onto a folder",
       [&](FileManager& f, Error* e) { return f.writeAtomically(r + "/folder", "x", e); }, 512},
      {"atomic write of an overlong name",
       [&](FileManager& f, Error* e) { return f.writeAtomically(longName, "x", e); }, 512},
      {"atomic write without room for the temporary name",
       [&](FileManager& f, Error* e) { return f.writeAtomically(nameWithoutRoomForTemp, "x", e); },
       512},
      {"exclude a missing item",
       [&](FileManager& f, Error* e) { return f.setExcludedFromBackup(r + "/missing", true, e); },
       4},
  };
  for (const Case& c : cases) {
    Error onDisk;
    Error inMemory;
    EXPECT_FALSE(c.call(posix, &onDisk)) << c.what;
    EXPECT_FALSE(c.call(memory, &inMemory)) << c.what;
    EXPECT_EQ(onDisk.code, c.code) << c.what << ": " << onDisk.localizedDescription;
    EXPECT_EQ(inMemory.domain, onDisk.domain) << c.what;
    EXPECT_EQ(inMemory.code, onDisk.code) << c.what;
    EXPECT_EQ(inMemory.localizedDescription, onDisk.localizedDescription) << c.what;
  }
  // Nothing that failed left anything behind, on either side.
  const std::vector<std::string> tree{"dangling",         "empty",  "file.txt", "folder",
                                      "folder/entry.txt", "loop-a", "loop-b"};
  EXPECT_EQ(posix.subpaths(r), tree);
  EXPECT_EQ(memory.subpaths(r), tree);
}

TEST(MemoryFileManager, NeverTouchesTheDisk) {
  TempDir dir;
  MemoryFileManager memoryTree(kStart);
  FileManager& memory = memoryTree;
  // A folder that is on disk stays empty; one that is not on disk is not made.
  const std::string onDisk = dir / "in-memory";
  const std::string offDisk = "/nonexistent-tarsek-memory/a";
  for (const std::string& root : {onDisk, offDisk}) {
    ASSERT_TRUE(memory.createDirectory(root + "/sub", true));
    ASSERT_TRUE(memory.writeAtomically(root + "/sub/f.txt", "content"));
    ASSERT_TRUE(memory.copyItem(root + "/sub", root + "/copy"));
    ASSERT_TRUE(memory.moveItem(root + "/copy", root + "/moved"));
    ASSERT_TRUE(memoryTree.createSymbolicLink(root + "/link", "sub/f.txt"));
    auto handle = memory.openForWriting(root + "/handle.bin", WriteMode::truncate);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->write("abc", 3), 3);
    EXPECT_TRUE(handle->synchronize());
    EXPECT_EQ(memory.subpaths(root), (std::vector<std::string>{"handle.bin", "link", "moved",
                                                               "moved/f.txt", "sub", "sub/f.txt"}));
    EXPECT_EQ(memory.contentsAtPath(root + "/link"), "content");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  const int rc = access("/nonexistent-tarsek-memory", F_OK);
  const int err = errno;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ENOENT);
  // A relative path starts at the memory tree's root.
  EXPECT_EQ(memory.contentsAtPath("nonexistent-tarsek-memory/a/sub/f.txt"), "content");
  bool isDirectory = false;
  EXPECT_TRUE(memory.fileExists("/", &isDirectory));
  EXPECT_TRUE(isDirectory);
}

TEST(MemoryFileManager, DatesComeFromTheClockAndNewItemsGetTheUsualPermissions) {
  VirtualClock clock(kStart);
  MemoryFileManager memoryTree(clock);
  FileManager& memory = memoryTree;
  const auto seconds = [](int n) { return std::chrono::seconds(n); };
  ASSERT_TRUE(memory.createDirectory("/d", false));
  ASSERT_TRUE(memory.writeAtomically("/d/f", "first"));
  clock.advance(seconds(10));
  {
    auto writer = memory.openForWriting("/d/f", WriteMode::existing);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->write("F", 1), 1);
  }
  auto f = memory.attributesOfItem("/d/f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->creationDate, kStart);
  EXPECT_EQ(f->modificationDate, kStart + seconds(10));
  EXPECT_EQ(f->permissions, 0644u);
  EXPECT_EQ(memory.attributesOfItem("/d")->modificationDate, kStart);  // no entry changed

  clock.advance(seconds(10));
  ASSERT_NE(memory.openForWriting("/d/g", WriteMode::truncate), nullptr);
  EXPECT_EQ(memory.attributesOfItem("/d/g")->permissions, 0644u);
  const auto folder = memory.attributesOfItem("/d");
  EXPECT_EQ(folder->modificationDate, kStart + seconds(20));
  EXPECT_EQ(folder->permissions, 0755u);
  EXPECT_EQ(folder->size, 4096u);

  clock.advance(seconds(10));
  ASSERT_TRUE(memory.copyItem("/d/f", "/d/copy"));
  const auto copy = memory.attributesOfItem("/d/copy");
  EXPECT_EQ(copy->creationDate, kStart + seconds(30));
  EXPECT_EQ(copy->modificationDate, kStart + seconds(10));  // the copy keeps the source's date
  clock.advance(seconds(10));
  ASSERT_TRUE(memory.removeItem("/d/g"));
  EXPECT_EQ(memory.attributesOfItem("/d")->modificationDate, kStart + seconds(40));
  EXPECT_EQ(memory.contentsAtPath("/d/copy"), "First");
  EXPECT_EQ(memory.totalSizeBelow("/d"), 10u);

  MemoryFileManager fixedTree(kStart + std::chrono::hours(5));

  FileManager& fixed = fixedTree;
  clock.advance(std::chrono::hours(1));
  ASSERT_TRUE(fixed.writeAtomically("/x", "x"));
  EXPECT_EQ(fixed.attributesOfItem("/x")->modificationDate, kStart + std::chrono::hours(5));
}

TEST(MemoryFileManager, ExtrasForBuildingAndInspectingATree) {
  MemoryFileManager memoryTree(kStart);
  FileManager& memory = memoryTree;
  ASSERT_TRUE(memory.createDirectory("/t", false));
  ASSERT_TRUE(memory.writeAtomically("/t/f", "f"));
  Error error;
  ASSERT_TRUE(memoryTree.createSymbolicLink("/t/link", "f", &error));
  EXPECT_EQ(memoryTree.destinationOfSymbolicLink("/t/link"), "f");
  EXPECT_FALSE(memoryTree.createSymbolicLink("/t/f", "elsewhere", &error));
  EXPECT_EQ(error.code, 516);
  EXPECT_FALSE(memoryTree.destinationOfSymbolicLink("/t/f", &error));
  EXPECT_EQ(error.code, 256);
  EXPECT_EQ(error.localizedDescription,
            "The file \u201cf\u201d couldn\u2019t be opened. (Invalid argument)");

  // Changes through a link reach its target.
  ASSERT_TRUE(memoryTree.setPermissions("/t/link", 0600));
  ASSERT_TRUE(memoryTree.setModificationDate("/t/link", kStart - std::chrono::hours(1)));
  ASSERT_TRUE(memory.setExcludedFromBackup("/t/link", true));
  EXPECT_EQ(memory.attributesOfItem("/t/f")->permissions, 0600u);
  EXPECT_EQ(memory.attributesOfItem("/t/f")->modificationDate, kStart - std::chrono::hours(1));
  EXPECT_TRUE(memoryTree.isExcludedFromBackup("/t/f"));
  ASSERT_TRUE(memory.setExcludedFromBackup("/t/f", false));
  EXPECT_FALSE(memoryTree.isExcludedFromBackup("/t/f"));
  EXPECT_FALSE(memoryTree.isExcludedFromBackup("/t/missing"));
  EXPECT_FALSE(memoryTree.setPermissions("/t/missing", 0600, &error));
  EXPECT_EQ(error.code, 4);
  EXPECT_FALSE(memoryTree.setModificationDate("/t/missing", kStart, &error));
  EXPECT_EQ(error.code, 4);
}

TEST(MemoryFileManager, HandlesAndEnumeratorsOutliveTheManager) {
  std::unique_ptr<FileHandle> handle;
  std::unique_ptr<DirectoryEnumerator> walker;
  {
    MemoryFileManager memoryTree(kStart);
    FileManager& memory = memoryTree;
    ASSERT_TRUE(memory.createDirectory("/a/b", true));
    ASSERT_TRUE(memory.writeAtomically("/a/b/f", "kept"));
    handle = memory.openForReading("/a/b/f");
    walker = memory.enumerator("/a");
  }
  ASSERT_NE(handle, nullptr);
  char buffer[8];
  EXPECT_EQ(handle->read(buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "kept");
  ASSERT_NE(walker, nullptr);
  EXPECT_EQ(walker->nextObject(), "b");
  EXPECT_EQ(walker->nextObject(), "b/f");
  EXPECT_EQ(walker->nextObject(), std::nullopt);
}

TEST(MemoryFileManager, ManyThreadsShareOneTree) {
  MemoryFileManager memoryTree(kStart);
  FileManager& memory = memoryTree;
  ASSERT_TRUE(memory.createDirectory("/shared", false));
  constexpr int kThreads = 8;
  constexpr int kFiles = 200;
  const std::string big(100000, 'b');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string folder = format("/shared/t%d", t);
      EXPECT_TRUE(memory.createDirectory(folder + "/deep", true));
      for (int i = 0; i < kFiles; ++i) {
        EXPECT_TRUE(memory.writeAtomically(format("%s/deep/%03d", folder.c_str(), i), folder));
        // Everyone rewrites one file whole, with contents of its own; readers walk meanwhile.
        EXPECT_TRUE(memory.writeAtomically("/shared/common",
                                           std::string(big.size(), static_cast<char>('a' + t))));
        if (i % 50 == 0) {
          memory.subpaths("/shared");
        }
        EXPECT_TRUE(memory.copyItem(format("%s/deep/%03d", folder.c_str(), i), folder + "/copy"));
        EXPECT_TRUE(memory.removeItem(folder + "/copy"));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    const std::string folder = format("/shared/t%d", t);
    const auto names = memory.contentsOfDirectory(folder + "/deep");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(memory.contentsAtPath(folder + "/deep/199"), folder);
    EXPECT_FALSE(memory.fileExists(folder + "/copy"));
  }
  const auto common = memory.contentsAtPath("/shared/common");
  ASSERT_TRUE(common);
  ASSERT_EQ(common->size(), big.size());
  EXPECT_EQ(common->find_first_not_of(common->front()), std::string::npos) << "a mixed write";
}

TEST(MemoryFileManager, FreeSpaceIsWhatTheTestSetsForEveryExistingPath) {
  MemoryFileManager memoryTree(kStart);
  FileManager& memory = memoryTree;
  ASSERT_TRUE(memory.createDirectory("/v/sub", true));
  EXPECT_EQ(memory.freeSpaceForPath("/v/sub"), UINT64_MAX);
  memoryTree.setFreeSpace(4096);
  EXPECT_EQ(memory.freeSpaceForPath("/v/sub"), 4096u);
  EXPECT_EQ(memory.freeSpaceForPath("/"), 4096u);
  EXPECT_EQ(memory.freeSpaceForPath("/v/missing"), std::nullopt);
  // Writing does not use it up; the test decides what the volume has.
  ASSERT_TRUE(memory.writeAtomically("/v/sub/f", std::string(10000, 'x')));
  EXPECT_EQ(memory.freeSpaceForPath("/v/sub/f"), 4096u);
  memoryTree.setFreeSpace(std::nullopt);
  EXPECT_EQ(memory.freeSpaceForPath("/v/sub"), std::nullopt);
}

TEST(MemoryFileManager, ASpaceLimitFailsWhatDoesNotFitAsAFullVolumeDoes) {
  MemoryFileManager memoryTree(kStart);
  FileManager& memory = memoryTree;
  ASSERT_TRUE(memory.createDirectory("/v", true));
  ASSERT_TRUE(memory.writeAtomically("/v/old", std::string(600, 'o')));
  ASSERT_TRUE(memory.linkItem("/v/old", "/v/second-name"));
  EXPECT_EQ(memoryTree.usedSpace(), 600u);  // one file, two names
  memoryTree.setSpaceLimit(1000);

  // A write takes what fits and says why it took no more; the next one takes nothing.
  auto out = memory.openForWriting("/v/stream", WriteMode::createNew);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->write(std::string(300, 's').data(), 300), 300);
  errno = 0;
  EXPECT_EQ(out->write(std::string(300, 's').data(), 300), 100);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(out->write("s", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  // Writing over what is there takes no more room.
  ASSERT_TRUE(out->seek(0, SEEK_SET));
  EXPECT_EQ(out->write(std::string(400, 'r').data(), 400), 400);
  EXPECT_TRUE(out->close());
  EXPECT_EQ(memoryTree.usedSpace(), 1000u);

  // A copy or an atomic write that does not fit fails whole and leaves what was there.
  Error error;
  EXPECT_FALSE(memory.copyItem("/v/old", "/v/copy", &error));
  EXPECT_EQ(error.code, kOutOfSpaceErrorCode);
  EXPECT_TRUE(isOutOfSpace(error));
  EXPECT_TRUE(isWriteFailure(error));
  EXPECT_FALSE(memory.fileExists("/v/copy"));
  EXPECT_FALSE(memory.writeAtomically("/v/old", "new", &error));
  EXPECT_TRUE(isOutOfSpace(error));
  EXPECT_EQ(memory.contentsAtPath("/v/old"), std::string(600, 'o'));

  // Room comes back with what is removed, once every name of a file is gone.
  ASSERT_TRUE(memory.removeItem("/v/old"));
  EXPECT_FALSE(memory.writeAtomically("/v/small", "x", &error));
  ASSERT_TRUE(memory.removeItem("/v/second-name"));
  EXPECT_TRUE(memory.copyItem("/v/stream", "/v/copy", &error)) << error.localizedDescription;
  // The limit does not change what the volume is said to have free, and can be lifted.
  EXPECT_EQ(memory.freeSpaceForPath("/v"), UINT64_MAX);
  memoryTree.setSpaceLimit(std::nullopt);
  EXPECT_TRUE(memory.writeAtomically("/v/large", std::string(5000, 'l')));
}

}  // namespace
}  // namespace tarsek::platform
