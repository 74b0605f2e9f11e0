#include "platform/testing/fault_injecting_file_manager.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace tarsek::platform {
namespace {

TEST(FaultInjectingFileManager, FailsChosenCallsOnly) {
  testing::TempDir dir;
  testing::writeFile(dir / "keep.txt", "k");
  testing::writeFile(dir / "stuck.txt", "s");
  PosixFileManager posix;
  FaultInjectingFileManager faults(posix);
  FileManager& files = faults;
  faults.failOn(FaultInjectingFileManager::Op::remove, "stuck", 1);

  Error error;
  EXPECT_FALSE(files.removeItem(dir / "stuck.txt", &error));
  EXPECT_EQ(error.code, 513);
  EXPECT_TRUE(testing::exists(dir / "stuck.txt"));
  EXPECT_TRUE(files.removeItem(dir / "stuck.txt"));  // the fault was for one call
  EXPECT_TRUE(files.removeItem(dir / "keep.txt"));
  EXPECT_EQ(faults.injectedFailures(FaultInjectingFileManager::Op::remove), 1);

  testing::writeFile(dir / "data.bin", "abcdef");
  faults.failOn(FaultInjectingFileManager::Op::readData, "data.bin");
  faults.failOn(FaultInjectingFileManager::Op::writeData, "out.bin");
  char buffer[8];
  EXPECT_EQ(files.openForReading(dir / "data.bin")->read(buffer, sizeof buffer), -1);
  EXPECT_EQ(files.openRegularFile(dir / "data.bin")->read(buffer, sizeof buffer), -1);
  faults.failOn(FaultInjectingFileManager::Op::openForReading, "data.bin", 1);
  EXPECT_EQ(files.openRegularFile(dir / "data.bin"), nullptr);
  EXPECT_NE(files.openRegularFile(dir / "data.bin"), nullptr);
  EXPECT_EQ(files.openForWriting(dir / "out.bin", WriteMode::truncate)->write("abcd", 4), 2);
}

}  // namespace
}  // namespace tarsek::platform
