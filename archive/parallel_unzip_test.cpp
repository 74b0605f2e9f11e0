/*
 * Packs small trees into archives, unpacks them with several thread counts, and compares what
 * comes back with the source tree, byte for byte and digest for digest. The fixture supplies a
 * temporary folder, a packer, a fresh destination per round and an in-memory variant of the pass,
 * so that several tests hold the disk and memory results to the same expectations. Other tests
 * flip bytes, rewrite the chunk index, make writes fail, or have Python build archives with
 * repeated or escaping names. A pass returns true even when entries fail, so the tests read
 * failures from the result's list of problems and from the tree left behind.
 */
#include "archive/parallel_unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "archive/bundle_packer.h"
#include "platform/crypto.h"
#include "platform/memory_file_manager.h"
#include "platform/testing/sync_recording_file_manager.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek::archive {
namespace {

using tarsek::testing::describeTree;
using tarsek::testing::readFile;
using tarsek::testing::TempDir;
using tarsek::testing::writeFile;
namespace fs = std::filesystem;

// One thread, a few and more than a few. Tests run the same archive through each count and expect
// identical results, so nothing may depend on which worker finishes first.
const unsigned kWorkerCounts[] = {1, 3, 8};

// Bytes that Deflate can hardly shrink, the counterpart of `text`. The generator is seeded, so the
// same size and seed give the same bytes on every run.
std::string randomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) {
    c = static_cast<char>(random());
  }
  return out;
}

// Words and numbers that compress as text does, never repeating for long.
std::string text(size_t size, uint64_t seed) {
  static const char* words[] = {"restore ", "archive ", "entry ", "\n", "chunk ", "digest "};
  std::mt19937_64 random(seed);
  std::string out;
  // Each turn adds a whole word and number, so the loop may overshoot `size`; the resize below
  // cuts the excess. A size of 0 skips the loop and gives an empty string.
  while (out.size() < size) {
    out += words[random() % 6];
    out += std::to_string(random() % 100000);
  }
  out.resize(size);
  return out;
}

// Every path below `folder` (relative) that is not a folder of mode 0700 or a file of mode
// 0600, and every hidden name: what unpacking must never leave.
std::vector<std::string> strays(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string relative = fs::relative(item.path(), folder).string();
    struct stat info {};
    ::lstat(item.path().c_str(), &info);
    // The mode comes from lstat, so a symbolic link is judged by itself and not by its target. It
    // is not a folder, hence held to 0600, and on Linux, where links read as 0777, it is reported.
    // The mask 07777 below keeps the setuid, setgid and sticky bits in the comparison.
    const mode_t wanted = S_ISDIR(info.st_mode) ? 0700 : 0600;
    if ((info.st_mode & 07777) != wanted || item.path().filename().string().starts_with(".")) {
      out.push_back(relative);
    }
  }
  return out;
}

// The compressed data of `entry` with one byte flipped in its middle.
void damageMiddle(const std::string& archive, const std::string& entry) {
  // The assertions here end only this function, not the test that called it: after a failed one
  // the archive stays undamaged and the caller goes on.
  std::string bytes = readFile(archive);
  // Reads a little-endian number by starting at its highest byte: the two bytes 10 27 (hex) give
  // 0x27, then 0x2710, which is 10000.
  const auto le = [&](size_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
  };
  // The central directory follows all the local headers and data, so the last occurrence of the
  // name lies in its central record, and the nearest signature before it starts that record. An
  // entry whose name also appears later in the directory would lead to the wrong record.
  const size_t record = bytes.rfind("PK\x01\x02", bytes.rfind(entry));
  ASSERT_NE(record, std::string::npos);
  // In a central record the compressed size is at offset 20 and the position of the local header
  // at offset 42, four bytes each.
  const uint64_t compressed = le(record + 20, 4);
  const uint64_t header = le(record + 42, 4);
  ASSERT_EQ(bytes.substr(header, 4), "PK\x03\x04");
  // The local header has 30 fixed bytes, then the name and the extra field, with their lengths at
  // offsets 26 and 28. Those lengths must come from here, since the extra field may differ from
  // the central record's. With a name of 9 bytes and no extra field, the data starts at `header` +
  // 39.
  const size_t data = header + 30 + le(header + 26, 2) + le(header + 28, 2);
  ASSERT_GT(compressed, 4096u);
  // XOR with a value other than zero is sure to change the byte, whatever it was; the file's
  // length and all the offsets stay as they were.
  bytes[data + compressed / 2] = static_cast<char>(bytes[data + compressed / 2] ^ 0x5a);
  writeFile(archive, bytes);
}

