// Kills the `tarsek` command line with SIGKILL at random moments of a backup, a restore, an
// import, an export, a delete and a cloud import (from the fake services on loopback) on a
// generated host, lets the next command start the engine, and checks what is left: the
// container holds every item in its old or its new version, the backups that existed are whole
// (a delete may take its own), no listed backup lacks its file, nothing partial carries a
// backup's or an export destination's name, a next export is not refused, and after one start
// no work folder, temporary archive, cloud download folder or temporary file of an atomic write
// (`*.tmp-*` in Keychain/ and Data/tmp/) stays.
//
//   kill_trials [--trials N] [--seed S]
//               [--operation backup|restore|import|export|delete|cloud-import|all] [--keep]
//               [--tarsek PATH] [--work DIR] [--files N] [--self-check]
//
// The moment of each kill is uniform over the wall time of one unkilled run of the same
// operation, measured first on a copy of the same host; that run's result is also the "new"
// state a restore may leave. --keep keeps the folders of failing trials in --work.
// --self-check damages copies of a finished restore in known ways and shows which checks
// catch them (and that an undamaged copy passes), so that every check is seen to fail.
//
// The exit status is always 0: this is a bench, and its summary lines say what it found.

#include "bench/kill_trials.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#ifdef TARSEK_KILL_TRIALS_CLOUD
#include "tests/fakes/fake_cloud_process.h"
#endif

