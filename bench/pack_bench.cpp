// Packs and unpacks one generated tree with the engine's packer and with Info-ZIP's zip and
// unzip, each run in a child process of its own so that its peak memory can be read, and
// prints times, sizes, peak memory and the ratios between them. The packer runs with one
// worker thread and with one per processor it may run on.
//
// With --tree, a copy of that folder (real files of the machine, its links left out) is packed
// instead of a generated tree.
//
//   pack_bench [--small N] [--large N] [--large-mb N] [--huge-mb N] [--work DIR] [--tree DIR]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "archive/bundle_packer.h"
#include "archive/zip_helper.h"
#include "bench/bench_support.h"
#include "platform/system_log.h"

namespace fs = std::filesystem;

using tarsek::bench::measure;
using tarsek::bench::Run;
using tarsek::bench::shell;
using tarsek::bench::treeBytes;

int main(int argc, char** argv) {
  const auto [small, large, largeMiB, workFolder, hugeMiB] = tarsek::bench::parseOptions(
      argc, argv, {5000, 3, 32, fs::temp_directory_path() / "tarsek-bench"});
  const fs::path work = workFolder;  // captured by the measured steps
  fs::remove_all(work);
  const fs::path tree = work / "tarsekbackup_Bench";
  std::string realTree;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--tree") {
      realTree = argv[i + 1];
    }
  }
  if (!realTree.empty()) {
    fs::create_directories(work);
    // Links and special files are left out on both sides: the packer skips them, zip would
    // store what they point at.
    const std::string copy = "cp -a '" + realTree + "' '" + tree.string() + "' && find '" +
                             tree.string() + "' ! -type f ! -type d -delete";
    if (std::system(copy.c_str()) != 0) {
      std::fprintf(stderr, "cannot copy %s\n", realTree.c_str());
      return 1;
    }
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(tree)) {
      ++count;
    }
    std::printf("tree: a copy of %s, %zu items, %.1f MiB\n", realTree.c_str(), count,
                static_cast<double>(treeBytes(tree)) / 1048576.0);
  } else {
    tarsek::bench::generate(tree, "Library", small, 0, 0, 42);
    tarsek::bench::generate(tree, "Documents", 0, large, largeMiB, 43);
    tarsek::bench::generate(tree, "Documents", 0, hugeMiB > 0 ? 1 : 0, hugeMiB, 44, "huge");
    std::printf("tree: %d small files, %d files of %d MiB, %d MiB in one, %.1f MiB in all\n", small,
                large, largeMiB, hugeMiB, static_cast<double>(treeBytes(tree)) / 1048576.0);
  }
  tarsek::platform::syslog::setEchoToStderr(false);

  tarsek::platform::PosixFileManager files;
  const fs::path ourZip = work / "ours.zip";
  const fs::path serialZip = work / "serial.zip";
  const fs::path peerZip = work / "peer.zip";
  const Run serialPack = measure([&] {
    return tarsek::BundlePacker::createZipFileAtPath(serialZip, tree, true, files, nullptr, 1);
  });
  const Run ourPack = measure([&] {
    tarsek::Error error;
    return tarsek::ZipHelper::createZipFileAtPath(ourZip, tree, &error, files);
  });
  const Run peerPack = measure([&] {
    return shell("cd '" + work.string() + "' && zip -q -9 -r peer.zip tarsekbackup_Bench");
  });
  const Run ourUnpack = measure([&] {
    tarsek::Error error;
    return tarsek::ZipHelper::unzipFileAtPath(ourZip, work / "ours-out", &error, files);
  });
  const Run peerUnpack = measure([&] {
    return shell("unzip -q '" + peerZip.string() + "' -d '" + (work / "peer-out").string() + "'");
  });

  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  tarsek::bench::row("pack", ourPack, peerPack, "zip -9 -r");
  tarsek::bench::row("pack", ourPack, serialPack, "tarsek on one worker");
  tarsek::bench::row("unpack", ourUnpack, peerUnpack, "unzip");
  const auto ourSize = static_cast<double>(fs::file_size(ourZip));
  const auto peerSize = static_cast<double>(fs::file_size(peerZip));
  const auto serialSize = static_cast<double>(fs::file_size(serialZip));
  std::printf("archive  tarsek %.2f MiB | one worker %.2f MiB | zip -9 %.2f MiB | size x%.4f\n",
              ourSize / 1048576.0, serialSize / 1048576.0, peerSize / 1048576.0,
              ourSize / peerSize);
  const bool same = treeBytes(work / "ours-out") == treeBytes(tree);
  std::printf("unpacked tree complete: %s\n", same ? "yes" : "NO");
  fs::remove_all(work);
  return ourPack.ok && serialPack.ok && ourUnpack.ok && same ? 0 : 1;
}
