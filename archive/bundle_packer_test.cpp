#include "archive/bundle_packer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "archive/zip_helper.h"
#include "archive/zip_writer.h"
#include "platform/memory_file_manager.h"
#include "platform/system_log.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek {
namespace {

using testing::exists;
using testing::readFile;
using testing::runPython;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

using platform::TimePoint;

const TimePoint kMemoryTime = platform::fromSecondsSince1970(1705314600);
const std::string kVietnamese = "Ti\xe1\xba\xbfng Vi\xe1\xbb\x87t.txt";
// A name as a file system that is not UTF-8 (Latin-1 here) writes it: no UTF-8 at all.
const std::string kLatin1 = "caf\xe9.txt";

class BundlePackerTest : public ::testing::Test {
 protected:
  void makeFolder() {
    writeFile(dir / "X/a.txt", "hello");
    writeFile(dir / "X/one.byte", "1");
    writeFile(dir / "X/empty.txt", "");
    writeFile(dir / "X/sub/b.bin", std::string(1048576, 'b'));  // streamed
    writeFile(dir / "X/sub/c.bin", std::string(1048575, 'c'));  // buffered
    writeFile(dir / ("X/" + kVietnamese), "xin ch\xc3\xa0o");
    writeFile(dir / ("X/" + kLatin1), "latin-1");
    fs::create_directories(dir / "X/empty-folder");
    fs::create_symlink("/etc/hostname", dir / "X/link");
    fs::last_write_time(dir / "X/sub/b.bin",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  }
  // Packs dir/X into `zip` on `workers` threads through `manager`, its log lines kept off the
  // test's output.
  bool packX(const std::string& zip, unsigned workers, PackSummary* summary,
             platform::FileManager& manager) {
    platform::syslog::setEchoToStderr(false);
    const bool packed =
        BundlePacker::createZipFileAtPath(zip, dir / "X", true, manager, summary, workers);
    platform::syslog::setEchoToStderr(true);
    return packed;
  }
  bool packX(const std::string& zip, unsigned workers, PackSummary* summary = nullptr) {
    return packX(zip, workers, summary, files);
  }
  TempDir dir;
  platform::FileManager& posix = platform::PosixFileManager::shared();
  platform::FaultInjectingFileManager files{posix};
};

TEST_F(BundlePackerTest, PacksWhatOtherReadersReadBack) {
  makeFolder();
  platform::syslog::Capture capture;
  Error error;
  PackSummary summary;
  ASSERT_TRUE(ZipHelper::createZipFileAtPath(dir / "out.zip", dir / "X", &error, files, &summary));
  EXPECT_TRUE(capture.contains(
      "[BundlePacker] Large file detected: sub/b.bin (1.00 MB) - using streaming"));
  EXPECT_TRUE(
      capture.contains("[BundlePacker] COMPLETE: Total=10, Processed=9, Skipped=1, ZipExists=1"));
  EXPECT_EQ(summary.files, 7u);
  EXPECT_EQ(summary.folders, 2u);
  ASSERT_EQ(summary.leftOut.size(), 1u);
  EXPECT_EQ(summary.leftOut[0].entry, "link");

  auto test = testing::run("unzip -t " + dir / "out.zip");
  EXPECT_EQ(test.exitCode, 0) << test.output;
  // Every entry carries its item's modification time (DOS times are the device's local time,
  // in steps of two seconds); only names that are UTF-8 are marked so, and an unmarked name is
  // read back as its bytes.
  auto check = runPython(R"PY(
import datetime, os, sys, zipfile, zoneinfo
archive, root, zone = sys.argv[1], sys.argv[2], zoneinfo.ZoneInfo(sys.argv[3])
z = zipfile.ZipFile(archive)
def raw(i):
    return i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437")
names = sorted(raw(i) for i in z.infolist())
expected = sorted([b"X/a.txt", b"X/one.byte", b"X/empty.txt", b"X/sub/", b"X/sub/b.bin",
                   b"X/sub/c.bin", "X/Ti\u1ebfng Vi\u1ec7t.txt".encode(), b"X/caf\xe9.txt",
                   b"X/empty-folder/"])
assert names == expected, names
for i in z.infolist():
    name = raw(i)
    assert bool(i.flag_bits & 0x800) == (name != b"X/caf\xe9.txt"), (name, hex(i.flag_bits))
    assert i.compress_type == (zipfile.ZIP_STORED if i.is_dir() else zipfile.ZIP_DEFLATED), name
    local = datetime.datetime.fromtimestamp(os.path.getmtime(os.fsdecode(root.encode() + name[1:])), zone)
    want = local.timetuple()[:5] + (local.second - local.second % 2,)
    assert i.date_time == want, (name, i.date_time, want)
assert z.read("X/sub/b.bin") == b"b" * 1048576
assert z.read("X/Ti\u1ebfng Vi\u1ec7t.txt").decode() == "xin ch\u00e0o"
assert z.read("X/caf\u0398.txt") == b"latin-1", z.namelist()
assert z.read("X/empty.txt") == b"" and z.getinfo("X/empty-folder/").file_size == 0
print("ok")
)PY",
                         {dir / "out.zip", dir / "X", testing::kTestTimeZone});
  EXPECT_EQ(check.exitCode, 0) << check.output;

