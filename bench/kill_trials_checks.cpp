// The checks that run after a kill: the state of a container, what the first start must leave
// and what the backups must still be, and the self-check that damages copies in known ways.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench/kill_trials.h"
#include "platform/crypto.h"

namespace tarsek::bench::kill_trials {

// ---------------------------------------------------------------------------------------------
// The state of a container

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Checks after a kill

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

namespace {

bool verifies(const Tarsek& tarsek, const fs::path& host, const std::string& target,
              const fs::path& scratch) {
  return tarsek.run(host, {"verify", target}, scratch).exitCode == 0;
}

// What the stages of one check share. Leftovers are kept by name until the junk scan has been
// read, so that nothing is reported twice.
struct Check {
  Findings findings;
  std::map<std::string, std::string> leftovers;    // name -> description
  std::map<std::string, std::string> listedFiles;  // file name -> backup ID
  std::set<std::string> partial;                   // reported as partial, not again as junk
};

// Every user item in its old or its new version, and no swap left half done.
void checkUserData(const fs::path& host, const Expectation& expected, Findings& findings) {
  for (std::string& item : compareItems(expected.before, expected.complete, snapshot(host))) {
    findings.inconsistent.push_back(std::move(item));
  }
  for (const auto& entry : fs::recursive_directory_iterator(host / "Data")) {
    if (isWorkName(entry.path().filename().string())) {
      findings.inconsistent.push_back("swap leftover " + fs::relative(entry.path(), host).string());
    }
  }
}

// Every listed backup has its file and verifies, the backups that existed are still there,
// and no file under a backup's name passes for a backup it is not.
void checkBackups(const Tarsek& tarsek, const fs::path& host, const std::string& operation,
                  const Expectation& expected, const std::vector<Listed>& listed,
                  const fs::path& scratch, Check& c) {
  const fs::path documents = host / "Data/Documents";
  for (const Listed& backup : listed) {
    c.listedFiles[backup.fileName] = backup.id;
    if (backup.fileName.empty() || !fs::exists(fs::symlink_status(documents / backup.fileName))) {
      c.findings.lost.push_back("listed backup " + backup.id + " without its file " +
                                backup.fileName);
    } else if (!verifies(tarsek, host, backup.id, scratch)) {
      c.findings.lost.push_back("listed backup " + backup.id + " (" + backup.fileName +
                                ") does not verify");
    }
  }
  for (const auto& [id, digest] : expected.backups) {
    const auto found = std::find_if(listed.begin(), listed.end(),
                                    [&](const Listed& backup) { return backup.id == id; });
    if (found == listed.end()) {
      if (expected.mayGo.count(id) == 0) {
        c.findings.lost.push_back("backup " + id + " is no longer listed");
      }
    } else if (const fs::path file = documents / found->fileName;
               // A file that is not there was reported above, as a listed backup without it.
               fs::exists(fs::symlink_status(file)) &&
               (!fs::is_regular_file(file) || sha256(file) != digest)) {
      c.findings.lost.push_back("backup " + id + ": its file " + found->fileName +
                                " is gone or changed");
    }
  }
  for (const auto& entry : fs::directory_iterator(documents)) {
    const std::string name = entry.path().filename().string();
    const bool backupName = name.size() > 13 && name.ends_with(".tarsekbackup");
    if (!backupName || c.listedFiles.count(name) != 0) {
      continue;
    }
    // A file under a backup's name that no sidecar names: whole, it is a leftover; partial, it
    // passes for a backup it is not.
    const bool importing = operation == "import" || operation == "cloud-import";
    const bool whole = importing && name == kIncomingFile
                           ? sha256(entry.path()) == expected.incomingDigest
                           : verifies(tarsek, host, entry.path().string(), scratch);
    if (whole) {
      c.leftovers[name] = "unlisted whole backup file " + name;
    } else {
      c.partial.insert(name);
      c.findings.inconsistent.push_back("partial file under a backup's name: " + name + " (" +
                                        std::to_string(fs::file_size(entry.path())) + " bytes)");
    }
  }
  if ((operation == "import" || operation == "cloud-import") &&
      c.listedFiles.count(kIncomingFile) != 0 &&
      sha256(documents / kIncomingFile) != expected.incomingDigest) {
    c.findings.inconsistent.push_back(std::string("the imported file is not the file given: ") +
                                      kIncomingFile);
  }
}

// Staging folders and temporary archives that stayed in Documents.
void checkWorkLeft(const fs::path& documents, Check& c) {
  for (const auto& entry : fs::directory_iterator(documents)) {
    const std::string name = entry.path().filename().string();
    if (name.find("tarsekbackup") == std::string::npos) {
      continue;
    }
    if (entry.is_directory()) {
      c.leftovers[name] = "staging folder " + name;
    } else if (name.ends_with(".zip")) {
      c.leftovers[name] = "temporary archive " + name;
    }
  }
}

// The export's destination holds a whole copy or nothing, and a copy of its own beside it is a
// leftover; without a copy there, the next export to it is not refused.
void checkExport(const Tarsek& tarsek, const fs::path& host, const Expectation& expected,
                 const std::vector<Listed>& listed, const fs::path& scratch, Check& c) {
  const fs::path documents = host / "Data/Documents";
  const fs::path destination = host / kExportDestination;
  const std::string prefix = "." + destination.filename().string() + ".";
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(destination.parent_path(), missing)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) {
      c.leftovers[name] = "export copy beside the destination " + name;
    }
  }
  if (fs::exists(fs::symlink_status(destination))) {
    if (!fs::is_regular_file(destination) || sha256(destination) != expected.exportDigest) {
      c.findings.inconsistent.push_back(
          "partial file under the export destination's name (" +
          std::to_string(fs::is_regular_file(destination) ? fs::file_size(destination) : 0) +
          " bytes)");
    }
  } else if (const auto source = std::find_if(
                 listed.begin(), listed.end(),
                 [&](const Listed& backup) { return backup.id == expected.exportedBackup; });
             source != listed.end() && fs::is_regular_file(documents / source->fileName)) {
    // Compared with the backup file as it is now, which the checks above judge.
    const std::string digest = sha256(documents / source->fileName);
    const auto again =
        tarsek.run(host, {"export", expected.exportedBackup, destination.string()}, scratch);
    if (again.exitCode != 0 || !fs::is_regular_file(destination) || sha256(destination) != digest) {
      c.findings.inconsistent.push_back("the next export failed (exit " +
                                        std::to_string(again.exitCode) + "): " + again.err);
    }
  }
}