namespace tarsek::bench::kill_trials {
namespace {

constexpr const char* kOperations[] = {"backup", "restore", "import",
                                       "export", "delete",  "cloud-import"};

std::string mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Trials

struct Tally {
  int trials = 0;
  int landed = 0;
  int inconsistent = 0;
  int lostTrials = 0;
  int lostBackups = 0;
  int leftoverTrials = 0;
  int harnessErrors = 0;              // trials whose check threw; not counted in `trials`
  std::vector<std::string> failures;  // the first few
  std::map<std::string, int> leftoverKinds;
};

// The kind of a leftover for the tally: its description up to the name.
std::string leftoverKind(const std::string& leftover) {
  if (leftover.rfind("junk ", 0) == 0) {
    return "junk (" + leftover.substr(leftover.find(": ") + 2) + ")";
  }
  for (const char* kind : {"staging folder", "temporary archive", "unlisted whole backup file",
                           "Data/tmp/restore_temp", "Data/tmp/import_temp", "cloud download",
                           "unfinished write", "export copy beside the destination"}) {
    if (leftover.rfind(kind, 0) == 0) {
      return kind;
    }
  }
  return leftover;
}

// The fake services a cloud import runs against and the command line pointed at them; they
// live as long as the operation's trials.
struct Cloud {
#ifdef TARSEK_KILL_TRIALS_CLOUD
  std::unique_ptr<tarsek::fakes::FakeCloudProcess> fake;
#endif
  std::optional<Tarsek> tarsek;
};

// Starts the fake services when `operation` needs them; false, with its summary line printed,
// when the operation cannot run.
bool startCloud(const Tarsek& plain, const std::string& operation, Cloud& cloud) {
  if (operation != "cloud-import") {
    return true;
  }
#ifdef TARSEK_KILL_TRIALS_CLOUD
  cloud.fake = std::make_unique<tarsek::fakes::FakeCloudProcess>();
  const nlohmann::json credentials{
      {"clients", {{{"client_id", kClientID}, {"client_secret", kClientSecret}}}},
      {"refresh_tokens", {kRefreshToken}}};
  if (!cloud.fake->ok() ||
      cloud.fake->control("POST", "/_fake/seed", {{"google", credentials}}).status != 200) {
    std::printf("summary %s: NOT RUN, the fake cloud did not start: %s\n", operation.c_str(),
                cloud.fake->error().c_str());
    return false;
  }
  cloud.tarsek = plain;
  for (const auto& [name, value] : cloud.fake->endpointEnvironment()) {
    cloud.tarsek = cloud.tarsek->with(name, value);
  }
  return true;
#else
  (void)plain;
  (void)cloud;
  std::printf("summary %s: NOT RUN, built without the fake cloud (TARSEK_BUILD_TESTS=OFF)\n",
              operation.c_str());
  return false;
#endif
}

std::vector<std::string> argumentsOf(const std::string& operation, const Prepared& prepared,
                                     const fs::path& host) {
  return operationArguments(operation, prepared.earlierId, prepared.incoming, host,
                            prepared.cloudImport);
}

// Unkilled runs: the first leaves the complete state, put into `expected`; the kill moments
// spread over the median of their wall times (returned), as the first run reads a colder page
// cache than the trials. Nothing, with its summary line printed, when a run fails.
std::optional<double> measureUnkilled(const Tarsek& tarsek, const std::string& operation,
                                      const fs::path& root, const Prepared& prepared,
                                      Expectation& expected) {
  const fs::path reference = root / "reference";
  std::vector<double> durations;
  for (int run = 0; run < 3; ++run) {
    const fs::path host = run == 0 ? reference : root / "timing";
    copyTree(prepared.base, host);
    const auto measured =
        tarsek.run(host, argumentsOf(operation, prepared, host), root / "reference-run");
    if (measured.exitCode != 0) {
      std::printf("%s: the unkilled run failed (exit %d): %s\nsummary %s: NOT RUN\n",
                  operation.c_str(), measured.exitCode, measured.err.c_str(), operation.c_str());
      return std::nullopt;
    }
    durations.push_back(measured.seconds);
  }
  fs::remove_all(root / "timing");
  std::sort(durations.begin(), durations.end());
  const double duration = durations[1];
  expected.complete = snapshot(reference);
  {
    const Findings clean = check(tarsek, reference, operation, expected, root / "reference-run");
    if (!clean.inconsistent.empty() || !clean.lost.empty()) {
      std::printf("%s: the unkilled run itself fails the checks: %s\n", operation.c_str(),
                  (clean.inconsistent.empty() ? clean.lost : clean.inconsistent).front().c_str());
    }
  }
  fs::remove_all(reference);
  std::printf("%s: host of %zu items, %s; an unkilled run takes %.3f s (%.3f to %.3f)\n",
              operation.c_str(), expected.before.size(),
              mebibytes(tarsek::bench::treeBytes(prepared.base)).c_str(), duration,
              durations.front(), durations.back());
  std::fflush(stdout);
  return duration;
}

// Kills `settings.trials` runs at moments uniform over `duration` and tallies what the checks
// found.
Tally runTrials(const Settings& settings, const Tarsek& tarsek, const std::string& operation,
                const fs::path& root, const Prepared& prepared, const Expectation& expected,
                double duration, std::mt19937_64& random) {
  Tally tally;
  std::uniform_real_distribution<double> moment(0.0, duration);
  for (int trial = 0; trial < settings.trials; ++trial) {
    const fs::path folder = root / ("trial-" + std::to_string(trial));
    const fs::path host = folder / "host";
    copyTree(prepared.base, host);
    const double delay = moment(random);
    const auto killed =
        tarsek.runAndKill(host, argumentsOf(operation, prepared, host), folder / "killed", delay);
    Findings findings;
    try {
      findings = check(tarsek, host, operation, expected, folder / "check");
    } catch (const std::exception& error) {
      // Not a verdict on the container: the trial is counted apart and kept with --keep.
      ++tally.harnessErrors;
      if (tally.failures.size() < 5) {
        tally.failures.push_back("trial " + std::to_string(trial) +
                                 ": the check itself failed: " + error.what());
      }
      if (!settings.keep) {
        fs::remove_all(folder);
      }
      continue;
    }
    ++tally.trials;
    tally.landed += killed.killed ? 1 : 0;
    tally.inconsistent += findings.inconsistent.empty() ? 0 : 1;
    tally.lostTrials += findings.lost.empty() ? 0 : 1;
    tally.lostBackups += static_cast<int>(findings.lost.size());
    tally.leftoverTrials += findings.leftovers.empty() ? 0 : 1;
    for (const std::string& leftover : findings.leftovers) {
      ++tally.leftoverKinds[leftoverKind(leftover)];
    }
    const bool failed = !findings.inconsistent.empty() || !findings.lost.empty();
    if (failed && tally.failures.size() < 5) {
      char head[96];
      std::snprintf(head, sizeof head, "trial %d (kill at %.3f s, %s): ", trial, delay,
                    killed.killed ? "during the run" : "after the end");
      std::string text = head;
      std::vector<std::string> all = findings.inconsistent;
      all.insert(all.end(), findings.lost.begin(), findings.lost.end());
      for (size_t i = 0; i < all.size() && i < 3; ++i) {
        text += (i == 0 ? "" : "; ") + all[i];
      }
      if (all.size() > 3) {
        text += "; and " + std::to_string(all.size() - 3) + " more";
      }
      tally.failures.push_back(text);
    }
    if (!(settings.keep && failed)) {
      fs::remove_all(folder);
    }
  }
  return tally;
}

void printTally(const std::string& operation, const Tally& tally) {
  std::printf(
      "%s: %d trials, %d kills landed during the run, %d inconsistent containers, %d "
      "lost or damaged backups (in %d trials), %d trials with leftovers\n",
      operation.c_str(), tally.trials, tally.landed, tally.inconsistent, tally.lostBackups,
      tally.lostTrials, tally.leftoverTrials);
  if (tally.harnessErrors > 0) {
    std::printf("  %d more trials could not be checked (see the failures)\n", tally.harnessErrors);
  }
  for (const auto& [kind, count] : tally.leftoverKinds) {
    std::printf("  leftover: %s: %d\n", kind.c_str(), count);
  }
  for (const std::string& failure : tally.failures) {
    std::printf("  failure: %s\n", failure.c_str());
  }
  std::printf("summary %s: trials %d, landed %d, inconsistent %d, lost %d, leftovers %d%s\n",
              operation.c_str(), tally.trials, tally.landed, tally.inconsistent, tally.lostBackups,
              tally.leftoverTrials,
              tally.inconsistent == 0 && tally.lostBackups == 0 ? "" : "  FAILURES");
  std::fflush(stdout);
}

void runOperation(const Settings& settings, const Tarsek& plain, const std::string& operation,
                  std::mt19937_64& random) {
  Cloud cloud;
  if (!startCloud(plain, operation, cloud)) {
    return;
  }
  const Tarsek& tarsek = cloud.tarsek ? *cloud.tarsek : plain;
  const auto prepared =
      prepare(settings, tarsek, operation, cloud.tarsek ? &*cloud.tarsek : nullptr);
  if (!prepared) {
    std::printf("summary %s: NOT RUN, the host could not be prepared\n", operation.c_str());
    return;
  }
  const fs::path root = settings.work / operation;
  Expectation expected = prepared->expected;
  const auto duration = measureUnkilled(tarsek, operation, root, *prepared, expected);
  if (!duration) {
    return;
  }
  printTally(operation,
             runTrials(settings, tarsek, operation, root, *prepared, expected, *duration, random));
  fs::remove_all(prepared->base);
  fs::remove_all(root / "files");
  if (!settings.keep) {
    fs::remove_all(root);
  }
}

fs::path findTarsek(const char* self) {
  std::vector<fs::path> candidates;
#ifdef TARSEK_CLI
  candidates.emplace_back(TARSEK_CLI);
#endif
  std::error_code error;
  const fs::path here = fs::canonical(fs::path(self), error).parent_path();
  candidates.push_back(here / "tarsek");
  candidates.push_back(here.parent_path() / "bin/tarsek");
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, error)) {
      return candidate;
    }
  }
  return {};
}

}  // namespace
}  // namespace tarsek::bench::kill_trials

