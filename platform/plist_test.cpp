/*
 * Checks the property-list reader and writer against Python's plistlib in both directions, and
 * against XML and binary lists built by hand. Input goes through parse or the file readers into a
 * Value, whose typed views are then compared; some tests also write the Value out again.
 * BinaryList and its helpers lay out a one-object binary list, so that a test can change a single
 * trailer field and leave the rest valid. The plistlib tests run a Python interpreter and exchange
 * files in a temporary directory, or bytes on standard output.
 */
#include "platform/plist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>

#include "platform/file_manager.h"
#include "tests/support/test_support.h"

namespace tarsek::platform::plist {
namespace {

using testing::TempDir;

// Takes the output path and the format as arguments. The raw literal leaves the backslash escapes
// for Python to read. The value of "big" lies between INT64_MAX and UINT64_MAX, so a reader that
// has only signed integers would lose it.
const char* kWriteWithPlistlib = R"PY(
import plistlib, sys, datetime
value = {
    "name": "Ti\u1ebfng Vi\u1ec7t \u2705", "flag": True, "count": 42, "negative": -7,
    "big": 18446744073709551000, "ratio": 0.25,
    "when": datetime.datetime(2024, 1, 15, 10, 30, 0),
    "blob": b"\x00\x01\xfe", "list": ["a", 1], "nested": {"k": False}, "empty": [],
}
fmt = plistlib.FMT_BINARY if sys.argv[2] == "binary" else plistlib.FMT_XML
with open(sys.argv[1], "wb") as f:
    plistlib.dump(value, f, fmt=fmt)
)PY";

TEST(Plist, ReadsXmlAndBinaryWrittenByAnotherWriter) {
  for (const char* format : {"xml", "binary"}) {
    TempDir dir;
    auto result = testing::runPython(kWriteWithPlistlib, {dir / "p.plist", format});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    auto dict = readDictionary(PosixFileManager::shared(), dir / "p.plist");
    ASSERT_TRUE(dict) << format;
    // Expected as UTF-8 for both formats, though plistlib stores a non-ASCII string as UTF-16 in
    // the binary form, so the binary reader has to convert it.
    EXPECT_EQ(*stringFor(*dict, "name"), "Ti\xe1\xba\xbfng Vi\xe1\xbb\x87t \xe2\x9c\x85");
    // The type is checked apart from the reading, because boolValue also converts numbers and an
    // integer 1 would pass the next check.
    EXPECT_TRUE(find(*dict, "flag")->isBool());
    EXPECT_TRUE(find(*dict, "flag")->boolValue());
    EXPECT_EQ(find(*dict, "count")->int64Value(), 42);
    EXPECT_EQ(find(*dict, "negative")->int64Value(), -7);
    // In the binary form plistlib writes integers from 2^63 up in sixteen bytes, so this also
    // covers the wide encoding.
    EXPECT_EQ(find(*dict, "big")->uint64Value(), 18446744073709551000ull);
    EXPECT_DOUBLE_EQ(find(*dict, "ratio")->doubleValue(), 0.25);
    ASSERT_TRUE(find(*dict, "when")->isDate());
    EXPECT_DOUBLE_EQ(secondsSince1970(find(*dict, "when")->date()->time), 1705314600.0);
    // The explicit length keeps the leading NUL, at which a plain literal would end as an empty
    // string.
    EXPECT_EQ(find(*dict, "blob")->data()->bytes, std::string("\x00\x01\xfe", 3));
    EXPECT_EQ(find(*dict, "list")->array()->size(), 2u);
    EXPECT_FALSE(find(*find(*dict, "nested")->dictionary(), "k")->boolValue());
    EXPECT_TRUE(find(*dict, "empty")->array()->empty());
  }
}

TEST(Plist, WritesXmlThatPlistlibReadsWithTheRightTypes) {
  TempDir dir;
  // Covers what the writer can get wrong: characters that XML must escape, an integer above 32
  // bits held as unsigned, a negative one, data with a NUL and a non-UTF-8 byte, and an empty
  // dictionary inside an array.
  Dictionary value{
      {"backupName", "Ảnh & <notes>"},
      {"isZipped", true},
      {"size", static_cast<unsigned long long>(5000000000ull)},
      {"offset", -3},
      {"ratio", 1.5},
      {"createdDate", Date{fromSecondsSince1970(1705314600)}},
      {"v_Data", Data{std::string("\x00secret\xff", 8)}},
      {"items", Array{Value("x"), Value(Dictionary{})}},
  };
  ASSERT_TRUE(writeFile(PosixFileManager::shared(), dir / "out.plist", Value(value)));
  // The script checks types as well as values: `is True` fails for a plain 1, and `type(...) is
  // int` fails for a real or a boolean.
  auto result = testing::runPython(R"PY(
import plistlib, sys, datetime
d = plistlib.load(open(sys.argv[1], "rb"))
assert d["backupName"] == "\u1ea2nh & <notes>", d["backupName"]
assert d["isZipped"] is True
assert d["size"] == 5000000000 and type(d["size"]) is int
assert d["offset"] == -3 and d["ratio"] == 1.5
assert d["createdDate"] == datetime.datetime(2024, 1, 15, 10, 30, 0), d["createdDate"]
assert d["v_Data"] == b"\x00secret\xff"
assert d["items"] == ["x", {}]
print("ok")
)PY",
                                   {dir / "out.plist"});
  EXPECT_EQ(result.exitCode, 0) << result.output;

