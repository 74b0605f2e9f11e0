#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace tarsek::platform {
namespace {

TEST(FileLock, OneHolderAtATimeWithinTheProcessAndProbesTakeNothing) {
  testing::TempDir dir;
  const std::string path = dir / "op.lock";
  EXPECT_FALSE(FileLock::isLocked(path));  // no file yet

  bool busy = true;
  Error error;
  auto first = FileLock::tryLock(path, &busy, &error);
  ASSERT_TRUE(first) << error.localizedDescription;
  EXPECT_FALSE(busy);
  EXPECT_TRUE(FileLock::isLocked(path));
  EXPECT_TRUE(FileLock::isLocked(path));  // a probe leaves the holder holding

  auto second = FileLock::tryLock(path, &busy, &error);
  EXPECT_FALSE(second);
  EXPECT_TRUE(busy);

  first.reset();
  EXPECT_FALSE(FileLock::isLocked(path));
  EXPECT_TRUE(testing::exists(path));  // the file stays for the next holder
  second = FileLock::tryLock(path, &busy, &error);
  EXPECT_TRUE(second);
  EXPECT_FALSE(busy);

  // A folder that is not there is a failure, not someone else's lock.
  error = Error();
  EXPECT_FALSE(FileLock::tryLock(dir / "missing/op.lock", &busy, &error));
  EXPECT_FALSE(busy);
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
  EXPECT_NE(error.localizedDescription.find("op.lock"), std::string::npos);
}

TEST(FileLock, AKilledHolderInAnotherProcessReleasesIt) {
  testing::TempDir dir;
  const std::string path = dir / "op.lock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto held = FileLock::tryLock(path, nullptr, nullptr);
    const char state = held ? 'y' : 'n';
    if (write(ready[1], &state, 1) != 1) {
      _exit(2);
    }
    while (true) {
      pause();  // holds the lock until it is killed
    }
  }
  close(ready[1]);
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  close(ready[0]);
  EXPECT_EQ(state, 'y');
  EXPECT_TRUE(FileLock::isLocked(path));
  bool busy = false;
  EXPECT_FALSE(FileLock::tryLock(path, &busy, nullptr));
  EXPECT_TRUE(busy);

  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(FileLock::isLocked(path));
  EXPECT_TRUE(FileLock::tryLock(path, &busy, nullptr));
}

}  // namespace
}  // namespace tarsek::platform
