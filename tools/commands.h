#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarsek/backup_manager.h"
#include "tools/progress_bar.h"

namespace tarsek::tools {

// Exit statuses of the command line.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the operation failed; the reason is on stderr
inline constexpr int kExitUsage = 2;   // the command line itself is wrong

// The commands of `tarsek`, each over the engine of the current host. Results go to stdout
// (a table, or JSON when asked), errors to stderr as "error: " and the description, progress
// to the bar. Each returns the exit status. Called on the main thread, which runs the main
// queue while long operations work on a background queue.
class Commands {
 public:
  // `verbose` adds details to warnings (the files a backup left out).
  Commands(BackupManager& manager, ProgressBar& progress, bool json, bool verbose = false)
      : manager_(manager), progress_(progress), json_(json), verbose_(verbose) {}

  int backup(const std::optional<std::string>& name);
  int list();
  int restore(const std::string& backupID);
  int remove(const std::string& backupID);
  int exportBackup(const std::string& backupID, const std::string& destination);
  int import(const std::string& file);
  // `target` is a listed backup's ID, else the path of a backup file.
  int verify(const std::string& target);
  int junk();
  // Deletes leftovers that a scan made now lists, by name; refuses every other name.
  int clean(const std::vector<std::string>& names, bool all);
  int cleanupPending();
  int logs(const std::optional<std::string>& name);

  // What `cloud setup` stores besides the secrets; what is not given keeps its stored value,
  // else the configuration screen's default.
  struct CloudSetup {
    bool google = true;
    std::optional<std::string> clientID;  // Google client ID or Dropbox app key
    std::optional<std::string> folder;    // Drive folder name or Dropbox path
    std::optional<long long> maxBackups;
  };
  // Reads the secret (client secret or app secret), then the refresh token, from standard
  // input, checks them as the configuration screen's save does and stores the configuration.
  int cloudSetup(const CloudSetup& setup);
  // Asks the configured service for an access token: exit 0 when it gives one.
  int cloudCheck();
  // Sends a listed backup to the configured service.
  int upload(const std::string& backupID);
  // The application folders in the cloud, the host's own marked.
  int cloudFolders();
  // The backups in one application folder.
  int cloudList(const std::string& folderID);
  // Downloads one backup of a folder, imports it and removes the downloaded file.
  int cloudImport(const std::string& folderID, const std::string& backupID);
  // Checks one backup of a folder as `verify` does, reading it from the service in place.
  int cloudVerify(const std::string& folderID, const std::string& backupID);

 private:
  // Runs `work` on a background queue while this thread runs the main queue, which delivers
  // progress; ends the progress line once `work` is done.
  bool runInBackground(const std::function<bool()>& work);
  std::optional<BackupItem> findBackup(const std::string& backupID);
  // The backups of a cloud folder, waited for on the main queue; nothing (after printing the
  // error) when the listing fails.
  std::optional<std::vector<BackupItem>> cloudBackups(const std::string& folderID, int* status);
  // The backup listed as `backupID` in a cloud folder; nothing (after printing why) when the
  // listing fails or does not hold it.
  std::optional<BackupItem> cloudBackup(const std::string& folderID, const std::string& backupID,
                                        int* status);
  // A check's problems and verdict on `what` (already shown safe), or its JSON; the exit
  // status: 0 for a whole backup, 1 for a damaged one.
  int printVerdict(const VerificationReport& report, const std::string& what);

  BackupManager& manager_;
  ProgressBar& progress_;
  bool json_;
  bool verbose_;
};

// Prints "error: <description> (domain <domain>, code <code>)" on stderr and returns
// kExitFailed. An error without a domain prints `fallback` alone.
int fail(const Error& error, const std::string& fallback);
int fail(const std::string& message);

}  // namespace tarsek::tools
