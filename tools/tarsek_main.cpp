// tarsek: the backup engine on the command line, acting as the host application of a host
// folder (Bundle/, Data/, Keychain/).
//
//   tarsek [--host DIR] [--json] [--quiet] COMMAND [ARGS]
//   tarsek help [COMMAND] | --help | --version

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/system_log.h"
#include "platform/time_zone.h"
#include "tarsek/backup_manager.h"
#include "tarsek/library.h"
#include "tools/commands.h"
#include "tools/progress_bar.h"
#include "tools/terminal_text.h"

namespace tools = tarsek::tools;

namespace {

// What the command line's options and arguments are parsed into.
struct Arguments {
  std::optional<std::string> hostFolder;
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  std::optional<std::string> name;
  std::string id;
  std::string path;
  std::vector<std::string> names;
  bool all = false;
  tools::Commands::CloudSetup setupGoogle;
  tools::Commands::CloudSetup setupDropbox;
  std::string folderID;
  std::optional<std::string> topic;
};

// One command of the engine: the parser's command, whether it only reads the host folder, and
// what it runs once the engine has started.
struct Command {
  CLI::App* parser;
  bool readsOnly;
  std::function<int(tools::Commands&)> run;
};

void addGlobalOptions(CLI::App& app, Arguments& arguments) {
  // A missing or unknown command is answered by `main`, in the command line's own words.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", tarsek::libraryVersion());
  app.fallthrough();  // global options may also follow the command
  app.add_option("--host", arguments.hostFolder,
                 "the host folder (Bundle/, Data/, Keychain/); default: $TARSEK_HOST");
  app.add_flag("--json", arguments.json, "print machine-readable JSON on stdout instead of tables");
  app.add_flag("-q,--quiet", arguments.quiet, "no progress bar");
  app.add_flag("-v,--verbose", arguments.verbose, "echo the engine's system-log lines on stderr");
  app.footer(
      "Local times are in the zone that $TARSEK_TIME_ZONE names (a tz database name such as "
      "Asia/Ho_Chi_Minh, or a POSIX TZ rule), else in $TZ's, else in the machine's.");
}

// The commands on the backups of this host folder, in the order the help lists them.
void addLocalCommands(CLI::App& app, Arguments& a, std::vector<Command>& commands) {
  auto* backup = app.add_subcommand("backup", "make a backup; prints its ID, name, file and size");
  backup->add_option("name", a.name,
                     "the backup's name (default: bundle identifier and time; a name beginning "
                     "with Auto makes an automatic backup)");
  commands.push_back({backup, false, [&a](tools::Commands& c) { return c.backup(a.name); }});
  auto* list = app.add_subcommand("list", "the backups, newest first");
  commands.push_back({list, true, [](tools::Commands& c) { return c.list(); }});
  auto* restore = app.add_subcommand("restore", "write a backup back into the container");
  restore->add_option("id", a.id, "backup ID")->required();
  commands.push_back({restore, false, [&a](tools::Commands& c) { return c.restore(a.id); }});
  auto* remove = app.add_subcommand("delete", "delete a backup file and its description");
  remove->add_option("id", a.id, "backup ID")->required();
  commands.push_back({remove, false, [&a](tools::Commands& c) { return c.remove(a.id); }});
  auto* exportBackup = app.add_subcommand("export", "copy a backup file out");
  exportBackup->add_option("id", a.id, "backup ID")->required();
  exportBackup
      ->add_option("dest", a.path,
                   "destination file, or a folder to write it into under its own name")
      ->required();
  commands.push_back(
      {exportBackup, true, [&a](tools::Commands& c) { return c.exportBackup(a.id, a.path); }});
  auto* import = app.add_subcommand("import", "take in a .tarsekbackup file");
  import->add_option("file", a.path, "the file")->required();
  commands.push_back({import, false, [&a](tools::Commands& c) { return c.import(a.path); }});
  auto* verify = app.add_subcommand("verify", "check a backup without restoring it");
  verify->add_option("target", a.path, "backup ID or backup file")->required();
  commands.push_back({verify, true, [&a](tools::Commands& c) { return c.verify(a.path); }});
  auto* junk = app.add_subcommand("junk", "leftovers in the backup folder, with the reason");
  commands.push_back({junk, true, [](tools::Commands& c) { return c.junk(); }});
  auto* clean = app.add_subcommand("clean", "delete leftovers that `junk` lists");
  auto* namesOption = clean->add_option("names", a.names, "names as `junk` lists them");
  clean->add_flag("--all", a.all, "every leftover")->excludes(namesOption);
  clean->require_option(1);
  commands.push_back({clean, false, [&a](tools::Commands& c) { return c.clean(a.names, a.all); }});
  auto* cleanupPending =
      app.add_subcommand("cleanup-pending", "retry the folders that could not be deleted");
  commands.push_back(
      {cleanupPending, false, [](tools::Commands& c) { return c.cleanupPending(); }});
  auto* logs = app.add_subcommand("logs", "the log files, newest first, or one of them");
  logs->add_option("name", a.name, "print this log file");
  commands.push_back({logs, true, [&a](tools::Commands& c) { return c.logs(a.name); }});
}

void addCloudSetupCommands(CLI::App& cloud, Arguments& a, std::vector<Command>& commands) {
  auto* cloudSetup = cloud.add_subcommand(
      "setup",
      "store a Google Drive or Dropbox configuration; the secret, then the refresh token, are "
      "read from standard input, one a line (asked for without echo on a terminal)");
  cloudSetup->require_subcommand(1);
  auto* setupGoogleCommand = cloudSetup->add_subcommand("google", "Google Drive");
  setupGoogleCommand->add_option("--client-id", a.setupGoogle.clientID,
                                 "the OAuth client ID of your Google Cloud project");
  setupGoogleCommand->add_option("--folder", a.setupGoogle.folder,
                                 "the backup folder in your Drive (default: TarsekBackups)");
  setupGoogleCommand->add_option("--max", a.setupGoogle.maxBackups,
                                 "backups kept per application; 0 keeps all (default: 5)");
  commands.push_back({setupGoogleCommand, false,
                      [&a](tools::Commands& c) { return c.cloudSetup(a.setupGoogle); }});
  a.setupDropbox.google = false;
  auto* setupDropboxCommand = cloudSetup->add_subcommand("dropbox", "Dropbox");
  setupDropboxCommand->add_option("--app-key", a.setupDropbox.clientID,
                                  "the app key of your Dropbox app");
  setupDropboxCommand->add_option("--path", a.setupDropbox.folder,
                                  "the backup folder in your Dropbox (default: TarsekBackups)");
  setupDropboxCommand->add_option("--max", a.setupDropbox.maxBackups,
                                  "backups kept per application; 0 keeps all (default: 5)");
  commands.push_back({setupDropboxCommand, false,
                      [&a](tools::Commands& c) { return c.cloudSetup(a.setupDropbox); }});
}

// The cloud's commands and `upload`, in the order the help lists them.
void addCloudCommands(CLI::App& app, Arguments& a, std::vector<Command>& commands) {
  auto* cloud = app.add_subcommand(
      "cloud", "the cloud: setup, check, folders, list, import, verify (upload sends a backup)");
  cloud->require_subcommand(1);
  addCloudSetupCommands(*cloud, a, commands);
  auto* cloudCheck = cloud->add_subcommand(
      "check", "ask the configured service for an access token (exit 0: it gave one)");
  commands.push_back({cloudCheck, true, [](tools::Commands& c) { return c.cloudCheck(); }});
  auto* cloudFolders =
      cloud->add_subcommand("folders", "the application folders in the cloud, this host's marked");
  commands.push_back({cloudFolders, true, [](tools::Commands& c) { return c.cloudFolders(); }});
  auto* cloudList = cloud->add_subcommand("list", "the backups in one application folder");
  cloudList->add_option("folder", a.folderID, "folder ID as `cloud folders` shows it")->required();
  commands.push_back(
      {cloudList, true, [&a](tools::Commands& c) { return c.cloudList(a.folderID); }});
  auto* cloudImport = cloud->add_subcommand(
      "import", "download a cloud backup, import it, and remove the downloaded file");
  cloudImport->add_option("folder", a.folderID, "folder ID")->required();
  cloudImport->add_option("backup", a.id, "backup ID as `cloud list` shows it")->required();
  commands.push_back(
      {cloudImport, false, [&a](tools::Commands& c) { return c.cloudImport(a.folderID, a.id); }});
  auto* cloudVerify = cloud->add_subcommand(
      "verify", "check a cloud backup as `verify` does, reading it in place (no copy is kept)");
  cloudVerify->add_option("folder", a.folderID, "folder ID")->required();
  cloudVerify->add_option("backup", a.id, "backup ID as `cloud list` shows it")->required();
  commands.push_back(
      {cloudVerify, true, [&a](tools::Commands& c) { return c.cloudVerify(a.folderID, a.id); }});
  auto* upload = app.add_subcommand("upload", "send a backup to the configured cloud service");
  upload->add_option("id", a.id, "backup ID")->required();
  commands.push_back({upload, false, [&a](tools::Commands& c) { return c.upload(a.id); }});
}

int unknownCommand(const std::string& word) {
  std::fprintf(stderr, "error: unknown command \"%s\"; `tarsek help` lists the commands\n",
               tools::printableText(word).c_str());
  return tools::kExitUsage;
}

// The exit code when parsing ends the run (a parse error, --help, --version), else nothing.
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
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
  return std::nullopt;
}

