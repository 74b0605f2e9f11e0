// The host executable run as the device's loader runs an application: with libraries
// inserted through TARSEK_INSERT_LIBRARIES or LD_PRELOAD, driven by a device script.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tarsek::host {
namespace {

using tarsek::testing::CommandResult;
using tarsek::testing::shellQuote;

// The screen is 390 by 844 points in portrait, the safe area 47 points from the top and 34
// from the bottom: the second document row lies around y 157, the note field around y 784.
constexpr char kSecondRow[] = "195 157";
constexpr char kNoteField[] = "195 784";

// A sanitized build wants its runtime first in the list of libraries; a preloaded library
// comes before it, which is fine for these tests. The sanitizer's other options are kept.
constexpr char kSanitizerOptions[] = "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" ";

class HostRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(host_.documents("b.txt"), "second");
    testing::writeFile(host_.documents("a.md"), "first");
    testing::writeFile(host_.documents(".0F1E.meta"), "a sidecar, hidden from the list");
  }

  // Runs the host with `script` and the environment assignments `environment`.
  CommandResult runHost(const std::string& script, const std::string& environment) {
    testing::writeFile(dir_ / "script.txt", script);
    return testing::run("env " + std::string(kSanitizerOptions) + environment + " " +
                        shellQuote(TARSEK_HOST_BIN) + " --host " + shellQuote(host_.folder()) +
                        " --script " + shellQuote(dir_ / "script.txt") + " </dev/null");
  }

  // The lines the probe library wrote, without their prefix, in order.
  static std::vector<std::string> probeLines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream stream(err);
    for (std::string line; std::getline(stream, line);) {
      if (line.starts_with("probe: ")) {
        lines.push_back(line.substr(7));
      }
    }
    return lines;
  }

  static std::vector<std::string> touchLines(const std::vector<std::string>& lines) {
    std::vector<std::string> touches;
    for (const auto& line : lines) {
      if (line.starts_with("touches began")) {
        touches.push_back(line);
      }
    }
    return touches;
  }

  static size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
    const auto found = std::find(lines.begin(), lines.end(), line);
    return found == lines.end() ? lines.size() : static_cast<size_t>(found - lines.begin());
  }

  // The entry of the snapshot with the id `id`, or null: windows and their trees, depth first.
  static const nlohmann::json* find(const nlohmann::json& node, const std::string& id) {
    if (node.is_array()) {
      for (const auto& child : node) {
        if (const auto* hit = find(child, id)) {
          return hit;
        }
      }
      return nullptr;
    }
    if (!node.is_object()) {
      return nullptr;
    }
    if (node.value("id", "") == id) {
      return &node;
    }
    for (const char* key : {"windows", "children"}) {
      if (node.contains(key)) {
        if (const auto* hit = find(node[key], id)) {
          return hit;
        }
      }
    }
    return nullptr;
  }

  testing::TempDir dir_;
  testing::TestHost host_;
};

// The device's script for the touch tests: text before any field holds the keyboard is
// dropped; after `quit` nothing more is carried out.
std::string touchScript() {
  return std::string("text too early\n") + "touch " + kSecondRow + "\n" + "touch " + kNoteField +
         "\n" + "text Hello world\n" + "# two fingers at once\n" + "touches 100 300 300 300\n" +
         "snapshot\n" + "quit\n" + "touch 1 1\n";
}

