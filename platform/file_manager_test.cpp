#include "platform/file_manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/file_error.h"
#include "platform/testing/file_manager_backends.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek::platform {
namespace {

using testing::MemoryBackend;
using testing::PosixBackend;
using testing::WrappedMemoryBackend;

// Behaviour every file manager shares, run against each implementation (and through a
// wrapper that forwards everything).
template <typename Backend>
class FileManagerTest : public ::testing::Test {
 protected:
  // Test bodies use short relative names, and joining them to the backend's root here lets the
  // same body run on a disk folder and on a tree held in memory.
  std::string at(const std::string& relative) const {
    return appendingPathComponent(backend.root(), relative);
  }

  // Must stay declared before manager: members are initialised in declaration order, and manager
  // binds to what backend.files() returns.
  Backend backend;
  FileManager& manager = backend.files();
};

using Backends = ::testing::Types<PosixBackend, MemoryBackend, WrappedMemoryBackend>;
// Each TYPED_TEST below is compiled and run once per type in Backends. The fixture is a template,
// which is why the bodies have to reach its members through this->.
TYPED_TEST_SUITE(FileManagerTest, Backends, testing::BackendNames);

// Results are relative to the folder walked, a folder comes before what it holds, and siblings
// come in name order, whatever order they were created in.
TYPED_TEST(FileManagerTest, EnumeratesInPreOrderWithSkipAndWithoutFollowingLinks) {
  auto& b = this->backend;
  b.put(this->at("tree/b.txt"), "b");
  b.put(this->at("tree/a/one.txt"), "1");
  b.put(this->at("tree/a/deep/two.txt"), "2");
  b.put(this->at("tree/c/skipped.txt"), "x");
  b.put(this->at("outside/secret.txt"), "s");
  b.link(this->at("tree/link"), this->at("outside"));

  auto walker = this->manager.enumerator(this->at("tree"));
  ASSERT_NE(walker, nullptr);
  std::vector<std::string> seen;
  while (auto next = walker->nextObject()) {
    seen.push_back(*next);
    // skipDescendants() acts on the item just returned, so it has to come before the next
    // nextObject(). Here c itself is still reported, but c/skipped.txt is not.
    if (*next == "c") {
      walker->skipDescendants();
    }
  }
  // The link appears as a plain entry with no link/secret.txt after it: the walk reports a link to
  // a folder without going in, which also keeps it inside the tree.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/deep", "a/deep/two.txt", "a/one.txt", "b.txt",
                                            "c", "link"}));
  // Paths are relative to the folder asked about, so this gives deep/two.txt where the walk from
  // tree gave a/deep/two.txt.
  EXPECT_EQ(this->manager.subpaths(this->at("tree/a")),
            (std::vector<std::string>{"deep", "deep/two.txt", "one.txt"}));
  EXPECT_EQ(*this->manager.contentsOfDirectory(this->at("tree")),
            (std::vector<std::string>{"a", "b.txt", "c", "link"}));
  // A link to a folder is listed through, as the folder it names.
  EXPECT_EQ(*this->manager.contentsOfDirectory(this->at("tree/link")),
            std::vector<std::string>{"secret.txt"});
  // A missing path and a path that is a file both give a null walker, so callers have to test the
  // pointer before the first nextObject().
  EXPECT_EQ(this->manager.enumerator(this->at("missing")), nullptr);
  EXPECT_EQ(this->manager.enumerator(this->at("tree/b.txt")), nullptr);
}

TYPED_TEST(FileManagerTest, EnumerationSeesWhatChangesBeforeItGetsThere) {
  auto& b = this->backend;
  b.put(this->at("t/a/one.txt"), "1");
  b.put(this->at("t/b/two.txt"), "2");
  auto walker = this->manager.enumerator(this->at("t"));
  ASSERT_NE(walker, nullptr);
  EXPECT_EQ(walker->nextObject(), "a");
  // A folder is read when the walk enters it, not when the walk starts.
  b.put(this->at("t/a/added.txt"), "+");
  // Only the file goes, not its folder: b is still there to be reported, but it is empty by the
  // time the walk enters it.
  ASSERT_TRUE(this->manager.removeItem(this->at("t/b/two.txt")));
  std::vector<std::string> rest;
  while (auto next = walker->nextObject()) {
    rest.push_back(*next);
  }
  // added.txt comes ahead of one.txt although it was made after the walk had returned a. That is
  // possible only if the entries of a were read and ordered at the following call.
  EXPECT_EQ(rest, (std::vector<std::string>{"a/added.txt", "a/one.txt", "b"}));
}

