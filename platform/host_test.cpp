/*
 * Exercises opening a host folder, reading what its property list says, and counting processors.
 * The refusal and fallback cases write a Bundle/Info.plist into a temporary folder, call
 * Host::open, and inspect the host or the Error it filled. Refusals are checked by message text as
 * well, so rewording a message in Host::open breaks them. The processor case needs no host: it
 * compares the count with affinity masks it sets itself.
 */
#include "platform/host.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace tarsek::platform {
namespace {

using testing::TempDir;

TEST(Host, ReadsBundleInfoAndContainerPaths) {
  testing::TestHost test;
  const Host& host = test.host();
  EXPECT_EQ(host.bundleIdentifier(), "com.example.notes");
  EXPECT_EQ(host.displayName(), "Notes");
  EXPECT_EQ(*host.shortVersion(), "2.4.1");
  EXPECT_EQ(host.documentsPath(), test.folder() + "/Data/Documents");
  EXPECT_EQ(host.temporaryDirectory(), test.folder() + "/Data/tmp");
  EXPECT_EQ(host.preferencesPath(),
            test.folder() + "/Data/Library/Preferences/com.example.notes.plist");
  // The checks above compare path strings; this one needs the folder to be on disk.
  EXPECT_TRUE(testing::exists(host.documentsPath()));
  EXPECT_FALSE(Host::deviceModel().empty());
}

// One folder passes through three stages, each getting a step further: no file, a file that does
// not parse, a dictionary without an identifier. The same Error serves all three, so each failed
// open must replace the previous text.
TEST(Host, RefusesFoldersWithoutBundleInfoOrIdentifier) {
  TempDir dir;
  Error error;
  EXPECT_FALSE(Host::open(dir.path(), &error));
  EXPECT_NE(error.localizedDescription.find("Bundle/Info.plist"), std::string::npos);

  testing::writeFile(dir / "Bundle/Info.plist", "garbage");
  EXPECT_FALSE(Host::open(dir.path(), &error));
  EXPECT_NE(error.localizedDescription.find("not a property-list"), std::string::npos);

  testing::writeFile(dir / "Bundle/Info.plist",
                     plist::toXml(plist::Value(plist::Dictionary{{"CFBundleName", "X"}})));
  EXPECT_FALSE(Host::open(dir.path(), &error));
  EXPECT_NE(error.localizedDescription.find("CFBundleIdentifier"), std::string::npos);
}

// The identifier names the preferences file and the backup files.
TEST(Host, RefusesAnIdentifierThatIsNotOneFileNameAndWritesNothing) {
  const testing::MarkerFolder marker;
  // These would leave the folder or name no file in it. In preferencesPath, "../../x" would turn
  // Data/Library/Preferences/../../x.plist into Data/x.plist. "." and ".." hold no slash, so
  // looking for slashes alone would let them through.
  const std::string identifiers[] = {
      "../../x", "../../../" + marker.name(), "com.example/notes", "/etc", ".", "..", "notes/",
  };
  for (const std::string& identifier : identifiers) {
    TempDir dir;
    testing::writeFile(
        dir / "Bundle/Info.plist",
        plist::toXml(plist::Value(plist::Dictionary{{"CFBundleIdentifier", identifier}})));
    // Taken after the property list is written, so only what open does counts as a change. A
    // successful open would add Documents and tmp, so the refusal has to come before that step.
    const std::string before = testing::describeTree(dir.path());
    Error error;
    EXPECT_FALSE(Host::open(dir.path(), &error)) << identifier;
    EXPECT_EQ(error.domain, "TarsekHost") << identifier;
    EXPECT_EQ(error.code, 400) << identifier;
    // The quotes matter for short identifiers: a bare "." would be found in any message with a
    // full stop.
    EXPECT_NE(error.localizedDescription.find("\"" + identifier + "\""), std::string::npos)
        << error.localizedDescription;
    EXPECT_NE(error.localizedDescription.find("not a single file name"), std::string::npos);
    EXPECT_EQ(testing::describeTree(dir.path()), before) << identifier;
  }
  EXPECT_TRUE(marker.unchanged());
}

TEST(Host, DisplayNameFallsBackToBundleName) {
  TempDir dir;
  testing::writeFile(dir / "Bundle/Info.plist",
                     plist::toXml(plist::Value(plist::Dictionary{{"CFBundleIdentifier", "com.x"},
                                                                 {"CFBundleName", "Plain"}})));
  auto host = Host::open(dir.path());
  ASSERT_TRUE(host);
  EXPECT_EQ(host->displayName(), "Plain");
  EXPECT_FALSE(host->shortVersion());
}

TEST(Host, ActiveProcessorsAreThoseOfTheAffinityMask) {
  const std::vector<int> allowed = testing::allowedProcessors();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(Host::activeProcessorCount(), allowed.size());
  // Each mask on a thread of its own, so that the rest of the tests keep theirs.
  for (const size_t count : {size_t{1}, size_t{2}, allowed.size()}) {
    // With one processor allowed, the mask of two is skipped; allowed[1] would be out of range.
    if (count > allowed.size()) {
      continue;
    }
    SCOPED_TRACE(count);
    // Stays 0 if the mask cannot be set. Since count is at least 1, the test then fails instead of
    // passing unnoticed.
    unsigned seen = 0;
    std::thread([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      // Picks from the allowed list, not 0 to count - 1: a process confined to processors 4 and 5
      // could not use 0.
      for (size_t i = 0; i < count; ++i) {
        CPU_SET(allowed[i], &mask);
      }
      if (sched_setaffinity(0, sizeof mask, &mask) == 0) {
        seen = Host::activeProcessorCount();
      }
    }).join();
    EXPECT_EQ(seen, count);
  }
}

}  // namespace
}  // namespace tarsek::platform
