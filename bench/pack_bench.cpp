// Packs and unpacks one generated tree with the engine's packer and with Info-ZIP's zip and
// unzip, each run in a child process of its own so that its peak memory can be read, and
// prints times, sizes, peak memory and the ratios between the two.
//
//   pack_bench [--small N] [--large N] [--large-mb N] [--work DIR]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/zip_helper.h"
#include "platform/system_log.h"

namespace fs = std::filesystem;

namespace {

struct Run {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

// Runs `work` in a child process; the child's exit status says whether it succeeded.
Run measure(const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

bool shell(const std::string& command) {
  execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  return false;
}

std::string text(std::mt19937_64& random, size_t size) {
  static const char* words[] = {"backup ",      "restore ", "library ", "document ", "keychain ",
                                "preferences ", "sqlite ",  "cache ",   "\n",        "0123456789 "};
  std::string out;
  while (out.size() < size) {
    out += words[random() % 10];
  }
  out.resize(size);
  return out;
}

void generate(const fs::path& root, int small, int large, int largeMiB) {
  std::mt19937_64 random(42);
  for (int i = 0; i < small; ++i) {
    const fs::path file =
        root / ("Library/Group" + std::to_string(i % 50)) / ("file" + std::to_string(i) + ".dat");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text(random, 512 + random() % 16384);
  }
  for (int i = 0; i < large; ++i) {
    const fs::path file = root / "Documents" / ("large" + std::to_string(i) + ".bin");
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int mib = 0; mib < largeMiB; ++mib) {
      if (mib % 2 == 0) {
        for (auto& c : block) {
          c = static_cast<char>(random());
        }
      } else {
        block = text(random, 1 << 20);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
}

uint64_t treeBytes(const fs::path& root) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      total += entry.file_size();
    }
  }
  return total;
}

void row(const char* step, const Run& ours, const Run& peer, const char* peerName) {
  std::printf("%-8s tarsek %7.2f s %7.1f MiB peak | %-6s %7.2f s %7.1f MiB peak | time x%.2f%s\n",
              step, ours.seconds, ours.peakMiB, peerName, peer.seconds, peer.peakMiB,
              peer.seconds > 0 ? ours.seconds / peer.seconds : 0.0,
              ours.ok && peer.ok ? "" : "  (a run FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  int small = 5000;
  int large = 3;
  int largeMiB = 32;
  fs::path work = fs::temp_directory_path() / "tarsek-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--small") {
      small = std::atoi(argv[i + 1]);
    } else if (flag == "--large") {
      large = std::atoi(argv[i + 1]);
    } else if (flag == "--large-mb") {
      largeMiB = std::atoi(argv[i + 1]);
    } else if (flag == "--work") {
      work = argv[i + 1];
    }
  }
  fs::remove_all(work);
  const fs::path tree = work / "tarsekbackup_Bench";
  generate(tree, small, large, largeMiB);
  std::printf("tree: %d small files, %d files of %d MiB, %.1f MiB in all\n", small, large, largeMiB,
              static_cast<double>(treeBytes(tree)) / 1048576.0);
  tarsek::platform::syslog::setEchoToStderr(false);

  const fs::path ourZip = work / "ours.zip";
  const fs::path peerZip = work / "peer.zip";
  const Run ourPack = measure([&] {
    tarsek::Error error;
    return tarsek::ZipHelper::createZipFileAtPath(ourZip, tree, &error);
  });
  const Run peerPack = measure([&] {
    return shell("cd '" + work.string() + "' && zip -q -9 -r peer.zip tarsekbackup_Bench");
  });
  const Run ourUnpack = measure([&] {
    tarsek::Error error;
    return tarsek::ZipHelper::unzipFileAtPath(ourZip, work / "ours-out", &error);
  });
  const Run peerUnpack = measure([&] {
    return shell("unzip -q '" + peerZip.string() + "' -d '" + (work / "peer-out").string() + "'");
  });

  row("pack", ourPack, peerPack, "zip -9");
  row("unpack", ourUnpack, peerUnpack, "unzip");
  const auto ourSize = static_cast<double>(fs::file_size(ourZip));
  const auto peerSize = static_cast<double>(fs::file_size(peerZip));
  std::printf("archive  tarsek %.2f MiB | zip -9 %.2f MiB | size x%.3f\n", ourSize / 1048576.0,
              peerSize / 1048576.0, ourSize / peerSize);
  const bool same = treeBytes(work / "ours-out") == treeBytes(tree);
  std::printf("unpacked tree complete: %s\n", same ? "yes" : "NO");
  fs::remove_all(work);
  return ourPack.ok && ourUnpack.ok && same ? 0 : 1;
}
