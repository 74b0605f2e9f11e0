// tarsek: the backup engine on the command line, acting as the host application of a host
// folder (Bundle/, Data/, Keychain/).
//
//   tarsek [--host DIR] [--json] [--quiet] COMMAND [ARGS]
//   tarsek help [COMMAND] | --help | --version

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/host.h"
#include "platform/system_log.h"
#include "platform/time_zone.h"
#include "tarsek/backup_manager.h"
#include "tarsek/library.h"
#include "tools/commands.h"
#include "tools/progress_bar.h"
#include "tools/terminal_text.h"

namespace tools = tarsek::tools;

int main(int argc, char** argv) {
  CLI::App app{"Backs up, checks and restores the data of the host application in a host folder.",
               "tarsek"};
  // A missing or unknown command is answered below, in the command line's own words.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", tarsek::libraryVersion());
  app.fallthrough();  // global options may also follow the command
  std::optional<std::string> hostFolder;
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  app.add_option("--host", hostFolder,
                 "the host folder (Bundle/, Data/, Keychain/); default: $TARSEK_HOST");
  app.add_flag("--json", json, "print machine-readable JSON on stdout instead of tables");
  app.add_flag("-q,--quiet", quiet, "no progress bar");
  app.add_flag("-v,--verbose", verbose, "echo the engine's system-log lines on stderr");
  app.footer(
      "Local times are in the zone that $TARSEK_TIME_ZONE names (a tz database name such as "
      "Asia/Ho_Chi_Minh, or a POSIX TZ rule), else in $TZ's, else in the machine's.");

  std::optional<std::string> name;
  std::string id;
  std::string path;
  std::vector<std::string> names;
  bool all = false;
  auto* backup = app.add_subcommand("backup", "make a backup; prints its ID, name, file and size");
  backup->add_option("name", name,
                     "the backup's name (default: bundle identifier and time; a name beginning "
                     "with Auto makes an automatic backup)");
  auto* list = app.add_subcommand("list", "the backups, newest first");
  auto* restore = app.add_subcommand("restore", "write a backup back into the container");
  restore->add_option("id", id, "backup ID")->required();
  auto* remove = app.add_subcommand("delete", "delete a backup file and its description");
  remove->add_option("id", id, "backup ID")->required();
  auto* exportBackup = app.add_subcommand("export", "copy a backup file out");
  exportBackup->add_option("id", id, "backup ID")->required();
  exportBackup
      ->add_option("dest", path,
                   "destination file, or a folder to write it into under its own name")
      ->required();
  auto* import = app.add_subcommand("import", "take in a .tarsekbackup file");
  import->add_option("file", path, "the file")->required();
  auto* verify = app.add_subcommand("verify", "check a backup without restoring it");
  verify->add_option("target", path, "backup ID or backup file")->required();
  auto* junk = app.add_subcommand("junk", "leftovers in the backup folder, with the reason");
  auto* clean = app.add_subcommand("clean", "delete leftovers that `junk` lists");
  auto* namesOption = clean->add_option("names", names, "names as `junk` lists them");
  clean->add_flag("--all", all, "every leftover")->excludes(namesOption);
  clean->require_option(1);
  auto* cleanupPending =
      app.add_subcommand("cleanup-pending", "retry the folders that could not be deleted");
  auto* logs = app.add_subcommand("logs", "the log files, newest first, or one of them");
  logs->add_option("name", name, "print this log file");
  auto* cloud = app.add_subcommand(
      "cloud", "the cloud: setup, check, folders, list, import, verify (upload sends a backup)");
  cloud->require_subcommand(1);
  auto* cloudSetup = cloud->add_subcommand(
      "setup",
      "store a Google Drive or Dropbox configuration; the secret, then the refresh token, are "
      "read from standard input, one a line (asked for without echo on a terminal)");
  cloudSetup->require_subcommand(1);
  tools::Commands::CloudSetup setupGoogle;
  auto* setupGoogleCommand = cloudSetup->add_subcommand("google", "Google Drive");
  setupGoogleCommand->add_option("--client-id", setupGoogle.clientID,
                                 "the OAuth client ID of your Google Cloud project");
  setupGoogleCommand->add_option("--folder", setupGoogle.folder,
                                 "the backup folder in your Drive (default: TarsekBackups)");
  setupGoogleCommand->add_option("--max", setupGoogle.maxBackups,
                                 "backups kept per application; 0 keeps all (default: 5)");
  tools::Commands::CloudSetup setupDropbox;
  setupDropbox.google = false;
  auto* setupDropboxCommand = cloudSetup->add_subcommand("dropbox", "Dropbox");
  setupDropboxCommand->add_option("--app-key", setupDropbox.clientID,
                                  "the app key of your Dropbox app");
  setupDropboxCommand->add_option("--path", setupDropbox.folder,
                                  "the backup folder in your Dropbox (default: TarsekBackups)");
  setupDropboxCommand->add_option("--max", setupDropbox.maxBackups,
                                  "backups kept per application; 0 keeps all (default: 5)");
  auto* cloudCheck = cloud->add_subcommand(
      "check", "ask the configured service for an access token (exit 0: it gave one)");
  auto* cloudFolders =
      cloud->add_subcommand("folders", "the application folders in the cloud, this host's marked");
  std::string folderID;
  auto* cloudList = cloud->add_subcommand("list", "the backups in one application folder");
  cloudList->add_option("folder", folderID, "folder ID as `cloud folders` shows it")->required();
  auto* cloudImport = cloud->add_subcommand(
      "import", "download a cloud backup, import it, and remove the downloaded file");
  cloudImport->add_option("folder", folderID, "folder ID")->required();
  cloudImport->add_option("backup", id, "backup ID as `cloud list` shows it")->required();
  auto* cloudVerify = cloud->add_subcommand(
      "verify", "check a cloud backup as `verify` does, reading it in place (no copy is kept)");
  cloudVerify->add_option("folder", folderID, "folder ID")->required();
  cloudVerify->add_option("backup", id, "backup ID as `cloud list` shows it")->required();
  auto* upload = app.add_subcommand("upload", "send a backup to the configured cloud service");
  upload->add_option("id", id, "backup ID")->required();
  std::optional<std::string> topic;
  auto* help = app.add_subcommand("help", "this help, or the help of one command");
  help->add_option("command", topic, "the command");

  const auto unknownCommand = [](const std::string& word) {
    std::fprintf(stderr, "error: unknown command \"%s\"; `tarsek help` lists the commands\n",
                 tools::printableText(word).c_str());
    return tools::kExitUsage;
  };
  // Once a command is parsed, CLI11 gives that command's help instead.
  const std::string mainHelp = app.help();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A first word that is neither an option nor a command is left over with no command run.
    if (e.get_exit_code() != 0 && app.get_subcommands().empty()) {
      if (const std::vector<std::string> extras = app.remaining();
          !extras.empty() && !extras.front().starts_with("-")) {
        return unknownCommand(extras.front());
      }
    }
    return app.exit(e) == 0 ? tools::kExitOk : tools::kExitUsage;
  }
  if (help->parsed()) {
    if (!topic) {
      std::printf("%s", mainHelp.c_str());
      return tools::kExitOk;
    }
    const auto commands =
        app.get_subcommands([&](CLI::App* command) { return command->get_name() == *topic; });
    if (commands.empty()) {
      return unknownCommand(*topic);
    }
    // As `tarsek COMMAND --help` prints it.
    std::printf("%s", commands.front()->help(app.get_name()).c_str());
    return tools::kExitOk;
  }
  if (app.get_subcommands().empty()) {
    std::fprintf(stderr, "error: no command given; `tarsek help` lists the commands\n");
    return tools::kExitUsage;
  }
  tarsek::platform::syslog::setEchoToStderr(verbose);

  // A zone setting that cannot be read would otherwise give way to TZ or the machine's zone
  // with no more than a log line.
  if (const char* zone = std::getenv(tarsek::platform::kTimeZoneSettingVariable);
      zone != nullptr && *zone != '\0') {
    tarsek::Error zoneError;
    if (!tarsek::platform::TimeZone::fromSetting(zone, &zoneError)) {
      std::fprintf(stderr, "error: %s: %s\n", tarsek::platform::kTimeZoneSettingVariable,
                   zoneError.localizedDescription.c_str());
      return tools::kExitUsage;
    }
  }

  if (!hostFolder) {
    if (const char* fromEnvironment = std::getenv("TARSEK_HOST");
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
      hostFolder = fromEnvironment;
    } else {
      std::fprintf(stderr, "error: no host folder: give --host DIR or set TARSEK_HOST\n");
      return tools::kExitUsage;
    }
  }
  tarsek::Error error;
  // Commands that only read leave a container without its folders as it is.
  const bool readsOnly = list->parsed() || junk->parsed() || logs->parsed() || verify->parsed() ||
                         exportBackup->parsed() || cloudCheck->parsed() || cloudFolders->parsed() ||
                         cloudList->parsed() || cloudVerify->parsed();
  auto host =
      tarsek::platform::Host::open(*hostFolder, &error,
                                   readsOnly ? tarsek::platform::Host::MissingFolders::leave
                                             : tarsek::platform::Host::MissingFolders::create);
  if (!host) {
    return tools::fail(error, "the host folder cannot be opened");
  }
  tarsek::platform::Host::setCurrent(*host);
  tarsek::BackupManager* engine = tarsek::BackupManager::sharedManager(&error);
  if (engine == nullptr) {
    return tools::fail(error, "the engine cannot start on this host folder");
  }
  tarsek::BackupManager& manager = *engine;
  tools::ProgressBar progress(stderr, !quiet && isatty(STDERR_FILENO) == 1);
  manager.setProgressCallback(
      [&progress](const std::string& status, float fraction, const std::string& detail) {
        progress.update(status, fraction, detail);
      });
  tools::Commands commands(manager, progress, json, verbose);

  if (backup->parsed()) {
    return commands.backup(name);
  }
  if (list->parsed()) {
    return commands.list();
  }
  if (restore->parsed()) {
    return commands.restore(id);
  }
  if (remove->parsed()) {
    return commands.remove(id);
  }
  if (exportBackup->parsed()) {
    return commands.exportBackup(id, path);
  }
  if (import->parsed()) {
    return commands.import(path);
  }
  if (verify->parsed()) {
    return commands.verify(path);
  }
  if (junk->parsed()) {
    return commands.junk();
  }
  if (clean->parsed()) {
    return commands.clean(names, all);
  }
  if (cleanupPending->parsed()) {
    return commands.cleanupPending();
  }
  if (logs->parsed()) {
    return commands.logs(name);
  }
  if (setupGoogleCommand->parsed()) {
    return commands.cloudSetup(setupGoogle);
  }
  if (setupDropboxCommand->parsed()) {
    return commands.cloudSetup(setupDropbox);
  }
  if (cloudCheck->parsed()) {
    return commands.cloudCheck();
  }
  if (cloudFolders->parsed()) {
    return commands.cloudFolders();
  }
  if (cloudList->parsed()) {
    return commands.cloudList(folderID);
  }
  if (cloudImport->parsed()) {
    return commands.cloudImport(folderID, id);
  }
  if (cloudVerify->parsed()) {
    return commands.cloudVerify(folderID, id);
  }
  if (upload->parsed()) {
    return commands.upload(id);
  }
  return tools::kExitUsage;
}