// Covers what a recursive copy has to carry over (contents, link text, permissions, dates) and
// then the ways it has to fail.
TYPED_TEST(FileManagerTest, CopyBehavesLikeThePlatformCopy) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  b.put(this->at("src/file.bin"), std::string(200000, 'z'));
  b.put(this->at("src/sub/note.txt"), "note");
  // Under the common umask of 022, new items would get 0644 and 0755. These two modes differ from
  // that, so a copy that ignored the source's permissions would be noticed.
  b.setPermissions(this->at("src/sub/note.txt"), 0640);
  b.setPermissions(this->at("src/sub"), 0700);
  // The link text is relative, so a link copied word for word leads to dst/sub/note.txt inside the
  // new tree and not back into src.
  b.link(this->at("src/alias"), "sub/note.txt");
  const TimePoint old = fromSecondsSince1970(1000000000);
  // Dates are set last, because writing a file or adding an entry to a folder updates the
  // modification date on a real file system.
  b.setDate(this->at("src/file.bin"), old);
  b.setDate(this->at("src/sub"), old + std::chrono::hours(1));

  Error error;
  ASSERT_TRUE(files.copyItem(this->at("src"), this->at("dst"), &error))
      << error.localizedDescription;
  EXPECT_EQ(b.get(this->at("dst/file.bin")), std::string(200000, 'z'));
  EXPECT_EQ(b.get(this->at("dst/sub/note.txt")), "note");
  EXPECT_EQ(b.linkDestination(this->at("dst/alias")), "sub/note.txt");
  EXPECT_EQ(b.get(this->at("dst/alias")), "note");
  // attributesOfItem describes the link itself. Reading "note" through the alias would also
  // succeed if the copy had turned the link into a file, so the type is checked separately.
  EXPECT_EQ(files.attributesOfItem(this->at("dst/alias"))->type, FileType::symbolicLink);
  EXPECT_EQ(files.attributesOfItem(this->at("dst/sub/note.txt"))->permissions, 0640u);
  EXPECT_EQ(files.attributesOfItem(this->at("dst/sub"))->permissions, 0700u);
  EXPECT_EQ(files.attributesOfItem(this->at("dst/file.bin"))->modificationDate, old);
  // A folder keeps its date although its entries were added after it was made.
  EXPECT_EQ(files.attributesOfItem(this->at("dst/sub"))->modificationDate,
            old + std::chrono::hours(1));
  EXPECT_EQ(b.get(this->at("src/file.bin")), std::string(200000, 'z'));

  // The platform copy never overwrites, and a failed copy leaves nothing behind.
  EXPECT_FALSE(files.copyItem(this->at("src/file.bin"), this->at("dst/file.bin"), &error));
  // In these tests 516 is the code for a destination that is already taken.
  EXPECT_EQ(error.code, 516);
  EXPECT_FALSE(files.copyItem(this->at("missing"), this->at("other"), &error));
  // A copy reports a missing source as 260, while removing, replacing and linking a missing item
  // report 4.
  EXPECT_EQ(error.code, 260);
  EXPECT_FALSE(b.present(this->at("other")));
  // The copy does not create the folders above its destination. The failure has to leave not even
  // the first of them, no, behind.
  EXPECT_FALSE(files.copyItem(this->at("src"), this->at("no/such/dst"), &error));
  EXPECT_EQ(error.code, 4);
  EXPECT_FALSE(b.present(this->at("no")));
}

TYPED_TEST(FileManagerTest, WalkTypesAgreeWithTheItemsAttributes) {
  auto& b = this->backend;
  b.put(this->at("t/file.txt"), "f");
  b.put(this->at("t/folder/inner.txt"), "i");
  b.put(this->at("outside/x.txt"), "x");
  b.link(this->at("t/folder-link"), this->at("outside"));
  // The two links differ in what following them would give: a folder for one and nothing for the
  // other. A walk that looked through links would get at least one of them wrong.
  b.link(this->at("t/dangling"), this->at("nowhere"));
  auto walker = this->manager.enumerator(this->at("t"));
  ASSERT_NE(walker, nullptr);
  while (auto next = walker->nextObject()) {
    // A walk that knows a type must know it right; one that does not leaves it to the caller.
    if (const auto type = walker->lastObjectType()) {
      // The walk's names are relative to t, so the prefix is put back before the lookup.
      // attributesOfItem does not follow a final link, so both links have to be typed as links
      // here.
      EXPECT_EQ(*type, this->manager.attributesOfItem(this->at("t/" + *next))->type) << *next;
    }
  }
}

TYPED_TEST(FileManagerTest, CopyNeverReplacesNorRemovesWhatIsAtItsDestination) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  b.put(this->at("src/new.txt"), "new");
  b.put(this->at("taken/file.txt"), "old");
  b.put(this->at("taken/folder/inside.txt"), "inside");
  b.put(this->at("outside/target.txt"), "target");
  b.link(this->at("taken/link"), this->at("outside/target.txt"));
  // Two sources against three destinations make six refused copies: a file and a folder, each onto
  // a file, a folder that is not empty, and a link.
  for (const char* taken : {"taken/file.txt", "taken/folder", "taken/link"}) {
    for (const char* source : {"src/new.txt", "src"}) {
      // A new Error for each pair, so that a 516 left by the previous pair cannot satisfy the
      // check.
      Error error;
      EXPECT_FALSE(files.copyItem(this->at(source), this->at(taken), &error)) << taken;
      EXPECT_EQ(error.code, 516) << taken;
    }
  }
  EXPECT_EQ(b.get(this->at("taken/file.txt")), "old");
  EXPECT_EQ(b.get(this->at("taken/folder/inside.txt")), "inside");
  // The link must keep its text and its target must keep its bytes. A copy that opened the
  // destination for writing would have gone through the link and changed target.txt.
  EXPECT_EQ(b.linkDestination(this->at("taken/link")), this->at("outside/target.txt"));
  EXPECT_EQ(b.get(this->at("outside/target.txt")), "target");
  // Sizes around the copy's block boundaries arrive whole.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{65537}, size_t{3} << 20}) {
    const std::string content(size, 'c');
    // The size is part of the name because a second copy to the same destination would be refused.
    // The sizes run from an empty file, which must still be created, through 65537, one past
    // 65536, to 3 << 20, which is 3145728 bytes.
    const std::string name = "sized-" + std::to_string(size);
    b.put(this->at(name), content);
    ASSERT_TRUE(files.copyItem(this->at(name), this->at(name + ".copy")));
    EXPECT_EQ(b.get(this->at(name + ".copy")), content) << size;
  }
}