  // And it reads back here unchanged.
  auto back = readFile(PosixFileManager::shared(), dir / "out.plist");
  ASSERT_TRUE(back);
  // Holds whichever signedness the reader picks for "size", since integers compare by value. The
  // real 1.5 and the whole-second date have exact forms, so exact equality is fair.
  EXPECT_EQ(*back, Value(value));
}

TEST(Plist, BytesThatAreNoPropertyListReadAsAbsent) {
  // Empty input, plain text, XML that ends inside an open dictionary, and a binary header followed
  // by two bytes, too few for a trailer.
  for (const std::string& bytes :
       {std::string(""), std::string("hello"), std::string("<plist><dict><key>a</key>"),
        std::string("bplist00\x01\x02", 10)}) {
    EXPECT_FALSE(parse(bytes)) << bytes;
  }
  TempDir dir;
  // An array is a valid list, so readFile accepts it and only the demand for a dictionary fails.
  testing::writeFile(dir / "array.plist", toXml(Value(Array{Value(1)})));
  EXPECT_TRUE(readFile(PosixFileManager::shared(), dir / "array.plist"));
  EXPECT_FALSE(readDictionary(PosixFileManager::shared(), dir / "array.plist"));
  EXPECT_FALSE(readDictionary(PosixFileManager::shared(), dir / "missing.plist"));
}

}  // namespace
}  // namespace tarsek::platform::plist

namespace tarsek::platform::plist {
namespace {

// The `size`-byte big-endian form of `value`.
std::string bigEndian(uint64_t value, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Fills from the last byte backwards: bigEndian(8, 3) gives 00 00 08. Shifting a 64-bit value
    // by 64 or more is undefined, so bytes beyond the eighth are set to zero directly; the offset
    // size of 9 below needs this.
    out[size - 1 - i] = i < 8 ? static_cast<char>(value >> (8 * i)) : '\0';
  }
  return out;
}

// A binary list whose one object is `object`, with a trailer whose fields can be set.
struct BinaryList {
  explicit BinaryList(std::string one) : object(std::move(one)) {}

  // The encoded object, marker byte included.
  std::string object;
  // The three size and count fields go into the trailer as they are, even when they contradict the
  // bytes before it.
  uint8_t offsetSize = 1;
  uint8_t refSize = 1;
  uint64_t objects = 1;
  uint64_t top = 0;
  std::optional<uint64_t> tableOffset;   // after the object by default
  std::optional<uint64_t> objectOffset;  // 8, right after the header, by default

