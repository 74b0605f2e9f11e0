#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tarsek::bench {

struct Run {
  double seconds = 0;     // wall time
  double cpuSeconds = 0;  // user and system time of the child and everything it waited for
  double peakMiB = 0;
  bool ok = false;
};

// Runs `work` in a child process of its own, so that its peak memory can be read; the child's
// exit status says whether it succeeded.
inline Run measure(const std::function<bool()>& work) {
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
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// The run of median wall time of `times` runs of `work`, one after the other, each measured as
// above: for a step so short that one run of it shows mostly the machine's noise. Failed when
// any run failed; its peak memory is the largest of them.
inline Run medianRun(int times, const std::function<bool()>& work) {
  std::vector<Run> runs;
  for (int i = 0; i < times; ++i) {
    runs.push_back(measure(work));
  }
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  Run median = runs[runs.size() / 2];
  for (const Run& run : runs) {
    median.ok = median.ok && run.ok;
    median.peakMiB = std::max(median.peakMiB, run.peakMiB);
  }
  return median;
}

// Replaces the child with a shell running `command`.
inline bool shell(const std::string& command) {
  execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  return false;
}

// Text that compresses like application data: words, digits, line ends.
inline std::string text(std::mt19937_64& random, size_t size) {
  static const char* words[] = {"backup ",      "restore ", "library ", "document ", "keychain ",
                                "preferences ", "sqlite ",  "cache ",   "\n",        "0123456789 "};
  std::string out;
  while (out.size() < size) {
    out += words[random() % 10];
  }
  out.resize(size);
  return out;
}

// `small` files of 0.5 to 16.5 KiB below `root`/`folder`, fifty to a subfolder, and `large`
// files of `largeMiB` MiB, half random, half text.
inline void generate(const std::filesystem::path& root, const std::string& folder, int small,
                     int large, int largeMiB, uint64_t seed,
                     const std::string& largeName = "large") {
  std::mt19937_64 random(seed);
  for (int i = 0; i < small; ++i) {
    const auto file =
        root / folder / ("Group" + std::to_string(i % 50)) / ("file" + std::to_string(i) + ".dat");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text(random, 512 + random() % 16384);
  }
  for (int i = 0; i < large; ++i) {
    const auto file = root / folder / (largeName + std::to_string(i) + ".bin");
    std::filesystem::create_directories(file.parent_path());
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

inline uint64_t treeBytes(const std::filesystem::path& root) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      total += entry.file_size();
    }
  }
  return total;
}

// The size of the generated data and where it goes, from --small, --large, --large-mb,
// --huge-mb and --work.
struct Options {
  int small;
  int large;
  int largeMiB;
  std::filesystem::path work;
  int hugeMiB = 0;  // one file of this size, when not 0
};

inline Options parseOptions(int argc, char** argv, Options options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--small") {
      options.small = std::atoi(argv[i + 1]);
    } else if (flag == "--large") {
      options.large = std::atoi(argv[i + 1]);
    } else if (flag == "--large-mb") {
      options.largeMiB = std::atoi(argv[i + 1]);
    } else if (flag == "--huge-mb") {
      options.hugeMiB = std::atoi(argv[i + 1]);
    } else if (flag == "--work") {
      options.work = argv[i + 1];
    }
  }
  return options;
}

inline double ratio(double ours, double peer) {
  return peer > 0 ? ours / peer : 0.0;
}

inline void row(const char* step, const Run& ours, const Run& peer, const char* peerName) {
  std::printf(
      "%-8s tarsek %7.2f s wall %7.2f s cpu %7.1f MiB peak | %-22s %7.2f s wall %7.2f s cpu "
      "%7.1f MiB peak | wall x%.2f cpu x%.2f%s\n",
      step, ours.seconds, ours.cpuSeconds, ours.peakMiB, peerName, peer.seconds, peer.cpuSeconds,
      peer.peakMiB, ratio(ours.seconds, peer.seconds), ratio(ours.cpuSeconds, peer.cpuSeconds),
      ours.ok && peer.ok ? "" : "  (a run FAILED)");
}

}  // namespace tarsek::bench