  ASSERT_TRUE(ZipHelper::unzipFileAtPath(dir / "out.zip", dir / "D", &error, files));
  EXPECT_EQ(readFile(dir / "D/X/a.txt"), "hello");
  EXPECT_EQ(readFile(dir / "D/X/sub/b.bin"), std::string(1048576, 'b'));
  EXPECT_EQ(readFile(dir / ("D/X/" + kVietnamese)), "xin ch\xc3\xa0o");
  EXPECT_EQ(readFile(dir / ("D/X/" + kLatin1)), "latin-1");
  EXPECT_EQ(readFile(dir / "D/X/empty.txt"), "");
  EXPECT_TRUE(fs::is_directory(dir / "D/X/empty-folder"));
  EXPECT_FALSE(exists(dir / "D/X/link"));
  EXPECT_TRUE(capture.contains("[BundlePacker] Extracted 7 files"));
}

TEST_F(BundlePackerTest, UnpacksArchivesOfInfoZipAndPython) {
  writeFile(dir / "src/Y/plain.txt", "plain");
  writeFile(dir / ("src/Y/" + kVietnamese), "vi");
  auto zipped =
      testing::run("cd " + dir / "src" + " && zip -q -9 -r " + dir / "infozip.zip" + " Y");
  ASSERT_EQ(zipped.exitCode, 0) << zipped.output;
  auto python = runPython(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("Y/", "")
    z.writestr("Y/Ti\u1ebfng Vi\u1ec7t.txt", "vi")
    z.writestr("Y/deep/plain.txt", "plain")
)PY",
                          {dir / "python.zip"});
  ASSERT_EQ(python.exitCode, 0) << python.output;

  for (const char* archive : {"infozip.zip", "python.zip"}) {
    const std::string out = dir / (std::string("out-") + archive);
    Error error;
    ASSERT_TRUE(ZipHelper::unzipFileAtPath(dir / archive, out, &error, files)) << archive;
    EXPECT_EQ(readFile(out + "/Y/" + kVietnamese), "vi") << archive;
  }
  EXPECT_EQ(readFile(dir / "out-infozip.zip/Y/plain.txt"), "plain");
  EXPECT_EQ(readFile(dir / "out-python.zip/Y/deep/plain.txt"), "plain");
}

TEST_F(BundlePackerTest, CraftedNamesAndLinksNeverReachOutside) {
  auto python = runPython(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in ["../evil.txt", "X/../../evil2.txt", "/tmp/tarsek-abs-evil.txt",
                 "C:/evil3.txt", "\\evil4.txt", "X/good.txt"]:
        z.writestr(zipfile.ZipInfo(name), "payload")
    link = zipfile.ZipInfo("X/link")
    link.create_system = 3
    link.external_attr = 0o120777 << 16
    z.writestr(link, "/etc")
)PY",
                          {dir / "crafted.zip"});
  ASSERT_EQ(python.exitCode, 0) << python.output;
  fs::create_directories(dir / "dest");
  EXPECT_TRUE(BundlePacker::unzipFileAtPath(dir / "crafted.zip", dir / "dest", files));
  EXPECT_EQ(readFile(dir / "dest/X/good.txt"), "payload");
  EXPECT_FALSE(exists(dir / "evil.txt"));
  EXPECT_FALSE(exists(dir / "evil2.txt"));
  EXPECT_FALSE(exists("/tmp/tarsek-abs-evil.txt"));
  EXPECT_FALSE(exists(dir / "dest/X/link"));
  size_t entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "dest")) {
    EXPECT_TRUE(entry.is_directory() || entry.is_regular_file()) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // X and X/good.txt
}