// The result must not depend on the number of workers, so the same tree is built and removed with
// one, two and eight of them.
TYPED_TEST(FileManagerTest, ParallelRemovalTakesTheWholeTreeAndNothingALinkNames) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  b.put(this->at("outside/kept.txt"), "kept");
  for (const int workers : {1, 2, 8}) {
    const std::string tree = this->at("tree" + std::to_string(workers));
    // Thirty sibling folders can be emptied independently of each other, while the chain a/b/c/d/e
    // below cannot: each of its folders can go only once the one under it has gone.
    for (int i = 0; i < 30; ++i) {
      b.put(tree + "/wide" + std::to_string(i) + "/file.txt", "w");
    }
    b.put(tree + "/a/b/c/d/e/deep.txt", "d");
    b.put(tree + "/top.txt", "t");
    // put() makes files along with their folders, so a folder with nothing in it has to be created
    // through the manager.
    ASSERT_TRUE(files.createDirectory(tree + "/empty", true));
    // The removal may delete this link but must not enter it. outside/kept.txt is written once,
    // before the loop, and has to survive all three rounds.
    b.link(tree + "/a/link", this->at("outside"));
    Error error;
    ASSERT_TRUE(files.removeItemInParallel(tree, workers, &error)) << error.localizedDescription;
    EXPECT_FALSE(b.present(tree)) << workers;
    EXPECT_EQ(b.get(this->at("outside/kept.txt")), "kept");
  }
  b.put(this->at("single.txt"), "s");
  EXPECT_TRUE(files.removeItemInParallel(this->at("single.txt"), 4));
  EXPECT_FALSE(b.present(this->at("single.txt")));
  Error error;
  // The file went with the call before, so the same call now finds nothing, which counts as a
  // failure with code 4 and not as work already done.
  EXPECT_FALSE(files.removeItemInParallel(this->at("single.txt"), 4, &error));
  EXPECT_EQ(error.code, 4);
}

TYPED_TEST(FileManagerTest, RemovalBelowARootNeverFollowsALinkOnTheWayNorInTheTree) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  const std::string root = this->at("root");
  const auto seed = [&] {
    if (b.present(root)) {
      ASSERT_TRUE(files.removeItem(root));
    }
    b.put(this->at("outside/sub/kept.txt"), "kept");
    b.put(root + "/a/file.txt", "f");
    b.put(root + "/a/tree/deep/x.txt", "x");
    b.link(root + "/a/tree/deep/out", this->at("outside"));
    b.link(root + "/a/link", this->at("outside"));
    b.link(root + "/link", this->at("outside/sub"));
  };
  const struct {
    const char* what;
    std::string path;
    bool removed;
  } cases[] = {
      {"a link on the way", root + "/a/link/sub", false},
      {"a link first on the way", root + "/link/kept.txt", false},
      {"a file on the way", root + "/a/file.txt/x", false},
      {"a climb out of the root", root + "/a/../../outside/sub", false},
      {"outside the root", this->at("outside/sub"), false},
      {"the root itself", root, false},
      {"nothing there", root + "/a/missing", false},
      {"a link, as itself", root + "/a/link", true},
      {"a file", root + "/a/file.txt", true},
      {"a folder tree that holds a link", root + "/a/tree", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed();
    const bool wasThere = files.attributesOfItem(c.path).has_value();
    Error error;
    EXPECT_EQ(files.removeItemBelow(root, c.path, &error), c.removed) << error.localizedDescription;
    EXPECT_EQ(files.attributesOfItem(c.path).has_value(), wasThere && !c.removed);
    EXPECT_EQ(b.get(this->at("outside/sub/kept.txt")), "kept");
    EXPECT_TRUE(b.present(root + "/a") || !c.removed);
    if (!c.removed) {
      EXPECT_FALSE(error.domain.empty());
    }
  }
}

TYPED_TEST(FileManagerTest, MoveRemoveAndAttributes) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  b.put(this->at("a/x.txt"), "12345");
  auto attributes = files.attributesOfItem(this->at("a/x.txt"));
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->type, FileType::regular);
  EXPECT_EQ(attributes->size, 5u);
  // The folder a was never created explicitly; put() made it on the way to a/x.txt.
  EXPECT_EQ(files.attributesOfItem(this->at("a"))->type, FileType::directory);
  bool isDirectory = false;
  EXPECT_TRUE(files.fileExists(this->at("a"), &isDirectory));
  EXPECT_TRUE(isDirectory);
  EXPECT_TRUE(files.fileExists(this->at("a/x.txt"), &isDirectory));
  EXPECT_FALSE(isDirectory);
  // An empty path names nothing. It is not taken as the current folder.
  EXPECT_FALSE(files.fileExists(""));

  b.put(this->at("b/x.txt"), "other");
  Error error;
  // A move never overwrites, even file onto file. replaceItem is the call that does.
  EXPECT_FALSE(files.moveItem(this->at("a/x.txt"), this->at("b/x.txt"), &error));
  EXPECT_EQ(error.code, 516);
  EXPECT_EQ(b.get(this->at("b/x.txt")), "other");
  EXPECT_TRUE(files.moveItem(this->at("a"), this->at("c"), &error));
  EXPECT_EQ(b.get(this->at("c/x.txt")), "12345");
  EXPECT_FALSE(b.present(this->at("a")));
  // A folder cannot be moved into itself. Only the error domain is checked, so the code for this
  // case is left open, but the folder and its file have to stay where they were.
  EXPECT_FALSE(files.moveItem(this->at("c"), this->at("c/inside"), &error));
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
  EXPECT_TRUE(b.present(this->at("c/x.txt")));
  EXPECT_TRUE(files.removeItem(this->at("c"), &error));
  EXPECT_FALSE(b.present(this->at("c")));
  EXPECT_FALSE(files.removeItem(this->at("c"), &error));
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
  EXPECT_EQ(error.code, 4);
}

