#include "platform/plist.h"

#include <gtest/gtest.h>

#include "platform/file_manager.h"
#include "tests/support/test_support.h"

namespace tarsek::platform::plist {
namespace {

using testing::TempDir;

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
    EXPECT_EQ(*stringFor(*dict, "name"), "Ti\xe1\xba\xbfng Vi\xe1\xbb\x87t \xe2\x9c\x85");
    EXPECT_TRUE(find(*dict, "flag")->isBool());
    EXPECT_TRUE(find(*dict, "flag")->boolValue());
    EXPECT_EQ(find(*dict, "count")->int64Value(), 42);
    EXPECT_EQ(find(*dict, "negative")->int64Value(), -7);
    EXPECT_EQ(find(*dict, "big")->uint64Value(), 18446744073709551000ull);
    EXPECT_DOUBLE_EQ(find(*dict, "ratio")->doubleValue(), 0.25);
    ASSERT_TRUE(find(*dict, "when")->isDate());
    EXPECT_DOUBLE_EQ(secondsSince1970(find(*dict, "when")->date()->time), 1705314600.0);
    EXPECT_EQ(find(*dict, "blob")->data()->bytes, std::string("\x00\x01\xfe", 3));
    EXPECT_EQ(find(*dict, "list")->array()->size(), 2u);
    EXPECT_FALSE(find(*find(*dict, "nested")->dictionary(), "k")->boolValue());
    EXPECT_TRUE(find(*dict, "empty")->array()->empty());
  }
}

TEST(Plist, WritesXmlThatPlistlibReadsWithTheRightTypes) {
  TempDir dir;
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
  EXPECT_EQ(*back, Value(value));
}

TEST(Plist, BytesThatAreNoPropertyListReadAsAbsent) {
  for (const std::string& bytes :
       {std::string(""), std::string("hello"), std::string("<plist><dict><key>a</key>"),
        std::string("bplist00\x01\x02", 10)}) {
    EXPECT_FALSE(parse(bytes)) << bytes;
  }
  TempDir dir;
  testing::writeFile(dir / "array.plist", toXml(Value(Array{Value(1)})));
  EXPECT_TRUE(readFile(PosixFileManager::shared(), dir / "array.plist"));
  EXPECT_FALSE(readDictionary(PosixFileManager::shared(), dir / "array.plist"));
  EXPECT_FALSE(readDictionary(PosixFileManager::shared(), dir / "missing.plist"));
}

}  // namespace
}  // namespace tarsek::platform::plist