TEST_F(BundlePackerTest, DamagedEntriesLeaveNoFileAndTheRestIsExtracted) {
  // One entry declares a terabyte; one has a flipped byte in its compressed data.
  auto python = runPython(R"PY(
import struct, sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("X/huge.bin", b"small" * 100)
    z.writestr("X/flipped.txt", b"the quick brown fox jumps over the lazy dog " * 50)
    z.writestr("X/fine.txt", b"fine")
data = bytearray(open(path, "rb").read())
z = zipfile.ZipFile(path)
huge = z.getinfo("X/huge.bin")
flipped = z.getinfo("X/flipped.txt")
z.close()
# Claim 0xFFFFFFF0 bytes uncompressed in both headers of huge.bin (Zip64 marker avoided).
struct.pack_into("<I", data, huge.header_offset + 22, 0xFFFFFFF0)
cd = data.find(b"PK\x01\x02")
while cd >= 0:
    name_len = struct.unpack_from("<H", data, cd + 28)[0]
    if bytes(data[cd + 46: cd + 46 + name_len]) == b"X/huge.bin":
        struct.pack_into("<I", data, cd + 24, 0xFFFFFFF0)
    cd = data.find(b"PK\x01\x02", cd + 4)
name_len, extra_len = struct.unpack_from("<HH", data, flipped.header_offset + 26)
start = flipped.header_offset + 30 + name_len + extra_len
data[start + 10] ^= 0xFF
open(path, "wb").write(bytes(data))
)PY",
                          {dir / "damaged.zip"});
  ASSERT_EQ(python.exitCode, 0) << python.output;
  platform::syslog::Capture capture;
  EXPECT_TRUE(BundlePacker::unzipFileAtPath(dir / "damaged.zip", dir / "dest", files));
  EXPECT_EQ(readFile(dir / "dest/X/fine.txt"), "fine");
  EXPECT_FALSE(exists(dir / "dest/X/huge.bin"));
  EXPECT_FALSE(exists(dir / "dest/X/flipped.txt"));
  EXPECT_EQ(*posix.contentsOfDirectory(dir / "dest/X"), std::vector<std::string>{"fine.txt"});
  EXPECT_TRUE(capture.contains("[BundlePacker] Extracted 1 files"));
  int reported = 0;
  for (const auto& line : capture.lines()) {
    reported += platform::hasPrefix(line, "[BundlePacker] EXCEPTION extracting X/") ? 1 : 0;
  }
  EXPECT_EQ(reported, 2);
}