// Writers that move their own files to one name at the same moment: the first one gets it,
// every other one is refused and keeps its file; none replaces another's.
TYPED_TEST(FileManagerTest, MovesToOneNameAtOnceLetOnlyOneWriterHaveIt) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  constexpr int kWriters = 8;
  for (int round = 0; round < 25; ++round) {
    const std::string target = this->at(format("taken-%d", round));
    for (int w = 0; w < kWriters; ++w) {
      b.put(this->at(format("mine-%d-%d", round, w)), format("writer %d", w));
    }
    std::atomic<int> ready{0};
    std::vector<int> moved(kWriters, 0);
    std::vector<long> codes(kWriters, 0);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        ready.fetch_add(1);
        while (ready.load() < kWriters) {
          std::this_thread::yield();
        }
        Error error;
        moved[w] = files.moveItem(this->at(format("mine-%d-%d", round, w)), target, &error);
        codes[w] = error.code;
      });
    }
    for (std::thread& writer : writers) {
      writer.join();
    }
    int winners = 0;
    for (int w = 0; w < kWriters; ++w) {
      const std::string mine = this->at(format("mine-%d-%d", round, w));
      if (moved[w] != 0) {
        ++winners;
        EXPECT_EQ(b.get(target), format("writer %d", w)) << round;
        EXPECT_FALSE(b.present(mine)) << round;
      } else {
        EXPECT_EQ(codes[w], 516) << round << " " << w;
        EXPECT_EQ(b.get(mine), format("writer %d", w)) << round;
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
  }
}

TYPED_TEST(FileManagerTest, ReplaceRenamesOverAFileInOneStep) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  b.put(this->at("new.txt"), "new");
  b.put(this->at("old.txt"), "old");
  b.put(this->at("full/entry.txt"), "e");
  b.put(this->at("empty/.keep"), "");
  // Adding a file and removing it again leaves the empty folder that the later steps need.
  ASSERT_TRUE(files.removeItem(this->at("empty/.keep")));

  Error error;
  ASSERT_TRUE(files.replaceItem(this->at("new.txt"), this->at("old.txt"), &error));
  EXPECT_EQ(b.get(this->at("old.txt")), "new");
  EXPECT_FALSE(b.present(this->at("new.txt")));
  // Replacing an item with itself succeeds and changes nothing. An implementation that cleared the
  // destination first would lose the file here.
  EXPECT_TRUE(files.replaceItem(this->at("old.txt"), this->at("old.txt"), &error));
  EXPECT_EQ(b.get(this->at("old.txt")), "new");
  // A folder may take the place of an empty folder only.
  EXPECT_FALSE(files.replaceItem(this->at("full"), this->at("old.txt"), &error));
  EXPECT_FALSE(files.replaceItem(this->at("old.txt"), this->at("full"), &error));
  EXPECT_FALSE(files.replaceItem(this->at("empty"), this->at("full"), &error));
  // This is the code of the last refusal, an empty folder onto one with an entry. The two before
  // it, folder onto file and file onto folder, only have to fail.
  EXPECT_EQ(error.code, 516);
  // Works only because empty has no entries. The folder full takes over that name together with
  // its content, which is why entry.txt is then found under empty.
  ASSERT_TRUE(files.replaceItem(this->at("full"), this->at("empty"), &error));
  EXPECT_EQ(b.get(this->at("empty/entry.txt")), "e");
  EXPECT_FALSE(files.replaceItem(this->at("missing"), this->at("old.txt"), &error));
  EXPECT_EQ(error.code, 4);
}

// Tells a hard link from a copy: bytes written through one name have to show up under the other,
// and the data has to stay until its last name is removed.
TYPED_TEST(FileManagerTest, LinkGivesAFileASecondNameThatOutlivesTheFirst) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  b.put(this->at("a/file.txt"), "bytes");
  b.put(this->at("b/taken.txt"), "taken");

  Error error;
  ASSERT_TRUE(files.linkItem(this->at("a/file.txt"), this->at("b/second.txt"), &error))
      << error.localizedDescription;
  auto handle = files.openForWriting(this->at("a/file.txt"), WriteMode::existing);
  ASSERT_NE(handle, nullptr);
  // An existing file is opened at offset 0, so without this seek " more" would overwrite "bytes"
  // instead of following it.
  ASSERT_TRUE(handle->seekToEnd());
  ASSERT_EQ(handle->write(" more", 5), 5);
  ASSERT_TRUE(handle->close());
  EXPECT_EQ(b.get(this->at("b/second.txt")), "bytes more");
  ASSERT_TRUE(files.removeItem(this->at("a/file.txt")));
  EXPECT_EQ(b.get(this->at("b/second.txt")), "bytes more");

  // Nothing is replaced, and a folder gets no second name.
  EXPECT_FALSE(files.linkItem(this->at("b/second.txt"), this->at("b/taken.txt"), &error));
  EXPECT_EQ(error.code, 516);
  EXPECT_EQ(b.get(this->at("b/taken.txt")), "taken");
  EXPECT_FALSE(files.linkItem(this->at("b"), this->at("c"), &error));
  EXPECT_FALSE(b.present(this->at("c")));
  EXPECT_FALSE(files.linkItem(this->at("missing"), this->at("b/other.txt"), &error));
  EXPECT_EQ(error.code, 4);
}

// The second argument of createDirectory sets two rules. With true, missing parents are made and a
// folder that is already there counts as success; with false, one level is made and an existing
// folder is an error.
TYPED_TEST(FileManagerTest, CreatesFoldersWithAndWithoutIntermediates) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  Error error;
  ASSERT_TRUE(files.createDirectory(this->at("p/q/r"), true, &error));
  EXPECT_EQ(files.attributesOfItem(this->at("p/q/r"))->type, FileType::directory);
  EXPECT_TRUE(files.createDirectory(this->at("p/q/r"), true, &error));  // already there
  // A trailing slash is accepted and does not become part of the name, as the listing on the next
  // line shows.
  EXPECT_TRUE(files.createDirectory(this->at("p/q/s/"), false, &error));
  EXPECT_EQ(*files.contentsOfDirectory(this->at("p/q")), (std::vector<std::string>{"r", "s"}));

  EXPECT_FALSE(files.createDirectory(this->at("p/q/r"), false, &error));
  EXPECT_EQ(error.code, 516);
  // Without intermediates a missing parent gives code 4, and the parent x must not have been made
  // in passing.
  EXPECT_FALSE(files.createDirectory(this->at("x/y"), false, &error));
  EXPECT_EQ(error.code, 4);
  EXPECT_FALSE(b.present(this->at("x")));
  b.put(this->at("file"), "f");
  // Allowing intermediates forgives only an existing folder. A file of that name is still in the
  // way.
  EXPECT_FALSE(files.createDirectory(this->at("file"), true, &error));
  EXPECT_EQ(error.code, 516);
  EXPECT_FALSE(files.createDirectory(this->at("file/below/deeper"), true, &error));
  EXPECT_EQ(error.code, 516);  // the file is where the chain stops
  // A link to a folder is a folder to stand on.
  b.link(this->at("to-p"), this->at("p"));
  EXPECT_TRUE(files.createDirectory(this->at("to-p/q/t"), true, &error));
  EXPECT_TRUE(b.present(this->at("p/q/t")));
}

