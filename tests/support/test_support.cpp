/*
 * Gives tests their surroundings and checks: a default time zone held for a scope, throwaway
 * folders, a host laid out on disk, a shell runner, and helpers for logs and the main queue. The
 * folder-based helpers build on writeFile and describeTree, and run keeps its stderr file in a
 * TempDir of its own. A zone, temporary folder or host that cannot be obtained records a failure
 * and aborts the process.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/file_manager.h"
#include "platform/plist.h"
#include "platform/text.h"

namespace tarsek::testing {
namespace fs = std::filesystem;

platform::TimeZone zoneNamed(const std::string& name) {
  Error error;
  auto zone = platform::TimeZone::named(name, &error);
  if (!zone) {
    ADD_FAILURE() << error.localizedDescription << " (is tzdata installed? make setup)";
    // ADD_FAILURE only records the failure and carries on, so the abort is what keeps an empty
    // result from being dereferenced below.
    std::abort();
  }
  return *zone;
}

// The initializer saves the current zone before the body replaces it. Nested scopes must end in
// reverse order, or an outer zone is restored too early.
ScopedDefaultTimeZone::ScopedDefaultTimeZone(const std::string& name)
    : previous_(platform::TimeZone::defaultZone()) {
  platform::TimeZone::setDefault(zoneNamed(name));
}

ScopedDefaultTimeZone::~ScopedDefaultTimeZone() {
  platform::TimeZone::setDefault(previous_);
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tarsek-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder";
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do; a folder that cannot be removed is left behind.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& relative) const {
  return platform::appendingPathComponent(path_, relative);
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
    std::abort();
  }
}

// A file that cannot be opened yields "<missing>", which tells it apart from an empty file, whose
// result is an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "<missing>";
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool exists(const std::string& path) {
  std::error_code ignored;
  // symlink_status looks at the link itself, so a dangling link still counts as existing.
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// Turns a tree into text that tests can compare. The files of MarkerFolder give "victim.txt = must
// stay", "victim/" and "victim/inner.txt = must stay too", one per line.
std::string describeTree(const std::string& folder) {
  std::vector<std::string> lines;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    const std::string relative = fs::relative(path, folder).string();
    // Links are not followed, so a link to a folder is listed with its target and not as a folder.
    const auto status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
      lines.push_back(relative + " -> " + fs::read_symlink(path).string());
    } else if (fs::is_directory(status)) {
      lines.push_back(relative + "/");
    } else {
      lines.push_back(relative + " = " + readFile(path.string()));
    }
  }
  if (error) {
    lines.push_back("(cannot list: " + error.message() + ")");
  }
  // Directory iteration has no guaranteed order; sorting makes equal trees give equal text.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) {
    out += line + "\n";
  }
  return out;
}

MarkerFolder::MarkerFolder() {
  writeFile(dir_ / "victim.txt", "must stay");
  writeFile(dir_ / "victim/inner.txt", "must stay too");
  // Taken after both files are written, so it is the baseline for a later describeTree.
  initial_ = describeTree(dir_.path());
}

std::string MarkerFolder::name() const {
  return platform::lastPathComponent(dir_.path());
}

// Makes the word one literal shell argument, even when empty. A single quote closes the string,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

CommandResult run(const std::string& commandLine) {
  CommandResult result;
  TempDir scratch;
  const std::string errPath = scratch / "stderr";
  // The braces make the redirection cover the whole command line, and the newline ends its last
  // command before the closing brace. Only stdout comes through the pipe; stderr goes to a file,
  // so neither stream can block the other.
  FILE* pipe = popen(("{ " + commandLine + "\n} 2>" + shellQuote(errPath)).c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.out.append(buffer, n);
  }
  const int status = pclose(pipe);
  // A shell ended by a signal has no exit status and is reported as -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = readFile(errPath);
  if (result.err == "<missing>") {
    result.err.clear();
  }
  // All of stdout comes before all of stderr, whatever order they were written in.
  result.output = result.out + result.err;
  return result;
}

CommandResult runPython(const std::string& script, const std::vector<std::string>& args) {
  std::string line = "python3 -c " + shellQuote(script);
  for (const std::string& arg : args) {
    line += " " + shellQuote(arg);
  }
  return run(line);
}

TestHost::TestHost() : TestHost(Options{}) {}

TestHost::TestHost(const Options& options) {
  platform::plist::Dictionary info{
      {"CFBundleIdentifier", options.bundleIdentifier},
      {"CFBundleName", options.displayName},
      {"CFBundleDisplayName", options.displayName},
  };
  // An empty version leaves the key out of the plist altogether.
  if (!options.version.empty()) {
    info.emplace("CFBundleShortVersionString", options.version);
  }
  writeFile(dir_ / "Bundle/Info.plist", platform::plist::toXml(platform::plist::Value(info)));
  fs::create_directories(dir_ / "Data/Library/Preferences");
  fs::create_directories(dir_ / "Keychain");
  Error error;
  auto host = platform::Host::open(dir_.path(), &error);
  if (!host) {
    ADD_FAILURE() << error.localizedDescription;
    std::abort();
  }
  host_ = std::move(*host);
}

std::string TestHost::data(const std::string& relative) const {
  return relative.empty() ? host_.dataPath()
                          : platform::appendingPathComponent(host_.dataPath(), relative);
}

std::string TestHost::documents(const std::string& relative) const {
  return relative.empty() ? host_.documentsPath()
                          : platform::appendingPathComponent(host_.documentsPath(), relative);
}

std::vector<int> allowedProcessors() {
  cpu_set_t all;
  CPU_ZERO(&all);
  std::vector<int> allowed;
  // Process id 0 means the calling thread. A failure is recorded without aborting, and the caller
  // gets an empty list.
  if (sched_getaffinity(0, sizeof all, &all) != 0) {
    ADD_FAILURE() << "sched_getaffinity failed";
    return allowed;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      allowed.push_back(cpu);
    }
  }
  return allowed;
}

std::vector<std::string> lifecycleMessages(const std::string& logsFolder) {
  std::vector<std::string> logFiles;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(logsFolder, ignored)) {
    if (entry.path().filename().string().starts_with("tarsek_lifecycle_")) {
      logFiles.push_back(entry.path().string());
    }
  }
  // Their names end in the day.
  std::sort(logFiles.begin(), logFiles.end());
  std::vector<std::string> messages;
  for (const auto& file : logFiles) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      // Drops everything through the first "] ", so "[x] started" becomes "started"; a line
      // without that mark is kept whole.
      const size_t end = line.find("] ");
      messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
  }
  return messages;
}

::testing::AssertionResult containsInOrder(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected) {
  // Marks where the next search begins. Other lines may lie between the expected ones.
  auto at = lines.begin();
  for (const auto& message : expected) {
    at = std::find(at, lines.end(), message);
    if (at == lines.end()) {
      std::string all;
      for (const auto& line : lines) {
        all += "\n  " + line;
      }
      return ::testing::AssertionFailure() << "missing (in order): " << message << all;
    }
    // Steps past the match so that one line cannot satisfy two expectations: a, b, a contains a, a
    // in order but not b, b.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Blocks the calling thread in the main queue until something stops it, and returns false if the
// watchdog had to do so after the limit.
bool runMainQueueUntilStopped(platform::dispatch::Runtime& runtime, std::chrono::seconds limit) {
  std::mutex mutex;
  std::condition_variable woken;
  bool over = false;
  bool timedOut = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and a queue that finishes before the watchdog starts
    // waiting.
    if (!woken.wait_for(lock, limit, [&] { return over; })) {
      timedOut = true;
      runtime.mainQueue().stop();
    }
  });
  runtime.mainQueue().run();
  {
    // Setting the flag under the mutex keeps the notification from falling between the watchdog's
    // check and its sleep, which would cost the full limit.
    std::lock_guard lock(mutex);
    over = true;
  }
  woken.notify_one();
  // The watchdog uses these locals by reference, so it must end before they go; after the join
  // timedOut can be read without the lock.
  watchdog.join();
  return !timedOut;
}

}  // namespace tarsek::testing