TEST_F(BundlePackerTest, RefusalsAndFailuresOfTheFacade) {
  Error error;
  EXPECT_FALSE(ZipHelper::createZipFileAtPath(dir / "a.zip", dir / "missing", &error, files));
  EXPECT_EQ(error.domain, "ZipHelper");
  EXPECT_EQ(error.code, 404);
  EXPECT_EQ(error.localizedDescription, "Directory not found");
  EXPECT_FALSE(ZipHelper::unzipFileAtPath(dir / "missing.zip", dir / "d", &error, files));
  EXPECT_EQ(error.localizedDescription, "Zip file not found");

  // Not a ZIP, a truncated ZIP, and an archive without entries.
  writeFile(dir / "text.zip", "just text, no archive");
  writeFile(dir / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  writeFile(dir / "X/a.txt", std::string(5000, 'a'));
  ASSERT_TRUE(ZipHelper::createZipFileAtPath(dir / "whole.zip", dir / "X", &error, files));
  const std::string whole = readFile(dir / "whole.zip");
  writeFile(dir / "truncated.zip", whole.substr(0, whole.size() / 2));
  for (const char* bad : {"text.zip", "empty.zip", "truncated.zip"}) {
    EXPECT_FALSE(ZipHelper::unzipFileAtPath(dir / bad, dir / "out", &error, files)) << bad;
    EXPECT_EQ(error.code, 500) << bad;
    EXPECT_EQ(error.localizedDescription, "Failed to unzip") << bad;
  }

  // Packing replaces an archive that is there; a writer that cannot write fails cleanly.
  writeFile(dir / "X/b.txt", "b");
  ASSERT_TRUE(ZipHelper::createZipFileAtPath(dir / "whole.zip", dir / "X", &error, files));
  EXPECT_EQ(testing::run("unzip -Z1 " + dir / "whole.zip").output, "X/a.txt\nX/b.txt\n");
  files.failOn(platform::FaultInjectingFileManager::Op::writeData, "broken.zip");
  EXPECT_FALSE(ZipHelper::createZipFileAtPath(dir / "broken.zip", dir / "X", &error, files));
  EXPECT_EQ(error.localizedDescription, "Failed to create zip");
  EXPECT_FALSE(exists(dir / "broken.zip"));
  files.failOn(platform::FaultInjectingFileManager::Op::openForWriting, "unopened.zip");
  EXPECT_FALSE(ZipHelper::createZipFileAtPath(dir / "unopened.zip", dir / "X", &error, files));

  // An archive in the way that cannot be removed, and a destination that cannot be made, fail
  // with the file manager's own error, which says why; the archive is left as it was.
  const std::string packed = readFile(dir / "whole.zip");
  const struct {
    platform::FaultInjectingFileManager::Op op;
    std::string path;
    std::function<bool(Error*)> call;
  } causes[] = {
      {platform::FaultInjectingFileManager::Op::remove, dir / "whole.zip",
       [&](Error* out) {
         return ZipHelper::createZipFileAtPath(dir / "whole.zip", dir / "X", out, files);
       }},
      {platform::FaultInjectingFileManager::Op::createDirectory, dir / "unmade",
       [&](Error* out) {
         return ZipHelper::unzipFileAtPath(dir / "whole.zip", dir / "unmade", out, files);
       }},
  };
  for (const auto& c : causes) {
    files.clearFaults();
    files.failOn(c.op, c.path);
    Error cause;
    if (c.op == platform::FaultInjectingFileManager::Op::remove) {
      ASSERT_FALSE(static_cast<platform::FileManager&>(files).removeItem(c.path, &cause)) << c.path;
    } else {
      ASSERT_FALSE(static_cast<platform::FileManager&>(files).createDirectory(c.path, true, &cause))
          << c.path;
    }
    ASSERT_NE(cause.domain, "ZipHelper") << c.path;
    error = Error();
    EXPECT_FALSE(c.call(&error)) << c.path;
    EXPECT_EQ(error.domain, cause.domain) << c.path;
    EXPECT_EQ(error.code, cause.code) << c.path;
    EXPECT_EQ(error.localizedDescription, cause.localizedDescription) << c.path;
  }
  files.clearFaults();
  EXPECT_EQ(readFile(dir / "whole.zip"), packed);
  EXPECT_FALSE(exists(dir / "unmade"));
}

TEST_F(BundlePackerTest, PacksAndUnpacksInMemory) {
  // The whole tree in memory; the finished archive is copied to disk for the other readers.
  platform::MemoryFileManager memoryTree(kMemoryTime);
  platform::FileManager& memory = memoryTree;
  const TimePoint streamedDate = platform::fromSecondsSince1970(1677674096);  // even seconds
  ASSERT_TRUE(memory.createDirectory("/host/X/sub", true));
  ASSERT_TRUE(memory.createDirectory("/host/X/empty-folder", false));
  ASSERT_TRUE(memory.writeAtomically("/host/X/a.txt", "hello"));
  ASSERT_TRUE(memory.writeAtomically("/host/X/empty.txt", ""));
  ASSERT_TRUE(memory.writeAtomically("/host/X/sub/b.bin", std::string(1048576, 'b')));
  ASSERT_TRUE(memoryTree.setModificationDate("/host/X/sub/b.bin", streamedDate));
  ASSERT_TRUE(memory.writeAtomically("/host/X/" + kVietnamese, "xin ch\xc3\xa0o"));
  ASSERT_TRUE(memoryTree.createSymbolicLink("/host/X/link", "a.txt"));

  platform::syslog::Capture capture;
  Error error;
  ASSERT_TRUE(ZipHelper::createZipFileAtPath("/host/out.zip", "/host/X", &error, memory))
      << error.localizedDescription;
  EXPECT_TRUE(
      capture.contains("[BundlePacker] COMPLETE: Total=7, Processed=6, Skipped=1, ZipExists=1"));
  const auto archive = memory.contentsAtPath("/host/out.zip");
  ASSERT_TRUE(archive);
  writeFile(dir / "out.zip", *archive);
  auto test = testing::run("unzip -t " + dir / "out.zip");
  EXPECT_EQ(test.exitCode, 0) << test.output;
  auto check = runPython(R"PY(
import datetime, sys, zipfile, zoneinfo
z = zipfile.ZipFile(sys.argv[1])
names = sorted(i.filename for i in z.infolist())
assert names == sorted(["X/a.txt", "X/empty.txt", "X/empty-folder/", "X/sub/", "X/sub/b.bin",
                        "X/Ti\u1ebfng Vi\u1ec7t.txt"]), names
assert z.read("X/sub/b.bin") == b"b" * 1048576
assert z.read("X/Ti\u1ebfng Vi\u1ec7t.txt").decode() == "xin ch\u00e0o"
local = datetime.datetime.fromtimestamp(int(sys.argv[2]), zoneinfo.ZoneInfo(sys.argv[3]))
expected = local.timetuple()[:6]
assert z.getinfo("X/sub/b.bin").date_time == expected, z.getinfo("X/sub/b.bin").date_time
print("ok")
)PY",
                         {dir / "out.zip", "1677674096", testing::kTestTimeZone});
  EXPECT_EQ(check.exitCode, 0) << check.output;

  ASSERT_TRUE(ZipHelper::unzipFileAtPath("/host/out.zip", "/host/D", &error, memory));
  EXPECT_EQ(memory.subpaths("/host/D"),
            (std::vector<std::string>{"X", "X/" + kVietnamese, "X/a.txt", "X/empty-folder",
                                      "X/empty.txt", "X/sub", "X/sub/b.bin"}));
  EXPECT_EQ(memory.contentsAtPath("/host/D/X/sub/b.bin"), std::string(1048576, 'b'));
  EXPECT_EQ(memory.contentsAtPath("/host/D/X/" + kVietnamese), "xin ch\xc3\xa0o");

  // An archive another tool wrote unpacks in memory as well.
  writeFile(dir / "src/Y/plain.txt", "plain");
  auto zipped =
      testing::run("cd " + dir / "src" + " && zip -q -9 -r " + dir / "infozip.zip" + " Y");
  ASSERT_EQ(zipped.exitCode, 0) << zipped.output;
  ASSERT_TRUE(memory.writeAtomically("/host/infozip.zip", readFile(dir / "infozip.zip")));
  ASSERT_TRUE(ZipHelper::unzipFileAtPath("/host/infozip.zip", "/host/E", &error, memory));
  EXPECT_EQ(memory.contentsAtPath("/host/E/Y/plain.txt"), "plain");

  // Faults injected over the memory manager fail packing as they do on disk.
  platform::FaultInjectingFileManager failing(memory);
  failing.failOn(platform::FaultInjectingFileManager::Op::writeData, "broken.zip");
  EXPECT_FALSE(ZipHelper::createZipFileAtPath("/host/broken.zip", "/host/X", &error, failing));
  EXPECT_EQ(error.localizedDescription, "Failed to create zip");
  EXPECT_FALSE(memory.fileExists("/host/broken.zip"));
}