// Googletest builds a new fixture for each test, so no test sees the files of another.
class ParallelUnzipTest : public ::testing::Test {
 protected:
  // The archive is made beside the folder X, not inside it, so it cannot become one of its own
  // entries. Entry names begin with "X/". A failed packing is recorded without stopping, and the
  // path is returned all the same.
  std::string pack() {
    const std::string zip = dir / "x.zip";
    EXPECT_TRUE(BundlePacker::createZipFileAtPath(zip, dir / "X", files));
    return zip;
  }
  // Checks `zip` into `outline` below "/o", keeping every file's contents unless `keepNone`.
  bool checkInMemory(const std::string& zip, platform::MemoryFileManager& outline,
                     const UnpackOptions& options, UnpackResult* result, bool keepNone = false) {
    const BundlePacker::KeepContents keepAll = [](const std::string&, uint64_t) { return true; };
    // The folder "/o" has to come first, because `check` requires its destination to exist in the
    // outline; if it cannot be made, `check` is not run.
    return outline.createDirectory("/o", true) &&
           ParallelUnzip::check(zip, files, outline, "/o",
                                keepNone ? BundlePacker::KeepContents() : keepAll, options, result);
  }
  // A fresh destination folder.
  std::string destination(unsigned workers) {
    const std::string out = dir / ("out-" + std::to_string(workers));
    // Tests that go round twice with one worker count get the same path again. Without the
    // removal, files left by the earlier round could hide that the later one failed to write them.
    fs::remove_all(out);
    fs::create_directories(out);
    return out;
  }

  TempDir dir;
  // The real disk. Packing goes through it directly, and the recording and fault-injecting
  // managers of later tests wrap it.
  platform::PosixFileManager files;
};

TEST_F(ParallelUnzipTest, FilesOfEverySizeComeBackByteForByteWithAnyNumberOfWorkers) {
  const size_t mebibyte = 1 << 20;
  // The empty file, a single byte, both sides of exactly 1 MiB, and a size that leaves 3 bytes
  // after the last whole MiB. Two files of each make 12 files and 14,745,610 bytes in all.
  const size_t sizes[] = {0, 1, 32 * 1024, mebibyte, mebibyte + 1, 5 * mebibyte + 3};
  uint64_t seed = 1;
  for (const size_t size : sizes) {
    // The seed rises before each use (2 and 3 for the first pair, 4 and 5 for the next), so no two
    // files are generated from the same seed and contents that end up under the wrong name show.
    writeFile(dir / ("X/text/" + std::to_string(size) + ".txt"), text(size, ++seed));
    writeFile(dir / ("X/random/" + std::to_string(size) + ".bin"), randomBytes(size, ++seed));
  }
  // No file's path implies this folder, so it comes back only if the archive has an entry for the
  // folder itself.
  fs::create_directories(dir / "X/empty folder");
  const std::string zip = pack();
  const std::string expected = describeTree(dir / "X");
  // The digest of the tree, its files in the order of their UTF-16 names; more bytes than
  // the digest holds at once, so that much of it is read back.
  std::vector<std::pair<std::u16string, std::string>> ordered;
  for (const auto& item : fs::recursive_directory_iterator(dir / "X")) {
    if (item.is_regular_file()) {
      ordered.emplace_back(platform::toUtf16(fs::relative(item.path(), dir / "X").string()),
                           item.path().string());
    }
  }
  // Names are unique, so the path in the second half never decides the order. Comparison is by
  // code unit: "random/1.bin" comes before "random/1048576.bin" because '.' sorts below '0', and
  // everything in "random" precedes "text".
  std::sort(ordered.begin(), ordered.end());
  platform::Sha256 whole;
  for (const auto& [name, path] : ordered) {
    // Only contents enter the digest, joined without names or lengths, so a wrong order of files
    // is visible only through the resulting hash.
    whole.update(readFile(path));
  }
  const std::string digest = platform::toHex(whole.finish());
  for (const unsigned workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    UnpackOptions options;
    options.workers = workers;
    options.digestFolder = [](platform::FileManager&, const std::string& root) {
      return root + "/X";
    };
    for (const bool inPlace : {false, true}) {
      SCOPED_TRACE(inPlace ? "written in place" : "written through temporary files");
      const std::string out = destination(workers);
      options.writeInPlace = inPlace;
      UnpackResult result;
      ASSERT_TRUE(ParallelUnzip::unzip(zip, out, files, options, &result));
      // The message is evaluated only when the expectation fails, that is when there is a first
      // problem; `front` is never called on an empty list.
      EXPECT_TRUE(result.problems.empty()) << result.problems.front().problem;
      // Folders do not count, not even the empty one: 2 × 6 sizes is 12.
      EXPECT_EQ(result.extracted, 2 * std::size(sizes));
      EXPECT_EQ(describeTree(out + "/X"), expected);
      EXPECT_EQ(strays(out), std::vector<std::string>{});
      EXPECT_EQ(result.digest, digest);
    }

    // The same pass in memory, every file's contents kept.
    platform::MemoryFileManager outline{platform::TimePoint{}};
    UnpackResult checked;
    ASSERT_TRUE(checkInMemory(zip, outline, options, &checked));
    EXPECT_TRUE(checked.problems.empty());
    EXPECT_EQ(checked.digest, digest);
    for (const size_t size : sizes) {
      for (const std::string& name :
           {"text/" + std::to_string(size) + ".txt", "random/" + std::to_string(size) + ".bin"}) {
        EXPECT_EQ(outline.contentsAtPath("/o/X/" + name), readFile(dir / ("X/" + name))) << name;
      }
    }
    EXPECT_TRUE(outline.fileExists("/o/X/empty folder"));
  }
}

