// Backs up, checks and restores one host made from real files of this machine with the
// `tarsek` command line, beside what a shell script would do for the same jobs: `cp -a` of the
// container folders, `sha256sum` and `zip -9 -r` to back up; `unzip -q` and `cp -a` to
// restore; `unzip -tq` to check. Prints wall and CPU time, the cores kept busy, peak memory,
// archive sizes and the speed-ups; then the backup on two cores, one large file packed against
// one level-9 Deflate stream (`gzip -9`), and the peak memory of every operation with that
// file in the container. A check, which changes nothing and is short enough for the machine's
// noise to show, runs three times on each side, and the run of median time is shown. A bench,
// never a test: it prints what it measured and does not judge.
//
//   backup_bench [--documents DIR] [--app-data DIR] [--database-rows N] [--media-mb N]
//                [--huge-mb N] [--two-cores LIST] [--work DIR]
//
// Documents holds a copy of --documents (system headers), Library/Application Support a copy
// of --app-data (icon themes) and an SQLite database of --database-rows rows, Documents/Media
// --media-mb MiB of random bytes; the large file has --huge-mb MiB of database pages, documents
// and random bytes in turn.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "archive/zip_helper.h"
#include "bench/bench_support.h"
#include "layout/file_names.h"
#include "platform/plist.h"
#include "platform/system_log.h"

namespace fs = std::filesystem;
using tarsek::bench::measure;
using tarsek::bench::Run;
using tarsek::bench::shell;

namespace {

struct Corpus {
  fs::path documents = "/usr/include";
  fs::path appData = "/usr/share/icons";
  long databaseRows = 480000;
  int mediaMiB = 64;
  int hugeMiB = 1024;
  std::string twoCores = "0,1";
  // Of this run alone: another run on the machine removes its own folder.
  fs::path work = fs::temp_directory_path() / ("tarsek-backup-bench-" + std::to_string(getpid()));
};

Corpus parseCorpus(int argc, char** argv) {
  Corpus corpus;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--documents") {
      corpus.documents = value;
    } else if (flag == "--app-data") {
      corpus.appData = value;
    } else if (flag == "--database-rows") {
      corpus.databaseRows = std::atol(value.c_str());
    } else if (flag == "--media-mb") {
      corpus.mediaMiB = std::atoi(value.c_str());
    } else if (flag == "--huge-mb") {
      corpus.hugeMiB = std::atoi(value.c_str());
    } else if (flag == "--two-cores") {
      corpus.twoCores = value;
    } else if (flag == "--work") {
      corpus.work = value;
    }
  }
  return corpus;
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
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

