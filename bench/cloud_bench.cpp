// Uploads one large backup with `tarsek upload` to the fake cloud services on loopback, to
// Google Drive (one multipart request streamed from the file) and to Dropbox (an upload
// session in chunks), and prints wall time, CPU time and the peak memory of the tarsek process
// beside the file's size and the 64 MiB the process may use. The backup file is sparse, so the
// transfer is what is measured. Then, on the real clock, a small backup goes to each service
// while it answers the first three requests with 429 and "Retry-After: 2": the waits the engine
// took, read from the lifecycle log, beside the 2 s asked for. Then a backup of incompressible
// data goes to each service and comes back: `tarsek cloud verify` (read in place, no copy kept)
// and `tarsek cloud import` (a download, with and without a connection that drops every quarter
// of the file), with the same figures and the bytes the service sent against the file's size.
// Last, a backup of --drop-mb MiB comes back through a connection that drops every 40 MiB.
// A bench, never a test.
//
//   cloud_bench [--mb N] [--verify-mb M] [--drop-mb D]   (defaults 1024, 1024 and 200)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tests/fakes/fake_cloud_process.h"

namespace fs = std::filesystem;
using tarsek::bench::measure;
using tarsek::bench::Run;
using tarsek::bench::shell;

namespace {

using Go = std::function<Run(const std::string&, const std::string&)>;

// The most memory a transfer may take, whatever the size of the file.
constexpr double kTargetMiB = 64.0;
constexpr uint64_t kMiB = 1 << 20;

const char* againstTarget(double peakMiB) {
  return peakMiB < kTargetMiB ? "under the 64 MiB target" : "OVER the 64 MiB target";
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// What `command` writes to standard output.
std::string captured(const std::string& command) {
  FILE* out = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (out != nullptr && fgets(buffer, sizeof buffer, out) != nullptr) {
    text += buffer;
  }
  if (out != nullptr) {
    pclose(out);
  }
  return text;
}

// The fake forgets everything but the bench's credentials, and the host signs in to one service.
void connect(tarsek::fakes::FakeCloudProcess& fake, const Go& go, bool google) {
  fake.control("POST", "/_fake/reset");
  fake.control("POST", "/_fake/seed",
               {{"google",
                 {{"clients", {{{"client_id", "bench-client"}, {"client_secret", "bench-secret"}}}},
                  {"refresh_tokens", {"1//bench-refresh"}}}},
                {"dropbox",
                 {{"clients", {{{"client_id", "bench-key"}, {"client_secret", "bench-secret"}}}},
                  {"refresh_tokens", {"bench-refresh"}}}}});
  if (google) {
    go("cloud setup google --client-id bench-client --max 0", "bench-secret\n1//bench-refresh\n");
  } else {
    go("cloud setup dropbox --app-key bench-key --max 0", "bench-secret\nbench-refresh\n");
  }
}

// A whole backup made on `host` of one incompressible document of `mib` MiB; its ID, or "".
std::string makeWholeBackup(const std::string& tarsek, const fs::path& host, long mib,
                            const std::string& name) {
  std::system(("rm -f " + quoted(host / "Data" / "Documents") + "/*.tarsekbackup && head -c " +
               std::to_string(static_cast<uint64_t>(mib) * kMiB) + " /dev/urandom > " +
               quoted(host / "Data" / "Documents" / "bench.bin"))
                  .c_str());
  const std::string made = captured(tarsek + " --json backup " + name);
  const size_t at = made.find("\"backupID\": \"");
  std::system(("rm -f " + quoted(host / "Data" / "Documents" / "bench.bin")).c_str());
  return at == std::string::npos ? std::string() : made.substr(at + 13, 36);
}

// The backup the signed-in service holds: its folder, its ID there and its size.
struct Uploaded {
  std::string folder;
  std::string cloudID;
  uint64_t size = 0;
};

Uploaded uploaded(const std::string& tarsek) {
  Uploaded held;
  const nlohmann::json folders =
      nlohmann::json::parse(captured(tarsek + " --json cloud folders"), nullptr, false);
  const std::string folder =
      folders.is_array() && !folders.empty() ? folders[0].value("id", "") : "";
  held.folder = folder;
  const nlohmann::json listed = nlohmann::json::parse(
      captured(tarsek + " --json cloud list " + quoted(folder)), nullptr, false);
  if (listed.is_array() && !listed.empty()) {
    held.cloudID = listed[0].value("backupID", "");
    held.size = listed[0].value("size", uint64_t{0});
  }
  return held;
}

std::string downloadPath(bool google) {
  return google ? "/google-api/drive/v3/files/" : "/dropbox-content/2/files/download";
}

// Whether a request the fake received asked for a file's bytes.
bool isDownload(const nlohmann::json& request) {
  return request.value("path", "").find("/2/files/download") != std::string::npos ||
         request["params"].value("alt", "") == "media";
}

// The lines of the host's lifecycle logs that record a retry or a resumed download, oldest
// first (the logs are one file a day, named by the day).
std::vector<std::string> retryLines(const fs::path& host) {
  std::vector<fs::path> logs;
  const fs::path folder = host / "Data" / "Documents" / "BackupLogs";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    logs.push_back(entry.path());
  }
  std::sort(logs.begin(), logs.end());
  std::vector<std::string> lines;
  for (const fs::path& log : logs) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find("↻ ");
      if (at != std::string::npos) {
        lines.push_back(line.substr(at));
      }
    }
  }
  return lines;
}