// Sizes on both sides of every chunk boundary, of data that compresses (a block repeating at
// a distance that only a primed chunk reaches back to) and of data that does not.
std::string patterned(size_t size, uint64_t seed, bool compressible) {
  std::mt19937_64 random(seed);
  std::string block(compressible ? 24576 : size, '\0');
  for (char& c : block) {
    c = compressible ? static_cast<char>('a' + random() % 26) : static_cast<char>(random());
  }
  std::string out;
  while (out.size() < size) {
    out += block;
  }
  out.resize(size);
  return out;
}

TEST_F(BundlePackerTest, ChunkedEntriesRoundTripWithAnyNumberOfWorkers) {
  constexpr size_t kMiB = archive::ZipWriter::kChunkSize;
  const size_t sizes[] = {0, 1, 32768, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 12345};
  std::vector<std::string> names;
  for (const bool compressible : {true, false}) {
    for (const size_t size : sizes) {
      names.push_back(platform::format("%s-%zu.bin", compressible ? "text" : "random", size));
      writeFile(dir / ("X/" + names.back()), patterned(size, size + 7, compressible));
    }
  }
  std::string first;
  for (const unsigned workers : {1u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    const std::string zip = dir / platform::format("out-%u.zip", workers);
    PackSummary summary;
    ASSERT_TRUE(packX(zip, workers, &summary));
    EXPECT_EQ(summary.files, names.size());
    EXPECT_TRUE(summary.leftOut.empty());
    // The workers change how fast, never what is written.
    const std::string bytes = readFile(zip);
    if (first.empty()) {
      first = bytes;
    } else {
      EXPECT_TRUE(bytes == first);
    }
    auto test = testing::run("unzip -tq " + zip);
    EXPECT_EQ(test.exitCode, 0) << test.output;
    // Every CRC checked and every entry as on disk. A chunked entry's record says where each
    // chunk ends, and each chunk inflates by itself, with no dictionary, to its MiB of the
    // file; the whole is no larger than one level-9 stream of the file but for what each join
    // costs: the repeating block once more, as a chunk does not reach back into the one before.
    auto check = runPython(R"PY(
import os, struct, sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
raw = open(sys.argv[1], "rb").read()
for name in sys.argv[3:]:
    data = open(os.path.join(sys.argv[2], name), "rb").read()
    assert z.read("X/" + name) == data, name
    info = z.getinfo("X/" + name)
    one = zlib.compressobj(9, zlib.DEFLATED, -15)
    single = len(one.compress(data) + one.flush())
    joins = max(0, (len(data) - 1) // 1048576)
    assert info.compress_size <= single + joins * (len(zlib.compress(data[:24576], 9)) + 64), name
    extra, index = info.extra, None
    while len(extra) >= 4:
        kind, size = struct.unpack("<HH", extra[:4])
        if kind == 0x7374:
            index = extra[4:4 + size]
        extra = extra[4 + size:]
    if joins == 0:
        assert index is None, name
        continue
    chunk, *sizes = struct.unpack("<%dI" % (len(index) // 4), index)
    assert chunk == 1048576 and len(sizes) == joins + 1, (name, chunk, len(sizes))
    assert sum(sizes) == info.compress_size, name
    lengths = struct.unpack("<HH", raw[info.header_offset + 26:info.header_offset + 30])
    start = info.header_offset + 30 + sum(lengths)
    for i, size in enumerate(sizes):
        alone = zlib.decompressobj(-15)
        got = alone.decompress(raw[start:start + size]) + alone.flush()
        assert got == data[i * chunk:(i + 1) * chunk], (name, i)
        start += size
print("ok")
)PY",
                           [&] {
                             std::vector<std::string> args{zip, dir / "X"};
                             args.insert(args.end(), names.begin(), names.end());
                             return args;
                           }());
    EXPECT_EQ(check.output, "ok\n");

    const std::string out = dir / platform::format("D-%u", workers);
    Error error;
    ASSERT_TRUE(ZipHelper::unzipFileAtPath(zip, out, &error, files));
    for (const std::string& name : names) {
      EXPECT_TRUE(readFile(out + "/X/" + name) == readFile(dir / ("X/" + name))) << name;
    }
  }
}

// Incompressible chunks fill as many output blocks as they have bytes, so a worker that is not
// on the oldest chunk soon finds the blocks taken and waits, and the oldest chunk's worker goes
// on with the blocks kept for it. The archive comes out as one worker writes it.
TEST_F(BundlePackerTest, WorkersThatRunOutOfOutputRoomWaitAndTheArchiveStaysTheSame) {
  constexpr size_t kMiB = archive::ZipWriter::kChunkSize;
  writeFile(dir / "X/a-random.bin", patterned(12 * kMiB + 5, 3, false));
  writeFile(dir / "X/b-text.txt", patterned(200000, 4, true));
  writeFile(dir / "X/c-random.bin", patterned(3 * kMiB, 5, false));
  std::string first;
  for (const unsigned workers : {1u, 2u, 5u}) {
    SCOPED_TRACE(workers);
    const std::string zip = dir / platform::format("room-%u.zip", workers);
    ASSERT_TRUE(packX(zip, workers));
    const std::string bytes = readFile(zip);
    if (first.empty()) {
      first = bytes;
      auto test = testing::run("unzip -tq " + zip);
      EXPECT_EQ(test.exitCode, 0) << test.output;
    } else {
      EXPECT_TRUE(bytes == first);
    }
  }
}

TEST_F(BundlePackerTest, ManySmallFilesKeepTheirNamesAndOrder) {
  for (int i = 0; i < 400; ++i) {
    writeFile(dir / platform::format("X/group%d/file%03d.txt", i % 7, i),
              platform::format("contents of file %d ", i) + std::string(i * 13, 'a' + i % 26));
  }
  fs::create_directories(dir / "X/group3/empty");
  std::vector<std::string> expected;
  for (const std::string& relative : posix.subpaths(dir / "X")) {
    expected.push_back("X/" + relative + (fs::is_directory(dir / ("X/" + relative)) ? "/" : ""));
  }
  for (const unsigned workers : {1u, 6u}) {
    SCOPED_TRACE(workers);
    const std::string zip = dir / platform::format("small-%u.zip", workers);
    ASSERT_TRUE(packX(zip, workers));
    std::string listing;
    for (const std::string& name : expected) {
      listing += name + "\n";
    }
    EXPECT_EQ(testing::run("unzip -Z1 " + zip).out, listing);
    auto check = runPython(R"PY(
import os, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    if not i.is_dir():
        assert z.read(i) == open(os.path.join(sys.argv[2], i.filename), "rb").read(), i.filename
print("ok")
)PY",
                           {zip, dir.path()});
    EXPECT_EQ(check.output, "ok\n");
  }
}

// Reads of the files whose path holds `part` fail once `limit` bytes of each were read.
class FailingPartWay final : public platform::FileManagerWrapper {
 public:
  FailingPartWay(FileManager& target, std::string part, size_t limit)
      : FileManagerWrapper(target), part_(std::move(part)), limit_(limit) {}
  std::unique_ptr<platform::FileHandle> openRegularFile(const std::string& path) override {
    auto inner = FileManagerWrapper::openRegularFile(path);
    if (!inner || !platform::contains(path, part_)) {
      return inner;
    }
    return std::make_unique<Handle>(std::move(inner), limit_);
  }

 private:
  class Handle final : public platform::FileHandle {
   public:
    Handle(std::unique_ptr<FileHandle> inner, size_t left)
        : inner_(std::move(inner)), left_(left) {}
    long read(void* buffer, size_t length) override {
      if (left_ == 0) {
        return -1;
      }
      const long got = inner_->read(buffer, std::min(length, left_));
      left_ -= got > 0 ? static_cast<size_t>(got) : 0;
      return got;
    }
    long write(const void* data, size_t length) override { return inner_->write(data, length); }
    bool seek(int64_t offset, int whence) override { return inner_->seek(offset, whence); }
    int64_t tell() override { return inner_->tell(); }
    bool synchronize() override { return inner_->synchronize(); }
    bool close() override { return inner_->close(); }

   private:
    std::unique_ptr<FileHandle> inner_;
    size_t left_;
  };
  std::string part_;
  size_t limit_;
};

TEST_F(BundlePackerTest, AFileThatStopsReadingIsLeftOutAndTheArchiveStaysWhole) {
  constexpr size_t kMiB = archive::ZipWriter::kChunkSize;
  writeFile(dir / "X/big.bin", patterned(3 * kMiB, 5, true));
  writeFile(dir / "X/small.txt", "small");
  FailingPartWay failing(posix, "big.bin", kMiB + 4096);
  platform::syslog::Capture capture;
  PackSummary summary;
  ASSERT_TRUE(
      BundlePacker::createZipFileAtPath(dir / "cut.zip", dir / "X", true, failing, &summary, 4));
  EXPECT_TRUE(capture.contains("[BundlePacker] ERROR: add_file failed for big.bin: -1"));
  ASSERT_EQ(summary.leftOut.size(), 1u);
  EXPECT_EQ(summary.leftOut[0].entry, "big.bin");
  auto check = runPython(R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
assert z.read("X/small.txt") == b"small"
print(z.getinfo("X/big.bin").file_size)
)PY",
                         {dir / "cut.zip"});
  // What was read before the failure, in a whole chunk and a part of the next.
  EXPECT_EQ(check.output, "1052672\n");
}

// Reports the sizes given for some files instead of their own, as a file that grew after it
// was looked at would have them.
class StaleSizes final : public platform::FileManagerWrapper {
 public:
  StaleSizes(FileManager& target, std::map<std::string, uint64_t> sizes)
      : FileManagerWrapper(target), sizes_(std::move(sizes)) {}
  std::optional<platform::FileAttributes> attributesOfItem(const std::string& path,
                                                           Error* error) override {
    auto attributes = FileManagerWrapper::attributesOfItem(path, error);
    if (attributes) {
      if (const auto stale = sizes_.find(platform::lastPathComponent(path));
          stale != sizes_.end()) {
        attributes->size = stale->second;
      }
    }
    return attributes;
  }

 private:
  std::map<std::string, uint64_t> sizes_;
};

TEST_F(BundlePackerTest, FilesThatGrewSinceTheyWereLookedAtAreStoredWhole) {
  constexpr size_t kMiB = archive::ZipWriter::kChunkSize;
  // In enumeration order: small files that gather in one unit, then files said to be small
  // that end within the unit's room, beyond it, and beyond a chunk.
  const std::map<std::string, std::pair<size_t, uint64_t>> grown{
      {"a-before.txt", {300000, 300000}},     {"b-fits.txt", {5000, 10}},
      {"c-moves.bin", {800000, 10}},          {"d-streams.bin", {kMiB + 4321, 10}},
      {"e-streams-whole.bin", {2 * kMiB, 1}}, {"f-after.txt", {100, 100}},
  };
  std::map<std::string, uint64_t> stale;
  for (const auto& [name, sizes] : grown) {
    writeFile(dir / ("X/" + name), patterned(sizes.first, sizes.first, sizes.first % 2 == 0));
    stale[name] = sizes.second;
  }
  StaleSizes lying(posix, stale);
  for (const unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    const std::string zip = dir / platform::format("grown-%u.zip", workers);
    PackSummary summary;
    ASSERT_TRUE(packX(zip, workers, &summary, lying));
    EXPECT_EQ(summary.files, grown.size());
    EXPECT_TRUE(summary.leftOut.empty());
    auto check = runPython(R"PY(
import os, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = [i.filename for i in z.infolist()]
assert names == ["X/" + n for n in sorted(sys.argv[3:])], names
for name in sys.argv[3:]:
    assert z.read("X/" + name) == open(os.path.join(sys.argv[2], name), "rb").read(), name
print("ok")
)PY",
                           [&] {
                             std::vector<std::string> args{zip, dir / "X"};
                             for (const auto& entry : grown) {
                               args.push_back(entry.first);
                             }
                             return args;
                           }());
    EXPECT_EQ(check.output, "ok\n");
    auto test = testing::run("unzip -tq " + zip);
    EXPECT_EQ(test.exitCode, 0) << test.output;
  }
}

