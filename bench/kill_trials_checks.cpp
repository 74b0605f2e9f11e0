// Kills the `tarsek` command line with SIGKILL at random moments of a backup, a restore, an
// import, an export, a delete and a cloud import (from the fake services on loopback) on a
// generated host, lets the next command start the engine, and checks what is left: the
// container holds every item in its old or its new version, the backups that existed are whole
// (a delete may take its own), no listed backup lacks its file, nothing partial carries a
// backup's or an export destination's name, a next export is not refused, and after one start
// no work folder, temporary archive, cloud download folder or temporary file of an atomic write
// (`*.tmp-*` in Keychain/ and Data/tmp/) stays.
//
//   kill_trials [--trials N] [--seed S]
//               [--operation backup|restore|import|export|delete|cloud-import|all] [--keep]
//               [--tarsek PATH] [--work DIR] [--files N] [--self-check]
//
// The moment of each kill is uniform over the wall time of one unkilled run of the same
// operation, measured first on a copy of the same host; that run's result is also the "new"
// state a restore may leave. --keep keeps the folders of failing trials in --work.
// --self-check damages copies of a finished restore in known ways and shows which checks
// catch them (and that an undamaged copy passes), so that every check is seen to fail.
//
// The exit status is always 0: this is a bench, and its summary lines say what it found.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/crypto.h"
#include "platform/plist.h"
#ifdef TARSEK_KILL_TRIALS_CLOUD
#include "tests/fakes/fake_cloud_process.h"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace plist = tarsek::platform::plist;
using Clock = std::chrono::steady_clock;

constexpr const char* kBundleId = "com.example.kill";
// Backup files are named after the bundle identifier, so that the junk scan takes them for
// this host's own.
constexpr const char* kEarlierFile = "com.example.kill_earlier.tarsekbackup";
constexpr const char* kIncomingFile = "com.example.kill_incoming.tarsekbackup";
constexpr const char* kOperations[] = {"backup", "restore", "import",
                                       "export", "delete",  "cloud-import"};
// Where an export writes, relative to the host folder: outside the container.
constexpr const char* kExportDestination = "Exports/com.example.kill_exported.tarsekbackup";
// The fake Google account of the cloud trials.
constexpr const char* kClientID = "kill-trials.apps.example";
constexpr const char* kClientSecret = "GOCSPX-kill-trials";
constexpr const char* kRefreshToken = "1//kill-trials-refresh";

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

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string sha256(const fs::path& path) {
  tarsek::platform::Sha256 digest;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  return tarsek::platform::toHex(digest.finish());
}

// Half random bytes, half text, so that the packer both stores and compresses.
std::string content(std::mt19937_64& random, size_t size) {
  if (random() % 2 == 0) {
    return tarsek::bench::text(random, size);
  }
  std::string bytes(size, '\0');
  for (auto& c : bytes) {
    c = static_cast<char>(random());
  }
  return bytes;
}

// Mostly small files, some of tens or hundreds of KiB.
size_t variedSize(std::mt19937_64& random) {
  const uint64_t kind = random() % 100;
  if (kind < 80) {
    return 512 + random() % (16 << 10);
  }
  if (kind < 97) {
    return (16 << 10) + random() % (112 << 10);
  }
  return (128 << 10) + random() % (384 << 10);
}

void copyTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

std::string mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The generated host

plist::Value keychainItem(const std::string& account, const std::string& secret) {
  const plist::Date date{std::chrono::system_clock::time_point(std::chrono::seconds(1798765200))};
  return plist::Dictionary{{"class", "genp"},
                           {"acct", account},
                           {"svce", std::string(kBundleId) + ".sync"},
                           {"agrp", kBundleId},
                           {"labl", "Kill trials " + account},
                           {"pdmn", "ak"},
                           {"cdat", date},
                           {"mdat", date},
                           {"v_Data", plist::Data{secret}}};
}

void writeKeychain(const fs::path& host, const plist::Array& items) {
  writeBytes(host / "Keychain/keychain.plist", plist::toXml(plist::Value(items)));
  fs::permissions(host / "Keychain/keychain.plist", fs::perms::owner_read | fs::perms::owner_write);
}

void writePreferences(const fs::path& data, const std::string& theme, int launches) {
  const plist::Dictionary preferences{
      {"theme", theme}, {"launchCount", launches}, {"syncEnabled", true}};
  writeBytes(data / "Library/Preferences" / (std::string(kBundleId) + ".plist"),
             plist::toXml(plist::Value(preferences)));
}

// Info.plist; Library with preferences and `files` files of varied sizes; Documents with
// top-level files and folders; SystemData; keychain items.
void makeHost(const fs::path& host, int files, uint64_t seed) {
  std::mt19937_64 random(seed);
  fs::remove_all(host);
  const plist::Dictionary info{{"CFBundleIdentifier", kBundleId},
                               {"CFBundleDisplayName", "Kill Trials"},
                               {"CFBundleName", "KillTrials"},
                               {"CFBundleShortVersionString", "1.0"}};
  writeBytes(host / "Bundle/Info.plist", plist::toXml(plist::Value(info)));
  const fs::path data = host / "Data";
  writePreferences(data, "dark", 12);
  for (int i = 0; i < files; ++i) {
    const fs::path file = data / "Library/Application Support" /
                          ("Store" + std::to_string(i % 12)) / ("record" + std::to_string(i));
    writeBytes(file, content(random, variedSize(random)));
  }
  // A few files of 1 to 3 MiB, which take long enough to copy for a kill to land inside one.
  for (int i = 0; i < 3; ++i) {
    writeBytes(data / "Library/Application Support/Media" / ("clip" + std::to_string(i)),
               content(random, (1 << 20) + random() % (2 << 20)));
  }
  writeBytes(data / "Library/Caches/thumbnail.cache", content(random, 40000));
  for (int i = 0; i < 4; ++i) {
    writeBytes(data / "Documents" / ("Note " + std::to_string(i) + ".txt"),
               content(random, variedSize(random)));
  }
  for (const char* folder : {"Projects", "Photos", "Letters", "Archive"}) {
    for (int i = 0; i < 15; ++i) {
      const fs::path file = data / "Documents" / folder / (i % 3 == 0 ? "Inner" : "") /
                            ("item" + std::to_string(i) + ".dat");
      writeBytes(file, content(random, variedSize(random)));
    }
  }
  writeBytes(data / "Documents/Photos/big.raw", content(random, 2 << 20));
  for (int i = 0; i < 12; ++i) {
    writeBytes(data / "SystemData/com.apple.state" / ("state" + std::to_string(i)),
               content(random, 200 + random() % 4000));
  }
  fs::create_directories(data / "tmp");
  writeKeychain(host, {keychainItem("alice@example.com", "secret-1"),
                       keychainItem("token", "secret-2"), keychainItem("bob", "secret-3")});
}