// What the engine's own junk scan still names, past what the stages above reported.
void checkJunk(const Tarsek& tarsek, const fs::path& host, const fs::path& scratch, Check& c) {
  const auto junk =
      nlohmann::json::parse(tarsek.run(host, {"--json", "junk"}, scratch).out, nullptr, false);
  if (junk.is_array()) {
    for (const auto& item : junk) {
      const std::string name = item.value("name", "");
      // The scan also names a listed backup whose file name is not the host's own pattern (a
      // cloud import keeps the name the cloud gave it); that is a backup, not work left behind,
      // and the checks above judge it.
      if (c.leftovers.count(name) == 0 && c.partial.count(name) == 0 &&
          c.listedFiles.count(name) == 0) {
        c.leftovers[name] = "junk " + name + ": " + item.value("reason", "");
      }
    }
  } else {
    c.findings.leftovers.push_back("`tarsek junk` gave no list");
  }
}

}  // namespace

Findings check(const Tarsek& tarsek, const fs::path& host, const std::string& operation,
               const Expectation& expected, const fs::path& scratch,
               const std::function<void()>& afterStart) {
  Check c;
  std::string problem;
  const auto listed = listBackups(tarsek, host, scratch, &problem);
  if (!listed) {
    c.findings.inconsistent.push_back("recovery: " + problem);
    return c.findings;
  }
  if (afterStart) {
    afterStart();
  }
  c.leftovers = startLeftovers(host);
  if (const auto pending = tarsek.run(host, {"cleanup-pending"}, scratch); pending.exitCode != 0) {
    c.findings.leftovers.push_back("`tarsek cleanup-pending` failed: " + pending.err);
  }
  checkUserData(host, expected, c.findings);
  checkBackups(tarsek, host, operation, expected, *listed, scratch, c);
  checkWorkLeft(host / "Data/Documents", c);
  if (expected.exported) {
    checkExport(tarsek, host, expected, *listed, scratch, c);
  }
  checkJunk(tarsek, host, scratch, c);
  for (auto& [name, what] : c.leftovers) {
    c.findings.leftovers.push_back(std::move(what));
  }
  return c.findings;
}

// ---------------------------------------------------------------------------------------------
// Self-check: each check fails on a container damaged in its way

// Kept whole: most of it is the table of damages, a row each, read beside the loop that
// applies them.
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

}  // namespace tarsek::bench::kill_trials
