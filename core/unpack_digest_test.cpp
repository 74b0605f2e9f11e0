#include <gtest/gtest.h>

#include "archive/parallel_unzip.h"
#include "core/copy_engine.h"
#include "core/testing/memory_engine.h"
#include "layout/backup_layout.h"

namespace tarsek {
namespace {

// Text that does not repeat for long, so that its entry holds many chunks.
std::string text(size_t size, uint64_t seed) {
  std::string out;
  for (uint64_t i = seed; out.size() < size; ++i) {
    out += std::to_string(i * 2654435761u % 1000003) + (i % 9 == 0 ? "\n" : " ");
  }
  out.resize(size);
  return out;
}

class UnpackDigestTest : public testing::MemoryEngineFixture {
 protected:
  static constexpr const char* kData = "/Containers/C1/main_backup/1705314600/data";
};

// The digest that a pass computes as it inflates, in parallel, is the one
// CopyEngine::calculateIntegrityHash computes on the tree the pass leaves, in the tree's own
// order, for a restore and for a check.
TEST_F(UnpackDigestTest, ThePassComputesTheDigestOfTheTreeItLeaves) {
  Tree names{{"Documents/a.txt", "a"},
             {"Documents/a/b.txt", "b"},
             {"Documents/\xf0\x9f\x93\x9d.txt", "emoji"},
             // Before the emoji by bytes, after it by UTF-16 code units.
             {"Documents/\xef\xbc\xa1.txt", "fullwidth"},
             {"Library/empty", ""}};
  // One large file first, then more small ones than the workers may hold while it inflates,
  // and a second large file last, whose chunks wait for the first one's.
  Tree overflow{{"Documents/A.bin", text(5 << 20, 1)}};
  for (int i = 0; i < 160; ++i) {
    overflow.emplace_back("Library/f" + std::to_string(1000 + i), text(30000, i));
  }
  overflow.emplace_back("Library/z.bin", text(3 << 20, 7));
  Tree damaged = names;
  damaged.emplace_back("Documents/c.txt", text(300000, 2));
  damaged.emplace_back("Documents/d.txt", text(300000, 3));
  struct Case {
    const char* what;
    const Tree& tree;
    const char* damage;  // below the data folder; empty: none
  };
  const Case cases[] = {
      {"names sorted by UTF-16", names, ""},
      {"files that finish before their turn", overflow, ""},
      {"a damaged entry among them", damaged, "Documents/c.txt"},
  };
  archive::UnpackOptions options;
  options.digestFolder = [&](platform::FileManager& outline, const std::string& root) {
    return layout::locateData(outline, root + "/" + kFolder).dataFolder;
  };
  const std::string inArchive = kFolder + std::string(kData);
  for (const Case& c : cases) {
    const std::string archive = backupArchive("b1", c.tree);
    if (*c.damage != '\0') {
      testing::damageEntry(files, archive, inArchive + "/" + c.damage, true);
    }
    for (const unsigned workers : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
      options.workers = workers;
      const std::string out = "/unpacked";
      ASSERT_TRUE(files.createDirectory(out, true));
      archive::UnpackResult unpacked;
      ASSERT_TRUE(archive::ParallelUnzip::unzip(archive, out, files, options, &unpacked));
      EXPECT_EQ(unpacked.problems.size(), *c.damage != '\0' ? 1u : 0u);
      EXPECT_EQ(unpacked.digestFolder, inArchive);
      const std::string expected = copyEngine.calculateIntegrityHash(out + "/" + inArchive);
      EXPECT_EQ(unpacked.digest, expected);

      platform::MemoryFileManager outlineTree{platform::TimePoint{}};
      platform::FileManager& outline = outlineTree;
      ASSERT_TRUE(outline.createDirectory(out, true));
      archive::UnpackResult checked;
      ASSERT_TRUE(
          archive::ParallelUnzip::check(archive, files, outline, out, {}, options, &checked));
      EXPECT_EQ(checked.digestFolder, inArchive);
      EXPECT_EQ(checked.digest, expected);
      ASSERT_TRUE(files.removeItem(out));
    }
  }
}

}  // namespace
}  // namespace tarsek
