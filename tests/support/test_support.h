#pragma once

#include <string>
#include <vector>

#include "platform/host.h"

namespace tarsek::testing {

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

}  // namespace tarsek::testing