TEST(ZipWriter, ByDefaultCompressesOnEveryProcessorOfTheAffinityMask) {
  const std::vector<int> allowed = testing::allowedProcessors();
  ASSERT_FALSE(allowed.empty());
  platform::MemoryFileManager memoryTree(kMemoryTime);
  platform::FileManager& memory = memoryTree;
  EXPECT_EQ(archive::ZipWriter(memory).workers(), allowed.size());
  EXPECT_EQ(archive::ZipWriter(memory, 3).workers(), 3u);
  for (const size_t count : {size_t{1}, size_t{2}}) {
    if (count > allowed.size()) {
      continue;
    }
    SCOPED_TRACE(count);
    // On a thread of its own, so that the other tests keep the whole mask.
    unsigned workers = 0;
    std::string archive;
    std::thread([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (size_t i = 0; i < count; ++i) {
        CPU_SET(allowed[i], &mask);
      }
      if (sched_setaffinity(0, sizeof mask, &mask) != 0) {
        return;
      }
      archive::ZipWriter writer(memory);
      workers = writer.workers();
      if (writer.open("/held.zip") == 0 &&
          writer.addBuffer("held.txt", std::string(5000, 'h'), platform::FileAttributes{}) == 0 &&
          writer.close() == 0) {
        archive = memory.contentsAtPath("/held.zip").value_or("");
      }
    }).join();
    EXPECT_EQ(workers, count);
    EXPECT_FALSE(archive.empty());
  }
}