TEST_F(ParallelUnzipTest, ManySmallFilesComeBackUnderTheirNames) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 1500; ++i) {
    // 40 and 7 share no factor, so the pairs of folder names repeat only after 280 files, giving
    // 280 innermost folders with 5 or 6 files each. The second folder's name holds a letter of
    // three UTF-8 bytes, which must survive packing and unpacking.
    const std::string folder =
        "X/Group " + std::to_string(i % 40) + "/Ti\xe1\xba\xbfng " + std::to_string(i % 7);
    writeFile(dir / (folder + "/file" + std::to_string(i) + ".dat"),
              text(random() % 3000, static_cast<uint64_t>(i)));
  }
  const std::string zip = pack();
  const std::string expected = describeTree(dir / "X");
  for (const unsigned workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    const std::string out = destination(workers);
    UnpackOptions options;
    options.workers = workers;
    UnpackResult result;
    ASSERT_TRUE(ParallelUnzip::unzip(zip, out, files, options, &result));
    EXPECT_TRUE(result.problems.empty());
    EXPECT_EQ(describeTree(out + "/X"), expected);
    EXPECT_EQ(strays(out), std::vector<std::string>{});
  }
}

// What is unpacked to replace files already there goes to storage as it is written, and one
// sync after the last of it has the storage keep it all.
TEST_F(ParallelUnzipTest, FilesOfTheFoldersToWriteOutGoToStorageAndTheLastIsSynchronized) {
  std::set<std::string> library;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "Library/Folder " + std::to_string(i % 6) + "/" + std::to_string(i);
    // Sizes run from 0 to 29,500 bytes, so the first of these files is empty, and it too is
    // expected among those written out.
    writeFile(dir / ("X/data/" + name),
              text(static_cast<size_t>(i) * 500, static_cast<uint64_t>(i)));
    library.insert("X/data/" + name);
    writeFile(dir / ("X/data/Documents/" + std::to_string(i)), "a document");
  }
  writeFile(dir / "X/data/Library/large.bin", randomBytes(3 << 20, 9));
  library.insert("X/data/Library/large.bin");
  // Beside the folder, not in it.
  writeFile(dir / "X/data/Library.plist", "settings");
  // The folders to write out are relative to the digest's folder, here X/data, so a Library one
  // level higher must not be matched.
  writeFile(dir / "X/Library/outside.txt", "not in the digest's folder");
  const std::string zip = pack();
  for (const unsigned workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    const std::string out = destination(workers);
    // Made anew for each worker count, so the counts below cover one pass only.
    testing::SyncRecordingFileManager recording{files};
    UnpackOptions options;
    options.workers = workers;
    // Files get their final names from the start, so the recorded paths can be compared with the
    // names in `library`.
    options.writeInPlace = true;
    options.digestFolder = [](platform::FileManager&, const std::string& root) {
      return root + "/X/data";
    };
    options.writeOutInDigestFolder = {"Library"};
    UnpackResult result;
    ASSERT_TRUE(ParallelUnzip::unzip(zip, out, recording, options, &result));
    EXPECT_TRUE(result.problems.empty());
    EXPECT_EQ(describeTree(out + "/X"), describeTree(dir / "X"));
    const auto relative = [&](const std::string& path) {
      return platform::hasPrefix(path, out + "/") ? path.substr(out.size() + 1) : path;
    };
    // A multiset, so that a file set going to storage twice fails the comparison as surely as one
    // left out. Paths outside the destination keep their full form and match nothing.
    std::multiset<std::string> writtenOut;
    for (const std::string& path : recording.writtenOut()) {
      writtenOut.insert(relative(path));
    }
    EXPECT_EQ(writtenOut, std::multiset<std::string>(library.begin(), library.end()));
    const std::vector<std::string> synchronized = recording.takeSynchronized();
    ASSERT_EQ(synchronized.size(), 1u);
    EXPECT_TRUE(library.contains(relative(synchronized.front()))) << synchronized.front();
    // All 61 files of the folder (60 small ones and the large one) must have been set going before
    // the one synchronization; an earlier sync would give a smaller count.
    EXPECT_EQ(recording.writtenOutBeforeSynchronizing(synchronized.front()), library.size());
  }
}

