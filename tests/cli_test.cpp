#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek {
namespace {

using testing::TempDir;

std::string cli() {
  const char* path = std::getenv("TARSEK_CLI");
  return path != nullptr ? path : "tarsek";
}

testing::CommandResult tarsek(const std::string& host, const std::string& arguments) {
  return testing::run(cli() + " --host '" + host + "' " + arguments);
}

TEST(CommandLine, BackupListRestoreAndJunkOnADemoHost) {
  TempDir dir;
  const std::string host = dir / "host";
  ASSERT_EQ(tarsek(host, "init-host --name 'Ghi chú'").exitCode, 0);
  EXPECT_NE(tarsek(host, "init-host").exitCode, 0);  // never over an existing host

  auto made = tarsek(host, "backup 'Trước chuyến đi'");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  EXPECT_NE(made.output.find("[100%] Hoàn thành! Backup thành công"), std::string::npos);

  auto listed = tarsek(host, "list");
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.output.find("Trước chuyến đi"), std::string::npos);
  const std::string id = listed.output.substr(0, 36);

  testing::writeFile(host + "/Data/Documents/Ghi chú.txt", "overwritten");
  auto restored = tarsek(host, "restore " + id);
  ASSERT_EQ(restored.exitCode, 0) << restored.output;
  EXPECT_EQ(testing::readFile(host + "/Data/Documents/Ghi chú.txt"), "Mua sữa, gọi mẹ.\n");

  EXPECT_EQ(tarsek(host, "junk").output, "");
  testing::writeFile(host + "/Data/Documents/left.tmp", "x");
  EXPECT_NE(tarsek(host, "junk").output.find("File tạm thời"), std::string::npos);

  auto exported = tarsek(host, "export " + id + " '" + dir / "out.tarsekbackup" + "'");
  ASSERT_EQ(exported.exitCode, 0) << exported.output;
  EXPECT_EQ(testing::run("unzip -tq '" + dir / "out.tarsekbackup" + "'").exitCode, 0);

  auto missing = tarsek(host, "restore 00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.output.find("Backup not found"), std::string::npos);
  EXPECT_NE(tarsek(dir / "no-host", "list").output.find("Bundle/Info.plist"), std::string::npos);
}

}  // namespace
}  // namespace tarsek