// What the user changes after the earlier backup, so that a restore has something to do in
// every part: Library files rewritten at other sizes, deleted and added; Documents items
// rewritten, deleted and added; SystemData changed; the keychain changed.
void changeHost(const fs::path& host, uint64_t seed) {
  std::mt19937_64 random(seed);
  const fs::path data = host / "Data";
  std::vector<fs::path> libraryFiles;
  for (const auto& entry : fs::recursive_directory_iterator(data / "Library/Application Support")) {
    if (entry.is_regular_file()) {
      libraryFiles.push_back(entry.path());
    }
  }
  std::sort(libraryFiles.begin(), libraryFiles.end());
  for (size_t i = 0; i < libraryFiles.size(); ++i) {
    if (i % 3 == 0) {
      const size_t size = fs::file_size(libraryFiles[i]);
      writeBytes(libraryFiles[i], content(random, i % 2 == 0 ? size / 2 + 1 : size * 2));
    } else if (i % 10 == 1) {
      fs::remove(libraryFiles[i]);
    }
  }
  for (int i = 0; i < 15; ++i) {
    writeBytes(data / "Library/Application Support/Later" / ("added" + std::to_string(i)),
               content(random, variedSize(random)));
  }
  writePreferences(data, "light", 40);
  writeBytes(data / "Documents/Note 0.txt", content(random, 3000));
  writeBytes(data / "Documents/Projects/item1.dat", content(random, 500000));
  fs::remove(data / "Documents/Projects/item2.dat");
  fs::remove_all(data / "Documents/Letters");
  writeBytes(data / "Documents/Written later.txt", content(random, 2000));
  writeBytes(data / "Documents/Later/inside.dat", content(random, 70000));
  writeBytes(data / "SystemData/com.apple.state/state0", content(random, 9000));
  writeBytes(data / "SystemData/com.apple.state/added", content(random, 100));
  writeKeychain(host,
                {keychainItem("alice@example.com", "changed"), keychainItem("token", "secret-2")});
}

// ---------------------------------------------------------------------------------------------
// Running tarsek