TEST_F(ParallelUnzipTest, ADamagedChunkInTheMiddleOfALargeEntryLeavesNoFile) {
  writeFile(dir / "X/big.bin", text(6 << 20, 3) + randomBytes(1 << 20, 4));
  writeFile(dir / "X/small.txt", "small");
  const std::string zip = pack();
  damageMiddle(zip, "X/big.bin");
  platform::Sha256 small;
  small.update(std::string("small"));
  // The digest expected below is that of the surviving file alone.
  const std::string smallDigest = platform::toHex(small.finish());
  for (const unsigned workers : kWorkerCounts) {
    // Unpacked and checked with and without a digest: the damaged file is never kept, and its
    // bytes never enter the digest, though the digest had the first of them before the damage.
    for (const bool withDigest : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << workers << (withDigest ? " with" : " without") << " a digest");
      const std::string out = destination(workers);
      UnpackOptions options;
      options.workers = workers;
      if (withDigest) {
        options.digestFolder = [](platform::FileManager&, const std::string& root) {
          return root + "/X";
        };
      }
      UnpackResult result;
      ASSERT_TRUE(ParallelUnzip::unzip(zip, out, files, options, &result));
      ASSERT_EQ(result.problems.size(), 1u);
      EXPECT_EQ(result.problems[0].entry, "X/big.bin");
      // Which check trips depends on where the flipped byte lands in the Deflate stream: a
      // block that no longer decodes, one that ends the stream early, or wrong bytes.
      EXPECT_TRUE(result.problems[0].problem == "CRC mismatch" ||
                  result.problems[0].problem.starts_with("data cannot be inflated") ||
                  result.problems[0].problem.starts_with("entry ends after"))
          << result.problems[0].problem;
      EXPECT_EQ(describeTree(out), "X/\nX/small.txt = small\n");
      EXPECT_EQ(result.digest, withDigest ? smallDigest : "");

      platform::MemoryFileManager outline{platform::TimePoint{}};
      UnpackResult checked;
      // No contents are kept here, yet the digest must still be right, so it cannot be taken from
      // the files in the outline, which are empty.
      ASSERT_TRUE(checkInMemory(zip, outline, options, &checked, true));
      ASSERT_EQ(checked.problems.size(), 1u);
      EXPECT_EQ(checked.problems[0].entry, result.problems[0].entry);
      EXPECT_EQ(checked.problems[0].problem, result.problems[0].problem);
      EXPECT_FALSE(outline.fileExists("/o/X/big.bin"));
      EXPECT_TRUE(outline.fileExists("/o/X/small.txt"));
      EXPECT_EQ(checked.digestFolder, withDigest ? "X" : "");
      EXPECT_EQ(checked.digest, withDigest ? smallDigest : "");
    }
  }
}