int printHelp(CLI::App& app, const std::optional<std::string>& topic, const std::string& mainHelp) {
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

// A zone setting that cannot be read would otherwise give way to TZ or the machine's zone
// with no more than a log line.
bool timeZoneSettingReads() {
  const char* zone = std::getenv(tarsek::platform::kTimeZoneSettingVariable);
  if (zone == nullptr || *zone == '\0') {
    return true;
  }
  tarsek::Error zoneError;
  if (!tarsek::platform::TimeZone::fromSetting(zone, &zoneError)) {
    std::fprintf(stderr, "error: %s: %s\n", tarsek::platform::kTimeZoneSettingVariable,
                 zoneError.localizedDescription.c_str());
    return false;
  }
  return true;
}

// --host, else $TARSEK_HOST; nothing, with the reason printed, without either.
std::optional<std::string> hostFolderFrom(const Arguments& arguments) {
  if (arguments.hostFolder) {
    return arguments.hostFolder;
  }
  if (const char* fromEnvironment = std::getenv("TARSEK_HOST");
      fromEnvironment != nullptr && *fromEnvironment != '\0') {
    return std::string(fromEnvironment);
  }
  std::fprintf(stderr, "error: no host folder: give --host DIR or set TARSEK_HOST\n");
  return std::nullopt;
}

// Opens the host folder, starts the engine on it and runs `command`.
int run(const Command& command, const std::string& hostFolder, const Arguments& arguments) {
  tarsek::Error error;
  // Commands that only read leave a container without its folders as it is.
  auto host = tarsek::platform::Host::open(hostFolder, &error,
                                           command.readsOnly
                                               ? tarsek::platform::Host::MissingFolders::leave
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
  tools::ProgressBar progress(stderr, !arguments.quiet && isatty(STDERR_FILENO) == 1);
  manager.setProgressCallback(
      [&progress](const std::string& status, float fraction, const std::string& detail) {
        progress.update(status, fraction, detail);
      });
  tools::Commands commands(manager, progress, arguments.json, arguments.verbose);
  return command.run(commands);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Backs up, checks and restores the data of the host application in a host folder.",
               "tarsek"};
  Arguments arguments;
  addGlobalOptions(app, arguments);
  std::vector<Command> commands;
  addLocalCommands(app, arguments, commands);
  addCloudCommands(app, arguments, commands);
  auto* help = app.add_subcommand("help", "this help, or the help of one command");
  help->add_option("command", arguments.topic, "the command");

  // Once a command is parsed, CLI11 gives that command's help instead.
  const std::string mainHelp = app.help();
  if (const std::optional<int> exitCode = parse(app, argc, argv)) {
    return *exitCode;
  }
  if (help->parsed()) {
    return printHelp(app, arguments.topic, mainHelp);
  }
  if (app.get_subcommands().empty()) {
    std::fprintf(stderr, "error: no command given; `tarsek help` lists the commands\n");
    return tools::kExitUsage;
  }
  tarsek::platform::syslog::setEchoToStderr(arguments.verbose);
  if (!timeZoneSettingReads()) {
    return tools::kExitUsage;
  }
  const std::optional<std::string> hostFolder = hostFolderFrom(arguments);
  if (!hostFolder) {
    return tools::kExitUsage;
  }
  const auto parsed = std::find_if(commands.begin(), commands.end(),
                                   [](const Command& command) { return command.parser->parsed(); });
  if (parsed == commands.end()) {
    return tools::kExitUsage;
  }
  return run(*parsed, *hostFolder, arguments);
}