class Tarsek {
 public:
  explicit Tarsek(fs::path binary) : binary_(std::move(binary)) {
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string entry = *variable;
      if (entry.rfind("TARSEK_HOST=", 0) != 0 && entry.rfind("TARSEK_TIME_ZONE=", 0) != 0) {
        environment_.push_back(entry);
      }
    }
    environment_.push_back("TARSEK_TIME_ZONE=UTC");
  }

  // The same command line with `name` set to `value` in its environment.
  Tarsek with(const std::string& name, const std::string& value) const {
    Tarsek changed = *this;
    changed.environment_.push_back(name + "=" + value);
    return changed;
  }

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
              const fs::path& scratch, const std::string& input = "/dev/null") const {
    std::vector<std::string> words{binary_.string(), "--quiet", "--host", host.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = environment_;
    std::vector<char*> envp;
    for (std::string& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const std::string out = scratch.string() + ".out";
    const std::string err = scratch.string() + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, binary_.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static Result finish(pid_t pid, Clock::time_point started, const fs::path& scratch) {
    Result result;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.out = readBytes(scratch.string() + ".out");
    result.err = readBytes(scratch.string() + ".err");
    return result;
  }

  Result run(const fs::path& host, const std::vector<std::string>& arguments,
             const fs::path& scratch, const std::string& input = "/dev/null") const {
    const auto started = Clock::now();
    return finish(start(host, arguments, scratch, input), started, scratch);
  }

  // Runs the command and sends SIGKILL `delay` seconds after its start, unless it ended first.
  Result runAndKill(const fs::path& host, const std::vector<std::string>& arguments,
                    const fs::path& scratch, double delay) const {
    const auto started = Clock::now();
    const pid_t pid = start(host, arguments, scratch);
    std::this_thread::sleep_until(started + std::chrono::duration<double>(delay));
    if (pid > 0) {
      kill(pid, SIGKILL);  // a child that has already exited is a zombie until waited for
    }
    return finish(pid, started, scratch);
  }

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

Version versionOf(const fs::path& path) {
  Version version;
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) {
    return version;
  }
  version.present = true;
  if (fs::is_symlink(status)) {
    version.digest = "link:" + fs::read_symlink(path, error).string();
    return version;
  }
  if (fs::is_regular_file(status)) {
    version.bytes = fs::file_size(path);
    version.files = 1;
    version.digest = sha256(path);
    return version;
  }
  version.folder = true;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    entries.push_back(entry.path());
  }
  std::sort(entries.begin(), entries.end());
  tarsek::platform::Sha256 digest;
  for (const fs::path& entry : entries) {
    const Version inner = versionOf(entry);
    const std::string line =
        fs::relative(entry, path).string() + '\0' + (inner.folder ? "/" : inner.digest) + '\n';
    digest.update(line);
    version.bytes += inner.folder ? 0 : inner.bytes;
    version.files += inner.folder ? 0 : 1;
  }
  version.digest = tarsek::platform::toHex(digest.finish());
  return version;
}

bool isWorkName(const std::string& name) {
  return name.find(".restoring-") != std::string::npos ||
         name.find(".replaced-") != std::string::npos;
}

// The system's own items at the top of Documents: backup files, sidecars, staging folders,
// temporary archives and the log folder. They are checked apart from the user's items.
bool isSystemDocument(const std::string& name) {
  const bool sidecar =
      name.size() > 5 && name.front() == '.' && name.compare(name.size() - 5, 5, ".meta") == 0;
  return sidecar || name == "BackupLogs" || name.find("tarsekbackup") != std::string::npos;
}

// Each Library file, each top-level Documents item, SystemData as a whole, the keychain.
using Snapshot = std::map<std::string, Version>;

Snapshot snapshot(const fs::path& host) {
  Snapshot items;
  const fs::path data = host / "Data";
  if (fs::exists(data / "Library")) {
    for (const auto& entry : fs::recursive_directory_iterator(data / "Library")) {
      if (entry.is_symlink() || !entry.is_directory()) {
        if (!isWorkName(entry.path().filename().string())) {
          items["Data/" + fs::relative(entry.path(), data).string()] = versionOf(entry.path());
        }
      }
    }
  }
  if (fs::exists(data / "Documents")) {
    for (const auto& entry : fs::directory_iterator(data / "Documents")) {
      const std::string name = entry.path().filename().string();
      if (!isSystemDocument(name) && !isWorkName(name)) {
        items["Data/Documents/" + name] = versionOf(entry.path());
      }
    }
  }
  items["Data/SystemData"] = versionOf(data / "SystemData");
  items["Keychain/keychain.plist"] = versionOf(host / "Keychain/keychain.plist");
  return items;
}

// Every item that is neither its old nor its new version.
std::vector<std::string> compareItems(const Snapshot& before, const Snapshot& complete,
                                      const Snapshot& found) {
  std::set<std::string> names;
  for (const Snapshot* state : {&before, &complete, &found}) {
    for (const auto& [name, version] : *state) {
      names.insert(name);
    }
  }
  const auto at = [](const Snapshot& state, const std::string& name) {
    const auto it = state.find(name);
    return it == state.end() ? Version{} : it->second;
  };
  std::vector<std::string> problems;
  for (const std::string& name : names) {
    const Version oldVersion = at(before, name);
    const Version newVersion = at(complete, name);
    const Version now = at(found, name);
    if (now == oldVersion || now == newVersion) {
      continue;
    }
    std::string what = "differs from its old and its new version";
    if (!now.present) {
      what = "missing";
    } else if (!oldVersion.present && !newVersion.present) {
      what = "extra";
    } else if (!now.folder && !oldVersion.folder && !newVersion.folder &&
               now.bytes < std::max(oldVersion.bytes, newVersion.bytes)) {
      what = "cut short or partly replaced";
    }
    problems.push_back(name + ": " + what + " (" + now.describe() + "; old " +
                       oldVersion.describe() + ", new " + newVersion.describe() + ")");
  }
  return problems;
}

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

// What the first start after a kill must have removed: restore_temp, import_temp, cloud
// download folders (and their lock files), and the temporary files of atomic writes,
// ".<name>.tmp-XXXXXX", in the keychain's folder and the temporary directory. By path relative
// to the host.
std::map<std::string, std::string> startLeftovers(const fs::path& host) {
  std::map<std::string, std::string> found;
  std::error_code error;
  for (const char* temp : {"restore_temp", "import_temp"}) {
    if (fs::exists(fs::symlink_status(host / "Data/tmp" / temp))) {
      found[temp] = std::string("Data/tmp/") + temp;
    }
  }
  for (const char* folder : {"Keychain", "Data/tmp"}) {
    for (const auto& entry : fs::directory_iterator(host / folder, error)) {
      const std::string name = entry.path().filename().string();
      const std::string where = std::string(folder) + "/" + name;
      if (name.rfind("cloud_download-", 0) == 0) {
        found[where] = "cloud download " + where;
      } else if (name.front() == '.' && name.find(".tmp-") != std::string::npos) {
        found[where] = "unfinished write " + where;
      }
    }
  }
  return found;
}

// A backup as the catalogue lists it, with the file its sidecar names.
struct Listed {
  std::string id;
  std::string fileName;
};

std::optional<std::vector<Listed>> listBackups(const Tarsek& tarsek, const fs::path& host,
                                               const fs::path& scratch, std::string* problem) {
  const Tarsek::Result listed = tarsek.run(host, {"--json", "list"}, scratch);
  const auto parsed = nlohmann::json::parse(listed.out, nullptr, false);
  if (listed.exitCode != 0 || !parsed.is_array()) {
    *problem = "`tarsek list` failed (exit " + std::to_string(listed.exitCode) + "): " + listed.err;
    return std::nullopt;
  }
  std::vector<Listed> backups;
  for (const auto& item : parsed) {
    Listed backup{item.value("backupID", ""), ""};
    const auto sidecar =
        plist::parse(readBytes(host / "Data/Documents" / ("." + backup.id + ".meta")));
    if (sidecar && sidecar->isDictionary()) {
      backup.fileName = plist::stringFor(*sidecar->dictionary(), "zipFileName").value_or("");
    }
    backups.push_back(std::move(backup));
  }
  return backups;
}

bool verifies(const Tarsek& tarsek, const fs::path& host, const std::string& target,
              const fs::path& scratch) {
  return tarsek.run(host, {"verify", target}, scratch).exitCode == 0;
}

// Starts the engine on `host` (its recovery runs at start), retries the pending deletions and
// checks everything `operation` must leave whole. `afterStart` (the self-check's) runs once the
// first start is over.
Findings check(const Tarsek& tarsek, const fs::path& host, const std::string& operation,
               const Expectation& expected, const fs::path& scratch,
               const std::function<void()>& afterStart = {}) {
  Findings findings;
  std::string problem;
  const auto listed = listBackups(tarsek, host, scratch, &problem);
  if (!listed) {
    findings.inconsistent.push_back("recovery: " + problem);
    return findings;
  }
  if (afterStart) {
    afterStart();
  }
  std::map<std::string, std::string> leftovers = startLeftovers(host);  // name -> description
  if (const auto pending = tarsek.run(host, {"cleanup-pending"}, scratch); pending.exitCode != 0) {
    findings.leftovers.push_back("`tarsek cleanup-pending` failed: " + pending.err);
  }
  const fs::path documents = host / "Data/Documents";

  // The user's data.
  for (std::string& item : compareItems(expected.before, expected.complete, snapshot(host))) {
    findings.inconsistent.push_back(std::move(item));
  }
  for (const auto& entry : fs::recursive_directory_iterator(host / "Data")) {
    if (isWorkName(entry.path().filename().string())) {
      findings.inconsistent.push_back("swap leftover " + fs::relative(entry.path(), host).string());
    }
  }

  // The backups.
  std::map<std::string, std::string> listedFiles;  // file name -> backup ID
  for (const Listed& backup : *listed) {
    listedFiles[backup.fileName] = backup.id;
    if (backup.fileName.empty() || !fs::exists(fs::symlink_status(documents / backup.fileName))) {
      findings.lost.push_back("listed backup " + backup.id + " without its file " +
                              backup.fileName);
    } else if (!verifies(tarsek, host, backup.id, scratch)) {
      findings.lost.push_back("listed backup " + backup.id + " (" + backup.fileName +
                              ") does not verify");
    }
  }
  for (const auto& [id, digest] : expected.backups) {
    const auto found = std::find_if(listed->begin(), listed->end(),
                                    [&](const Listed& backup) { return backup.id == id; });
    if (found == listed->end()) {
      if (expected.mayGo.count(id) == 0) {
        findings.lost.push_back("backup " + id + " is no longer listed");
      }
    } else if (const fs::path file = documents / found->fileName;
               // A file that is not there was reported above, as a listed backup without it.
               fs::exists(fs::symlink_status(file)) &&
               (!fs::is_regular_file(file) || sha256(file) != digest)) {
      findings.lost.push_back("backup " + id + ": its file " + found->fileName +
                              " is gone or changed");
    }
  }
  std::set<std::string> partial;  // reported above, not again as junk
  for (const auto& entry : fs::directory_iterator(documents)) {
    const std::string name = entry.path().filename().string();
    const bool backupName = name.size() > 13 && name.ends_with(".tarsekbackup");
    if (!backupName || listedFiles.count(name) != 0) {
      continue;
    }
    // A file under a backup's name that no sidecar names: whole, it is a leftover; partial, it
    // passes for a backup it is not.
    const bool importing = operation == "import" || operation == "cloud-import";
    const bool whole = importing && name == kIncomingFile
                           ? sha256(entry.path()) == expected.incomingDigest
                           : verifies(tarsek, host, entry.path().string(), scratch);
    if (whole) {
      leftovers[name] = "unlisted whole backup file " + name;
    } else {
      partial.insert(name);
      findings.inconsistent.push_back("partial file under a backup's name: " + name + " (" +
                                      std::to_string(fs::file_size(entry.path())) + " bytes)");
    }
  }
  if ((operation == "import" || operation == "cloud-import") &&
      listedFiles.count(kIncomingFile) != 0 &&
      sha256(documents / kIncomingFile) != expected.incomingDigest) {
    findings.inconsistent.push_back(std::string("the imported file is not the file given: ") +
                                    kIncomingFile);
  }

  // Work that stayed behind.
  for (const auto& entry : fs::directory_iterator(documents)) {
    const std::string name = entry.path().filename().string();
    if (name.find("tarsekbackup") == std::string::npos) {
      continue;
    }
    if (entry.is_directory()) {
      leftovers[name] = "staging folder " + name;
    } else if (name.ends_with(".zip")) {
      leftovers[name] = "temporary archive " + name;
    }
  }
  // The export's destination holds a whole copy or nothing, and a copy of its own beside it is a
  // leftover; without a copy there, the next export to it is not refused.
  if (expected.exported) {
    const fs::path destination = host / kExportDestination;
    const std::string prefix = "." + destination.filename().string() + ".";
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(destination.parent_path(), missing)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) {
        leftovers[name] = "export copy beside the destination " + name;
      }
    }
    if (fs::exists(fs::symlink_status(destination))) {
      if (!fs::is_regular_file(destination) || sha256(destination) != expected.exportDigest) {
        findings.inconsistent.push_back(
            "partial file under the export destination's name (" +
            std::to_string(fs::is_regular_file(destination) ? fs::file_size(destination) : 0) +
            " bytes)");
      }
    } else if (const auto source = std::find_if(
                   listed->begin(), listed->end(),
                   [&](const Listed& backup) { return backup.id == expected.exportedBackup; });
               source != listed->end() && fs::is_regular_file(documents / source->fileName)) {
      // Compared with the backup file as it is now, which the checks above judge.
      const std::string digest = sha256(documents / source->fileName);
      const auto again =
          tarsek.run(host, {"export", expected.exportedBackup, destination.string()}, scratch);
      if (again.exitCode != 0 || !fs::is_regular_file(destination) ||
          sha256(destination) != digest) {
        findings.inconsistent.push_back("the next export failed (exit " +
                                        std::to_string(again.exitCode) + "): " + again.err);
      }
    }
  }
  const auto junk =
      nlohmann::json::parse(tarsek.run(host, {"--json", "junk"}, scratch).out, nullptr, false);
  if (junk.is_array()) {
    for (const auto& item : junk) {
      const std::string name = item.value("name", "");
      // The scan also names a listed backup whose file name is not the host's own pattern (a
      // cloud import keeps the name the cloud gave it); that is a backup, not work left behind,
      // and the checks above judge it.
      if (leftovers.count(name) == 0 && partial.count(name) == 0 && listedFiles.count(name) == 0) {
        leftovers[name] = "junk " + name + ": " + item.value("reason", "");
      }
    }
  } else {
    findings.leftovers.push_back("`tarsek junk` gave no list");
  }
  for (auto& [name, what] : leftovers) {
    findings.leftovers.push_back(std::move(what));
  }
  return findings;
}

