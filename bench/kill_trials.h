#pragma once

// What the parts of the crash harness share: its settings, the files it names, the runner of
// the command line and the states a trial is judged by.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/plist.h"

namespace tarsek::bench::kill_trials {

namespace fs = std::filesystem;
namespace plist = tarsek::platform::plist;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kBundleId = "com.example.kill";
// Backup files are named after the bundle identifier, so that the junk scan takes them for
// this host's own.
inline constexpr const char* kEarlierFile = "com.example.kill_earlier.tarsekbackup";
inline constexpr const char* kIncomingFile = "com.example.kill_incoming.tarsekbackup";
// Where an export writes, relative to the host folder: outside the container.
inline constexpr const char* kExportDestination = "Exports/com.example.kill_exported.tarsekbackup";
// The fake Google account of the cloud trials.
inline constexpr const char* kClientID = "kill-trials.apps.example";
inline constexpr const char* kClientSecret = "GOCSPX-kill-trials";
inline constexpr const char* kRefreshToken = "1//kill-trials-refresh";

struct Settings {
  int trials = 100;
  uint64_t seed = 1;
  std::string operation = "all";
  bool keep = false;
  bool selfCheck = false;
  int files = 300;
  fs::path tarsek;
  fs::path work = fs::temp_directory_path() / "tarsek-kill-trials";
};

// ---------------------------------------------------------------------------------------------
// Files

std::string readBytes(const fs::path& path);
void writeBytes(const fs::path& path, const std::string& bytes);
std::string sha256(const fs::path& path);
void copyTree(const fs::path& from, const fs::path& to);

// ---------------------------------------------------------------------------------------------
// The generated host

plist::Value keychainItem(const std::string& account, const std::string& secret);
void writeKeychain(const fs::path& host, const plist::Array& items);

// ---------------------------------------------------------------------------------------------
// Running tarsek

class Tarsek {
 public:
  explicit Tarsek(fs::path binary);

  // The same command line with `name` set to `value` in its environment.
  Tarsek with(const std::string& name, const std::string& value) const;

  struct Result {
    int exitCode = -1;  // -1 when killed by a signal
    bool killed = false;
    double seconds = 0;
    std::string out;
    std::string err;
  };

  // Starts `tarsek --quiet --host HOST ARGS...` with stdout and stderr going to files beside
  // `scratch`; the pid, or -1.
  pid_t start(const fs::path& host, const std::vector<std::string>& arguments,
              const fs::path& scratch, const std::string& input = "/dev/null") const;

  static Result finish(pid_t pid, Clock::time_point started, const fs::path& scratch);

  Result run(const fs::path& host, const std::vector<std::string>& arguments,
             const fs::path& scratch, const std::string& input = "/dev/null") const;

  // Runs the command and sends SIGKILL `delay` seconds after its start, unless it ended first.
  Result runAndKill(const fs::path& host, const std::vector<std::string>& arguments,
                    const fs::path& scratch, double delay) const;

 private:
  fs::path binary_;
  std::vector<std::string> environment_;
};

// ---------------------------------------------------------------------------------------------
// The state of a container

// One item as found: absent, a file, a link or a whole folder, with a digest of its content.
struct Version {
  bool present = false;
  bool folder = false;
  std::string digest;
  uint64_t bytes = 0;
  size_t files = 0;
  bool operator==(const Version& other) const {
    return present == other.present && folder == other.folder && digest == other.digest;
  }
  std::string describe() const {
    if (!present) {
      return "absent";
    }
    if (folder) {
      return "folder of " + std::to_string(files) + " files, " + std::to_string(bytes) + " bytes";
    }
    return std::to_string(bytes) + " bytes";
  }
};

// Each Library file, each top-level Documents item, SystemData as a whole, the keychain.
using Snapshot = std::map<std::string, Version>;

Snapshot snapshot(const fs::path& host);

// ---------------------------------------------------------------------------------------------
// Checks after a kill

// What one trial found. Each list holds descriptions.
struct Findings {
  std::vector<std::string> inconsistent;  // the container, or a partial file under a backup name
  std::vector<std::string> lost;          // backups that existed or are listed but do not verify
  std::vector<std::string> leftovers;     // work folders and temporary files that stayed
  bool empty() const { return inconsistent.empty() && lost.empty() && leftovers.empty(); }
};

// The state a trial starts from and may end in.
struct Expectation {
  Snapshot before;
  Snapshot complete;
  std::map<std::string, std::string> backups;  // backup ID -> digest of its file, as before
  std::set<std::string> mayGo;                 // of those, the ones the operation deletes
  std::string incomingDigest;                  // the file an import takes in
  bool exported = false;       // whether the operation exports to kExportDestination
  std::string exportedBackup;  // the backup ID it exports
  std::string exportDigest;    // the digest of a whole export
};

// A backup as the catalogue lists it, with the file its sidecar names.
struct Listed {
  std::string id;
  std::string fileName;
};

std::optional<std::vector<Listed>> listBackups(const Tarsek& tarsek, const fs::path& host,
                                               const fs::path& scratch, std::string* problem);

// Starts the engine on `host` (its recovery runs at start), retries the pending deletions and
// checks everything `operation` must leave whole. `afterStart` (the self-check's) runs once the
// first start is over.
Findings check(const Tarsek& tarsek, const fs::path& host, const std::string& operation,
               const Expectation& expected, const fs::path& scratch,
               const std::function<void()>& afterStart = {});

// Damages copies of a finished restore in known ways and prints which checks catch them.
void selfCheck(const Settings& settings, const Tarsek& tarsek);

// ---------------------------------------------------------------------------------------------
// The operations

struct Prepared {
  fs::path base;          // the host every trial copies
  fs::path incoming;      // the file an import takes in
  std::string earlierId;  // the backup that exists before every trial
  Expectation expected;
  std::vector<std::string> cloudImport;  // the command of a cloud import
};

// The command of `operation` on `host`.
std::vector<std::string> operationArguments(const std::string& operation, const std::string& id,
                                            const fs::path& incoming, const fs::path& host,
                                            const std::vector<std::string>& cloudImport);

// The host with one backup of its own, under a file name no new backup takes, and (for a
// restore) the data changed since.
std::optional<Prepared> prepare(const Settings& settings, const Tarsek& tarsek,
                                const std::string& operation, const Tarsek* cloud = nullptr);

}  // namespace tarsek::bench::kill_trials