void writeRandom(const fs::path& file, int mebibytes, uint64_t seed) {
  fs::create_directories(file.parent_path());
  std::mt19937_64 random(seed);
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (int i = 0; i < mebibytes; ++i) {
    for (size_t at = 0; at < block.size(); at += 8) {
      const uint64_t value = random();
      std::memcpy(block.data() + at, &value, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// A message store as an application keeps one: addresses, short texts, tokens, an index.
bool makeDatabase(const fs::path& file, long rows) {
  return run("sqlite3 " + quoted(file) +
             " \"pragma page_size=4096; create table messages(id integer primary key, sender "
             "text, body text, token blob); with recursive c(x) as (select 1 union all select "
             "x+1 from c limit " +
             std::to_string(rows) +
             ") insert into messages select x, printf('user%06d@example.com', (x*7919) % 50000), "
             "printf('message %d about backup %d and restore of item %d', x, x % 977, x % 13), "
             "hex(randomblob(20)) from c; create index m_sender on messages(sender);\"");
}

bool makeHost(const fs::path& host, const Corpus& corpus) {
  namespace plist = tarsek::platform::plist;
  fs::create_directories(host / "Bundle");
  const plist::Dictionary info{{"CFBundleIdentifier", "com.example.bench"},
                               {"CFBundleName", "Bench"},
                               {"CFBundleShortVersionString", "1.0"}};
  std::ofstream(host / "Bundle/Info.plist") << plist::toXml(plist::Value(info));
  const fs::path data = host / "Data";
  const fs::path support = data / "Library/Application Support";
  fs::create_directories(support);
  fs::create_directories(data / "Documents");
  fs::create_directories(data / "tmp");
  // Links and special files are never backed up: only what both sides copy is taken.
  const bool copied = run("cp -rL " + quoted(corpus.documents) + " " + quoted(data / "Documents") +
                          " 2>/dev/null; cp -rL " + quoted(corpus.appData) + " " + quoted(support) +
                          " 2>/dev/null; true");
  const bool database = makeDatabase(support / "messages.sqlite", corpus.databaseRows);
  writeRandom(data / "Documents/Media/clip.mov", corpus.mediaMiB, 11);
  tarsek::bench::generate(data, "SystemData", 20, 0, 0, 9);
  return copied && database;
}

uint64_t fileSize(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// The newest backup file in the host's Documents.
fs::path newestBackupFile(const fs::path& data) {
  fs::path newest;
  fs::file_time_type newestTime{};
  for (const auto& entry : fs::directory_iterator(data / "Documents")) {
    if (entry.path().extension() == ".tarsekbackup" &&
        (newest.empty() || entry.last_write_time() >= newestTime)) {
      newest = entry.path();
      newestTime = entry.last_write_time();
    }
  }
  return newest;
}

// Everything a command prints on its standard output.
std::string output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, n);
    }
    pclose(pipe);
  }
  return out;
}

// A large file of what the container holds, a MiB at a time in turn: database pages, the
// documents as one tar stream, random media. Deflate works on it as on the container's files.
void makeHugeFile(const fs::path& file, const fs::path& data, int mebibytes) {
  fs::create_directories(file.parent_path());
  const std::string sources[] = {
      output("cat " + quoted(data / "Library/Application Support/messages.sqlite")),
      output("tar cf - -C " + quoted(data / "Documents") + " --exclude Media --exclude Video ."),
  };
  constexpr size_t kMiB = 1 << 20;
  std::mt19937_64 random(10);
  std::string block(kMiB, '\0');
  std::ofstream out(file, std::ios::binary);
  size_t offsets[2] = {0, 0};
  for (int i = 0; i < mebibytes; ++i) {
    const int kind = i % 3;
    if (kind < 2 && sources[kind].size() >= kMiB) {
      const std::string& source = sources[kind];
      if (offsets[kind] + kMiB > source.size()) {
        offsets[kind] = 0;
      }
      block.assign(source, offsets[kind], kMiB);
      offsets[kind] += kMiB;
    } else {
      for (size_t at = 0; at < kMiB; at += 8) {
        const uint64_t value = random();
        std::memcpy(block.data() + at, &value, 8);
      }
    }
    out.write(block.data(), static_cast<std::streamsize>(kMiB));
  }
}

double cores(const Run& run) {
  return run.seconds > 0 ? run.cpuSeconds / run.seconds : 0.0;
}

// One line per step: our figures, the peer's, and how many times faster ours is.
void line(const char* step, const Run& ours, const Run& peer, const char* peerName) {
  std::printf(
      "%-16s tarsek %7.2f s %5.2f cores %7.1f MiB | %-24s %7.2f s %5.2f cores %7.1f MiB | "
      "x%.2f faster%s\n",
      step, ours.seconds, cores(ours), ours.peakMiB, peerName, peer.seconds, cores(peer),
      peer.peakMiB, tarsek::bench::ratio(peer.seconds, ours.seconds),
      ours.ok && peer.ok ? "" : "  (a run FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  const Corpus corpus = parseCorpus(argc, argv);
  const fs::path work = corpus.work;
  fs::remove_all(work);
  const fs::path host = work / "host";
  const fs::path data = host / "Data";
  if (!makeHost(host, corpus)) {
    std::printf("the corpus could not be made (cp or sqlite3 failed)\n");
  }
  uint64_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  std::printf(
      "host: %s as documents, %s as app data, a %.1f MiB SQLite database, %d MiB of "
      "random media; %llu files, %.1f MiB; %u cores\n",
      corpus.documents.c_str(), corpus.appData.c_str(),
      mebibytes(fileSize(data / "Library/Application Support/messages.sqlite")), corpus.mediaMiB,
      static_cast<unsigned long long>(files), mebibytes(tarsek::bench::treeBytes(data)),
      std::thread::hardware_concurrency());

  const std::string tarsek = std::string(TARSEK_CLI) + " --quiet --host " + quoted(host);
  const auto ourBackup =
      measure([&] { return shell("exec " + tarsek + " backup Bench >/dev/null"); });
  const fs::path ourFile = newestBackupFile(data);
  const uint64_t ourSize = fileSize(ourFile);
  const std::string id = firstLine(tarsek + " list | sed -n 2p | cut -c1-36");
  // The peers zip a tree with the archive's own entry names, so that the sizes compare the
  // compression alone. Our backup file, its description and the logs leave Documents first,
  // as the backup leaves them out.
  // The data folder of the archive, as the staging layout names it ("<staging>/.../data").
  const std::string libraryMark = "/" + std::string(tarsek::layout::kDataFolder) + "/Library/";
  const std::string libraryEntry =
      firstLine("unzip -Z1 " + quoted(ourFile) + " | grep -m1 -F '" + libraryMark + "'");
  const size_t dataAt = libraryEntry.find(libraryMark);
  if (dataAt == std::string::npos) {
    std::printf("the archive has no Library entry: the peers zip other names than ours\n");
  }
  const std::string prefix =
      dataAt == std::string::npos
          ? std::string("staging")
          : libraryEntry.substr(0, dataAt + 1 + std::strlen(tarsek::layout::kDataFolder));
  const fs::path top = prefix.substr(0, prefix.find('/'));
  const auto ourVerify = tarsek::bench::medianRun(
      3, [&] { return shell("exec " + tarsek + " verify " + id + " >/dev/null"); });
  const auto ourRestore =
      measure([&] { return shell("exec " + tarsek + " restore " + id + " >/dev/null"); });
  // Last of ours: a backup in the same minute takes the next numbered name beside the first.
  const auto ourBackupOnTwo = measure([&] {
    return shell("exec taskset -c " + corpus.twoCores + " " + tarsek +
                 " backup BenchTwoCores >/dev/null");
  });
  const std::string idOnTwo = firstLine(tarsek + " list | sed -n 2p | cut -c1-36");
  const fs::path peer = work / "peer";
  run(tarsek + " delete " + id + " >/dev/null 2>&1");
  run(tarsek + " delete " + idOnTwo + " >/dev/null 2>&1");
  fs::remove_all(data / "Documents/BackupLogs");
  fs::create_directories(peer / prefix);
  const auto peerBackup = measure([&] {
    return shell("set -e; cd " + quoted(data) + "; cp -a Library Documents SystemData " +
                 quoted(peer / prefix) + "; cd " + quoted(peer / prefix) +
                 "; find . -type f -print0 | sort -z | xargs -0 sha256sum > " +
                 quoted(peer / "digest") + "; cd " + quoted(peer) + "; zip -q -9 -r backup.zip " +
                 quoted(top) + "; rm -rf " + quoted(top));
  });
  const uint64_t peerSize = fileSize(peer / "backup.zip");
  const auto peerVerify = tarsek::bench::medianRun(
      3, [&] { return shell("exec unzip -tq " + quoted(peer / "backup.zip") + " >/dev/null"); });
  const auto peerRestore = measure([&] {
    return shell("set -e; cd " + quoted(peer) + "; unzip -q backup.zip -d restore_temp; cd " +
                 quoted(peer / "restore_temp" / prefix) + "; cp -a Library Documents SystemData " +
                 quoted(peer) + "; cd " + quoted(peer) + "; rm -rf restore_temp");
  });

  line("backup", ourBackup, peerBackup, "cp -a+sha256sum+zip -9");
  line("backup, 2 cores", ourBackupOnTwo, peerBackup, "cp -a+sha256sum+zip -9");
  line("restore", ourRestore, peerRestore, "unzip -q+cp -a");
  line("verify", ourVerify, peerVerify, "unzip -tq");
  std::printf("archive          tarsek %9.1f MiB | zip -9 -r, same names %9.1f MiB | size x%.4f\n",
              mebibytes(ourSize), mebibytes(peerSize),
              tarsek::bench::ratio(static_cast<double>(ourSize), static_cast<double>(peerSize)));
  fs::remove_all(peer);

  bool hugeOk = true;
  if (corpus.hugeMiB > 0) {
    // One large file alone: the packer against one level-9 Deflate stream of it.
    const fs::path huge = data / "Documents/Video/huge.bin";
    // In a child, so that this process stays small: a measured run starts as a copy of it.
    measure([&] {
      makeHugeFile(huge, data, corpus.hugeMiB);
      return true;
    });
    const fs::path alone = work / "alone/tarsekbackup_Huge";
    fs::create_directories(alone);
    fs::create_hard_link(huge, alone / "huge.bin");
    tarsek::platform::syslog::setEchoToStderr(false);
    const Run ourPack = measure([&] {
      tarsek::platform::PosixFileManager posix;
      tarsek::Error error;
      return tarsek::ZipHelper::createZipFileAtPath(work / "alone/huge.zip", alone, &error, posix);
    });
    const Run gzipPack = measure([&] {
      return shell("exec gzip -9 -c " + quoted(huge) + " > " + quoted(work / "alone/huge.gz"));
    });
    // Whole files: a ZIP of one entry and a gzip file differ by some hundred bytes of headers.
    const uint64_t zipSize = fileSize(work / "alone/huge.zip");
    const uint64_t gzipSize = fileSize(work / "alone/huge.gz");
    line("1 file, pack", ourPack, gzipPack, "gzip -9 (one stream)");
    std::printf("1 file, output   tarsek %9.1f MiB | gzip -9 %9.1f MiB | size x%.4f\n",
                mebibytes(zipSize), mebibytes(gzipSize),
                tarsek::bench::ratio(static_cast<double>(zipSize), static_cast<double>(gzipSize)));
    fs::remove_all(work / "alone");

    const auto hugeBackup =
        measure([&] { return shell("exec " + tarsek + " backup Huge >/dev/null"); });
    const std::string hugeID = firstLine(tarsek + " list | sed -n 2p | cut -c1-36");
    const auto hugeVerify =
        measure([&] { return shell("exec " + tarsek + " verify " + hugeID + " >/dev/null"); });
    const auto hugeRestore =
        measure([&] { return shell("exec " + tarsek + " restore " + hugeID + " >/dev/null"); });
    std::printf(
        "with a %d MiB file: peak memory backup %.1f MiB (%.2f s), verify %.1f MiB "
        "(%.2f s), restore %.1f MiB (%.2f s)%s\n",
        corpus.hugeMiB, hugeBackup.peakMiB, hugeBackup.seconds, hugeVerify.peakMiB,
        hugeVerify.seconds, hugeRestore.peakMiB, hugeRestore.seconds,
        hugeBackup.ok && hugeVerify.ok && hugeRestore.ok ? "" : "  (a run FAILED)");
    hugeOk = ourPack.ok && hugeBackup.ok && hugeVerify.ok && hugeRestore.ok;
  }
  fs::remove_all(work);
  return ourBackup.ok && ourBackupOnTwo.ok && ourRestore.ok && ourVerify.ok && peerBackup.ok &&
                 peerRestore.ok && peerVerify.ok && hugeOk
             ? 0
             : 1;
}