// ---------------------------------------------------------------------------------------------
// Trials

struct Tally {
  int trials = 0;
  int landed = 0;
  int inconsistent = 0;
  int lostTrials = 0;
  int lostBackups = 0;
  int leftoverTrials = 0;
  int harnessErrors = 0;              // trials whose check threw; not counted in `trials`
  std::vector<std::string> failures;  // the first few
  std::map<std::string, int> leftoverKinds;
};

// The command of `operation` on `host`.
std::vector<std::string> operationArguments(const std::string& operation, const std::string& id,
                                            const fs::path& incoming, const fs::path& host,
                                            const std::vector<std::string>& cloudImport) {
  if (operation == "backup") {
    return {"backup", "Trial"};
  }
  if (operation == "restore") {
    return {"restore", id};
  }
  if (operation == "export") {
    return {"export", id, (host / kExportDestination).string()};
  }
  if (operation == "delete") {
    return {"delete", id};
  }
  if (operation == "cloud-import") {
    return cloudImport;
  }
  return {"import", incoming.string()};
}

// The kind of a leftover for the tally: its description up to the name.
std::string leftoverKind(const std::string& leftover) {
  if (leftover.rfind("junk ", 0) == 0) {
    return "junk (" + leftover.substr(leftover.find(": ") + 2) + ")";
  }
  for (const char* kind : {"staging folder", "temporary archive", "unlisted whole backup file",
                           "Data/tmp/restore_temp", "Data/tmp/import_temp", "cloud download",
                           "unfinished write", "export copy beside the destination"}) {
    if (leftover.rfind(kind, 0) == 0) {
      return kind;
    }
  }
  return leftover;
}

