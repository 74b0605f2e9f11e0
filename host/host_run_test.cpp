// The host executable run as the device's loader runs an application: with libraries
// inserted through TARSEK_INSERT_LIBRARIES or LD_PRELOAD, driven by a device script.
#include <gtest/gtest.h>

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

// A sanitized build puts its runtime first in the list of libraries; a preloaded library
// comes before it, which is fine for these tests.
constexpr char kSanitizerOptions[] = "ASAN_OPTIONS=verify_asan_link_order=0 ";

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
    EXPECT_EQ(bar->value("label", ""), "Notes");
    const auto* first = find(snapshot, "notes.document.0");
    const auto* second = find(snapshot, "notes.document.1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->value("label", ""), "a.md");
    EXPECT_EQ(second->value("label", ""), "b.txt");
    EXPECT_EQ(find(snapshot, "notes.document.2"), nullptr) << "hidden files are not listed";
    EXPECT_NE(first->at("background"), second->at("background")) << "the tapped row is selected";
    const auto* field = find(snapshot, "notes.noteField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->value("text", ""), "Hello world");
    EXPECT_EQ(field->value("editing", false), true);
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

}  // namespace
}  // namespace tarsek::host
