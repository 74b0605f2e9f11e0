// tarsek: runs the backup engine inside a simulated host application (a host folder).
//
//   tarsek --host DIR init-host [--bundle-id ID] [--name NAME]
//   tarsek --host DIR backup NAME | list | restore ID | delete ID
//   tarsek --host DIR export ID PATH | import FILE | junk | delete-junk PATH | cleanup

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>

#include "platform/date_format.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/system_log.h"
#include "platform/url.h"
#include "tarsek/backup_manager.h"
#include "tools/demo_host.h"

namespace {

using tarsek::BackupManager;
using tarsek::Error;
namespace dispatch = tarsek::platform::dispatch;

int fail(const std::string& what, const Error& error) {
  std::fprintf(stderr, "tarsek: %s: %s (%s %ld)\n", what.c_str(),
               error.localizedDescription.c_str(), error.domain.c_str(), error.code);
  return 1;
}

// Runs `work` on a background queue, as the engine expects, while this thread runs the main
// queue (progress reports, notifications); returns once `work` is done.
bool runInBackground(const std::function<bool()>& work) {
  dispatch::Runtime& runtime = dispatch::Runtime::shared();
  bool result = false;
  runtime.globalQueue().async([&] {
    result = work();
    runtime.mainQueue().async([&] { runtime.mainQueue().stop(); });
  });
  runtime.mainQueue().run();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the Tarsek backup engine inside a simulated host application."};
  app.require_subcommand(1);
  std::string hostFolder;
  bool verbose = false;
  app.add_option("--host", hostFolder, "the host folder (Bundle/, Data/, Keychain/)")->required();
  app.add_flag("-v,--verbose", verbose, "show the engine's system-log lines");

  std::string bundleID = "com.example.notes";
  std::string displayName = "Notes";
  auto* initHost = app.add_subcommand("init-host", "create a host folder with sample data");
  initHost->add_option("--bundle-id", bundleID, "bundle identifier");
  initHost->add_option("--name", displayName, "display name");

  std::string name;
  std::string id;
  std::string path;
  auto* backup = app.add_subcommand("backup", "make a backup");
  backup->add_option("name", name, "backup name (names beginning with Auto are automatic)")
      ->required();
  auto* list = app.add_subcommand("list", "list the backups, newest first");
  auto* restore = app.add_subcommand("restore", "restore a backup");
  restore->add_option("id", id, "backup ID")->required();
  auto* remove = app.add_subcommand("delete", "delete a backup");
  remove->add_option("id", id, "backup ID")->required();
  auto* exportCommand = app.add_subcommand("export", "copy a backup file out");
  exportCommand->add_option("id", id, "backup ID")->required();
  exportCommand->add_option("path", path, "destination file")->required();
  auto* import = app.add_subcommand("import", "take in a .tarsekbackup file");
  import->add_option("file", path, "the file")->required();
  auto* junk = app.add_subcommand("junk", "list leftovers in the backup folder");
  auto* deleteJunk = app.add_subcommand("delete-junk", "delete one leftover");
  deleteJunk->add_option("path", path, "its full path")->required();
  auto* cleanup = app.add_subcommand("cleanup", "retry folders that could not be deleted");

  CLI11_PARSE(app, argc, argv);
  tarsek::platform::syslog::setEchoToStderr(verbose);

  Error error;
  if (initHost->parsed()) {
    if (!tarsek::tools::makeDemoHost(hostFolder, bundleID, displayName, &error)) {
      return fail("init-host", error);
    }
    std::printf("host %s (%s) created in %s\n", displayName.c_str(), bundleID.c_str(),
                hostFolder.c_str());
    return 0;
  }
  auto host = tarsek::platform::Host::open(hostFolder, &error);
  if (!host) {
    return fail("host", error);
  }
  tarsek::platform::Host::setCurrent(*host);
  BackupManager& manager = BackupManager::sharedManager();
  manager.setProgressCallback(
      [](const std::string& status, float progress, const std::string& detail) {
        std::printf("  [%3.0f%%] %s %s\n", progress * 100.0f, status.c_str(), detail.c_str());
      });

  if (backup->parsed()) {
    if (!runInBackground([&] { return manager.createBackupWithName(name, &error); })) {
      return fail("backup",
                  error.domain.empty() ? Error("BackupManager", 500, "packing failed") : error);
    }
    std::printf("backup \"%s\" created\n", name.c_str());
  } else if (list->parsed()) {
    for (const tarsek::BackupItem& item : manager.getAllBackups()) {
      std::printf("%s  %s  %10s  %s\n", item.backupID.c_str(),
                  tarsek::platform::formatDate(item.createdDate, "yyyy-MM-dd HH:mm:ss").c_str(),
                  BackupManager::formatFileSize(item.size).c_str(), item.backupName.c_str());
    }
  } else if (restore->parsed()) {
    if (!runInBackground([&] { return manager.restoreBackupWithID(id, &error); })) {
      return fail("restore",
                  error.domain.empty() ? Error("BackupManager", 500, "restore failed") : error);
    }
    std::printf("restored %s; restart the app to apply the changes\n", id.c_str());
  } else if (remove->parsed()) {
    if (!manager.deleteBackupWithID(id, &error)) {
      return fail("delete", error);
    }
    std::printf("deleted %s\n", id.c_str());
  } else if (exportCommand->parsed()) {
    if (!manager.exportBackupWithID(id, path, &error)) {
      return fail("export", error);
    }
    std::printf("exported %s to %s\n", id.c_str(), path.c_str());
  } else if (import->parsed()) {
    const auto url = tarsek::platform::Url::fileUrlWithPath(path);
    if (!runInBackground([&] { return manager.importBackupFromURL(url, &error); })) {
      return fail("import", error);
    }
    std::printf("imported %s\n", path.c_str());
  } else if (junk->parsed()) {
    for (auto& item : manager.findOrphanedBackupFiles()) {
      std::printf("%-6s %10s  %s  (%s)\n", item["type"].c_str(), item["size"].c_str(),
                  item["path"].c_str(), item["reason"].c_str());
    }
  } else if (deleteJunk->parsed()) {
    if (!manager.deleteOrphanedItem(path)) {
      std::fprintf(stderr, "tarsek: delete-junk: %s was not removed\n", path.c_str());
      return 1;
    }
    std::printf("removed %s\n", path.c_str());
  } else if (cleanup->parsed()) {
    manager.cleanupPendingFolders();
    std::printf("pending folders retried\n");
  }
  return 0;
}