struct Prepared {
  fs::path base;          // the host every trial copies
  fs::path incoming;      // the file an import takes in
  std::string earlierId;  // the backup that exists before every trial
  Expectation expected;
  std::vector<std::string> cloudImport;  // the command of a cloud import
};

// The JSON that `tarsek --json ARGS...` prints, or a discarded value when it fails.
nlohmann::json runJson(const Tarsek& tarsek, const fs::path& host, std::vector<std::string> args,
                       const fs::path& scratch, const std::string& input = "/dev/null") {
  args.insert(args.begin(), "--json");
  const auto result = tarsek.run(host, args, scratch, input);
  if (result.exitCode != 0) {
    std::printf("setup: `tarsek %s` failed (exit %d): %s\n", args.at(1).c_str(), result.exitCode,
                result.err.c_str());
    return nlohmann::json::value_t::discarded;
  }
  return nlohmann::json::parse(result.out, nullptr, false);
}

// Puts the file an import takes in into the cloud of `tarsek`'s endpoints through the base
// host (imported, uploaded, deleted again) and returns the command that imports it from there.
std::optional<std::vector<std::string>> seedCloud(const Tarsek& tarsek, const fs::path& base,
                                                  const fs::path& incoming,
                                                  const fs::path& scratch) {
  const std::string secrets = scratch.string() + ".secrets";
  writeBytes(secrets, std::string(kClientSecret) + "\n" + kRefreshToken + "\n");
  if (tarsek.run(base, {"cloud", "setup", "google", "--client-id", kClientID}, scratch, secrets)
          .exitCode != 0) {
    std::printf("setup: `tarsek cloud setup` failed\n");
    return std::nullopt;
  }
  const auto imported = runJson(tarsek, base, {"import", incoming.string()}, scratch);
  if (!imported.is_object()) {
    return std::nullopt;
  }
  const std::string id = imported.value("backupID", "");
  if (tarsek.run(base, {"upload", id}, scratch).exitCode != 0 ||
      tarsek.run(base, {"delete", id}, scratch).exitCode != 0) {
    std::printf("setup: the upload of the incoming file failed\n");
    return std::nullopt;
  }
  const auto folders = runJson(tarsek, base, {"cloud", "folders"}, scratch);
  if (!folders.is_array() || folders.size() != 1) {
    return std::nullopt;
  }
  const std::string folder = folders[0].value("id", "");
  const auto backups = runJson(tarsek, base, {"cloud", "list", folder}, scratch);
  if (!backups.is_array() || backups.size() != 1) {
    return std::nullopt;
  }
  return std::vector<std::string>{"cloud", "import", folder, backups[0].value("backupID", "")};
}

// The host with one backup of its own, under a file name no new backup takes, and (for a
// restore) the data changed since.
std::optional<Prepared> prepare(const Settings& settings, const Tarsek& tarsek,
                                const std::string& operation, const Tarsek* cloud = nullptr) {
  Prepared prepared;
  const fs::path root = settings.work / operation;
  fs::remove_all(root);
  prepared.base = root / "base";
  makeHost(prepared.base, settings.files, settings.seed);
  const fs::path scratch = root / "setup";
  const auto made = tarsek.run(prepared.base, {"--json", "backup", "Earlier"}, scratch);
  const auto parsed = nlohmann::json::parse(made.out, nullptr, false);
  if (made.exitCode != 0 || !parsed.is_object()) {
    std::printf("%s: setup: the first backup failed: %s\n", operation.c_str(), made.err.c_str());
    return std::nullopt;
  }
  const std::string firstId = parsed.value("backupID", "");
  const fs::path earlier = root / "files" / kEarlierFile;
  fs::create_directories(earlier.parent_path());
  prepared.incoming = root / "files" / kIncomingFile;
  if (tarsek.run(prepared.base, {"export", firstId, earlier.string()}, scratch).exitCode != 0 ||
      tarsek.run(prepared.base, {"delete", firstId}, scratch).exitCode != 0 ||
      tarsek.run(prepared.base, {"import", earlier.string()}, scratch).exitCode != 0) {
    std::printf("%s: setup: export, delete or import of the first backup failed\n",
                operation.c_str());
    return std::nullopt;
  }
  fs::copy_file(earlier, prepared.incoming, fs::copy_options::overwrite_existing);
  std::string problem;
  const auto listed = listBackups(tarsek, prepared.base, scratch, &problem);
  if (!listed || listed->size() != 1) {
    std::printf("%s: setup: the imported backup is not listed alone: %s\n", operation.c_str(),
                problem.c_str());
    return std::nullopt;
  }
  prepared.earlierId = listed->front().id;
  prepared.expected.backups[prepared.earlierId] =
      sha256(prepared.base / "Data/Documents" / listed->front().fileName);
  prepared.expected.incomingDigest = sha256(prepared.incoming);
  if (operation == "restore") {
    changeHost(prepared.base, settings.seed + 1);
  }
  if (operation == "export") {
    fs::create_directories((prepared.base / kExportDestination).parent_path());
    prepared.expected.exported = true;
    prepared.expected.exportedBackup = prepared.earlierId;
    prepared.expected.exportDigest = prepared.expected.backups[prepared.earlierId];
  }
  if (operation == "delete") {
    prepared.expected.mayGo.insert(prepared.earlierId);
  }
  if (operation == "cloud-import") {
    const auto command = cloud != nullptr
                             ? seedCloud(*cloud, prepared.base, prepared.incoming, scratch)
                             : std::nullopt;
    if (!command) {
      std::printf("%s: setup: the cloud could not be prepared\n", operation.c_str());
      return std::nullopt;
    }
    prepared.cloudImport = *command;
  }
  prepared.expected.before = snapshot(prepared.base);
  return prepared;
}

