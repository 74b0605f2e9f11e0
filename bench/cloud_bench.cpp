// Uploads one large backup with `tarsek upload` to the fake cloud services on loopback, to
// Google Drive (one multipart request streamed from the file) and to Dropbox (an upload
// session in chunks), and prints wall time, CPU time and the peak memory of the tarsek process
// beside the file's size. The backup file is sparse, so the transfer is what is measured.
// Then a backup of incompressible data goes to each service and comes back: `tarsek cloud
// verify` (read in place, no copy kept) and `tarsek cloud import` (a download, with and without
// a connection that drops every quarter of the file), with the same figures and the bytes the
// service sent against the file's size. A bench, never a test.
//
//   cloud_bench [--mb N] [--verify-mb M]   (defaults 2048 and 512)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_support.h"
#include "tests/fakes/fake_cloud_process.h"

namespace fs = std::filesystem;
using tarsek::bench::measure;
using tarsek::bench::Run;
using tarsek::bench::shell;

namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// A whole backup of `mib` MiB of incompressible data made on `host`, uploaded to each service
// and checked and downloaded back from it, each step measured and printed.
void measureWholeBackup(tarsek::fakes::FakeCloudProcess& fake, const std::string& tarsek,
                        const fs::path& host, long verifyMib,
                        const std::function<Run(const std::string&, const std::string&)>& run) {
  const auto go = [&](const std::string& arguments, const std::string& input = "") {
    return run(arguments, input);
  };
  // A whole backup this time: one incompressible document of the size asked for.
  const auto capture = [&](const std::string& arguments) {
    FILE* out = popen((tarsek + " " + arguments).c_str(), "r");
    std::string text;
    char buffer[4096];
    while (out != nullptr && fgets(buffer, sizeof buffer, out) != nullptr) {
      text += buffer;
    }
    if (out != nullptr) {
      pclose(out);
    }
    return text;
  };
  std::system(("rm -f " + quoted(host / "Data" / "Documents") + "/*.tarsekbackup && head -c " +
               std::to_string(verifyMib << 20) + " /dev/urandom > " +
               quoted(host / "Data" / "Documents" / "bench.bin"))
                  .c_str());
  const std::string made = capture("--json backup Whole");
  const size_t at = made.find("\"backupID\": \"");
  const std::string wholeID = at == std::string::npos ? std::string() : made.substr(at + 13, 36);
  std::system(("rm -f " + quoted(host / "Data" / "Documents" / "bench.bin")).c_str());
  std::printf("\na %ld MiB backup of incompressible data, back from the fake services\n",
              verifyMib);
  const Run local = go("verify " + wholeID);
  std::printf("%-44s %s  %7.2f s  cpu %6.2f s  peak %7.1f MiB  (the local file)\n", "tarsek verify",
              local.ok ? "ok  " : "FAIL", local.seconds, local.cpuSeconds, local.peakMiB);
  for (const bool google : {true, false}) {
    fake.control("POST", "/_fake/reset");
    fake.control(
        "POST", "/_fake/seed",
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
    if (!go("upload " + wholeID).ok) {
      std::printf("cloud_bench: the whole backup could not be uploaded\n");
      continue;
    }
    const nlohmann::json folders =
        nlohmann::json::parse(capture("--json cloud folders"), nullptr, false);
    const std::string folder = folders.empty() ? "" : folders[0].value("id", "");
    const nlohmann::json listed =
        nlohmann::json::parse(capture("--json cloud list " + quoted(folder)), nullptr, false);
    const std::string cloudID = listed.empty() ? "" : listed[0].value("backupID", "");
    const uint64_t size = listed.empty() ? 0 : listed[0].value("size", uint64_t{0});
    const std::string download =
        google ? "/google-api/drive/v3/files/" : "/dropbox-content/2/files/download";
    // The download requests the service received so far.
    const auto downloads = [&] {
      uint64_t requests = 0;
      for (const auto& request : fake.control("GET", "/_fake/requests").json()) {
        const std::string path = request.value("path", "");
        requests += path.find("/2/files/download") != std::string::npos ||
                    request["params"].value("alt", "") == "media";
      }
      return requests;
    };
    uint64_t before = 0;
    const auto report = [&](const std::string& name, const Run& r) {
      std::printf("%-44s %s  %7.2f s  %7.1f MiB/s  cpu %6.2f s  peak %7.1f MiB  %llu requests\n",
                  name.c_str(), r.ok ? "ok  " : "FAIL", r.seconds,
                  r.seconds > 0 ? static_cast<double>(size) / 1048576.0 / r.seconds : 0.0,
                  r.cpuSeconds, r.peakMiB, static_cast<unsigned long long>(downloads() - before));
      before = downloads();
    };
    const std::string service = google ? "Google Drive: " : "Dropbox: ";
    const std::string target = quoted(folder) + " " + quoted(cloudID);
    before = downloads();
    report(service + "cloud verify", go("cloud verify " + target));
    report(service + "cloud import", go("cloud import " + target));
    fake.control("POST", "/_fake/faults",
                 {{"path", download}, {"drop_after_bytes", size / 4 + 1}, {"count", 3}});
    report(service + "cloud import, drops every quarter", go("cloud import " + target));
    fake.control("DELETE", "/_fake/faults");
  }
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 2048;
  long verifyMib = 512;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mb") {
      mib = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::string(argv[i]) == "--verify-mb") {
      verifyMib = std::strtol(argv[i + 1], nullptr, 10);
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
    FILE* out = popen((tarsek + " --json list").c_str(), "r");
    std::string text;
    char buffer[4096];
    while (out != nullptr && fgets(buffer, sizeof buffer, out) != nullptr) {
      text += buffer;
    }
    if (out != nullptr) {
      pclose(out);
    }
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
    std::printf("%-34s %s  %7.2f s  %7.1f MiB/s  cpu %6.2f s  peak %7.1f MiB  (%.3f of the file)\n",
                name, r.ok ? "ok  " : "FAIL", r.seconds,
                r.seconds > 0 ? static_cast<double>(mib) / r.seconds : 0.0, r.cpuSeconds, r.peakMiB,
                r.peakMiB / static_cast<double>(mib));
  };
  run("cloud setup google --client-id bench-client --max 0", "bench-secret\n1//bench-refresh\n");
  print("Google Drive (multipart, streamed)", run("upload " + id));
  run("cloud setup dropbox --app-key bench-key --max 0", "bench-secret\nbench-refresh\n");
  print("Dropbox (upload session)", run("upload " + id));

  measureWholeBackup(fake, tarsek, host, verifyMib,
                     [&](const std::string& arguments, const std::string& input) {
                       return run(arguments, input);
                     });
  fs::remove_all(work);
  return 0;
}