TEST_F(BundlePackerTest, MoreThan65535EntriesGetZip64EndRecords) {
  // The tree, the archive and what is unpacked from it stay in memory; only the finished
  // archive is copied to disk for the other readers.
  platform::MemoryFileManager memoryTree(kMemoryTime);
  platform::FileManager& memory = memoryTree;
  constexpr int kEntries = 66000;
  ASSERT_TRUE(memory.createDirectory("/tree/M", true));
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(memory.writeAtomically(platform::format("/tree/M/%05d.txt", i), "x"));
  }
  platform::syslog::setEchoToStderr(false);
  const bool packed = BundlePacker::createZipFileAtPath("/many.zip", "/tree/M", memory);
  platform::syslog::setEchoToStderr(true);
  ASSERT_TRUE(packed);
  const auto archive = memory.contentsAtPath("/many.zip");
  ASSERT_TRUE(archive);
  writeFile(dir / "many.zip", *archive);
  auto test = testing::run("unzip -tq " + dir / "many.zip");
  EXPECT_EQ(test.exitCode, 0) << test.output.substr(0, 500);
  auto count = runPython(
      "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]);"
      "print(len(z.infolist()), z.read('M/65999.txt').decode())",
      {dir / "many.zip"});
  EXPECT_EQ(count.output, "66000 x\n");

  platform::syslog::setEchoToStderr(false);
  const bool unpacked = BundlePacker::unzipFileAtPath("/many.zip", "/many", memory);
  platform::syslog::setEchoToStderr(true);
  EXPECT_TRUE(unpacked);
  EXPECT_EQ(memory.contentsAtPath("/many/M/65999.txt"), "x");
  EXPECT_EQ(memory.contentsOfDirectory("/many/M")->size(), static_cast<size_t>(kEntries));

  archive::ZipWriter writer(memory);
  ASSERT_EQ(writer.open("/long-name.zip"), 0);
  EXPECT_EQ(writer.addBuffer(std::string(65536, 'n'), "x", platform::FileAttributes{}),
            archive::ZipWriter::kNameTooLong);
  EXPECT_EQ(writer.close(), 0);
}

}  // namespace
}  // namespace tarsek
