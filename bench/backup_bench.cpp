// Backs up and restores one generated host with the engine, beside what a shell script would
// do for the same job: `cp -a` of the container folders, `sha256sum` over every file and
// `zip -9 -r` to back up; `unzip` and `cp -a` to restore. Prints times, peak memory and the
// ratios.
//
//   backup_bench [--small N] [--large N] [--large-mb N] [--work DIR]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/bench_support.h"
#include "platform/host.h"
#include "platform/plist.h"
#include "platform/system_log.h"
#include "tarsek/backup_manager.h"

namespace fs = std::filesystem;
using tarsek::bench::measure;
using tarsek::bench::shell;

namespace {

void makeHost(const fs::path& host, int small, int large, int largeMiB) {
  namespace plist = tarsek::platform::plist;
  fs::create_directories(host / "Bundle");
  const plist::Dictionary info{{"CFBundleIdentifier", "com.example.bench"},
                               {"CFBundleName", "Bench"},
                               {"CFBundleShortVersionString", "1.0"}};
  std::ofstream(host / "Bundle/Info.plist") << plist::toXml(plist::Value(info));
  tarsek::bench::generate(host / "Data", "Library/Application Support", small, 0, 0, 7);
  tarsek::bench::generate(host / "Data", "Documents", small / 4, large, largeMiB, 8);
  tarsek::bench::generate(host / "Data", "SystemData", 20, 0, 0, 9);
  fs::create_directories(host / "Data/tmp");
}

}  // namespace

int main(int argc, char** argv) {
  const auto [small, large, largeMiB, work] = tarsek::bench::parseOptions(
      argc, argv, {4000, 2, 32, fs::temp_directory_path() / "tarsek-backup-bench"});
  fs::remove_all(work);
  const fs::path host = work / "host";
  makeHost(host, small, large, largeMiB);
  std::printf("host: %d + %d small files, %d files of %d MiB, %.1f MiB in all\n", small, small / 4,
              large, largeMiB,
              static_cast<double>(tarsek::bench::treeBytes(host / "Data")) / 1048576.0);
  tarsek::platform::syslog::setEchoToStderr(false);

  // The engine, as the host process would run it.
  const auto engine = [&](const std::function<bool(tarsek::BackupManager&)>& step) {
    return measure([&] {
      auto opened = tarsek::platform::Host::open(host.string());
      if (!opened) {
        return false;
      }
      tarsek::platform::Host::setCurrent(*opened);
      return step(tarsek::BackupManager::sharedManager());
    });
  };
  const auto ourBackup = engine([](tarsek::BackupManager& manager) {
    return manager.createBackupWithName("Bench", nullptr);
  });
  const auto ourRestore = engine([](tarsek::BackupManager& manager) {
    const auto backups = manager.getAllBackups();
    return !backups.empty() && manager.restoreBackupWithID(backups[0].backupID, nullptr);
  });

  const std::string data = (host / "Data").string();
  const std::string peer = (work / "peer").string();
  const auto peerBackup = measure([&] {
    return shell("set -e; mkdir -p '" + peer + "/staging'; cd '" + data +
                 "'; "
                 "cp -a Library Documents SystemData '" +
                 peer +
                 "/staging/'; "
                 "cd '" +
                 peer +
                 "/staging' && find . -type f -print0 | sort -z | "
                 "xargs -0 cat | sha256sum > ../digest; cd .. && zip -q -9 -r backup.zip staging "
                 "&& rm -rf staging");
  });
  const auto peerRestore = measure([&] {
    return shell("set -e; cd '" + peer +
                 "'; unzip -q backup.zip -d restore_temp; "
                 "cp -a restore_temp/staging/Library restore_temp/staging/Documents "
                 "restore_temp/staging/SystemData '" +
                 peer + "/'; rm -rf restore_temp");
  });

  tarsek::bench::row("backup", ourBackup, peerBackup, "cp -a+sha256sum+zip -9");
  tarsek::bench::row("restore", ourRestore, peerRestore, "unzip+cp -a");
  fs::remove_all(work);
  return ourBackup.ok && ourRestore.ok ? 0 : 1;
}