// The wait a "retry n of 5 in x s" line names, in seconds, or a negative number.
double waitIn(const std::string& line) {
  const size_t at = line.rfind(" in ");
  return at == std::string::npos ? -1.0 : std::strtod(line.c_str() + at + 4, nullptr);
}

// A small backup uploaded to each service while the service answers the first three requests
// of the upload with 429 and "Retry-After: 2", on the real clock: the waits the engine logged
// beside the 2 s asked for, and the wall time. The first three requests are the token's, so
// a second run answers the first three that send the file that way.
void measureThrottledUpload(tarsek::fakes::FakeCloudProcess& fake, const std::string& tarsek,
                            const fs::path& host, const Go& go) {
  const std::string id = makeWholeBackup(tarsek, host, 1, "Throttled");
  std::printf(
      "\nan upload of a 1 MiB backup; the service answers three requests with 429 and "
      "\"Retry-After: 2\" (real clock)\n");
  struct Trial {
    bool google;
    bool sending;  // the faults answer the requests that send the file, not the first ones
  };
  for (const Trial trial :
       {Trial{true, false}, Trial{true, true}, Trial{false, false}, Trial{false, true}}) {
    const bool google = trial.google;
    const bool sending = trial.sending;
    connect(fake, go, google);
    const std::string path = !sending ? "/"
                             : google ? "/upload/drive/v3/files"
                                      : "/dropbox-content/2/files/upload";
    nlohmann::json fault = {
        {"path", path}, {"status", 429}, {"headers", {{"Retry-After", "2"}}}, {"count", 3}};
    if (!google) {
      fault["body"] = {
          {"error_summary", "too_many_requests/"},
          {"error", {{"reason", {{".tag", "too_many_requests"}}}, {"retry_after", 2}}}};
    }
    fake.control("POST", "/_fake/faults", fault);
    const size_t before = retryLines(host).size();
    const Run r = go("upload " + id, "");
    fake.control("DELETE", "/_fake/faults");
    const std::vector<std::string> lines = retryLines(host);
    std::string waits;
    for (size_t i = before; i < lines.size(); ++i) {
      char wait[32];
      std::snprintf(wait, sizeof wait, "%s%.1f", waits.empty() ? "" : ", ", waitIn(lines[i]));
      waits += wait;
    }
    std::printf(
        "%-14s %-26s upload %s  %6.2f s wall  %zu retries, waits %s s (asked 2 s each)\n",
        google ? "Google Drive:" : "Dropbox:",
        sending ? "the first three sends:" : "the first three requests:", r.ok ? "ok  " : "FAIL",
        r.seconds, lines.size() - before, waits.empty() ? "none" : waits.c_str());
    for (size_t i = before; i < lines.size(); ++i) {
      std::printf("    %s\n", lines[i].c_str());
    }
  }
}

