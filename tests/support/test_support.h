#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/time_zone.h"

namespace tarsek::testing {

// The default time zone every test starts with (set by the test binaries' main before each
// test), and the zone the command-line tests give the `tarsek` processes they start. Lord Howe
// Island keeps +10:30 and, from October to April, +11:00: a half-hour offset, a daylight-saving
// shift of half an hour and southern-hemisphere summers, and no machine these tests run on is
// likely to be in it, so local times that leak from the host's zone show.
inline constexpr const char* kTestTimeZone = "Australia/Lord_Howe";

// The named zone from the tz database; aborts the test when it cannot be loaded.
platform::TimeZone zoneNamed(const std::string& name);

// Makes `name` the default time zone while it lives, then puts back the one before.
class ScopedDefaultTimeZone {
 public:
  explicit ScopedDefaultTimeZone(const std::string& name);
  ~ScopedDefaultTimeZone();
  ScopedDefaultTimeZone(const ScopedDefaultTimeZone&) = delete;
  ScopedDefaultTimeZone& operator=(const ScopedDefaultTimeZone&) = delete;

 private:
  platform::TimeZone previous_;
};

// A fresh folder under the system's temporary directory, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

// Writes `content` to `path`, creating parent folders. Aborts the test on failure.
void writeFile(const std::string& path, const std::string& content);
// The whole file, or "<missing>" when it cannot be read.
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Every entry below `folder` with its kind and, for files, content and, for links, target, one
// line each in name order; links are not followed. Two calls that return the same text saw
// the same tree, so a test can show that an operation left a folder alone.
std::string describeTree(const std::string& folder);

// A folder with a file, a sub-folder and a file in it, set up beside the host folders of the
// system's temporary directory; what an operation that escapes its container would damage.
class MarkerFolder {
 public:
  MarkerFolder();
  const std::string& path() const { return dir_.path(); }
  // The folder's name, for building a path that climbs to it from elsewhere in the temporary
  // directory.
  std::string name() const;
  // True while the folder holds exactly what it was created with.
  bool unchanged() const { return describeTree(path()) == initial_; }

 private:
  TempDir dir_;
  std::string initial_;
};

// Runs `runtime`'s main queue, as a host's run loop does, until a task on it stops the queue.
// False when `limit` of real time passed first: the queue is stopped then. Virtual time stands
// still meanwhile.
bool runMainQueueUntilStopped(platform::dispatch::Runtime& runtime,
                              std::chrono::seconds limit = std::chrono::seconds(60));

// The messages of the lifecycle logs in `logsFolder`, oldest day first, without their time
// stamps; none when there is no such folder.
std::vector<std::string> lifecycleMessages(const std::string& logsFolder);
// Whether `expected` stand in `lines` in this order, other lines between; the failure names
// the first missing one and lists `lines`.
::testing::AssertionResult containsInOrder(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected);

struct CommandResult {
  int exitCode = -1;
  std::string output;  // stdout, then stderr
  std::string out;     // stdout alone
  std::string err;     // stderr alone
};
// `word` in single quotes for the shell.
std::string shellQuote(const std::string& word);
// Runs a shell command line.
CommandResult run(const std::string& commandLine);
// Runs a Python 3 script with arguments; each argument is passed as its own word.
CommandResult runPython(const std::string& script, const std::vector<std::string>& args = {});

// A simulated device with one host application in a temporary folder.
class TestHost {
 public:
  struct Options {
    std::string bundleIdentifier = "com.example.notes";
    std::string displayName = "Notes";
    std::string version = "2.4.1";
  };
  TestHost();
  explicit TestHost(const Options& options);

  const platform::Host& host() const { return host_; }
  const std::string& folder() const { return dir_.path(); }
  std::string data(const std::string& relative = {}) const;
  std::string documents(const std::string& relative = {}) const;

 private:
  TempDir dir_;
  platform::Host host_;
};

// A point the server's handlers stop at until the test lets them go; it also tells the test
// when a handler has arrived there.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void waitForArrival() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrivals_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrivals_ = 0;
  bool open_ = false;
};

// The processors this process may run on (its CPU affinity mask).
std::vector<int> allowedProcessors();

}  // namespace tarsek::testing