void runOperation(const Settings& settings, const Tarsek& plain, const std::string& operation,
                  std::mt19937_64& random) {
  // A cloud import runs against the fake services, which live as long as its trials.
  std::optional<Tarsek> cloud;
#ifdef TARSEK_KILL_TRIALS_CLOUD
  std::unique_ptr<tarsek::fakes::FakeCloudProcess> fake;
  if (operation == "cloud-import") {
    fake = std::make_unique<tarsek::fakes::FakeCloudProcess>();
    const nlohmann::json credentials{
        {"clients", {{{"client_id", kClientID}, {"client_secret", kClientSecret}}}},
        {"refresh_tokens", {kRefreshToken}}};
    if (!fake->ok() ||
        fake->control("POST", "/_fake/seed", {{"google", credentials}}).status != 200) {
      std::printf("summary %s: NOT RUN, the fake cloud did not start: %s\n", operation.c_str(),
                  fake->error().c_str());
      return;
    }
    cloud = plain;
    for (const auto& [name, value] : fake->endpointEnvironment()) {
      cloud = cloud->with(name, value);
    }
  }
#else
  if (operation == "cloud-import") {
    std::printf("summary %s: NOT RUN, built without the fake cloud (TARSEK_BUILD_TESTS=OFF)\n",
                operation.c_str());
    return;
  }
#endif
  const Tarsek& tarsek = cloud ? *cloud : plain;
  const auto prepared = prepare(settings, tarsek, operation, cloud ? &*cloud : nullptr);
  if (!prepared) {
    std::printf("summary %s: NOT RUN, the host could not be prepared\n", operation.c_str());
    return;
  }
  const fs::path root = settings.work / operation;
  const auto arguments = [&](const fs::path& host) {
    return operationArguments(operation, prepared->earlierId, prepared->incoming, host,
                              prepared->cloudImport);
  };

  // Unkilled runs: the first leaves the complete state; the kill moments spread over the
  // median of their wall times, as the first run reads a colder page cache than the trials.
  const fs::path reference = root / "reference";
  std::vector<double> durations;
  for (int run = 0; run < 3; ++run) {
    const fs::path host = run == 0 ? reference : root / "timing";
    copyTree(prepared->base, host);
    const auto measured = tarsek.run(host, arguments(host), root / "reference-run");
    if (measured.exitCode != 0) {
      std::printf("%s: the unkilled run failed (exit %d): %s\nsummary %s: NOT RUN\n",
                  operation.c_str(), measured.exitCode, measured.err.c_str(), operation.c_str());
      return;
    }
    durations.push_back(measured.seconds);
  }
  fs::remove_all(root / "timing");
  std::sort(durations.begin(), durations.end());
  const double duration = durations[1];
  Expectation expected = prepared->expected;
  expected.complete = snapshot(reference);
  {
    const Findings clean = check(tarsek, reference, operation, expected, root / "reference-run");
    if (!clean.inconsistent.empty() || !clean.lost.empty()) {
      std::printf("%s: the unkilled run itself fails the checks: %s\n", operation.c_str(),
                  (clean.inconsistent.empty() ? clean.lost : clean.inconsistent).front().c_str());
    }
  }
  fs::remove_all(reference);
  std::printf("%s: host of %zu items, %s; an unkilled run takes %.3f s (%.3f to %.3f)\n",
              operation.c_str(), expected.before.size(),
              mebibytes(tarsek::bench::treeBytes(prepared->base)).c_str(), duration,
              durations.front(), durations.back());
  std::fflush(stdout);

  Tally tally;
  std::uniform_real_distribution<double> moment(0.0, duration);
  for (int trial = 0; trial < settings.trials; ++trial) {
    const fs::path folder = root / ("trial-" + std::to_string(trial));
    const fs::path host = folder / "host";
    copyTree(prepared->base, host);
    const double delay = moment(random);
    const auto killed = tarsek.runAndKill(host, arguments(host), folder / "killed", delay);
    Findings findings;
    try {
      findings = check(tarsek, host, operation, expected, folder / "check");
    } catch (const std::exception& error) {
      // Not a verdict on the container: the trial is counted apart and kept with --keep.
      ++tally.harnessErrors;
      if (tally.failures.size() < 5) {
        tally.failures.push_back("trial " + std::to_string(trial) +
                                 ": the check itself failed: " + error.what());
      }
      if (!settings.keep) {
        fs::remove_all(folder);
      }
      continue;
    }
    ++tally.trials;
    tally.landed += killed.killed ? 1 : 0;
    tally.inconsistent += findings.inconsistent.empty() ? 0 : 1;
    tally.lostTrials += findings.lost.empty() ? 0 : 1;
    tally.lostBackups += static_cast<int>(findings.lost.size());
    tally.leftoverTrials += findings.leftovers.empty() ? 0 : 1;
    for (const std::string& leftover : findings.leftovers) {
      ++tally.leftoverKinds[leftoverKind(leftover)];
    }
    const bool failed = !findings.inconsistent.empty() || !findings.lost.empty();
    if (failed && tally.failures.size() < 5) {
      char head[96];
      std::snprintf(head, sizeof head, "trial %d (kill at %.3f s, %s): ", trial, delay,
                    killed.killed ? "during the run" : "after the end");
      std::string text = head;
      std::vector<std::string> all = findings.inconsistent;
      all.insert(all.end(), findings.lost.begin(), findings.lost.end());
      for (size_t i = 0; i < all.size() && i < 3; ++i) {
        text += (i == 0 ? "" : "; ") + all[i];
      }
      if (all.size() > 3) {
        text += "; and " + std::to_string(all.size() - 3) + " more";
      }
      tally.failures.push_back(text);
    }
    if (!(settings.keep && failed)) {
      fs::remove_all(folder);
    }
  }

  std::printf(
      "%s: %d trials, %d kills landed during the run, %d inconsistent containers, %d "
      "lost or damaged backups (in %d trials), %d trials with leftovers\n",
      operation.c_str(), tally.trials, tally.landed, tally.inconsistent, tally.lostBackups,
      tally.lostTrials, tally.leftoverTrials);
  if (tally.harnessErrors > 0) {
    std::printf("  %d more trials could not be checked (see the failures)\n", tally.harnessErrors);
  }
  for (const auto& [kind, count] : tally.leftoverKinds) {
    std::printf("  leftover: %s: %d\n", kind.c_str(), count);
  }
  for (const std::string& failure : tally.failures) {
    std::printf("  failure: %s\n", failure.c_str());
  }
  std::printf("summary %s: trials %d, landed %d, inconsistent %d, lost %d, leftovers %d%s\n",
              operation.c_str(), tally.trials, tally.landed, tally.inconsistent, tally.lostBackups,
              tally.leftoverTrials,
              tally.inconsistent == 0 && tally.lostBackups == 0 ? "" : "  FAILURES");
  std::fflush(stdout);
  fs::remove_all(prepared->base);
  fs::remove_all(root / "files");
  if (!settings.keep) {
    fs::remove_all(root);
  }
}