TEST_F(HostRunTest, InsertedLibraryRunsBeforeLaunchOnTheMainThreadAndSeesEveryTouch) {
  struct Case {
    const char* name;
    std::string environment;
    // Loaded by the host itself, the library runs on its main queue; preloaded, before main.
    const char* loaded;
  };
  const Case cases[] = {
      {"inserted", "TARSEK_INSERT_LIBRARIES=" + shellQuote(TARSEK_HOST_PROBE),
       "loaded main-thread=yes main-queue=yes windows=0"},
      {"preloaded", "LD_PRELOAD=" + shellQuote(TARSEK_HOST_PROBE),
       "loaded main-thread=yes main-queue=no windows=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = runHost(touchScript(), c.environment);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto lines = probeLines(result.err);
    ASSERT_FALSE(lines.empty()) << result.err;
    EXPECT_EQ(lines.front(), c.loaded);
    // Loaded before launch: it sees the launch itself.
    EXPECT_LT(indexOf(lines, "notification UIApplicationDidFinishLaunchingNotification"),
              lines.size());
    EXPECT_EQ(touchLines(lines),
              (std::vector<std::string>{"touches began 1 195,157", "touches began 1 195,784",
                                        "touches began 2 100,300 300,300"}));
    EXPECT_NE(result.err.find("tarsek-host: nothing holds the keyboard; text dropped\n"),
              std::string::npos)
        << result.err;

    // The touches reached the application's views through the hook.
    const auto snapshot = nlohmann::json::parse(result.out);
    const auto* bar = find(snapshot, "notes.navigationBar");
    ASSERT_NE(bar, nullptr) << result.out;
    EXPECT_EQ(bar->value("title", ""), "Notes");
    const auto* first = find(snapshot, "notes.document.0");
    const auto* second = find(snapshot, "notes.document.1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->at("children").at(0).value("text", ""), "a.md");
    EXPECT_EQ(second->at("children").at(0).value("text", ""), "b.txt");
    EXPECT_EQ(find(snapshot, "notes.document.2"), nullptr) << "hidden files are not listed";
    EXPECT_EQ(second->value("selected", false), true) << "the tapped row is selected";
    EXPECT_EQ(first->value("selected", false), false);
    const auto* field = find(snapshot, "notes.noteField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->value("text", ""), "Hello world");
    EXPECT_EQ(field->value("editing", false), true);
    // The field holds the keyboard, which the device shows.
    EXPECT_TRUE(snapshot.at("system").contains("keyboard")) << result.out;
  }
}

TEST_F(HostRunTest, LibraryThatCannotBeLoadedIsReportedAndTheHostStillRuns) {
  const std::string missing = dir_ / "libmissing.so";
  const auto result =
      runHost("touch 10 300\nsnapshot\n",
              "TARSEK_INSERT_LIBRARIES=" + shellQuote(missing + "::" + TARSEK_HOST_PROBE));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.err.find("tarsek-host: cannot load " + missing + ": " + missing +
                            ": cannot open shared object file"),
            std::string::npos)
      << result.err;
  // The library after it in the list is loaded all the same, and the application launched.
  const auto lines = probeLines(result.err);
  EXPECT_EQ(touchLines(lines), (std::vector<std::string>{"touches began 1 10,300"}));
  const auto snapshot = nlohmann::json::parse(result.out);
  EXPECT_NE(find(snapshot, "notes.noteField"), nullptr) << result.out;
}

TEST_F(HostRunTest, BackgroundAndForegroundGoThroughTheLifeCycleInThePlatformsOrder) {
  const auto result = runHost("background\nbackground\nforeground\nquit\n",
                              "TARSEK_INSERT_LIBRARIES=" + shellQuote(TARSEK_HOST_PROBE));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  auto lines = probeLines(result.err);
  ASSERT_FALSE(lines.empty()) << result.err;
  lines.erase(lines.begin());  // the constructor's line
  // Each hooked method runs before the original posts its notification; a second
  // `background` changes nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "notification UIApplicationDidFinishLaunchingNotification",
                       "-[UIApplication applicationDidBecomeActive:]",
                       "notification UIApplicationDidBecomeActiveNotification",
                       "-[UIApplication applicationWillResignActive:]",
                       "notification UIApplicationWillResignActiveNotification",
                       "-[UIApplication applicationDidEnterBackground:]",
                       "notification UIApplicationDidEnterBackgroundNotification",
                       "-[UIApplication applicationWillEnterForeground:]",
                       "notification UIApplicationWillEnterForegroundNotification",
                       "-[UIApplication applicationDidBecomeActive:]",
                       "notification UIApplicationDidBecomeActiveNotification",
                   }));
}