int main(int argc, char** argv) {
  using namespace tarsek::bench::kill_trials;
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--keep") {
      settings.keep = true;
    } else if (flag == "--self-check") {
      settings.selfCheck = true;
    } else if (flag == "--trials" && hasValue) {
      settings.trials = std::atoi(argv[++i]);
    } else if (flag == "--seed" && hasValue) {
      settings.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (flag == "--operation" && hasValue) {
      settings.operation = argv[++i];
    } else if (flag == "--tarsek" && hasValue) {
      settings.tarsek = argv[++i];
    } else if (flag == "--work" && hasValue) {
      settings.work = argv[++i];
    } else if (flag == "--files" && hasValue) {
      settings.files = std::atoi(argv[++i]);
    } else {
      std::printf(
          "usage: kill_trials [--trials N] [--seed S] "
          "[--operation backup|restore|import|export|delete|cloud-import|all] [--keep] "
          "[--tarsek PATH] [--work DIR] [--files N] [--self-check]\n");
      return 0;
    }
  }
  if (settings.tarsek.empty()) {
    settings.tarsek = findTarsek(argv[0]);
  }
  if (settings.tarsek.empty() || !fs::is_regular_file(settings.tarsek)) {
    std::printf("summary: NOT RUN, no tarsek binary (give --tarsek PATH)\n");
    return 0;
  }
  const Tarsek tarsek(settings.tarsek);
  std::printf("tarsek: %s; seed %llu; work in %s\n", settings.tarsek.c_str(),
              static_cast<unsigned long long>(settings.seed), settings.work.c_str());
  if (settings.selfCheck) {
    selfCheck(settings, tarsek);
    return 0;
  }
  std::mt19937_64 random(settings.seed);
  for (const char* operation : kOperations) {
    if (settings.operation == "all" || settings.operation == operation) {
      runOperation(settings, tarsek, operation, random);
    }
  }
  if (!settings.keep) {
    fs::remove_all(settings.work);
  }
  return 0;
}