// A whole backup of `mib` MiB of incompressible data made on `host`, uploaded to each service
// and checked and downloaded back from it, each step measured and printed.
void measureWholeBackup(tarsek::fakes::FakeCloudProcess& fake, const std::string& tarsek,
                        const fs::path& host, long verifyMib, const Go& go) {
  const std::string wholeID = makeWholeBackup(tarsek, host, verifyMib, "Whole");
  std::printf("\na %ld MiB backup of incompressible data, back from the fake services\n",
              verifyMib);
  const Run local = go("verify " + wholeID, "");
  std::printf("%-44s %s  %7.2f s  cpu %6.2f s  peak %7.1f MiB  (the local file)\n", "tarsek verify",
              local.ok ? "ok  " : "FAIL", local.seconds, local.cpuSeconds, local.peakMiB);
  for (const bool google : {true, false}) {
    connect(fake, go, google);
    const Run upload = go("upload " + wholeID, "");
    if (!upload.ok) {
      std::printf("cloud_bench: the whole backup could not be uploaded\n");
      continue;
    }
    const Uploaded held = uploaded(tarsek);
    const uint64_t size = held.size;
    // The download requests the service received so far.
    const auto downloads = [&] {
      uint64_t requests = 0;
      for (const auto& request : fake.control("GET", "/_fake/requests").json()) {
        requests += isDownload(request);
      }
      return requests;
    };
    uint64_t before = 0;
    const auto report = [&](const std::string& name, const Run& r) {
      std::printf(
          "%-44s %s  %7.2f s  %7.1f MiB/s  cpu %6.2f s  peak %7.1f MiB (%s)  %llu requests\n",
          name.c_str(), r.ok ? "ok  " : "FAIL", r.seconds,
          r.seconds > 0 ? static_cast<double>(size) / 1048576.0 / r.seconds : 0.0, r.cpuSeconds,
          r.peakMiB, againstTarget(r.peakMiB),
          static_cast<unsigned long long>(downloads() - before));
      before = downloads();
    };
    const std::string service = google ? "Google Drive: " : "Dropbox: ";
    const std::string target = quoted(held.folder) + " " + quoted(held.cloudID);
    before = downloads();
    report(service + "upload", upload);
    report(service + "cloud verify", go("cloud verify " + target, ""));
    report(service + "cloud import", go("cloud import " + target, ""));
    fake.control(
        "POST", "/_fake/faults",
        {{"path", downloadPath(google)}, {"drop_after_bytes", size / 4 + 1}, {"count", 3}});
    report(service + "cloud import, drops every quarter", go("cloud import " + target, ""));
    fake.control("DELETE", "/_fake/faults");
  }
}

