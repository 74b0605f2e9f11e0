// The engine library inserted into the host executable as the device's loader inserts it,
// driven by a device script; and the command line, which links the same library, untouched
// by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_manager.h"
#include "platform/settings.h"
#include "tarsek/settings_keys.h"
#include "tests/support/test_support.h"

namespace tarsek::startup {
namespace {

using tarsek::testing::CommandResult;
using tarsek::testing::shellQuote;

// A sanitized build wants its runtime first in the list of libraries; the inserted library
// comes after it, which is fine for these tests.
constexpr char kSanitizerOptions[] = "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" ";

// Each test runs a real host or command-line process and judges it only by what is left behind:
// the exit code, the captured output and the log files in the host's folder. Both folder members
// are made anew for every test, so no flag or log carries over from one test to the next.
class StartupHostRunTest : public ::testing::Test {
 protected:
  // The script must be on disk before the command runs, as the host gets only its path. Standard
  // input is /dev/null, so nothing can wait for typed input.
  CommandResult runHost(const std::string& script) {
    testing::writeFile(dir_.path() + "/script.txt", script);
    return testing::run("env " + std::string(kSanitizerOptions) +
                        "TARSEK_INSERT_LIBRARIES=" + shellQuote(TARSEK_LIBRARY) + " " +
                        shellQuote(TARSEK_HOST_BIN) + " --host " + shellQuote(host_.folder()) +
                        " --script " + shellQuote(dir_.path() + "/script.txt") + " </dev/null");
  }
  // Call it before `runHost`: the flag reaches the other process only through the stored
  // preferences, so it has to be synchronized first. A failed assertion here leaves this helper,
  // not the test that called it.
  void completeFirstLaunch() {
    platform::PosixFileManager files;
    platform::Settings settings(files, host_.host().preferencesPath(),
                                host_.host().bundleIdentifier());
    settings.setBool(true, keys::kFirstLaunchCompleted);
    ASSERT_TRUE(settings.synchronize());
  }

  // The messages of every lifecycle log of the host, without their time stamps.
  std::vector<std::string> lifecycle() const {
    std::vector<std::string> messages;
    // With the error code given, a missing log folder yields an empty range instead of an
    // exception, so a host that never logged has no messages. The order of the files is
    // unspecified, so callers look only for presence.
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(host_.documents("BackupLogs"), ignored)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        // Cuts after the first "] ": in "[12:00] TARSEK BACKUP" it is found at 6 and the message
        // starts at 8. A line without it is kept whole.
        const size_t end = line.find("] ");
        messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
      }
    }
    return messages;
  }
  bool logged(const std::string& message) const {
    const auto lines = lifecycle();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  // The windows of the snapshot above the alert level that show the main screen's title.
  static int screenWindows(const std::string& snapshotText) {
    const auto snapshot = nlohmann::json::parse(snapshotText);
    int found = 0;
    for (const auto& window : snapshot.at("windows")) {
      // The comparison is strict: a window at 2001 counts, one at 2000 does not, nor does one
      // without a level. The title is searched with its quotes, so a longer string that contains
      // it does not match.
      if (window.value("level", 0.0) > 2000 &&
          window.dump().find("\"Tarsek Backup\"") != std::string::npos) {
        ++found;
      }
    }
    return found;
  }

  testing::TempDir dir_;
  testing::TestHost host_;
};

TEST_F(StartupHostRunTest, TheFirstLaunchOpensTheScreenAtLoad) {
  // One snapshot only, since the whole output is parsed as a single JSON document.
  const auto result = runHost("wait 0\nsnapshot\nquit\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(screenWindows(result.out), 1) << result.out;
  for (const char* line :
       {"TARSEK BACKUP", "Starting notification observation", "Periodic timer triggered",
        "First launch detected - showing BackupUI"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
}

TEST_F(StartupHostRunTest, ThreeFingersOpenTheScreenAndTheLifeCycleIsLogged) {
  completeFirstLaunch();
  const auto result = runHost(
      "wait 0\nsnapshot\ntouches 100 300 200 300 300 300\nwait 0\nbackground\nforeground\n"
      "wait 0\nsnapshot\nquit\n");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // Each snapshot takes one line of the output, in script order: the first precedes the touches,
  // the second follows the return to the foreground.
  std::istringstream snapshots(result.out);
  std::string before;
  std::string after;
  ASSERT_TRUE(std::getline(snapshots, before));
  ASSERT_TRUE(std::getline(snapshots, after));
  EXPECT_EQ(screenWindows(before), 0);
  EXPECT_EQ(screenWindows(after), 1) << after;
  for (const char* line :
       {"HOOK: UIApplication applicationWillResignActive",
        "HOOK: UIApplication applicationDidEnterBackground", "Observer: App did enter background",
        "HOOK: UIApplication applicationWillEnterForeground", "Observer: App will enter foreground",
        "HOOK: UIApplication applicationDidBecomeActive", "Observer: App did become active"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  // Shows that the fingers opened the screen, not the first launch.
  EXPECT_FALSE(logged("First launch detected - showing BackupUI"));
}

TEST_F(StartupHostRunTest, TheCommandLineLinksTheLibraryWithoutStartingIt) {
  const auto result = testing::run(shellQuote(TARSEK_CLI) + " --host " +
                                   shellQuote(host_.folder()) + " --verbose list");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // The exit code is checked first, since a command that failed early would also lack these lines.
  EXPECT_EQ(result.err.find("TARSEK BACKUP"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Starting notification observation"), std::string::npos);
  EXPECT_FALSE(logged("TARSEK BACKUP"));
}

}  // namespace
}  // namespace tarsek::startup