// A large entry's chunk index is believed only as far as the data bears it out: an index that
// does not describe the entry, or none, sends it through one stream, and sizes that do not fit
// the data are damage.
TEST_F(ParallelUnzipTest, AChunkIndexIsBelievedOnlyAsFarAsTheDataBearsItOut) {
  const std::string big = text(3 << 20, 5) + randomBytes((2 << 20) + 17, 6);
  writeFile(dir / "X/big.bin", big);
  const std::string packed = readFile(pack());
  // The data of the index field in the entry's central directory record.
  const size_t record = packed.rfind("PK\x01\x02");
  ASSERT_NE(record, std::string::npos);
  // The search starts behind the record's 46 fixed bytes and the 9 bytes of the name, where the
  // extra fields begin, so neither can be mistaken for the field's two-byte identifier.
  const size_t field = packed.find("\x74\x73", record + 46 + std::strlen("X/big.bin"));
  ASSERT_NE(field, std::string::npos);
  // Skips the identifier and the length of the field, two bytes each.
  const size_t data = field + 4;
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    bool whole;
  };
  const Case cases[] = {
      {"as written", [](std::string&) {}, true},
      {"no index", [&](std::string& zip) { zip[field] = '\x75'; }, true},
      {"an index of other chunks", [&](std::string& zip) { zip[data + 2] = '\x08'; }, true},
      {"two chunk sizes traded",
       [&](std::string& zip) { std::swap_ranges(&zip[data + 4], &zip[data + 8], &zip[data + 8]); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes its own copy, so the changes never add up.
    std::string bytes = packed;
    c.change(bytes);
    const std::string zip = dir / "changed.zip";
    writeFile(zip, bytes);
    for (const unsigned workers : kWorkerCounts) {
      SCOPED_TRACE(workers);
      UnpackOptions options;
      options.workers = workers;
      const std::string out = destination(workers);
      UnpackResult result;
      ASSERT_TRUE(ParallelUnzip::unzip(zip, out, files, options, &result));
      platform::MemoryFileManager outline{platform::TimePoint{}};
      UnpackResult checked;
      ASSERT_TRUE(checkInMemory(zip, outline, options, &checked));
      if (c.whole) {
        EXPECT_TRUE(result.problems.empty()) << result.problems.front().problem;
        // Compared inside EXPECT_TRUE, so a failure does not print both strings of about 5 MiB.
        EXPECT_TRUE(readFile(out + "/X/big.bin") == big);
        EXPECT_TRUE(checked.problems.empty());
        EXPECT_TRUE(outline.contentsAtPath("/o/X/big.bin") == big);
      } else {
        ASSERT_EQ(result.problems.size(), 1u);
        EXPECT_EQ(result.problems[0].problem, "data cannot be inflated (-3)");
        EXPECT_FALSE(fs::exists(out + "/X/big.bin"));
        ASSERT_EQ(checked.problems.size(), 1u);
        EXPECT_FALSE(outline.fileExists("/o/X/big.bin"));
      }
    }
  }
}

TEST_F(ParallelUnzipTest, AWriteThatFailsPartWayLeavesNoFile) {
  writeFile(dir / "X/small.bin", text(300000, 5));
  writeFile(dir / "X/large.bin", text(6 << 20, 6));
  writeFile(dir / "X/kept.txt", "kept");
  const std::string zip = pack();
  // The archive was packed through `files` before this, so the faults touch only the unpacking.
  platform::FaultInjectingFileManager faults{files};
  using Op = platform::FaultInjectingFileManager::Op;
  // Whether written under their own names or through temporary files.
  faults.failWhen(Op::writeData, [](const std::string& path) {
    return path.find("small.bin") != std::string::npos ||
           path.find("large.bin") != std::string::npos;
  });
  for (const unsigned workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    for (const bool inPlace : {false, true}) {
      SCOPED_TRACE(inPlace ? "written in place" : "written through temporary files");
      const std::string out = destination(workers);
      // A file already there is replaced whole, in place or not.
      writeFile(out + "/X/kept.txt", "an older kept.txt");
      UnpackOptions options;
      options.workers = workers;
      options.writeInPlace = inPlace;
      UnpackResult result;
      ASSERT_TRUE(ParallelUnzip::unzip(zip, out, faults, options, &result));
      ASSERT_EQ(result.problems.size(), 2u);
      for (const EntryProblem& problem : result.problems) {
        EXPECT_EQ(problem.problem, "write failed") << problem.entry;
      }
      EXPECT_EQ(describeTree(out), "X/\nX/kept.txt = kept\n");
    }
  }
}

// Entries that name one file are taken in archive order whatever the workers do: the last
// whole one stays.
TEST_F(ParallelUnzipTest, TheLastEntryOfANameIsTheOneThatStays) {
  const std::string zip = dir / "dup.zip";
  // Python's zipfile can write one name many times; its warning about that is silenced. In the
  // script `%` and `*` bind equally from the left, so "version 39 " is formatted first and then
  // repeated 5000 times, 55,000 bytes.
  auto made = tarsek::testing::runPython(R"PY(
import sys, warnings, zipfile
warnings.simplefilter("ignore")
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(40):
        z.writestr("X/same.txt", "version %d " % i * 5000)
        z.writestr("X/other%d.txt" % i, "other")
)PY",
                                         {zip});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  for (const unsigned workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    const std::string out = destination(workers);
    UnpackOptions options;
    options.workers = workers;
    UnpackResult result;
    ASSERT_TRUE(ParallelUnzip::unzip(zip, out, files, options, &result));
    EXPECT_TRUE(result.problems.empty());
    std::string last;
    for (int i = 0; i < 5000; ++i) {
      last += "version 39 ";
    }
    EXPECT_EQ(readFile(out + "/X/same.txt"), last);
    // The 40 other files and the one shared name, which counts once however many entries wrote it.
    EXPECT_EQ(result.extracted, 41u);
  }
}