// The first byte a recorded request asked for with a "Range: bytes=N-" header; 0 without one.
uint64_t rangeStart(const nlohmann::json& request) {
  for (const auto& [name, value] : request["headers"].items()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string text = value.is_string() ? value.get<std::string>() : "";
    if (lower == "range" && text.rfind("bytes=", 0) == 0) {
      return std::strtoull(text.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

// The bytes the service sent to connections that asked from `starts`, in order, for a file of
// `size` bytes: each connection but the last was cut after `every` bytes or at the end of the
// file; the last one sent the rest of the file from where it asked when the download
// `completed`, and was cut like the others when it did not.
uint64_t bytesSent(const std::vector<uint64_t>& starts, uint64_t size, uint64_t every,
                   bool completed) {
  uint64_t sent = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint64_t rest = size > starts[i] ? size - starts[i] : 0;
    sent += i + 1 < starts.size() || !completed ? std::min(every, rest) : rest;
  }
  return sent;
}

// Where the downloads that the log lines from `from` on record dropped, in MiB: "40.0, 80.0".
std::string dropPoints(const std::vector<std::string>& lines, size_t from) {
  std::string drops;
  for (size_t i = from; i < lines.size(); ++i) {
    const size_t at = lines[i].find("dropped after ");
    if (at != std::string::npos) {
      char where[32];
      std::snprintf(where, sizeof where, "%s%.1f", drops.empty() ? "" : ", ",
                    static_cast<double>(std::strtoull(lines[i].c_str() + at + 14, nullptr, 10)) /
                        static_cast<double>(kMiB));
      drops += where;
    }
  }
  return drops;
}

// A backup of `mib` MiB uploaded to each service and imported back through a connection that
// drops every 40 MiB: whether it completes, where it dropped, and the bytes the service sent
// against the file's size, from the ranges the connections asked for.
void measureDroppedDownload(tarsek::fakes::FakeCloudProcess& fake, const std::string& tarsek,
                            const fs::path& host, long mib, const Go& go) {
  constexpr uint64_t kDropEvery = 40 * kMiB;
  const std::string id = makeWholeBackup(tarsek, host, mib, "Dropped");
  std::printf(
      "\na %ld MiB backup downloaded with `tarsek cloud import` through a connection that drops "
      "every 40 MiB\n(uploads do not resume after a drop yet, so they are not measured here)\n",
      mib);
  for (const bool google : {true, false}) {
    connect(fake, go, google);
    if (!go("upload " + id, "").ok) {
      std::printf("cloud_bench: the backup could not be uploaded\n");
      continue;
    }
    const Uploaded held = uploaded(tarsek);
    const size_t requestsBefore = fake.control("GET", "/_fake/requests").json().size();
    const size_t linesBefore = retryLines(host).size();
    // Enough cut connections for the whole file, with room for the other requests on the path.
    fake.control("POST", "/_fake/faults",
                 {{"path", downloadPath(google)},
                  {"drop_after_bytes", kDropEvery},
                  {"count", held.size / kDropEvery + 8}});
    const Run r = go("cloud import " + quoted(held.folder) + " " + quoted(held.cloudID), "");
    fake.control("DELETE", "/_fake/faults");
    std::vector<uint64_t> starts;
    const nlohmann::json requests = fake.control("GET", "/_fake/requests").json();
    for (size_t i = requestsBefore; i < requests.size(); ++i) {
      if (isDownload(requests[i])) {
        starts.push_back(rangeStart(requests[i]));
      }
    }
    const uint64_t sent = bytesSent(starts, held.size, kDropEvery, r.ok);
    const std::string drops = dropPoints(retryLines(host), linesBefore);
    std::printf(
        "%-14s cloud import %s  %6.2f s  peak %6.1f MiB  %zu connections, %s; "
        "%llu bytes sent / %llu file size = %.3f\n",
        google ? "Google Drive:" : "Dropbox:", r.ok ? "ok  " : "FAIL", r.seconds, r.peakMiB,
        starts.size(), drops.empty() ? "no drop" : ("dropped at " + drops + " MiB").c_str(),
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(held.size),
        held.size > 0 ? static_cast<double>(sent) / static_cast<double>(held.size) : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 1024;
  long verifyMib = 1024;
  long dropMib = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mb") {
      mib = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::string(argv[i]) == "--verify-mb") {
      verifyMib = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::string(argv[i]) == "--drop-mb") {
      dropMib = std::strtol(argv[i + 1], nullptr, 10);
    }
  }
  tarsek::fakes::FakeCloudProcess fake;
  if (!fake.ok()) {
    std::printf("cloud_bench: the fake services did not start: %s\n", fake.error().c_str());
    return 0;
  }
  fake.control("POST", "/_fake/seed",
               {{"google",
                 {{"clients", {{{"client_id", "bench-client"}, {"client_secret", "bench-secret"}}}},
                  {"refresh_tokens", {"1//bench-refresh"}}}},
                {"dropbox",
                 {{"clients", {{{"client_id", "bench-key"}, {"client_secret", "bench-secret"}}}},
                  {"refresh_tokens", {"bench-refresh"}}}}});
  std::string environment;
  for (const auto& [name, value] : fake.endpointEnvironment()) {
    environment += name + "=" + quoted(value) + " ";
  }
  const fs::path work =
      fs::temp_directory_path() / ("tarsek-cloud-bench-" + std::to_string(getpid()));
  const fs::path host = work / "host";
  fs::create_directories(work);
  const std::string tarsek = environment + quoted(TARSEK_CLI) + " --quiet --host " + quoted(host);
  // `input` goes to standard input.
  const auto run = [&](const std::string& arguments, const std::string& input = "") {
    return measure([&] {
      return shell("printf '%s' " + quoted(input) + " | " + tarsek + " " + arguments +
                   " > /dev/null");
    });
  };
  std::system(("cp -a " + quoted(TARSEK_DEMO_HOST) + " " + quoted(host)).c_str());
  if (!run("backup Bench").ok) {
    std::printf("cloud_bench: the backup could not be made\n");
    return 0;
  }
  // The backup's file becomes a sparse one of the size asked for; its sidecar still names it.
  fs::path backupFile;
  for (const auto& entry : fs::directory_iterator(host / "Data" / "Documents")) {
    if (entry.path().extension() == ".tarsekbackup") {
      backupFile = entry.path();
    }
  }
  const std::string id = [&] {
    const std::string text = captured(tarsek + " --json list");
    const size_t at = text.find("\"backupID\": \"");
    return at == std::string::npos ? std::string() : text.substr(at + 13, 36);
  }();
  if (truncate(backupFile.c_str(), static_cast<off_t>(mib) * 1024 * 1024) != 0) {
    std::printf("cloud_bench: the backup file could not be grown\n");
    return 0;
  }
  std::system(("cat " + quoted(backupFile) + " > /dev/null").c_str());

  std::printf("upload of a %ld MiB backup with `tarsek upload` to the fake services on loopback\n",
              mib);
  const auto print = [&](const char* name, const Run& r) {
    std::printf(
        "%-34s %s  %7.2f s  %7.1f MiB/s  cpu %6.2f s  peak %7.1f MiB  (%.3f of the file, %s)\n",
        name, r.ok ? "ok  " : "FAIL", r.seconds,
        r.seconds > 0 ? static_cast<double>(mib) / r.seconds : 0.0, r.cpuSeconds, r.peakMiB,
        r.peakMiB / static_cast<double>(mib), againstTarget(r.peakMiB));
  };
  run("cloud setup google --client-id bench-client --max 0", "bench-secret\n1//bench-refresh\n");
  print("Google Drive (multipart, streamed)", run("upload " + id));
  run("cloud setup dropbox --app-key bench-key --max 0", "bench-secret\nbench-refresh\n");
  print("Dropbox (upload session)", run("upload " + id));

  const Go go = [&](const std::string& arguments, const std::string& input) {
    return run(arguments, input);
  };
  measureThrottledUpload(fake, tarsek, host, go);
  measureWholeBackup(fake, tarsek, host, verifyMib, go);
  measureDroppedDownload(fake, tarsek, host, dropMib, go);
  fs::remove_all(work);
  return 0;
}
