// Backs up and restores one generated host with the `tarsek` command line, beside what a
// shell script would do for the same job: `cp -a` of the container folders, `zip -9 -r` and
// `sha256sum` to back up; `unzip` and `cp -a` to restore; `unzip -tq` of the same backup file
// to verify it. Prints wall and CPU time, peak memory, archive sizes and the ratios.
//
//   backup_bench [--small N] [--large N] [--large-mb N] [--huge-mb N] [--work DIR]
//
// The host holds --small files of up to 16.5 KiB in Library, a quarter as many in Documents,
// --large files of --large-mb MiB and one file of --huge-mb MiB.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "platform/plist.h"

namespace fs = std::filesystem;
using tarsek::bench::measure;
using tarsek::bench::shell;

namespace {

void makeHost(const fs::path& host, const tarsek::bench::Options& options) {
  namespace plist = tarsek::platform::plist;
  fs::create_directories(host / "Bundle");
  const plist::Dictionary info{{"CFBundleIdentifier", "com.example.bench"},
                               {"CFBundleName", "Bench"},
                               {"CFBundleShortVersionString", "1.0"}};
  std::ofstream(host / "Bundle/Info.plist") << plist::toXml(plist::Value(info));
  const fs::path data = host / "Data";
  tarsek::bench::generate(data, "Library/Application Support", options.small, 0, 0, 7);
  tarsek::bench::generate(data, "Documents", options.small / 4, options.large, options.largeMiB, 8);
  tarsek::bench::generate(data, "Documents/Video", 0, options.hugeMiB > 0 ? 1 : 0, options.hugeMiB,
                          10, "huge");
  tarsek::bench::generate(data, "SystemData", 20, 0, 0, 9);
  fs::create_directories(data / "tmp");
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The first line that a shell command prints.
std::string firstLine(const std::string& command) {
  std::string line;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    for (int c = 0; (c = std::fgetc(pipe)) != EOF && c != '\n';) {
      line.push_back(static_cast<char>(c));
    }
    pclose(pipe);
  }
  return line;
}

double mebibytes(uint64_t bytes) {
  return static_cast<double>(bytes) / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
  const tarsek::bench::Options options = tarsek::bench::parseOptions(
      argc, argv, {4000, 4, 4, fs::temp_directory_path() / "tarsek-backup-bench", 300});
  const fs::path work = options.work;
  fs::remove_all(work);
  const fs::path host = work / "host";
  const fs::path data = host / "Data";
  makeHost(host, options);
  std::printf("host: %d + %d small files, %d files of %d MiB, one of %d MiB; %.1f MiB in all\n",
              options.small, options.small / 4, options.large, options.largeMiB, options.hugeMiB,
              mebibytes(tarsek::bench::treeBytes(data)));

  // The peers first, so that our backup file is not in the Documents folder they copy.
  const fs::path peer = work / "peer";
  const auto peerBackup = measure([&] {
    return shell("set -e; mkdir -p " + quoted(peer / "staging") + "; cd " + quoted(data) +
                 "; cp -a Library Documents SystemData " + quoted(peer / "staging") + "; cd " +
                 quoted(peer) + "; zip -q -9 -r backup.zip staging; cd staging; " +
                 "find . -type f -print0 | sort -z | xargs -0 sha256sum > ../digest; " +
                 "cd .. && rm -rf staging");
  });
  const uint64_t peerSize =
      fs::exists(peer / "backup.zip") ? fs::file_size(peer / "backup.zip") : 0;
  const auto peerRestore = measure([&] {
    return shell("set -e; cd " + quoted(peer) +
                 "; unzip -q backup.zip -d restore_temp; "
                 "cp -a restore_temp/staging/Library restore_temp/staging/Documents "
                 "restore_temp/staging/SystemData " +
                 quoted(peer) + "; rm -rf restore_temp");
  });

  const std::string tarsek = std::string(TARSEK_CLI) + " --quiet --host " + quoted(host);
  const auto ourBackup =
      measure([&] { return shell("exec " + tarsek + " backup Bench >/dev/null"); });
  const std::string id = firstLine(tarsek + " list | sed -n 2p | cut -c1-36");
  const auto ourRestore =
      measure([&] { return shell("exec " + tarsek + " restore " + id + " >/dev/null"); });
  uint64_t ourSize = 0;
  fs::path ourFile;
  for (const auto& entry : fs::directory_iterator(data / "Documents")) {
    if (entry.path().extension() == ".tarsekbackup") {
      ourSize = entry.file_size();
      ourFile = entry.path();
    }
  }
  // Both read the same backup file: every entry inflated and checked, nothing written.
  const auto ourVerify =
      measure([&] { return shell("exec " + tarsek + " verify " + id + " >/dev/null"); });
  const auto peerVerify =
      measure([&] { return shell("exec unzip -tq " + quoted(ourFile) + " >/dev/null"); });

  tarsek::bench::row("backup", ourBackup, peerBackup, "cp -a+zip -9+sha256sum");
  tarsek::bench::row("restore", ourRestore, peerRestore, "unzip+cp -a");
  tarsek::bench::row("verify", ourVerify, peerVerify, "unzip -tq");
  std::printf("archive  tarsek %9.1f MiB | zip -9 -r %9.1f MiB | size x%.3f\n", mebibytes(ourSize),
              mebibytes(peerSize), tarsek::bench::ratio(mebibytes(ourSize), mebibytes(peerSize)));
  fs::remove_all(work);
  return ourBackup.ok && ourRestore.ok && ourVerify.ok && peerBackup.ok && peerRestore.ok &&
                 peerVerify.ok
             ? 0
             : 1;
}