// ---------------------------------------------------------------------------------------------
// Self-check: each check fails on a container damaged in its way

void selfCheck(const Settings& settings, const Tarsek& tarsek) {
  const auto prepared = prepare(settings, tarsek, "restore");
  if (!prepared) {
    std::printf("summary self-check: NOT RUN\n");
    return;
  }
  const fs::path root = settings.work / "restore";
  const fs::path reference = root / "reference";
  copyTree(prepared->base, reference);
  if (tarsek.run(reference, {"restore", prepared->earlierId}, root / "run").exitCode != 0) {
    std::printf("summary self-check: NOT RUN, the restore failed\n");
    return;
  }
  Expectation expected = prepared->expected;
  expected.complete = snapshot(reference);
  const fs::path documents = "Data/Documents";
  const std::string earlier = (documents / kEarlierFile).string();
  // The export checks look at the destination of an export of the earlier backup.
  expected.exported = true;
  expected.exportedBackup = prepared->earlierId;
  expected.exportDigest = prepared->expected.backups.at(prepared->earlierId);
  fs::create_directories((reference / kExportDestination).parent_path());

  // The first Library file that the restore changed, and one it left as it was.
  std::string changed;
  std::string unchanged;
  for (const auto& [name, version] : expected.before) {
    const auto after = expected.complete.find(name);
    if (name.rfind("Data/Library/Application Support/Store", 0) == 0 &&
        after != expected.complete.end() && version.present && after->second.present) {
      (version == after->second ? unchanged : changed) = name;
    }
  }
  struct Damage {
    const char* what;
    const char* caughtBy;  // "inconsistent", "lost", "leftovers" or "nothing"
    std::function<void(const fs::path& host)> apply;
    // Made once the first start is over, as what a start failed to remove: the start removes
    // the engine's own leftovers of these kinds.
    bool afterStart = false;
  };
  const std::vector<Damage> damages{
      {"undamaged", "nothing", [](const fs::path&) {}},
      {"one Library file back at its old version (allowed)", "nothing",
       [&](const fs::path& host) {
         fs::copy_file(prepared->base / changed, host / changed,
                       fs::copy_options::overwrite_existing);
       }},
      {"a Library file cut to half", "inconsistent",
       [&](const fs::path& host) {
         fs::resize_file(host / changed, fs::file_size(host / changed) / 2);
       }},
      {"a Library file gone", "inconsistent",
       [&](const fs::path& host) { fs::remove(host / unchanged); }},
      {"a Library file that neither version has", "inconsistent",
       [&](const fs::path& host) { writeBytes(host / "Data/Library/stray", "stray"); }},
      {"a Documents folder gone", "inconsistent",
       [&](const fs::path& host) { fs::remove_all(host / documents / "Projects"); }},
      {"one file more in SystemData", "inconsistent",
       [&](const fs::path& host) { writeBytes(host / "Data/SystemData/extra", "x"); }},
      {"a keychain item gone", "inconsistent",
       [&](const fs::path& host) { writeKeychain(host, {keychainItem("token", "secret-2")}); }},
      {"a .restoring- folder in Documents", "inconsistent",
       [&](const fs::path& host) {
         writeBytes(host / documents / ".Projects.restoring-1a2b3c4d/item0.dat", "partial");
       }},
      {"half a backup file under a backup's name", "inconsistent",
       [&](const fs::path& host) {
         const std::string bytes = readBytes(host / earlier);
         writeBytes(host / documents / "com.example.kill_2030-01-01_00_00.tarsekbackup",
                    bytes.substr(0, bytes.size() / 2));
       }},
      {"a flipped byte in the earlier backup", "lost",
       [&](const fs::path& host) {
         std::fstream file(host / earlier, std::ios::in | std::ios::out | std::ios::binary);
         file.seekg(static_cast<std::streamoff>(fs::file_size(host / earlier) / 2));
         const char c = static_cast<char>(file.get());
         file.seekp(static_cast<std::streamoff>(fs::file_size(host / earlier) / 2));
         file.put(static_cast<char>(c ^ 0x5a));
       }},
      {"a staging folder in Documents", "leftovers",
       [&](const fs::path& host) {
         writeBytes(host / documents / "tarsekbackup_Kill Trials_20300101-000000/Info.plist", "x");
       }},
      {"a restore_temp folder", "leftovers",
       [&](const fs::path& host) { writeBytes(host / "Data/tmp/restore_temp/x", "x"); }, true},
      {"half a backup file under the export destination's name", "inconsistent",
       [&](const fs::path& host) {
         const std::string bytes = readBytes(host / earlier);
         writeBytes(host / kExportDestination, bytes.substr(0, bytes.size() / 2));
       }},
      {"a hidden copy beside the export destination", "leftovers",
       [&](const fs::path& host) {
         const fs::path destination = host / kExportDestination;
         writeBytes(destination.parent_path() /
                        ("." + destination.filename().string() + ".tarsek-export-1A2B"),
                    "PK");
       }},
      {"a listed backup without its file", "lost",
       [&](const fs::path& host) { fs::remove(host / earlier); }},
      {"a cloud download folder in Data/tmp", "leftovers",
       [&](const fs::path& host) {
         writeBytes(
             host /
                 "Data/tmp/cloud_download-0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B/Notes.tarsekbackup",
             "PK");
       },
       true},
      {"a temporary file of a keychain write", "leftovers",
       [&](const fs::path& host) {
         writeBytes(host / "Keychain/.keychain.plist.tmp-Ab12Cd", "<?xml");
       },
       true},
      {"a temporary file of a write in Data/tmp/", "leftovers",
       [&](const fs::path& host) {
         writeBytes(host / "Data/tmp/..tarsek_operation.plist.tmp-Ab12Cd", "<?xml");
       },
       true},
  };
  int missed = 0;
  for (size_t i = 0; i < damages.size(); ++i) {
    const fs::path host = root / ("damaged-" + std::to_string(i));
    copyTree(reference, host);
    const auto damage = [&] { damages[i].apply(host); };
    if (!damages[i].afterStart) {
      damage();
    }
    const Findings findings =
        check(tarsek, host, "restore", expected, root / "check",
              damages[i].afterStart ? std::function<void()>(damage) : std::function<void()>());
    const std::string want = damages[i].caughtBy;
    const bool caught = want == "nothing"        ? findings.empty()
                        : want == "inconsistent" ? !findings.inconsistent.empty()
                        : want == "lost"         ? !findings.lost.empty()
                                                 : !findings.leftovers.empty();
    missed += caught ? 0 : 1;
    std::vector<std::string> all = findings.inconsistent;
    all.insert(all.end(), findings.lost.begin(), findings.lost.end());
    all.insert(all.end(), findings.leftovers.begin(), findings.leftovers.end());
    std::printf("%-8s %-52s expected: %-12s found: %s\n", caught ? "ok" : "MISSED", damages[i].what,
                want.c_str(), all.empty() ? "nothing" : all.front().c_str());
    fs::remove_all(host);
  }
  std::printf("summary self-check: %zu damages, %d not seen as expected\n", damages.size(), missed);
  if (!settings.keep) {
    fs::remove_all(root);
  }
}