TYPED_TEST(FileManagerTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  ASSERT_TRUE(files.createDirectory(this->at("w"), false));
  ASSERT_TRUE(files.writeAtomically(this->at("w/f.plist"), "first"));
  // The mode belongs to the content being written, so it also applies when the write replaces a
  // file that is already there.
  ASSERT_TRUE(files.writeAtomically(this->at("w/f.plist"), "second", nullptr, 0600));
  EXPECT_EQ(b.get(this->at("w/f.plist")), "second");
  EXPECT_EQ(files.attributesOfItem(this->at("w/f.plist"))->permissions, 0600u);
  // Listing the folder is what would reveal a leftover temporary file, since reading f.plist alone
  // would not show one.
  EXPECT_EQ(*files.contentsOfDirectory(this->at("w")), std::vector<std::string>{"f.plist"});
  Error error;
  EXPECT_FALSE(files.writeAtomically(this->at("no/such/folder/f"), "x", &error));
  EXPECT_EQ(error.code, 4);
  EXPECT_FALSE(error.localizedDescription.empty());
  EXPECT_FALSE(files.writeAtomically(this->at("w"), "x", &error));  // a folder is in the way
  // The root is listed because the destination w lies directly in it, and a temporary file made
  // beside w would show up here. It also shows that the write before it created no folder named
  // no.
  EXPECT_EQ(*files.contentsOfDirectory(b.root()), std::vector<std::string>{"w"});

  // A link at the path is replaced, not written through.
  b.put(this->at("target.txt"), "target");
  b.link(this->at("w/link"), this->at("target.txt"));
  ASSERT_TRUE(files.writeAtomically(this->at("w/link"), "own"));
  EXPECT_EQ(files.attributesOfItem(this->at("w/link"))->type, FileType::regular);
  EXPECT_EQ(b.get(this->at("target.txt")), "target");
}

TYPED_TEST(FileManagerTest, HandlesReadWriteSeekAndClose) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  const std::string path = this->at("h.bin");
  EXPECT_EQ(files.openForWriting(path, WriteMode::existing), nullptr);
  EXPECT_EQ(files.openForReading(path), nullptr);

  auto out = files.openForWriting(path, WriteMode::truncate);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->write("hello world", 11), 11);
  EXPECT_EQ(out->tell(), 11);
  // Steps back from 11 to 6, so that WORLD replaces bytes 6 to 10 and the offset is 11 again.
  ASSERT_TRUE(out->seek(-5, SEEK_CUR));
  EXPECT_EQ(out->write("WORLD", 5), 5);
  ASSERT_TRUE(out->seek(0, SEEK_SET));
  char buffer[32] = {};
  EXPECT_EQ(out->read(buffer, 5), 5);  // a writing handle reads back
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // Seeking past the end is allowed: 11 bytes plus 2 gives offset 13. The write there makes the
  // file 14 bytes long, with bytes 11 and 12 reading as zero.
  ASSERT_TRUE(out->seek(2, SEEK_END));
  EXPECT_EQ(out->tell(), 13);
  EXPECT_EQ(out->write("!", 1), 1);
  // From offset 14 this would land at -86, and a negative position is refused.
  EXPECT_FALSE(out->seek(-100, SEEK_CUR));
  EXPECT_TRUE(out->synchronize());
  EXPECT_TRUE(out->close());
  // Closing twice is harmless and still reports success, while the other calls on a closed handle
  // below report failure.
  EXPECT_TRUE(out->close());
  EXPECT_EQ(out->write("x", 1), -1);
  EXPECT_EQ(out->read(buffer, 1), -1);
  EXPECT_EQ(out->tell(), -1);
  EXPECT_FALSE(out->synchronize());
  // The length is passed explicitly because the content holds zero bytes, at the first of which a
  // plain C string would end.
  EXPECT_EQ(b.get(path), std::string("hello WORLD\0\0!", 14));

  // Writing an existing file starts at its beginning and keeps the rest.
  auto again = files.openForWriting(path, WriteMode::existing);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->write("J", 1), 1);
  // Dropping the handle without calling close() must not lose what was written through it.
  again.reset();
  EXPECT_EQ(b.get(path), std::string("Jello WORLD\0\0!", 14));
  bool opened = false;
  EXPECT_TRUE(files.appendToExistingFile(path, "+", &opened));
  EXPECT_TRUE(opened);
  EXPECT_EQ(files.attributesOfItem(path)->size, 15u);
  // opened is still true from the call before, so this also shows that a failed open sets it back
  // to false. The caller can tell a file that was not there from a write that failed.
  EXPECT_FALSE(files.appendToExistingFile(this->at("nothing"), "+", &opened));
  EXPECT_FALSE(opened);

  auto in = files.openForReading(path);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->write("x", 1), -1);  // opened for reading only
  // The buffer holds 32 bytes but the file only 15, so the read comes back short. The next one
  // returns 0 for the end of the file, which is distinct from -1 for an error.
  EXPECT_EQ(in->read(buffer, sizeof buffer), 15);
  EXPECT_EQ(in->read(buffer, sizeof buffer), 0);
  // Moves to offset 14, the byte appended above, so that one byte is left to read after the
  // removal.
  ASSERT_TRUE(in->seek(-1, SEEK_END));
  // A file removed while open stays readable through the handle.
  ASSERT_TRUE(files.removeItem(path));
  EXPECT_EQ(in->read(buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], '+');
  // The name is gone for new lookups even though the handle in is still open on the data.
  EXPECT_EQ(files.contentsAtPath(path), std::nullopt);

  // A truncating open empties what is there; folders open for nothing.
  b.put(path, "long old content");
  auto emptied = files.openForWriting(path, WriteMode::truncate);
  ASSERT_NE(emptied, nullptr);
  // The file is already empty while the handle is open, before anything is written or closed.
  EXPECT_EQ(files.attributesOfItem(path)->size, 0u);
  EXPECT_EQ(files.openForReading(this->backend.root()), nullptr);
  EXPECT_EQ(files.openForWriting(this->backend.root(), WriteMode::existing), nullptr);
  // Truncate mode creates a missing file but not the folders above it.
  EXPECT_EQ(files.openForWriting(this->at("no/folder/f"), WriteMode::truncate), nullptr);
  EXPECT_EQ(files.contentsAtPath(this->backend.root()), std::nullopt);

  // A new file is made only where nothing is: a file, a folder or a link there (even a
  // dangling one) makes the open fail and stays as it was.
  EXPECT_EQ(files.openForWriting(path, WriteMode::createNew), nullptr);
  EXPECT_EQ(files.attributesOfItem(path)->size, 0u);
  EXPECT_EQ(files.openForWriting(this->backend.root(), WriteMode::createNew), nullptr);
  b.link(this->at("new-link"), this->at("new-target"));
  EXPECT_EQ(files.openForWriting(this->at("new-link"), WriteMode::createNew), nullptr);
  // The open must not have created the link's target. Truncate mode differs here: it writes
  // through a dangling link and makes the file it names.
  EXPECT_FALSE(files.attributesOfItem(this->at("new-target")).has_value());
  const std::string fresh = this->at("fresh.bin");
  auto made = files.openForWriting(fresh, WriteMode::createNew, 0600);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->write("new", 3), 3);
  EXPECT_TRUE(made->close());
  EXPECT_EQ(b.get(fresh), "new");
  EXPECT_EQ(files.attributesOfItem(fresh)->permissions, 0600u);
}

