/*
 * Checks the text helpers against tables of inputs and expected results. The path tests cover
 * trailing slashes, the root, parent references and embedded NULs; the others cover UTF-16
 * ordering, formatting and Base64. The tests share no state and touch no files.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace tarsek::platform {
namespace {

// Trailing slashes are dropped before splitting, so "a/b/" gives "b" and "a", while "/" is both
// its own last component and its own parent.
TEST(PathComponents, MatchThePlatformsRules) {
  struct Case {
    const char* path;
    const char* last;
    const char* parent;
  };
  const Case cases[] = {
      {"a/b/c.txt", "c.txt", "a/b"}, {"a/b/", "b", "a"}, {"/a", "a", "/"},
      {"name", "name", ""},          {"/", "/", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
    EXPECT_EQ(deletingLastPathComponent(c.path), c.parent) << c.path;
  }
  // Slashes on both sides of the joint collapse into one, the root keeps its own, and an empty
  // base adds none.
  EXPECT_EQ(appendingPathComponent("/x/", "/y"), "/x/y");
  EXPECT_EQ(appendingPathComponent("/", "y"), "/y");
  EXPECT_EQ(appendingPathComponent("", "y"), "y");
}

TEST(PathComponents, PlainNamesAreOneItemOfTheirFolder) {
  using namespace std::string_literals;
  // Only the exact names "." and ".." are special, so "..." and "..a" pass, as do spaces and
  // non-ASCII bytes.
  for (const std::string& name :
       {"a"s, "backup.tarsekbackup"s, ".a.meta"s, "..."s, "..a"s, "a b"s, "T\xc3\xaan"s}) {
    EXPECT_TRUE(isPlainNameComponent(name)) << name;
  }
  // The `s` suffix keeps the NULs: as a plain literal, "a\0b" would shrink to "a", which is a
  // valid name.
  for (const std::string& name :
       {""s, "."s, ".."s, "../x"s, "a/b"s, "a/"s, "/a"s, "a\0b"s, "\0"s, "x.tarsekbackup\0.png"s}) {
    EXPECT_FALSE(isPlainNameComponent(name)) << name;
  }
}

TEST(PathComponents, StrictlyInsideComparesCleanText) {
  using namespace std::string_literals;
  struct Case {
    // A std::string rather than a C pointer, so that a path can hold a NUL.
    std::string path;
    std::string folder;
    bool inside;
  };
  const Case cases[] = {
      {"/h/Data/tmp/x", "/h/Data/tmp", true},
      {"/h/Data/tmp/x/y", "/h/Data/tmp/", true},
      {"/h/Data/tmp/.trash_x_1", "/h/Data/tmp", true},
      {"/h/Data/tmp", "/h/Data/tmp", false},
      {"/h/Data/tmp/", "/h/Data/tmp", false},
      {"/h/Data/tmp/x/", "/h/Data/tmp", false},
      {"/h/Data/tmpx", "/h/Data/tmp", false},
      {"/h/Data/tmp/../x", "/h/Data/tmp", false},
      {"/h/Data/tmp/a/../../x", "/h/Data/tmp", false},
      {"/h/Data/tmp/./x", "/h/Data/tmp", false},
      {"/h/Data/tmp//x", "/h/Data/tmp", false},
      {"/h/Data/tmp/x\0/../../y"s, "/h/Data/tmp", false},
      {"h/Data/tmp/x", "h/Data/tmp", false},
      {"/etc/passwd", "/h/Data/tmp", false},
      {"/x", "/", false},
      {"/x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isStrictlyInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  }
}

TEST(CompareUtf16, OrdersByCodeUnitsNotBytes) {
  // U+FF5E is one code unit 0xFF5E; U+1F600 is the surrogate pair 0xD83D 0xDE00, so it sorts
  // first, although its UTF-8 bytes (F0 ...) sort after those of U+FF5E (EF ...).
  const std::string fullwidthTilde = "\xEF\xBD\x9E";
  const std::string grinningFace = "\xF0\x9F\x98\x80";
  EXPECT_LT(compareUtf16(grinningFace, fullwidthTilde), 0);
  EXPECT_LT(fullwidthTilde, grinningFace);  // byte order disagrees
  EXPECT_LT(compareUtf16("a/b", "a/c"), 0);
  EXPECT_LT(compareUtf16("B", "a"), 0);  // case-sensitive, by value
  // A string that is a prefix of the other sorts first.
  EXPECT_LT(compareUtf16("a", "a/b"), 0);
  EXPECT_EQ(compareUtf16("Ti\xE1\xBA\xBFng", "Ti\xE1\xBA\xBFng"), 0);
}

TEST(Format, BuildsPrintfStyleText) {
  EXPECT_EQ(format("[%s] %s", "10:00:00", "hello"), "[10:00:00] hello");
  EXPECT_EQ(format("%.2f MB", 1.5), "1.50 MB");
  // Long output must come back whole, since formatv measures before it allocates.
  EXPECT_EQ(format("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  // The test vectors of RFC 4648, and bytes that use the last two letters of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  // The last input splits into the six-bit groups 62, 63, 62 and 63, hence "+/+/".
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text) << bytes;
  }
}

}  // namespace
}  // namespace tarsek::platform