// ---------------------------------------------------------------------------------------------

fs::path findTarsek(const char* self) {
  std::vector<fs::path> candidates;
#ifdef TARSEK_CLI
  candidates.emplace_back(TARSEK_CLI);
#endif
  std::error_code error;
  const fs::path here = fs::canonical(fs::path(self), error).parent_path();
  candidates.push_back(here / "tarsek");
  candidates.push_back(here.parent_path() / "bin/tarsek");
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, error)) {
      return candidate;
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--keep") {
      settings.keep = true;
    } else if (flag == "--self-check") {
      settings.selfCheck = true;
    } else if (flag == "--trials" && hasValue) {
      settings.trials = std::atoi(argv[++i]);
    } else if (flag == "--seed" && hasValue) {
      settings.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (flag == "--operation" && hasValue) {
      settings.operation = argv[++i];
    } else if (flag == "--tarsek" && hasValue) {
      settings.tarsek = argv[++i];
    } else if (flag == "--work" && hasValue) {
      settings.work = argv[++i];
    } else if (flag == "--files" && hasValue) {
      settings.files = std::atoi(argv[++i]);
    } else {
      std::printf(
          "usage: kill_trials [--trials N] [--seed S] "
          "[--operation backup|restore|import|export|delete|cloud-import|all] [--keep] "
          "[--tarsek PATH] [--work DIR] [--files N] [--self-check]\n");
      return 0;
    }
  }
  if (settings.tarsek.empty()) {
    settings.tarsek = findTarsek(argv[0]);
  }
  if (settings.tarsek.empty() || !fs::is_regular_file(settings.tarsek)) {
    std::printf("summary: NOT RUN, no tarsek binary (give --tarsek PATH)\n");
    return 0;
  }
  const Tarsek tarsek(settings.tarsek);
  std::printf("tarsek: %s; seed %llu; work in %s\n", settings.tarsek.c_str(),
              static_cast<unsigned long long>(settings.seed), settings.work.c_str());
  if (settings.selfCheck) {
    selfCheck(settings, tarsek);
    return 0;
  }
  std::mt19937_64 random(settings.seed);
  for (const char* operation : kOperations) {
    if (settings.operation == "all" || settings.operation == operation) {
      runOperation(settings, tarsek, operation, random);
    }
  }
  if (!settings.keep) {
    fs::remove_all(settings.work);
  }
  return 0;
}