TYPED_TEST(FileManagerTest, LinksAreFollowedToTheirTargetButDescribedAndRemovedThemselves) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  b.put(this->at("real/data.txt"), "data");
  // This target is relative and is resolved from the folder that holds the link, whereas the other
  // links here carry full paths.
  b.link(this->at("folder-link"), "real");
  b.link(this->at("file-link"), this->at("real/data.txt"));
  b.link(this->at("dangling"), this->at("nowhere"));
  b.link(this->at("loop-a"), this->at("loop-b"));
  b.link(this->at("loop-b"), this->at("loop-a"));

  bool isDirectory = false;
  EXPECT_TRUE(files.fileExists(this->at("folder-link"), &isDirectory));
  EXPECT_TRUE(isDirectory);
  EXPECT_EQ(files.contentsAtPath(this->at("folder-link/data.txt")), "data");
  EXPECT_EQ(files.contentsAtPath(this->at("file-link")), "data");
  EXPECT_EQ(files.contentsAtPath(this->at("folder-link/../real/data.txt")), "data");
  EXPECT_FALSE(files.fileExists(this->at("dangling")));
  // Two links that name each other lead nowhere, so the lookup has to give up and answer false
  // instead of following them for good.
  EXPECT_FALSE(files.fileExists(this->at("loop-a")));
  const auto link = files.attributesOfItem(this->at("file-link"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, FileType::symbolicLink);
  // The size of a link is the length of the path stored in it, not the size of the file it names,
  // which here is 4.
  EXPECT_EQ(link->size, this->at("real/data.txt").size());
  EXPECT_EQ(files.attributesOfItem(this->at("dangling"))->type, FileType::symbolicLink);
  Error error;
  EXPECT_FALSE(files.contentsOfDirectory(this->at("loop-a/x"), &error));
  EXPECT_EQ(error.code, 256);  // too many levels of links

  // Writing through a link writes its target, even one that is not there yet.
  auto through = files.openForWriting(this->at("dangling"), WriteMode::truncate);
  ASSERT_NE(through, nullptr);
  EXPECT_EQ(through->write("made", 4), 4);
  // Destroying the handle closes it before the target is read back.
  through.reset();
  EXPECT_EQ(b.get(this->at("nowhere")), "made");

  ASSERT_TRUE(files.removeItem(this->at("folder-link")));
  ASSERT_TRUE(files.removeItem(this->at("file-link")));
  EXPECT_EQ(b.get(this->at("real/data.txt")), "data");
  EXPECT_FALSE(b.present(this->at("folder-link")));
}

// openRegularFile is the strict counterpart of openForReading: a link as the last part of the path
// is refused even when it leads to an ordinary file.
TYPED_TEST(FileManagerTest, OpensRegularFilesOnlyAndNeverFollowsALinkAtThePath) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  b.put(this->at("real/data.txt"), "data");
  b.link(this->at("folder-link"), this->at("real"));
  b.link(this->at("file-link"), this->at("real/data.txt"));
  b.link(this->at("dangling"), this->at("nowhere"));

  auto reader = files.openRegularFile(this->at("real/data.txt"));
  ASSERT_NE(reader, nullptr);
  char buffer[16];
  EXPECT_EQ(reader->read(buffer, sizeof buffer), 4);
  EXPECT_EQ(files.contentsOfRegularFile(this->at("real/data.txt")), "data");
  // Links in the folders above are followed; only the item at the path itself must be a file.
  EXPECT_EQ(files.contentsOfRegularFile(this->at("folder-link/data.txt")), "data");
  // Links to a file, a folder and nothing, then a real folder and a missing name. They all get the
  // same empty answer, so a caller cannot tell the reasons apart.
  for (const char* refused : {"file-link", "folder-link", "dangling", "real", "missing"}) {
    EXPECT_EQ(files.openRegularFile(this->at(refused)), nullptr) << refused;
    EXPECT_EQ(files.contentsOfRegularFile(this->at(refused)), std::nullopt) << refused;
  }
  // The ordinary open still follows the link.
  EXPECT_NE(files.openForReading(this->at("file-link")), nullptr);
}