TEST_F(HostRunTest, RotationAndPostedNotificationsReachTheApplication) {
  const auto result = runHost(
      "rotate landscape\nwait 0\nsnapshot\npost TarsekHostProbeNotification\n"
      "rotate portrait\nsnapshot\n",
      "TARSEK_INSERT_LIBRARIES=" + shellQuote(TARSEK_HOST_PROBE));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const auto lines = probeLines(result.err);
  const size_t landscape = indexOf(lines, "notification UIDeviceOrientationDidChangeNotification");
  const size_t posted = indexOf(lines, "notification TarsekHostProbeNotification");
  ASSERT_LT(landscape, lines.size()) << result.err;
  ASSERT_LT(posted, lines.size()) << result.err;
  EXPECT_LT(landscape, posted);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "notification UIDeviceOrientationDidChangeNotification"),
            2);

  // One snapshot a line: the window follows the screen into landscape and back.
  std::istringstream out(result.out);
  std::vector<nlohmann::json> snapshots;
  for (std::string line; std::getline(out, line);) {
    snapshots.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(snapshots.size(), 2u) << result.out;
  const auto* wide = find(snapshots[0], "notes.window");
  const auto* tall = find(snapshots[1], "notes.window");
  ASSERT_NE(wide, nullptr);
  ASSERT_NE(tall, nullptr);
  EXPECT_EQ(wide->at("frame"), nlohmann::json({0, 0, 844, 390}));
  EXPECT_EQ(tall->at("frame"), nlohmann::json({0, 0, 390, 844}));
}

TEST_F(HostRunTest, ActionsComeFromStandardInputUntilItCloses) {
  // A line that is no action is reported and skipped; the end of the input stops the host.
  const auto result = testing::run(
      "printf 'jump\\ntouch " + std::string(kNoteField) + "\\ntext typed\\nsnapshot' | env " +
      kSanitizerOptions + shellQuote(TARSEK_HOST_BIN) + " --host " + shellQuote(host_.folder()));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.err, "tarsek-host: unknown action: jump\n");
  const auto snapshot = nlohmann::json::parse(result.out);
  const auto* field = find(snapshot, "notes.noteField");
  ASSERT_NE(field, nullptr) << result.out;
  EXPECT_EQ(field->value("text", ""), "typed");
}

TEST_F(HostRunTest, ScriptWithALineThatIsNoActionIsRefusedBeforeLaunch) {
  const auto result = runHost("snapshot\nrotate upside-down\n",
                              "TARSEK_INSERT_LIBRARIES=" + shellQuote(TARSEK_HOST_PROBE));
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "tarsek-host: " + (dir_ / "script.txt") + ":2: rotate needs portrait or landscape\n");
}

TEST_F(HostRunTest, TerminationSignalStopsTheRunningHost) {
  // The host answers a snapshot (its run loop is running, the handler installed), is sent
  // SIGTERM while its input stays open, and ends as after `quit`.
  const auto result = testing::runPython(R"(
import os, signal, subprocess, sys
env = dict(os.environ,
           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
host = subprocess.Popen([sys.argv[1], "--host", sys.argv[2]], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, env=env)
host.stdin.write(b"snapshot\n")
host.stdin.flush()
first = host.stdout.readline()
assert first.startswith(b"{"), first
host.send_signal(signal.SIGTERM)
print("exit", host.wait(timeout=120))
)",
                                         {TARSEK_HOST_BIN, host_.folder()});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.out, "exit 0\n") << result.output;
}

TEST(HostExecutableTest, LinksThePlatformAndNotTheEngine) {
  const auto result = testing::run("readelf -d " + shellQuote(TARSEK_HOST_BIN) + " | grep NEEDED");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.out.find("[libtarsek_platform.so]"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("[libtarsek_uikit.so]"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("[libtarsek.so]"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace tarsek::host
