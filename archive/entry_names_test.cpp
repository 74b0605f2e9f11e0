#include "archive/entry_names.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "archive/bundle_packer.h"
#include "platform/file_manager.h"
#include "tests/support/test_support.h"

namespace tarsek::archive {
namespace {

TEST(ResolveEntryPath, KeepsNamesInsideTheDestination) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::optional<std::string> resolved;
  };
  const Case cases[] = {
      {"X/a.txt", "X/a.txt"},
      {"X/sub/", "X/sub/"},
      {"X/./b/../c.txt", "X/c.txt"},
      {"a//b", "a/b"},
      {"../evil.txt", std::nullopt},
      {"X/../../evil.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\windows\\evil", std::nullopt},
      {"C:/evil", std::nullopt},
      {"c:evil", std::nullopt},
      {"./", std::nullopt},
      {"", std::nullopt},
      // The operating system would see only what comes before the NUL.
      {"X/a.txt\0.png"s, std::nullopt},
      {"X\0/../../evil.txt"s, std::nullopt},
      {"X/sub\0/"s, std::nullopt},
      {"\0"s, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveEntryPath(c.name), c.resolved) << c.name;
  }
}

// Repeats `part` `times` times.
std::string repeated(const std::string& part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) {
    out += part;
  }
  return out;
}

TEST(EntryNameBeyondLimits, RefusesNamesTooDeepOrTooLongForTheFileSystem) {
  // 16 names of 255 bytes and the slashes between them: 4095 bytes, the longest path.
  const std::string longest = repeated(std::string(255, 'n') + "/", 15) + std::string(255, 'n');
  ASSERT_EQ(longest.size(), 4095u);
  struct Case {
    std::string name;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"X/a.txt", std::nullopt},
      {repeated("d/", 255) + "f", std::nullopt},   // 256 levels
      {repeated("d/", 256), std::nullopt},         // a folder 256 levels deep
      {repeated("d//", 200) + "f", std::nullopt},  // empty names between slashes are no level
      {std::string(255, 'c'), std::nullopt},
      {longest, std::nullopt},
      {repeated("d/", 256) + "f", "name nests 257 levels deep, deeper than the limit of 256"},
      {repeated("d/", 299) + "f", "name nests 300 levels deep, deeper than the limit of 256"},
      {repeated("./", 300) + "f", "name nests 301 levels deep, deeper than the limit of 256"},
      {"X/" + std::string(256, 'c'),
       "name holds a folder or file name of 256 bytes, longer than the name limit of 255"},
      {std::string(256, 'c') + "/a.txt",
       "name holds a folder or file name of 256 bytes, longer than the name limit of 255"},
      {longest + "n", "name of 4096 bytes is longer than the path limit of 4095"},
      {repeated("n/", 2500), "name of 5000 bytes is longer than the path limit of 4095"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entryNameBeyondLimits(c.name), c.refused) << c.name.substr(0, 80);
  }
}

// What may be marked as UTF-8: strict readers refuse an archive whose marked name is not.
TEST(IsValidUtf8, AcceptsOnlyWellFormedSequences) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"plain.txt", true},
      {"Ti\xe1\xba\xbfng Vi\xe1\xbb\x87t", true},
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"caf\xe9.txt", false},       // Latin-1
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe1\xba", false},          // cut short
      {"\x80", false},              // a continuation byte alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
  }
}

TEST(DecodeEntryName, FollowsTheFlagTheUnicodeFieldOrCodePage437) {
  const std::string utf8 = "Ti\xe1\xba\xbfng Vi\xe1\xbb\x87t.txt";
  EXPECT_EQ(decodeEntryName(utf8, 1u << 11, false, ""), utf8);
  // Without the flag the bytes are code page 437: 0x80 is "Ç", 0xE1 is "ß"...
  EXPECT_EQ(decodeEntryName("\x80\xE1.txt", 0, false, ""), "\xC3\x87\xC3\x9F.txt");
  EXPECT_EQ(decodeEntryName(utf8, 0, false, "").substr(0, 4), "Ti\xc3\x9f");
  // ...except names from a Unix host, which are bytes: Info-ZIP writes and reads them as they
  // are, UTF-8 or not, and so does this system's writer.
  EXPECT_EQ(decodeEntryName(utf8, 0, true, ""), utf8);
  EXPECT_EQ(decodeEntryName("\x80\xE1.txt", 0, true, ""), "\x80\xE1.txt");

  // Info-ZIP's Unicode path field wins when its CRC belongs to the stored bytes.
  const std::string stored = "Tieng Viet.txt";
  const auto crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size())));
  auto field = [&](uint32_t checksum) {
    std::string extra = "\x75\x70";
    const size_t size = 5 + utf8.size();
    extra.push_back(static_cast<char>(size & 0xFF));
    extra.push_back(static_cast<char>(size >> 8));
    extra.push_back('\x01');
    for (int i = 0; i < 4; ++i) {
      extra.push_back(static_cast<char>((checksum >> (8 * i)) & 0xFF));
    }
    return extra + utf8;
  };
  EXPECT_EQ(decodeEntryName(stored, 0, false, field(crc)), utf8);
  EXPECT_EQ(decodeEntryName(stored, 0, false, field(crc + 1)), stored);
  EXPECT_EQ(decodeEntryName(stored, 0, false, "\x75\x70\xFF\x00"), stored);  // truncated field
}

// The stored name's bytes reach the check as they are: a NUL in them refuses the entry instead
// of writing a file under the shorter name.
TEST(ResolveEntryPath, UnpackingRefusesEntryNamesWithANul) {
  testing::TempDir dir;
  auto python = testing::runPython(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("X/good.txt", "payload")
    z.writestr("X/a.txt\x7f.png", "payload")
    z.writestr("X/sub\x7f/b.txt", "payload")
data = open(sys.argv[1], "rb").read()
# zipfile cuts names at a NUL, so the byte is put in afterwards, in both headers.
open(sys.argv[1], "wb").write(data.replace(b"\x7f", b"\x00"))
)PY",
                                   {dir / "nul.zip"});
  ASSERT_EQ(python.exitCode, 0) << python.output;
  platform::FileManager& files = platform::PosixFileManager::shared();
  ASSERT_TRUE(files.createDirectory(dir / "dest", true));
  std::vector<EntryProblem> problems;
  EXPECT_TRUE(BundlePacker::unzipFileAtPath(dir / "nul.zip", dir / "dest", files, &problems));
  EXPECT_EQ(testing::describeTree(dir / "dest"), "X/\nX/good.txt = payload\n");
  EXPECT_EQ(problems.size(), 2u);
}

}  // namespace
}  // namespace tarsek::archive