TEST_F(ParallelUnzipTest, EntriesPassedOverAmongManyAreNamedInArchiveOrder) {
  // Enough entries that their names are resolved on several threads at once, with a name that
  // climbs out, an absolute one and a link every so often.
  const std::string zip = dir / "mixed.zip";
  auto made = tarsek::testing::runPython(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(1200):
        kind = i // 100 % 4 if i % 100 == 7 else 3
        if kind == 0:
            z.writestr("X/../../evil%d.txt" % i, "payload")
        elif kind == 1:
            z.writestr("/tmp/tarsek-parallel-evil%d.txt" % i, "payload")
        elif kind == 2:
            link = zipfile.ZipInfo("X/g%d/link%d" % (i % 9, i))
            link.create_system = 3
            link.external_attr = 0o120777 << 16
            z.writestr(link, "/etc")
        else:
            z.writestr("X/g%d/f%d.txt" % (i % 9, i), "file %d" % i)
)PY",
                                         {zip});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::vector<EntryProblem> expected;
  std::map<std::string, std::string> good;
  for (int i = 0; i < 1200; ++i) {
    // Mirrors the script's choice. Only i = 7, 107, … 1107 are special, and their kinds go round
    // 0, 1, 2, 3: 7 climbs out, 107 is absolute, 207 is a link, 307 is an ordinary file after all.
    // That makes 9 problems and 1191 good files.
    const int kind = i % 100 == 7 ? i / 100 % 4 : 3;
    const std::string n = std::to_string(i);
    const std::string group = "X/g" + std::to_string(i % 9);
    if (kind == 0) {
      expected.push_back({"X/../../evil" + n + ".txt", "name leads outside the destination"});
    } else if (kind == 1) {
      expected.push_back(
          {"/tmp/tarsek-parallel-evil" + n + ".txt", "name leads outside the destination"});
    } else if (kind == 2) {
      expected.push_back({group + "/link" + n, "symbolic links are not extracted"});
    } else {
      good[group + "/f" + n + ".txt"] = "file " + n;
    }
  }
  for (const unsigned workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    const std::string out = destination(workers);
    UnpackOptions options;
    options.workers = workers;
    UnpackResult result;
    ASSERT_TRUE(ParallelUnzip::unzip(zip, out, files, options, &result));
    ASSERT_EQ(result.problems.size(), expected.size());
    // Compared position by position, since the order of the problems is part of what is promised;
    // `expected` was filled in the order the script wrote the entries.
    for (size_t p = 0; p < expected.size(); ++p) {
      EXPECT_EQ(result.problems[p].entry, expected[p].entry);
      EXPECT_EQ(result.problems[p].problem, expected[p].problem);
    }
    EXPECT_EQ(result.extracted, good.size());
    for (const auto& [relative, contents] : good) {
      EXPECT_EQ(readFile(out + "/" + relative), contents) << relative;
    }
    EXPECT_EQ(strays(out), std::vector<std::string>{});
  }
  for (int i = 7; i < 1200; i += 100) {
    // From the destination, "X/../../evil7.txt" would land one level above it, which is `dir`. The
    // loop looks at all twelve special numbers, whichever kind each one was.
    EXPECT_FALSE(fs::exists(dir / ("evil" + std::to_string(i) + ".txt")));
    EXPECT_FALSE(fs::exists("/tmp/tarsek-parallel-evil" + std::to_string(i) + ".txt"));
  }
}

}  // namespace
}  // namespace tarsek::archive