  // Lays out an 8-byte header, the object, one offset entry and a 32-byte trailer. For the 4-byte
  // object 0x53 "abc", the object starts at 8, the table at 12 and the trailer at 13, 45 bytes in
  // all.
  std::string bytes() const {
    std::string out = "bplist00" + object;
    // Taken before the entry is appended, so that the default is the entry's own position.
    const uint64_t table = tableOffset.value_or(out.size());
    // An offset size of 0 still writes a one-byte entry, so such a list differs from a valid one
    // only in the declared size.
    out += bigEndian(objectOffset.value_or(8), offsetSize == 0 ? 1 : offsetSize);
    out += std::string(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    out += bigEndian(objects, 8) + bigEndian(top, 8) + bigEndian(table, 8);
    return out;
  }
};

// The marker byte, then the double's bits unchanged in big-endian order; memcpy reads the bits
// without breaking the aliasing rules.
std::string dateObject(double secondsSince2001) {
  uint64_t bits = 0;
  std::memcpy(&bits, &secondsSince2001, sizeof bits);
  return "\x33" + bigEndian(bits, 8);
}

TEST(Plist, StringsWithANulByteMakeTheListUnreadable) {
  const std::string xml = std::string(
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                              "<dict><key>backupName</key><string>Notes\0../x",
                              80) +
                          "</string></dict></plist>";
  EXPECT_FALSE(parse(xml));
  // Binary: ASCII and UTF-16 strings with a NUL, whether a value or a key.
  EXPECT_FALSE(parse(BinaryList{std::string("\x53"
                                            "a\0b",
                                            4)}
                         .bytes()));
  // The marker 0x62 announces two UTF-16 units: 00 61, which is "a", and 00 00, the NUL.
  EXPECT_FALSE(parse(BinaryList{std::string("\x62\0a\0\0", 5)}.bytes()));
  const auto nulKey = testing::runPython(R"PY(
import plistlib, sys
sys.stdout.buffer.write(plistlib.dumps({"a\0b": 1, "name": "x"}, fmt=plistlib.FMT_BINARY))
)PY");
  ASSERT_EQ(nulKey.exitCode, 0) << nulKey.output;
  // The list also holds a sound entry, "name", so this shows that the whole list is refused and
  // not just the one key dropped.
  EXPECT_FALSE(parse(nulKey.out));
  // A string whose length runs past the objects.
  EXPECT_FALSE(
      parse(BinaryList{"\x5e"
                       "abc"}
                .bytes()));
  // The low half of the marker is the length: 0x5e above claims fourteen characters where three
  // follow, 0x53 claims three. The literal is split because the hex escape would otherwise take in
  // the "a".
  auto good =
      parse(BinaryList{"\x53"
                       "abc"}
                .bytes());
  ASSERT_TRUE(good);
  EXPECT_EQ(*good->string(), "abc");
  // Bytes that are valid in a string still read, whatever they are.
  auto text = parse("<plist><string>a\x01\xe1\xba\xbf &amp; b</string></plist>");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text->string(), "a\x01\xe1\xba\xbf & b");
}

TEST(Plist, RealsBeyondSixtyFourBitsSaturateAsIntegers) {
  struct Case {
    const char* real;
    int64_t asInt64;
    uint64_t asUint64;
  };
  // 9223372036854775808 is 2^63, one above INT64_MAX but within uint64_t; 18446744073709551616 is
  // 2^64, one above UINT64_MAX. Casting an out-of-range double to an integer is undefined, so the
  // reader must clamp first. Fractions drop towards zero, and negatives read as 0 when unsigned.
  const Case cases[] = {
      {"8.29e170", INT64_MAX, UINT64_MAX},
      {"-8.29e170", INT64_MIN, 0},
      {"9223372036854775808", INT64_MAX, 9223372036854775808ull},
      {"-9223372036854775808", INT64_MIN, 0},
      {"18446744073709551616", INT64_MAX, UINT64_MAX},
      {"nan", 0, 0},
      {"-2.5", -2, 0},
      {"4096.75", 4096, 4096},
  };
  for (const Case& c : cases) {
    auto value = parse(std::string("<plist><real>") + c.real + "</real></plist>");
    ASSERT_TRUE(value && value->isReal()) << c.real;
    EXPECT_EQ(value->int64Value(), c.asInt64) << c.real;
    EXPECT_EQ(value->uint64Value(), c.asUint64) << c.real;
  }
}

TEST(Plist, DatesFarFrom2001ReadWhole) {
  struct Case {
    const char* xmlDate;
    int64_t secondsSince1970;
  };
  // The first and last dates lie outside a nanosecond TimePoint. 2100 is no leap year, so 1 March
  // 2100 comes out a day off if the century rule is missed.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", -62135596800},
      {"1900-06-01T12:00:00Z", -2195899200},
      {"2100-03-01T00:00:00Z", 4107542400},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const Case& c : cases) {
    const std::chrono::sys_seconds expected{std::chrono::seconds(c.secondsSince1970)};
    // 978307200 is the number of seconds from 1970 to the start of 2001, from which binary dates
    // count. For the last case this gives 252423993599, which a double holds exactly.
    const double since2001 = static_cast<double>(c.secondsSince1970) - 978307200.0;
    for (const std::string& bytes : {std::string("<plist><date>") + c.xmlDate + "</date></plist>",
                                     BinaryList{dateObject(since2001)}.bytes()}) {
      auto value = parse(bytes);
      ASSERT_TRUE(value && value->isDate()) << c.xmlDate;
      EXPECT_EQ(value->date()->time, expected) << c.xmlDate;
      // As a number a date reads in seconds from 2001, not from 1970.
      EXPECT_DOUBLE_EQ(value->doubleValue(), since2001) << c.xmlDate;
      // Written again, the date keeps its year.
      EXPECT_NE(toXml(*value).find(std::string("<date>") + c.xmlDate + "</date>"),
                std::string::npos)
          << toXml(*value);
    }
  }
  // As wall time, a date keeps its moment where a TimePoint reaches it and is held to the
  // nearest end where not.
  const auto wall = [](const char* xmlDate) {
    return parse(std::string("<plist><date>") + xmlDate + "</date></plist>")->date()->wallTime();
  };
  EXPECT_EQ(secondsSince1970(wall("2100-03-01T00:00:00Z")), 4107542400.0);
  // The bound is one microsecond and not zero because Date drops the finer digits of a TimePoint
  // limit.
  EXPECT_LT(wall("0001-01-01T00:00:00Z") - TimePoint::min(), std::chrono::microseconds(1));
  EXPECT_LT(TimePoint::max() - wall("9999-12-31T23:59:59Z"), std::chrono::microseconds(1));
  // A date held to an end must still sort outside those in reach; a wrapped one could land
  // anywhere between.
  EXPECT_LT(wall("0001-01-01T00:00:00Z"), wall("1900-06-01T12:00:00Z"));
  EXPECT_GT(wall("9999-12-31T23:59:59Z"), wall("2100-03-01T00:00:00Z"));
  // Dates beyond any calendar year the reader can name are refused, not wrapped.
  for (double since2001 : {1e13, -1e13, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
    // 1e13 seconds is 1e19 microseconds, more than a signed 64-bit count holds. NaN compares false
    // with everything, so a plain "greater than the limit" test would let it through.
    EXPECT_FALSE(parse(BinaryList{dateObject(since2001)}.bytes())) << since2001;
  }
}

TEST(Plist, BinaryTrailersThatPointPastTheDataAreRefused) {
  const BinaryList good{
      "\x53"
      "abc"};
  // Proves the unchanged list readable, so each refusal below comes from the one changed field.
  ASSERT_TRUE(parse(good.bytes()));
  const auto with = [&](auto change) {
    BinaryList list = good;
    change(list);
    return list.bytes();
  };
  // With offset size 9 the entry still spells 8, so the width alone is at fault. Reference size 0
  // is refused even though a lone string holds no references.
  const std::pair<const char*, std::string> cases[] = {
      {"offset table past the end", with([](BinaryList& l) { l.tableOffset = 1u << 30; })},
      {"offset table inside the header", with([](BinaryList& l) { l.tableOffset = 2; })},
      {"object past the offset table", with([](BinaryList& l) { l.objectOffset = 200; })},
      {"object inside the header", with([](BinaryList& l) { l.objectOffset = 3; })},
      {"more objects than the table holds", with([](BinaryList& l) { l.objects = 1ull << 62; })},
      {"no objects", with([](BinaryList& l) { l.objects = 0; })},
      {"top object beyond the count", with([](BinaryList& l) { l.top = 1ull << 40; })},
      {"offset size 0", with([](BinaryList& l) { l.offsetSize = 0; })},
      {"offset size 9", with([](BinaryList& l) { l.offsetSize = 9; })},
      {"reference size 0", with([](BinaryList& l) { l.refSize = 0; })},
      {"shorter than a trailer", std::string("bplist00\x53"
                                             "abc",
                                             12)},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_FALSE(parse(bytes)) << what;
  }
}

}  // namespace
}  // namespace tarsek::platform::plist