TYPED_TEST(FileManagerTest, NewItemsGetTheModeTheCallAsksForFromTheStart) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  const auto mode = [&](const char* relative) {
    const auto attributes = files.attributesOfItem(this->at(relative));
    // A missing item yields 0xFFFF, which is no permission value, so the comparison fails with a
    // readable message instead of an empty optional being dereferenced.
    return attributes ? attributes->permissions : 0xFFFFu;
  };
  // The mode applies to every folder this call has to create, not just to the last one.
  ASSERT_TRUE(files.createDirectory(this->at("m/a/b"), true, nullptr, kOwnerOnlyFolderMode));
  EXPECT_EQ(mode("m"), 0700u);
  EXPECT_EQ(mode("m/a"), 0700u);
  EXPECT_EQ(mode("m/a/b"), 0700u);
  // A folder that is there keeps its own mode.
  ASSERT_TRUE(files.createDirectory(this->at("m/a/c"), true));
  EXPECT_EQ(mode("m/a"), 0700u);

  auto created =
      files.openForWriting(this->at("m/new.bin"), WriteMode::truncate, kOwnerOnlyFileMode);
  ASSERT_NE(created, nullptr);
  // Checked while the handle is still open and nothing has been written, so the file had this mode
  // before it held any data.
  EXPECT_EQ(mode("m/new.bin"), 0600u);
  b.put(this->at("m/old.bin"), "old");
  // The mode passed to an open matters only for a file that it creates. This one exists, so
  // truncating it leaves 0644 in place.
  b.setPermissions(this->at("m/old.bin"), 0644);
  ASSERT_NE(files.openForWriting(this->at("m/old.bin"), WriteMode::truncate, kOwnerOnlyFileMode),
            nullptr);
  EXPECT_EQ(mode("m/old.bin"), 0644u);

  // A masked copy drops the bits outside the mask; folders stay searchable by their owner.
  b.put(this->at("src/sub/note.txt"), "note");
  b.put(this->at("src/top.bin"), "top");
  b.setPermissions(this->at("src/sub/note.txt"), 0644);
  b.setPermissions(this->at("src/top.bin"), 0755);
  b.setPermissions(this->at("src/sub"), 0755);
  // The last argument is a mask on the source's modes. For files, 0644 and 0755 masked with 0600
  // both give 0600. For folders, 0755 masked would also give 0600, and the owner's search bit 0100
  // makes it 0700, without which the files inside could not be reached.
  ASSERT_TRUE(files.copyItem(this->at("src"), this->at("dst"), nullptr, kOwnerOnlyFileMode));
  EXPECT_EQ(mode("dst"), 0700u);
  EXPECT_EQ(mode("dst/sub"), 0700u);
  EXPECT_EQ(mode("dst/sub/note.txt"), 0600u);
  EXPECT_EQ(mode("dst/top.bin"), 0600u);
  EXPECT_EQ(b.get(this->at("dst/sub/note.txt")), "note");
  // With no mask given, the permissions come across whole, including the execute bits.
  ASSERT_TRUE(files.copyItem(this->at("src/top.bin"), this->at("plain.bin")));
  EXPECT_EQ(mode("plain.bin"), 0755u);
}

