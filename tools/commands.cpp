#include "tools/commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "logging/log_view_controller.h"
#include "platform/date_format.h"
#include "platform/dispatch.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/url.h"
#include "tarsek/errors.h"
#include "tarsek/settings_keys.h"
#include "tools/secret_input.h"
#include "tools/terminal_text.h"

namespace tarsek::tools {

using nlohmann::json;
using platform::format;
namespace dispatch = platform::dispatch;

namespace {

// Names, paths and log text come from the host's files and need not be valid UTF-8.
void printJson(const json& value) {
  // The library's default handler throws on bytes that are not valid UTF-8. `replace` writes
  // U+FFFD for them, so one broken file name does not cost the whole document.
  std::printf("%s\n", value.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

// The one JSON shape for a backup, shared by the local and cloud commands. The size stays a number
// of bytes, unlike the formatted size in the tables, so scripts can calculate with it.
json toJson(const BackupItem& item) {
  return {{"backupID", item.backupID},
          {"backupName", item.backupName},
          {"createdDate", platform::iso8601(item.createdDate)},
          {"size", item.size}};
}

// The snapshot that newBackup compares against. It has to be taken before the engine is asked to
// create or import; taken later, it would already hold the new ID and newBackup would find
// nothing.
std::set<std::string> backupIDs(BackupManager& manager) {
  std::set<std::string> ids;
  for (const BackupItem& item : manager.getAllBackups()) {
    ids.insert(item.backupID);
  }
  return ids;
}

// The one listed backup whose ID is not in `before`.
std::optional<BackupItem> newBackup(BackupManager& manager, const std::set<std::string>& before) {
  for (const BackupItem& item : manager.getAllBackups()) {
    if (before.count(item.backupID) == 0) {
      return item;
    }
  }
  return std::nullopt;
}

// Shorthand for the tables: every name, path and engine text goes through it.
std::string shown(std::string_view text) {
  return printableText(text);
}

// Puts the exact count after the readable size, so 1536 bytes ends in " (1536 bytes)". The cast
// makes the argument match %llu on platforms where uint64_t is unsigned long.
std::string sizeText(uint64_t bytes) {
  return BackupManager::formatFileSize(bytes) +
         format(" (%llu bytes)", static_cast<unsigned long long>(bytes));
}

}  // namespace

// An empty domain is taken to mean that the failing call left no details in `error`, and the
// caller's fallback is printed instead. Callers can therefore pass a default Error along without
// testing it first.
int fail(const Error& error, const std::string& fallback) {
  if (error.domain.empty()) {
    return fail(fallback);
  }
  std::fprintf(stderr, "error: %s (domain %s, code %ld)\n",
               shown(error.localizedDescription).c_str(), shown(error.domain).c_str(), error.code);
  return kExitFailed;
}

// Escapes the finished message as a whole, which is why callers put raw names and paths into it
// with format. Escaping them there as well would treat the same text twice.
int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", shown(message).c_str());
  return kExitFailed;
}

// Runs `work` on the global queue while this thread serves the main queue, and returns what `work`
// returned. The lambdas hold references to `work`, `result` and `runtime`, which stay alive
// because run() blocks until the stop task queued after `work`. The progress display is ended only
// then, on this thread. Callers may therefore let `work` fill their own locals and read them once
// this returns.
bool Commands::runInBackground(const std::function<bool()>& work) {
  dispatch::Runtime& runtime = manager_.runtime();
  bool result = false;
  runtime.globalQueue().async([&] {
    result = work();
    // Queued behind every progress report of `work`, so all of them are drawn first.
    runtime.mainQueue().async([&] { runtime.mainQueue().stop(); });
  });
  runtime.mainQueue().run();
  progress_.finish();
  return result;
}

// Looks for an exact ID match in the local listing and gives nullopt when there is none. upload
// needs the item itself; verify only asks whether the ID is listed.
std::optional<BackupItem> Commands::findBackup(const std::string& backupID) {
  for (BackupItem& item : manager_.getAllBackups()) {
    if (item.backupID == backupID) {
      return std::move(item);
    }
  }
  return std::nullopt;
}

int Commands::backup(const std::optional<std::string>& name) {
  // No name, or a blank one, takes the engine's default.
  const std::string backupName = name.value_or("");
  const std::set<std::string> before = backupIDs(manager_);
  Error error;
  BackupReport report;
  if (!runInBackground(
          [&] { return manager_.createBackupWithName(backupName, &error, &report); })) {
    return fail(error, "the backup could not be made; `tarsek logs` shows why");
  }
  // The backup stands without them, so this is a warning and the exit status stays 0.
  if (!report.skippedFiles.empty()) {
    std::fprintf(stderr, "warning: files that could not be read and are not in the backup: %zu%s\n",
                 report.skippedFiles.size(), verbose_ ? "" : " (--verbose names them)");
    if (verbose_) {
      for (const std::string& path : report.skippedFiles) {
        std::fprintf(stderr, "  not backed up: %s\n", path.c_str());
      }
    }
  }
  const auto item = newBackup(manager_, before);
  if (!item) {
    return fail("the backup was made but its description cannot be read");
  }
  if (json_) {
    printJson(toJson(*item));
    return kExitOk;
  }
  std::printf("Created backup %s\n", shown(item->backupID).c_str());
  std::printf("  name: %s\n", shown(item->backupName).c_str());
  std::printf("  file: %s\n",
              shown(manager_.backupFilePathForID(item->backupID).value_or("-")).c_str());
  std::printf("  size: %s\n", sizeText(item->size).c_str());
  return kExitOk;
}

int Commands::list() {
  const std::vector<BackupItem> items = manager_.getAllBackups();
  if (json_) {
    json out = json::array();
    for (const BackupItem& item : items) {
      out.push_back(toJson(item));
    }
    printJson(out);
    return kExitOk;
  }
  if (items.empty()) {
    std::printf("No backups in %s\n", shown(manager_.backupRootPath()).c_str());
    return kExitOk;
  }
  // Starts at the width of the heading "NAME" and grows to the widest name. Names are measured
  // after shown, because escaping can lengthen them, and in columns rather than bytes: "é" is two
  // bytes in UTF-8 but one column, so printf's own %-*s would pad it one short.
  size_t nameWidth = 4;
  for (const BackupItem& item : items) {
    nameWidth = std::max(nameWidth, textColumns(shown(item.backupName)));
  }
  std::printf("%-36s  %s  %-19s  %10s\n", "ID", padToColumns("NAME", nameWidth).c_str(), "CREATED",
              "SIZE");
  for (const BackupItem& item : items) {
    std::printf("%-36s  %s  %-19s  %10s\n", shown(item.backupID).c_str(),
                padToColumns(shown(item.backupName), nameWidth).c_str(),
                platform::formatDate(item.createdDate, "yyyy-MM-dd HH:mm:ss").c_str(),
                BackupManager::formatFileSize(item.size).c_str());
  }
  return kExitOk;
}

int Commands::restore(const std::string& backupID) {
  Error error;
  if (!runInBackground([&] { return manager_.restoreBackupWithID(backupID, &error); })) {
    return fail(error, "the restore did not finish; `tarsek logs` shows why");
  }
  std::printf("Restored backup %s into %s\n", shown(backupID).c_str(),
              shown(manager_.appDataPath()).c_str());
  std::printf("Restart the app to use the restored data.\n");
  return kExitOk;
}

// Unlike restore, deletes on the calling thread, with neither the background queue nor the
// progress display involved.
int Commands::remove(const std::string& backupID) {
  Error error;
  if (!manager_.deleteBackupWithID(backupID, &error)) {
    return fail(error, "the backup was not deleted");
  }
  std::printf("Deleted backup %s\n", shown(backupID).c_str());
  return kExitOk;
}

// Settles the target path and checks it before the engine runs, so the common mistakes get a
// message that names the path. An existing folder as destination receives the backup under its own
// file name: "out" and a file "a.bin" give "out/a.bin". An existing target is refused, never
// overwritten.
int Commands::exportBackup(const std::string& backupID, const std::string& destination) {
  namespace fs = std::filesystem;
  std::string target = destination;
  // Without a backup file the engine says what is wrong with the backup itself.
  if (const auto file = manager_.backupFilePathForID(backupID)) {
    // With an error_code argument these queries report failure through their result instead of
    // throwing. The code itself is not looked at; a folder that cannot be examined fails one of
    // the checks below.
    std::error_code ignored;
    if (fs::is_directory(destination, ignored)) {
      target = (fs::path(destination) / platform::lastPathComponent(*file)).string();
    }
    // Looked at without following: a link there is something that exists, too.
    if (fs::exists(fs::symlink_status(target, ignored))) {
      return fail(
          format("%s already exists; delete it or give another destination", target.c_str()));
    }
    // A bare file name such as "copy.bin" has an empty parent path, which would fail the existence
    // check. The current folder stands in for it.
    fs::path folder = fs::path(target).parent_path();
    if (folder.empty()) {
      folder = ".";
    }
    if (!fs::exists(folder, ignored)) {
      return fail(format("cannot export to %s: the folder %s does not exist", target.c_str(),
                         folder.c_str()));
    }
    if (!fs::is_directory(folder, ignored)) {
      return fail(
          format("cannot export to %s: %s is not a folder", target.c_str(), folder.c_str()));
    }
  }
  Error error;
  if (!manager_.exportBackupWithID(backupID, target, &error)) {
    return fail(error, "the backup was not exported");
  }
  std::printf("Exported backup %s to %s\n", shown(backupID).c_str(), shown(target).c_str());
  return kExitOk;
}

// The path is made absolute before it becomes a file URL: "../a.bin" given in /home/u/x becomes
// /home/u/a.bin. lexically_normal removes the dots by text alone, without looking at links on
// disk.
int Commands::import(const std::string& file) {
  const auto url =
      platform::Url::fileUrlWithPath(std::filesystem::absolute(file).lexically_normal().string());
  const std::set<std::string> before = backupIDs(manager_);
  Error error;
  if (!runInBackground([&] { return manager_.importBackupFromURL(url, &error); })) {
    return fail(error, "the file was not imported");
  }
  // The engine reports success even when the new sidecar could not be written; then there is
  // no listed backup to show.
  const auto item = newBackup(manager_, before);
  // JSON output is null when the import succeeded but no new backup is listed, and the exit status
  // is still 0. Scripts have to expect null as well as an object.
  if (json_) {
    printJson(item ? toJson(*item) : json(nullptr));
    return kExitOk;
  }
  std::printf("Imported %s", shown(file).c_str());
  if (item) {
    std::printf(" as backup %s (%s)", shown(item->backupID).c_str(),
                shown(item->backupName).c_str());
  }
  std::printf("\n");
  return kExitOk;
}

int Commands::verify(const std::string& target) {
  std::string path = target;
  if (const auto file = manager_.backupFilePathForID(target)) {
    path = *file;
  } else if (findBackup(target)) {
    return fail(format("backup %s has no backup file", target.c_str()));
  } else if (std::error_code ignored; !std::filesystem::exists(target, ignored)) {
    return fail(format("no backup has the ID %s and no file is at that path", target.c_str()));
  }
  VerificationReport report;
  runInBackground([&] {
    report = manager_.verifyBackupFile(path);
    return report.ok();
  });
  return printVerdict(report, shown(path));
}

int Commands::printVerdict(const VerificationReport& report, const std::string& what) {
  if (json_) {
    printJson({{"ok", report.ok()}, {"problems", report.problems}});
  } else {
    for (const std::string& problem : report.problems) {
      std::printf("problem: %s\n", shown(problem).c_str());
    }
    if (report.ok()) {
      std::printf("verdict: OK, %s is whole and matches its digest\n", what.c_str());
    } else {
      std::printf("verdict: DAMAGED, %zu problem%s in %s\n", report.problems.size(),
                  report.problems.size() == 1 ? "" : "s", what.c_str());
    }
  }
  return report.ok() ? kExitOk : kExitFailed;
}

int Commands::junk() {
  const std::vector<JunkItem> items = manager_.findOrphanedBackupFiles();
  if (json_) {
    printJson(json(items));  // each item's keys as they are
    return kExitOk;
  }
  if (items.empty()) {
    std::printf("No leftovers in %s\n", shown(manager_.backupRootPath()).c_str());
    return kExitOk;
  }
  std::printf("%-6s  %10s  %s\n", "TYPE", "SIZE", "NAME: REASON");
  // Items are looked up by key with at(), which throws when a key is absent. Each item of the scan
  // must therefore carry type, size, name and reason; clean relies on path as well.
  for (const JunkItem& item : items) {
    std::printf("%-6s  %10s  %s: %s\n", shown(item.at("type")).c_str(),
                shown(item.at("size")).c_str(), shown(item.at("name")).c_str(),
                shown(item.at("reason")).c_str());
  }
  return kExitOk;
}

int Commands::clean(const std::vector<std::string>& names, bool all) {
  std::vector<JunkItem> targets;
  std::vector<std::pair<JunkItem, BackupItem>> left;
  const std::vector<JunkItem> scan = manager_.findOrphanedBackupFiles();
  if (all) {
    // What a listed backup is made of stays, whatever the scan says of it (damaged, named as
    // another app names its files, its file gone): the user may still want it, and naming it
    // removes it.
    std::map<std::string, BackupItem> ownedByBackup;
    for (const BackupItem& item : manager_.getAllBackups()) {
      if (const auto file = manager_.backupFilePathForID(item.backupID)) {
        ownedByBackup.emplace(*file, item);
      }
      // The sidecar, ".<ID>.meta" beside the backup files.
      ownedByBackup.emplace(platform::appendingPathComponent(manager_.backupRootPath(),
                                                             "." + item.backupID + ".meta"),
                            item);
    }
    for (const JunkItem& item : scan) {
      if (const auto owner = ownedByBackup.find(item.at("path")); owner != ownedByBackup.end()) {
        left.emplace_back(item, owner->second);
      } else {
        targets.push_back(item);
      }
    }
  } else {
    for (const std::string& name : names) {
      const auto found = std::find_if(
          scan.begin(), scan.end(), [&](const JunkItem& item) { return item.at("name") == name; });
      if (found == scan.end()) {
        // Nothing is deleted when one name is wrong: a typo must not cost the rest.
        return fail(format("%s is not a leftover of the backup folder; `tarsek junk` lists them",
                           name.c_str()));
      }
      targets.push_back(*found);
    }
  }
  if (targets.empty() && left.empty()) {
    std::printf("Nothing to clean in %s\n", shown(manager_.backupRootPath()).c_str());
    return kExitOk;
  }
  int status = kExitOk;
  for (const JunkItem& item : targets) {
    Error error;
    if (manager_.deleteOrphanedItem(item.at("path"), &error)) {
      std::printf("Removed %s (%s)\n", shown(item.at("name")).c_str(),
                  shown(item.at("size")).c_str());
    } else if (error.code == errors::kLocked &&
               error.localizedDescription == errors::kItemInUse.description) {
      // What a running operation works on is no leftover yet: passing it over is no failure.
      std::printf("Kept %s (%s): in use by the backup, restore or import that is running\n",
                  shown(item.at("name")).c_str(), shown(item.at("size")).c_str());
    } else if (error.code == errors::kLocked) {
      status = fail(Error(error.domain, error.code,
                          item.at("name") + " was not removed: " + error.localizedDescription),
                    "");
    } else {
      status = fail(format("%s could not be removed", item.at("name").c_str()));
    }
  }
  for (const auto& [item, backup] : left) {
    std::printf(
        "Left %s (%s): %s; it belongs to backup %s (%s), which `tarsek list` shows; "
        "name it to remove it\n",
        shown(item.at("name")).c_str(), shown(item.at("size")).c_str(),
        shown(item.at("reason")).c_str(), shown(backup.backupID).c_str(),
        shown(backup.backupName).c_str());
  }
  return status;
}

int Commands::cleanupPending() {
  const size_t before = manager_.pendingCleanupFolders().size();
  Error error;
  const bool ran = manager_.cleanupPendingFolders(&error);
  const size_t after = manager_.pendingCleanupFolders().size();
  std::printf("%zu folder%s waited for deletion; %zu removed, %zu still waiting\n", before,
              before == 1 ? "" : "s", before - std::min(before, after), after);
  return ran ? kExitOk : fail(error, "the pending folders were not retried");
}

int Commands::logs(const std::optional<std::string>& name) {
  // The log list is loaded before it is read, so the lookup and the listing both work on the files
  // present now.
  LogViewController& logger = manager_.logger();
  logger.loadLogFiles();
  const std::vector<LogItem> items = logger.logItems();
  if (name) {
    // The name is compared with the listed files and not joined to the folder, so a path such as
    // "../x" matches no entry and opens nothing.
    const auto found = std::find_if(items.begin(), items.end(),
                                    [&](const LogItem& item) { return item.fileName == *name; });
    if (found == items.end()) {
      return fail(
          format("no log file named %s in %s", name->c_str(), logger.logsDirectory().c_str()));
    }
    std::ifstream in(found->filePath, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A failed open sets failbit without eofbit and is caught here. An empty log opens normally,
    // prints nothing and succeeds.
    if (!in && !in.eof()) {
      return fail(format("%s cannot be read", found->filePath.c_str()));
    }
    // The log is written by length and unescaped, so NUL bytes and the original text come out
    // unchanged. The JSON option has no effect on this branch.
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return kExitOk;
  }
  if (json_) {
    json out = json::array();
    for (const LogItem& item : items) {
      out.push_back({{"name", item.fileName},
                     {"size", item.fileSize},
                     {"createdDate", item.createdDate ? json(platform::iso8601(*item.createdDate))
                                                      : json(nullptr)}});
    }
    printJson(out);
    return kExitOk;
  }
  if (items.empty()) {
    std::printf("No log files in %s\n", shown(logger.logsDirectory()).c_str());
    return kExitOk;
  }
  for (const LogItem& item : items) {
    // The formatted date is a temporary that lives until the end of the whole printf call, so its
    // c_str() may be used here. Storing that pointer in a variable first would leave it dangling.
    std::printf("%-19s  %10s  %s\n",
                item.createdDate
                    ? platform::formatDate(*item.createdDate, "yyyy-MM-dd HH:mm:ss").c_str()
                    : "-",
                BackupManager::formatFileSize(item.fileSize).c_str(), shown(item.fileName).c_str());
  }
  return kExitOk;
}

// Collects and checks all input before the first setting is changed, so a missing or malformed
// value leaves the stored configuration as it was. New checks belong above the first setInteger
// for the same reason.
int Commands::cloudSetup(const CloudSetup& setup) {
  const char* service = setup.google ? "Google Drive" : "Dropbox";
  const std::string clientKey = setup.google ? keys::kGoogleDriveClientID : keys::kDropboxAppKey;
  // An option wins over the stored credential, so a later setup that only replaces the secret and
  // token need not repeat the client ID.
  const std::optional<std::string> clientID =
      setup.clientID ? setup.clientID : manager_.credentialForKey(clientKey);
  if (!clientID || clientID->empty()) {
    return fail(format("%s needs %s", service,
                       setup.google ? "a client ID (--client-id)" : "an app key (--app-key)"));
  }
  // Standard input must supply the secret on the first line and the refresh token on the second.
  // Both are read before either is checked.
  const std::optional<std::string> secret =
      readSecretLine(stdin, setup.google ? "Google client secret: " : "Dropbox app secret: ");
  const std::optional<std::string> refreshToken = readSecretLine(stdin, "Refresh token: ");
  if (!secret || secret->empty() || !refreshToken || refreshToken->empty()) {
    return fail(format("%s needs the %s and the refresh token on standard input, one a line",
                       service, setup.google ? "client secret" : "app secret"));
  }
  // Google's refresh tokens all begin so; anything else was pasted from the wrong field.
  if (setup.google && !refreshToken->starts_with("1//")) {
    return fail("the refresh token is not a Google refresh token: it must begin with \"1//\"");
  }
  platform::Settings& settings = manager_.defaults();
  const std::string folderKey = setup.google ? keys::kGoogleDriveFolder : keys::kDropboxPath;
  const std::string folder =
      setup.folder.value_or(settings.stringForKey(folderKey).value_or("TarsekBackups"));
  // An explicit limit is taken as given, even 0, which the summary below reports as keeping every
  // backup. Without one, a positive stored limit is kept, and a stored 0 or less becomes 5.
  const int64_t storedMax = settings.integerForKey(keys::kMaxCloudBackups);
  const long long maxBackups = setup.maxBackups.value_or(storedMax > 0 ? storedMax : 5);

  settings.setInteger(setup.google ? 0 : 1, keys::kCloudStorageType);
  manager_.setCredential(*clientID, clientKey);
  manager_.setCredential(*secret,
                         setup.google ? keys::kGoogleDriveClientSecret : keys::kDropboxAppSecret);
  manager_.setCredential(
      *refreshToken, setup.google ? keys::kGoogleDriveRefreshToken : keys::kDropboxRefreshToken);
  manager_.setCredential(folder, folderKey);
  settings.setBool(true, keys::kCloudBackupConfigured);
  settings.setInteger(maxBackups, keys::kMaxCloudBackups);
  Error error;
  if (!settings.synchronize(&error)) {
    return fail(error, "the configuration could not be saved");
  }
  if (json_) {
    printJson({{"service", setup.google ? "google" : "dropbox"},
               {"clientID", *clientID},
               {"folder", folder},
               {"maxCloudBackups", maxBackups}});
  } else {
    std::printf("Saved the %s configuration: folder %s, keeping %s\n", service,
                shown(folder).c_str(),
                maxBackups > 0 ? format("%lld backups", maxBackups).c_str() : "every backup");
  }
  return kExitOk;
}

// Waits for the completion callback on the main queue and maps the answer to a word and a status.
// Only `valid` exits with 0. With JSON the message is already part of the object on stdout, so
// nothing is added on stderr.
int Commands::cloudCheck() {
  dispatch::Runtime& runtime = manager_.runtime();
  TokenValidity result = TokenValidity::invalid;
  std::optional<std::string> message;
  manager_.checkCloudTokenValidityWithCompletion(
      [&](TokenValidity validity, const std::optional<std::string>& text) {
        result = validity;
        message = text;
        runtime.mainQueue().stop();
      });
  runtime.mainQueue().run();
  const char* word = result == TokenValidity::valid     ? "valid"
                     : result == TokenValidity::invalid ? "invalid"
                                                        : "unreachable";
  if (json_) {
    printJson({{"result", word}, {"message", message ? json(*message) : json(nullptr)}});
  } else if (result == TokenValidity::valid) {
    std::printf("The cloud configuration works: the service gave an access token\n");
  }
  if (result == TokenValidity::valid) {
    return kExitOk;
  }
  return json_ ? kExitFailed : fail(format("%s (%s)", message.value_or("").c_str(), word));
}

int Commands::upload(const std::string& backupID) {
  const std::optional<BackupItem> item = findBackup(backupID);
  if (!item) {
    return fail(errors::kBackupNotFound.error(), "backup not found");
  }
  dispatch::Runtime& runtime = manager_.runtime();
  bool uploaded = false;
  manager_.uploadBackupToCloud(*item, [&](bool success) {
    uploaded = success;
    runtime.mainQueue().stop();
  });
  runtime.mainQueue().run();
  progress_.finish();
  // The retention pass that follows an upload is not awaited by it; the process is.
  manager_.notifyWhenCloudIdle([&runtime] { runtime.mainQueue().stop(); });
  runtime.mainQueue().run();
  if (!uploaded) {
    // What went wrong last in the upload's requests, when one of them failed.
    const std::string last = manager_.lastCloudFailure();
    return fail("the upload failed; `tarsek logs` shows why" + (last.empty() ? "" : ": " + last));
  }
  if (json_) {
    printJson(toJson(*item));
  } else {
    std::printf("Uploaded %s\n", shown(item->backupName).c_str());
  }
  return kExitOk;
}

int Commands::cloudFolders() {
  dispatch::Runtime& runtime = manager_.runtime();
  std::optional<std::vector<CloudFolderEntry>> entries;
  std::optional<Error> error;
  manager_.listCloudBundleFolders([&](const auto& found, const auto& failure) {
    entries = found;
    error = failure;
    runtime.mainQueue().stop();
  });
  runtime.mainQueue().run();
  // No value means the listing failed; an empty list is a success and is reported as such further
  // down.
  if (!entries) {
    return fail(error.value_or(Error()), "the cloud folders could not be listed");
  }
  const std::string& own = manager_.host().bundleIdentifier();
  if (json_) {
    json out = json::array();
    for (const CloudFolderEntry& entry : *entries) {
      out.push_back({{"id", entry.at("id")},
                     {"name", entry.at("name")},
                     {"current", entry.at("name") == own}});
    }
    printJson(out);
    return kExitOk;
  }
  if (entries->empty()) {
    std::printf("No application folders in the cloud\n");
  }
  for (const CloudFolderEntry& entry : *entries) {
    std::printf("%s %s  %s\n", entry.at("name") == own ? "✓" : " ", shown(entry.at("name")).c_str(),
                shown(entry.at("id")).c_str());
  }
  return kExitOk;
}

// Fetches the folder's backups and waits for the answer. On failure it has already printed the
// error and set `*status`, so callers just return that status. On success `*status` is left
// untouched.
std::optional<std::vector<BackupItem>> Commands::cloudBackups(const std::string& folderID,
                                                              int* status) {
  dispatch::Runtime& runtime = manager_.runtime();
  std::optional<std::vector<BackupItem>> backups;
  std::optional<Error> error;
  manager_.listCloudBackupsInBundleFolder(folderID, [&](const auto& found, const auto& failure) {
    backups = found;
    error = failure;
    runtime.mainQueue().stop();
  });
  runtime.mainQueue().run();
  if (!backups) {
    *status = fail(error.value_or(Error()), "the cloud backups could not be listed");
  }
  return backups;
}

std::optional<BackupItem> Commands::cloudBackup(const std::string& folderID,
                                                const std::string& backupID, int* status) {
  const auto backups = cloudBackups(folderID, status);
  if (!backups) {
    return std::nullopt;
  }
  const auto item = std::find_if(backups->begin(), backups->end(),
                                 [&](const BackupItem& b) { return b.backupID == backupID; });
  if (item == backups->end()) {
    *status = fail(errors::kBackupNotFound.error(), "backup not found");
    return std::nullopt;
  }
  return *item;
}

int Commands::cloudList(const std::string& folderID) {
  int status = kExitOk;
  const auto backups = cloudBackups(folderID, &status);
  if (!backups) {
    return status;
  }
  if (json_) {
    json out = json::array();
    for (const BackupItem& item : *backups) {
      out.push_back(toJson(item));
    }
    printJson(out);
    return kExitOk;
  }
  if (backups->empty()) {
    std::printf("No backups in this folder\n");
  }
  for (const BackupItem& item : *backups) {
    std::printf("%-10s  %s  %s\n", BackupManager::formatFileSize(item.size).c_str(),
                shown(item.backupName).c_str(), shown(item.backupID).c_str());
  }
  return kExitOk;
}

int Commands::cloudVerify(const std::string& folderID, const std::string& backupID) {
  int status = kExitOk;
  const auto item = cloudBackup(folderID, backupID, &status);
  if (!item) {
    return status;
  }
  std::optional<VerificationReport> report;
  Error error;
  runInBackground([&] {
    report = manager_.verifyCloudBackup(*item, &error);
    return report.has_value();
  });
  if (!report) {
    return fail(error, "the cloud backup could not be read through");
  }
  return printVerdict(*report,
                      shown(item->backupName) + " (" + shown(item->backupID) + ") in the cloud");
}

int Commands::cloudImport(const std::string& folderID, const std::string& backupID) {
  int status = kExitOk;
  const auto item = cloudBackup(folderID, backupID, &status);
  if (!item) {
    return status;
  }
  dispatch::Runtime& runtime = manager_.runtime();
  std::optional<platform::Url> file;
  std::optional<Error> error;
  manager_.downloadBackupFromCloud(
      *item,
      [this](const std::string& text, float fraction, const std::string& detail) {
        progress_.update(text, fraction, detail);
      },
      [&](const auto& downloaded, const auto& failure) {
        file = downloaded;
        error = failure;
        runtime.mainQueue().stop();
      });
  runtime.mainQueue().run();
  if (!file || error) {
    progress_.finish();
    if (file) {
      manager_.removeDownloadedBackup(*file);
    }
    return fail(error.value_or(Error()), "the download failed");
  }
  const std::set<std::string> before = backupIDs(manager_);
  Error importError;
  const bool imported =
      runInBackground([&] { return manager_.importBackupFromURL(*file, &importError); });
  // Whatever the import made of it, the downloaded copy has served.
  manager_.removeDownloadedBackup(*file);
  if (!imported) {
    return fail(importError, "the import failed");
  }
  const std::optional<BackupItem> made = newBackup(manager_, before);
  if (json_) {
    printJson(made ? toJson(*made) : json(nullptr));
  } else {
    std::printf("Imported %s\n", shown(made ? made->backupName : item->backupName).c_str());
  }
  return kExitOk;
}

}  // namespace tarsek::tools
