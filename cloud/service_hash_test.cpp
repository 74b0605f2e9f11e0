#include "cloud/service_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsek {
namespace {

TEST(ServiceHashTest, GivesTheServicesDigestsHoweverTheBytesArrive) {
  const std::string block(ServiceHash::kDropboxBlock, 'a');
  struct Case {
    const char* name;
    bool google;
    std::string bytes;
    const char* digest;  // from another implementation of the same rules
  };
  const std::vector<Case> cases = {
      {"Drive, empty", true, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"Drive, one block and a byte", true, block + "a", "2ce257abe60631b688281a24d06b813d"},
      {"Dropbox, empty: no blocks", false, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"Dropbox, exactly one block", false, block,
       "907a506cf5e706bda5c7a29b43c9c65d8344bd2fa2f22339b359c214812af5a1"},
      {"Dropbox, a block and a short last one", false, block + "a",
       "5f858b62ccd88447586305aec6fd53c96747cfebf527cbba129a6dfed47d9624"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t piece : {size_t{1} << 20, size_t{999983}, c.bytes.size() + 1}) {
      ServiceHash hash(c.google);
      for (size_t at = 0; at < c.bytes.size(); at += piece) {
        hash.update(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
      }
      EXPECT_EQ(hash.finish(), c.digest) << piece;
    }
  }
  EXPECT_TRUE(
      ServiceHash::same("D41D8CD98F00B204E9800998ECF8427E", "d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_FALSE(ServiceHash::same("", ""));
  EXPECT_FALSE(
      ServiceHash::same("d41d8cd98f00b204e9800998ecf8427", "d41d8cd98f00b204e9800998ecf8427e"));
}

}  // namespace
}  // namespace tarsek