// The copy exists only once whole, under its name alone: the folder holds nothing else at any
// moment a process could die in, and an item at the name stays as it is.
TEST(PosixFileManager, ACopyWithoutANameAppearsWholeAndNeverReplaces) {
  testing::TempDir dir;
  testing::writeFile(dir / "src/backup.bin", std::string(300000, 'b'));
  ASSERT_EQ(chmod((dir / "src/backup.bin").c_str(), 0644), 0);
  ASSERT_TRUE(std::filesystem::create_directories(dir / "out"));
  testing::writeFile(dir / "out/taken.bin", "someone's");
  FileManager& files = PosixFileManager::shared();
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) {
      out.push_back(entry.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const struct {
    const char* what;
    std::string from;
    std::string to;
    bool copied;
    long code;
  } cases[] = {
      {"a new name", dir / "src/backup.bin", dir / "out/copy.bin", true, 0},
      {"a name that is taken", dir / "src/backup.bin", dir / "out/taken.bin", false, 516},
      {"a missing source", dir / "src/missing.bin", dir / "out/other.bin", false, 260},
      {"a folder as the source", dir / "src", dir / "out/folder.bin", false, 256},
      {"a missing folder", dir / "src/backup.bin", dir / "none/copy.bin", false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error error;
    const auto result = files.copyFileWithoutName(c.from, c.to, &error, 0600);
    ASSERT_TRUE(result) << "the test folder's volume makes unnamed files";
    EXPECT_EQ(*result, c.copied) << error.localizedDescription;
    if (!c.copied) {
      EXPECT_EQ(error.code, c.code) << error.localizedDescription;
    }
  }
  EXPECT_EQ(testing::readFile(dir / "out/copy.bin"), std::string(300000, 'b'));
  EXPECT_EQ(files.attributesOfItem(dir / "out/copy.bin")->permissions, 0600u);
  EXPECT_EQ(files.attributesOfItem(dir / "out/copy.bin")->modificationDate,
            files.attributesOfItem(dir / "src/backup.bin")->modificationDate);
  EXPECT_EQ(testing::readFile(dir / "out/taken.bin"), "someone's");
  EXPECT_EQ(names(), (std::vector<std::string>{"copy.bin", "taken.bin"}));
}

TEST(PosixFileManager, NeverOpensADeviceOrAFifoNorWaitsForOne) {
  testing::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "pipe", dir / "pipe-link");
  std::filesystem::create_symlink("/dev/zero", dir / "zero-link");
  FileManager& files = PosixFileManager::shared();
  // An open of the FIFO that waited for a writer would hang here.
  for (const std::string& path : {dir / "pipe", dir / "pipe-link", dir / "zero-link",
                                  std::string("/dev/zero"), std::string("/dev/null")}) {
    EXPECT_EQ(files.openRegularFile(path), nullptr) << path;
    EXPECT_EQ(files.contentsOfRegularFile(path), std::nullopt) << path;
  }
  EXPECT_EQ(files.attributesOfItem(dir / "pipe")->type, FileType::other);
  EXPECT_EQ(files.attributesOfItem("/dev/zero")->type, FileType::other);
  // The walk names the FIFO for what it is, without opening it.
  auto walker = files.enumerator(dir.path());
  ASSERT_NE(walker, nullptr);
  EXPECT_EQ(walker->nextObject(), "pipe");
  EXPECT_EQ(walker->lastObjectType(), FileType::other);
  EXPECT_EQ(walker->nextObject(), "pipe-link");
  EXPECT_EQ(walker->lastObjectType(), FileType::symbolicLink);
}

TEST(PosixFileManager, ACopyTellsAFailedReadFromAFailedWrite) {
  testing::TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directories(dir / "tree"));
  testing::writeFile(dir / "tree/a.txt", "a");
  ASSERT_EQ(mkfifo((dir / "tree/pipe").c_str(), 0600), 0);
  testing::writeFile(dir / "large.bin", std::string(200000, 'l'));
  FileManager& files = PosixFileManager::shared();
  struct Case {
    const char* what;
    std::string from;
    std::string to;
    long code;
    bool writing;
  };
  const Case cases[] = {
      // The source side: an item in the tree that cannot be read as a file.
      {"a tree holding a FIFO", dir / "tree", dir / "tree-copy", 256, false},
      {"a missing source", dir / "missing", dir / "missing-copy", 260, false},
      // The destination side.
      {"into a missing folder", dir / "large.bin", dir / "none/large.bin", 4, true},
      {"past the file-size limit", dir / "large.bin", dir / "limited.bin", 512, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool limited = std::string(c.what) == "past the file-size limit";
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
    if (limited) {
      struct rlimit small = before;
      small.rlim_cur = 65536;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    Error error;
    const bool copied = files.copyItem(c.from, c.to, &error);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(copied);
    EXPECT_EQ(error.code, c.code) << error.localizedDescription;
    EXPECT_EQ(isWriteFailure(error), c.writing) << error.localizedDescription;
    EXPECT_FALSE(testing::exists(c.to));  // nothing half-made stays
  }
}

TYPED_TEST(FileManagerTest, MarksItemsExcludedFromBackup) {
  auto& b = this->backend;
  FileManager& files = this->manager;
  b.put(this->at("Backups/one.tarsekbackup"), "z");
  Error error;
  ASSERT_TRUE(files.setExcludedFromBackup(this->at("Backups"), true, &error))
      << error.localizedDescription;
  EXPECT_TRUE(b.excluded(this->at("Backups")));
  // The mark lies on the folder alone and is not copied onto the items inside it.
  EXPECT_FALSE(b.excluded(this->at("Backups/one.tarsekbackup")));
  ASSERT_TRUE(files.setExcludedFromBackup(this->at("Backups"), false, &error));
  EXPECT_FALSE(b.excluded(this->at("Backups")));
  EXPECT_TRUE(files.setExcludedFromBackup(this->at("Backups"), false, &error));  // not marked
  EXPECT_FALSE(files.setExcludedFromBackup(this->at("missing"), true, &error));
  EXPECT_EQ(error.code, 4);
}

TEST(PosixFileManager, FreeSpaceIsWhatTheVolumeLeavesToUsers) {
  testing::TempDir dir;
  FileManager& files = PosixFileManager::shared();
  const auto free = files.freeSpaceForPath(dir.path());
  ASSERT_TRUE(free);
  const auto stated = testing::runPython(
      "import os, sys\nv = os.statvfs(sys.argv[1])\nprint(v.f_bavail * v.f_frsize)", {dir.path()});
  ASSERT_EQ(stated.exitCode, 0) << stated.output;
  // Other writers on the machine move it a little between the two readings.
  const double python = std::stod(stated.out);
  EXPECT_NEAR(static_cast<double>(*free), python, 256.0 * 1024 * 1024);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(files.freeSpaceForPath(dir / "missing"), std::nullopt);
}

TEST(AtomicWriteTarget, NamesTheItemAStoppedWriteWasFor) {
  // A temporary name is a dot, the item's name, ".tmp-" and six characters. In the first case,
  // dropping the leading dot and ".tmp-Ab12Cd" from "..ABC.meta.tmp-Ab12Cd" leaves ".ABC.meta", so
  // an item that is itself hidden keeps its own dot.
  const struct {
    const char* name;
    std::optional<std::string> target;
  } cases[] = {
      {"..ABC.meta.tmp-Ab12Cd", ".ABC.meta"},  {".notes.txt.tmp-x9Y8z7", "notes.txt"},
      {".notes.txt.tmp-x9Y8z", std::nullopt},   // too short for mkstemp's six
      {"notes.txt.tmp-x9Y8z7", std::nullopt},   // not hidden
      {"..tmp-x9Y8z7", std::nullopt},           // no name before the mark
      {".notes.txt.bak-x9Y8z7", std::nullopt},  // another mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atomicWriteTarget(c.name), c.target) << c.name;
  }
}

}  // namespace
}  // namespace tarsek::platform
