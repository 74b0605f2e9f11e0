// The operations of the crash harness: the generated host, the runner of the command line, the
// commands of each operation and the host each operation's trials start from.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "bench/bench_support.h"
#include "bench/kill_trials.h"
#include "platform/crypto.h"

extern char** environ;

namespace tarsek::bench::kill_trials {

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

namespace {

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

}  // namespace

void copyTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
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

namespace {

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Running tarsek

Tarsek::Tarsek(fs::path binary) : binary_(std::move(binary)) {
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    if (entry.rfind("TARSEK_HOST=", 0) != 0 && entry.rfind("TARSEK_TIME_ZONE=", 0) != 0) {
      environment_.push_back(entry);
    }
  }
  environment_.push_back("TARSEK_TIME_ZONE=UTC");
}

Tarsek Tarsek::with(const std::string& name, const std::string& value) const {
  Tarsek changed = *this;
  changed.environment_.push_back(name + "=" + value);
  return changed;
}

pid_t Tarsek::start(const fs::path& host, const std::vector<std::string>& arguments,
                    const fs::path& scratch, const std::string& input) const {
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

Tarsek::Result Tarsek::finish(pid_t pid, Clock::time_point started, const fs::path& scratch) {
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

Tarsek::Result Tarsek::run(const fs::path& host, const std::vector<std::string>& arguments,
                           const fs::path& scratch, const std::string& input) const {
  const auto started = Clock::now();
  return finish(start(host, arguments, scratch, input), started, scratch);
}

Tarsek::Result Tarsek::runAndKill(const fs::path& host, const std::vector<std::string>& arguments,
                                  const fs::path& scratch, double delay) const {
  const auto started = Clock::now();
  const pid_t pid = start(host, arguments, scratch);
  std::this_thread::sleep_until(started + std::chrono::duration<double>(delay));
  if (pid > 0) {
    kill(pid, SIGKILL);  // a child that has already exited is a zombie until waited for
  }
  return finish(pid, started, scratch);
}

// ---------------------------------------------------------------------------------------------
// The operations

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

namespace {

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

}  // namespace

std::optional<Prepared> prepare(const Settings& settings, const Tarsek& tarsek,
                                const std::string& operation, const Tarsek* cloud) {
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

}  // namespace tarsek::bench::kill_trials
