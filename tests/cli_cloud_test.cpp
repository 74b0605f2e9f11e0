// The cloud commands of `tarsek`, against the fake services on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "cli_fixture.h"
#include "tests/fakes/fake_cloud_process.h"
#include "tests/support/test_support.h"

namespace tarsek {
namespace {

using nlohmann::json;
using testing::CommandResult;
using testing::readFile;
using testing::shellQuote;

constexpr const char* kClientID = "client-7.apps.example";
// The +, & and = have meanings of their own in a form-encoded request body. Sent unescaped, this
// secret would arrive as a different value and no longer match the one seeded in the fake.
constexpr const char* kClientSecret = "GOCSPX-cli+secret&x=y";
// Starts with 1//, which setup demands of a Google refresh token. A token without that start is
// refused before anything is stored.
constexpr const char* kRefreshToken = "1//cli-refresh+token";
constexpr const char* kAppKey = "cli-app-key";
constexpr const char* kAppSecret = "cli+app&secret";
constexpr const char* kDropboxRefresh = "cli-dropbox-refresh";

class CloudCommandLine : public testing::CommandLine {
 protected:
  void SetUp() override {
    CommandLine::SetUp();
    ASSERT_TRUE(fake.ok()) << fake.error();
    // Registers one client and one refresh token for each service. The commands have to present
    // exactly these, so a credential that was damaged on its way through standard input or storage
    // makes the later calls fail.
    ASSERT_EQ(
        fake.control("POST", "/_fake/seed",
                     {{"google",
                       {{"clients", {{{"client_id", kClientID}, {"client_secret", kClientSecret}}}},
                        {"refresh_tokens", {kRefreshToken}}}},
                      {"dropbox",
                       {{"clients", {{{"client_id", kAppKey}, {"client_secret", kAppSecret}}}},
                        {"refresh_tokens", {kDropboxRefresh}}}}})
            .status,
        200);
  }

  // tarsek with the endpoints pointed at the fake and `input` on standard input.
  CommandResult cloud(const std::string& arguments, const std::string& input = "") {
    // Builds NAME='value' words that stand before the command. pinnedCli() starts with an
    // assignment too, so the shell takes them all as the environment of that one run.
    std::string environment;
    for (const auto& [name, value] : fake.endpointEnvironment()) {
      environment += name + "=" + shellQuote(value) + " ";
    }
    // printf '%s' passes the input on unchanged and adds no newline, so a test decides exactly how
    // many lines the command gets to read.
    return testing::run("printf '%s' " + shellQuote(input) + " | " + environment +
                        testing::pinnedCli() + " --host " + shellQuote(host_) + " " + arguments);
  }

  // `cloud setup` of Google Drive or Dropbox with the fake's credentials; `options` follow.
  CommandResult configure(bool google, const std::string& options = "") {
    return google ? cloud(std::string("cloud setup google --client-id ") + kClientID + options,
                          std::string(kClientSecret) + "\n" + kRefreshToken + "\n")
                  : cloud(std::string("cloud setup dropbox --app-key ") + kAppKey + options,
                          std::string(kAppSecret) + "\n" + kDropboxRefresh + "\n");
  }

  // The host's settings, read by Python's plistlib.
  json preferences() {
    // Reading with plistlib checks the file independently of the program's own reader. default=str
    // turns dates and other values that JSON lacks into text instead of failing.
    const CommandResult read = testing::runPython(
        "import json, plistlib, sys\n"
        "with open(sys.argv[1], 'rb') as f: d = plistlib.load(f)\n"
        "print(json.dumps(d, default=str))\n",
        {data("Library/Preferences/com.example.notes.plist")});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    // With exceptions turned off, output that is no JSON gives a discarded value instead of a
    // parse error thrown at this point.
    return json::parse(read.out, nullptr, false);
  }

  fakes::FakeCloudProcess fake;
};

TEST_F(CloudCommandLine, SetupStoresTheConfigurationAndKeepsTheSecretsOutOfTheSettings) {
  // The client ID is an argument, while the secret and then the refresh token come one per line on
  // standard input, so neither secret appears among the command's arguments.
  CommandResult saved = cloud(std::string("cloud setup google --client-id ") + kClientID +
                                  " --folder 'C++ Backups' --max 3",
                              std::string(kClientSecret) + "\n" + kRefreshToken + "\n");
  ASSERT_EQ(saved.exitCode, 0) << saved.output;
  json settings = preferences();
  // The stored type is 0 after a Google setup and 1 after the Dropbox setup further down, so one
  // key says which service is in use.
  EXPECT_EQ(settings["CloudStorageType"], 0);
  EXPECT_EQ(settings["CloudBackupConfigured"], true);
  EXPECT_EQ(settings["MaxCloudBackups"], 3);
  EXPECT_EQ(settings["GoogleDriveClientID"], kClientID);
  EXPECT_EQ(settings["GoogleDriveFolder"], "C++ Backups");
  EXPECT_FALSE(settings.contains("GoogleDriveClientSecret"));
  EXPECT_FALSE(settings.contains("GoogleDriveRefreshToken"));
  // The secrets are missing from the settings, yet the check succeeds. They were therefore kept
  // somewhere the next run of the command can read them.
  EXPECT_EQ(cloud("cloud check").exitCode, 0);

  // Dropbox, given without --max: the stored cap stays; no secret reaches the settings file.
  saved = cloud(std::string("--json cloud setup dropbox --app-key ") + kAppKey + " --path ''",
                std::string(kAppSecret) + "\n" + kDropboxRefresh + "\n");
  ASSERT_EQ(saved.exitCode, 0) << saved.output;
  // The 3 was set by the Google setup above. Leaving out --max must keep it rather than go back to
  // a default.
  EXPECT_EQ(json::parse(saved.out, nullptr, false)["maxCloudBackups"], 3);
  settings = preferences();
  EXPECT_EQ(settings["CloudStorageType"], 1);
  EXPECT_EQ(settings["DropboxAppKey"], kAppKey);
  EXPECT_EQ(settings["DropboxPath"], "");
  // Searches the file's bytes instead of its keys, so a secret stored under an unexpected name is
  // found too. All four are looked for, because the second setup could have written the first
  // service's secrets again.
  const std::string settingsFile = readFile(data("Library/Preferences/com.example.notes.plist"));
  for (const char* secret : {kClientSecret, kRefreshToken, kAppSecret, kDropboxRefresh}) {
    EXPECT_EQ(settingsFile.find(secret), std::string::npos) << secret;
  }
  const CommandResult checked = cloud("--json cloud check");
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
  EXPECT_EQ(json::parse(checked.out, nullptr, false)["result"], "valid");
}

TEST_F(CloudCommandLine, SetupRefusesIncompleteInputAndWritesNothing) {
  const std::string secrets = std::string(kClientSecret) + "\n" + kRefreshToken + "\n";
  struct Case {
    std::string arguments;
    std::string input;
    std::string message;
  };
  // Each row has one thing wrong: no client ID, a secret with no token line after it, a token with
  // the wrong start, and two blank lines where both secrets belong.
  const std::vector<Case> cases = {
      {"cloud setup google", secrets, "a client ID (--client-id)"},
      {std::string("cloud setup google --client-id ") + kClientID, kClientSecret,
       "the client secret and the refresh token"},
      {std::string("cloud setup google --client-id ") + kClientID,
       std::string(kClientSecret) + "\nya29.not-a-refresh-token\n", "must begin with \"1//\""},
      {"cloud setup dropbox --app-key k", "\n\n", "the app secret and the refresh token"},
  };
  for (const Case& c : cases) {
    const CommandResult refused = cloud(c.arguments, c.input);
    EXPECT_EQ(refused.exitCode, 1) << c.arguments;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
  }
  // Read after all four refusals, so a partial write by any of them would show here.
  EXPECT_FALSE(preferences().contains("CloudBackupConfigured"));
}

TEST_F(CloudCommandLine, CheckTellsAnExpiredGrantFromAnUnreachableService) {
  const CommandResult unconfigured = cloud("cloud check");
  EXPECT_EQ(unconfigured.exitCode, 1);
  EXPECT_NE(unconfigured.err.find("Google Drive chưa được cấu hình đầy đủ."), std::string::npos);

  ASSERT_EQ(configure(true).exitCode, 0);
  ASSERT_EQ(fake.control("POST", "/_fake/faults",
                         {{"method", "POST"},
                          {"path", "/google-oauth/token"},
                          {"count", 6},  // the first attempt and every retry
                          {"status", 503},
                          {"headers", {{"Retry-After", "0"}}}})
                .status,
            200);
  CommandResult checked = cloud("--json cloud check");
  EXPECT_EQ(checked.exitCode, 1);
  EXPECT_EQ(json::parse(checked.out, nullptr, false)["result"], "unreachable");

  ASSERT_EQ(fake.control("POST", "/_fake/revoke",
                         {{"service", "google"}, {"refresh_token", kRefreshToken}})
                .status,
            200);
  checked = cloud("cloud check");
  EXPECT_EQ(checked.exitCode, 1);
  EXPECT_NE(checked.err.find("Google Drive Refresh Token đã hết hạn. Vui lòng cấu hình lại."),
            std::string::npos)
      << checked.err;
}

TEST_F(CloudCommandLine, UploadListAndImportGoRoundTheCloudForBothServices) {
  for (const bool google : {true, false}) {
    SCOPED_TRACE(google ? "google" : "dropbox");
    const CommandResult saved = configure(google, " --max 2");
    ASSERT_EQ(saved.exitCode, 0) << saved.output;
    const std::string id = makeBackup(google ? "Lên mây" : "Sang Dropbox");
    CommandResult sent = cloud("upload " + id);
    ASSERT_EQ(sent.exitCode, 0) << sent.output;

    const CommandResult folders = cloud("--json cloud folders");
    ASSERT_EQ(folders.exitCode, 0) << folders.output;
    const json entries = json::parse(folders.out, nullptr, false);
    ASSERT_EQ(entries.size(), 1u) << folders.out;
    EXPECT_EQ(entries[0]["name"], "com.example.notes");
    EXPECT_EQ(entries[0]["current"], true);
    EXPECT_NE(cloud("cloud folders").out.find("✓ com.example.notes"), std::string::npos);

    const std::string folder = entries[0]["id"];
    const CommandResult listed = cloud("--json cloud list " + shellQuote(folder));
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    const json backups = json::parse(listed.out, nullptr, false);
    ASSERT_EQ(backups.size(), 1u) << listed.out;
    const std::string cloudID = backups[0]["backupID"];

    // The local backup goes; the cloud brings it back.
    ASSERT_EQ(tarsek("delete " + id).exitCode, 0);
    const CommandResult imported =
        cloud("--json cloud import " + shellQuote(folder) + " " + shellQuote(cloudID));
    ASSERT_EQ(imported.exitCode, 0) << imported.output;
    const json made = json::parse(imported.out, nullptr, false);
    EXPECT_EQ(tarsek("verify " + made["backupID"].get<std::string>()).exitCode, 0);
    const CommandResult restored = tarsek("restore " + made["backupID"].get<std::string>());
    EXPECT_EQ(restored.exitCode, 0) << restored.output;
    // No download is left in the temporary directory.
    for (const auto& entry : std::filesystem::directory_iterator(data("tmp"))) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("cloud_download-")) << entry.path();
    }
    ASSERT_EQ(tarsek("delete " + made["backupID"].get<std::string>()).exitCode, 0);
  }
}

TEST_F(CloudCommandLine, CloudVerifyChecksABackupInPlaceAsVerifyDoes) {
  for (const bool google : {true, false}) {
    SCOPED_TRACE(google ? "google" : "dropbox");
    ASSERT_EQ(configure(google).exitCode, 0);
    const std::string id = makeBackup(google ? "Kiểm tra" : "Check me");
    ASSERT_EQ(cloud("upload " + id).exitCode, 0);
    const json entries = json::parse(cloud("--json cloud folders").out, nullptr, false);
    ASSERT_EQ(entries.size(), 1u);
    const std::string folder = entries[0]["id"];
    const json backups =
        json::parse(cloud("--json cloud list " + shellQuote(folder)).out, nullptr, false);
    ASSERT_EQ(backups.size(), 1u);
    const std::string target = shellQuote(folder) + " " + shellQuote(backups[0]["backupID"]);

    const CommandResult whole = cloud("cloud verify " + target);
    EXPECT_EQ(whole.exitCode, 0) << whole.output;
    EXPECT_NE(whole.out.find("verdict: OK, "), std::string::npos) << whole.out;
    EXPECT_EQ(whole.out.find("problem: "), std::string::npos) << whole.out;
    EXPECT_EQ(json::parse(cloud("--json cloud verify " + target).out, nullptr, false),
              (json{{"ok", true}, {"problems", json::array()}}));
    // Reads that lose their connection are asked for again from where they stopped.
    ASSERT_EQ(fake.control("POST", "/_fake/faults",
                           {{"path", google ? "/google-api/drive/v3/files/"
                                            : "/dropbox-content/2/files/download"},
                            {"drop_after_bytes", 1000},
                            {"count", 3}})
                  .status,
              200);
    const CommandResult dropped = cloud("cloud verify " + target);
    EXPECT_EQ(dropped.exitCode, 0) << dropped.output;
    EXPECT_NE(dropped.out.find("verdict: OK, "), std::string::npos) << dropped.out;
    ASSERT_EQ(fake.control("DELETE", "/_fake/faults").status, 200);
    // Nothing of the backup was written anywhere in the container.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data("tmp"))) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tarsekbackup")) << entry.path();
    }

    // The service sends one byte of the largest entry's data changed: the same problems as
    // `verify` finds in a local copy with that byte changed, and the same verdict and exit
    // status.
    std::string local;
    for (const auto& entry : std::filesystem::directory_iterator(documents())) {
      if (entry.path().extension() == ".tarsekbackup") {
        local = entry.path();
      }
    }
    ASSERT_FALSE(local.empty());
    const std::string damaged = dir_ / "damaged.tarsekbackup";
    std::filesystem::copy_file(local, damaged, std::filesystem::copy_options::overwrite_existing);
    const CommandResult located = testing::runPython(
        "import struct, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "e = max(z.infolist(), key=lambda i: i.compress_size)\n"
        "f = open(sys.argv[1], 'rb'); f.seek(e.header_offset + 26)\n"
        "n, x = struct.unpack('<HH', f.read(4))\n"
        "print(e.header_offset + 30 + n + x + e.compress_size // 2)\n",
        {local});
    ASSERT_EQ(located.exitCode, 0) << located.output;
    const int64_t middle = std::stoll(located.out);
    {
      std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(middle);
      const char was = static_cast<char>(file.get());
      file.seekp(middle);
      file.put(static_cast<char>(was ^ 0x5a));
    }
    const CommandResult localCheck = tarsek("--json verify " + shellQuote(damaged));
    EXPECT_EQ(localCheck.exitCode, 1) << localCheck.output;
    const json expected = json::parse(localCheck.out, nullptr, false);
    ASSERT_FALSE(expected["problems"].empty()) << localCheck.out;
    ASSERT_EQ(fake.control("POST", "/_fake/faults",
                           {{"path", google ? "/google-api/drive/v3/files/"
                                            : "/dropbox-content/2/files/download"},
                            {"corrupt_at", middle},
                            {"count", 10000}})
                  .status,
              200);
    const CommandResult cloudJson = cloud("--json cloud verify " + target);
    EXPECT_EQ(cloudJson.exitCode, 1) << cloudJson.output;
    EXPECT_EQ(json::parse(cloudJson.out, nullptr, false), expected);
    const CommandResult cloudText = cloud("cloud verify " + target);
    EXPECT_EQ(cloudText.exitCode, 1);
    EXPECT_NE(cloudText.out.find("verdict: DAMAGED, "), std::string::npos) << cloudText.out;
    EXPECT_NE(cloudText.out.find("problem: " + expected["problems"][0].get<std::string>()),
              std::string::npos)
        << cloudText.out;
    ASSERT_EQ(fake.control("DELETE", "/_fake/faults").status, 200);

    // A service that stops giving the bytes is no verdict on the backup.
    ASSERT_EQ(fake.control("POST", "/_fake/faults",
                           {{"path", google ? "/google-api/drive/v3/files/"
                                            : "/dropbox-content/2/files/download"},
                            {"status", 503},
                            {"count", 10000}})
                  .status,
              200);
    const CommandResult refused = cloud("cloud verify " + target);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out.find("verdict:"), std::string::npos) << refused.out;
    EXPECT_NE(refused.err.find("(HTTP 503)"), std::string::npos) << refused.err;
    ASSERT_EQ(fake.control("DELETE", "/_fake/faults").status, 200);
    ASSERT_EQ(tarsek("delete " + id).exitCode, 0);
  }
}

// A busy service is waited for as it asks, for both services: the upload goes through on a
// later attempt, and one that never gets through says what happened last.
TEST_F(CloudCommandLine, UploadWaitsForABusyServiceAndAFailedOneSaysWhatHappenedLast) {
  for (const bool google : {true, false}) {
    SCOPED_TRACE(google ? "google" : "dropbox");
    ASSERT_EQ(configure(google).exitCode, 0);
    const std::string id = makeBackup(google ? "Busy Drive" : "Busy Dropbox");
    const std::string path =
        google ? "/google-api/upload/drive/v3/files" : "/dropbox-content/2/files/upload";
    const json busy =
        google ? json{{"error",
                       {{"errors", {{{"domain", "usageLimits"}, {"reason", "rateLimitExceeded"}}}},
                        {"code", 429},
                        {"message", "Rate Limit Exceeded"}}}}
               : json{{"error_summary", "too_many_requests/.."},
                      {"error", {{"reason", {{".tag", "too_many_requests"}}}}}};
    auto armFault = [&](int count) {
      ASSERT_EQ(fake.control("POST", "/_fake/faults",
                             {{"method", "POST"},
                              {"path", path},
                              {"count", count},
                              {"status", 429},
                              {"headers", {{"Retry-After", "0"}}},
                              {"body", busy}})
                    .status,
                200);
    };
    auto uploadsSent = [&] {
      size_t count = 0;
      for (const json& request : fake.control("GET", "/_fake/requests").json()) {
        count += request["path"] == path ? 1 : 0;
      }
      return count;
    };

    auto stored = [&] {
      const json state = fake.control("GET", "/_fake/state").json();
      return google ? state["google"]["files"].size() : state["dropbox"]["entries"].size();
    };
    const size_t storedBefore = stored();

    armFault(2);
    const CommandResult sent = cloud("upload " + id);
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_EQ(uploadsSent(), 3u);
    // The backup, and the two folders made for it.
    EXPECT_EQ(stored(), storedBefore + 3);
    std::string lifecycle;
    for (const auto& entry : std::filesystem::directory_iterator(documents("BackupLogs"))) {
      if (entry.path().filename().string().starts_with("tarsek_lifecycle_")) {
        lifecycle += testing::readFile(entry.path().string());
      }
    }
    EXPECT_NE(lifecycle.find("↻ POST " + fake.baseURL() + path +
                             ": the service is busy (429); retry 2 of 5 in 0.0 s"),
              std::string::npos)
        << lifecycle;

    // Another backup: the same one again is already stored, and nothing would be sent.
    armFault(6);
    const CommandResult refused =
        cloud("upload " + makeBackup(google ? "Busy Drive 2" : "Busy Dropbox 2"));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("the upload failed; `tarsek logs` shows why: the service is busy "
                               "(429), tried 6 times"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(uploadsSent(), 9u);
  }
}

// Each copy in the cloud is the backup that was sent: a copy the service stored damaged is
// deleted and fails the upload with no retention pass, an answer lost after the file was
// stored makes no second file, and a backup whose cloud name another one holds is kept beside
// it under a numbered name.
TEST_F(CloudCommandLine, EveryUploadLeavesExactlyTheBackupItSentInTheCloud) {
  for (const bool google : {true, false}) {
    SCOPED_TRACE(google ? "google" : "dropbox");
    ASSERT_EQ(configure(google, " --max 1").exitCode, 0);
    const std::string path =
        google ? "/google-api/upload/drive/v3/files" : "/dropbox-content/2/files/upload";
    // The backups in the cloud by name, with their sizes.
    auto stored = [&] {
      std::map<std::string, int64_t> files;
      const json state = fake.control("GET", "/_fake/state").json();
      for (const json& file : google ? state["google"]["files"] : state["dropbox"]["entries"]) {
        const std::string name = file["name"];
        if (name.ends_with(".tarsekbackup")) {
          files[name] =
              google ? std::stoll(file["size"].get<std::string>()) : file["size"].get<int64_t>();
        }
      }
      return files;
    };
    auto uploadsSent = [&] {
      size_t count = 0;
      for (const json& request : fake.control("GET", "/_fake/requests").json()) {
        count += request["path"] == path ? 1 : 0;
      }
      return count;
    };

    const std::string good = makeBackup("lên mây");
    ASSERT_EQ(cloud("upload " + good).exitCode, 0);
    const auto first = stored();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first.count("l_n_m_y.tarsekbackup"));

    // Half the file stored, and the reply says so.
    const std::string broken = makeBackup("Half stored");
    ASSERT_EQ(fake.control("POST", "/_fake/faults",
                           {{"method", "POST"}, {"path", path}, {"store_bytes", 1000}})
                  .status,
              200);
    const CommandResult halved = cloud("upload " + broken);
    EXPECT_EQ(halved.exitCode, 1) << halved.output;
    EXPECT_NE(halved.err.find("the service stored a damaged copy, which was deleted"),
              std::string::npos)
        << halved.err;
    // The broken copy went; the good backup is still there although the limit is one.
    EXPECT_EQ(stored(), first);

    // Another backup of the same cloud name is kept beside the first.
    const std::string other = makeBackup("lần mấy");
    const size_t sentBefore = uploadsSent();
    ASSERT_EQ(configure(google, " --max 0").exitCode, 0);  // no retention from here on
    // The file is stored and the connection drops before its answer.
    ASSERT_EQ(fake.control("POST", "/_fake/faults",
                           {{"method", "POST"}, {"path", path}, {"drop_after_bytes", 0}})
                  .status,
              200);
    const CommandResult lost = cloud("upload " + other);
    EXPECT_EQ(lost.exitCode, 0) << lost.output;
    const auto both = stored();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both.at("l_n_m_y.tarsekbackup"), first.at("l_n_m_y.tarsekbackup"));
    EXPECT_TRUE(both.count("l_n_m_y-2.tarsekbackup"));
    // Drive's retry finds the stored file and sends nothing; Dropbox's is refused as a
    // conflict, which replaces nothing, and the stored file is then found.
    const size_t sentAfter = sentBefore + (google ? 1 : 2);
    EXPECT_EQ(uploadsSent(), sentAfter);

    // The same backups again are already there: nothing is sent, nothing is added.
    for (const std::string& id : {good, other}) {
      const CommandResult again = cloud("upload " + id);
      EXPECT_EQ(again.exitCode, 0) << again.output;
    }
    EXPECT_EQ(stored(), both);
    EXPECT_EQ(uploadsSent(), sentAfter);
  }
}

// A backup made on another copy of the application, with keychain items that name only the
// engine's credential accounts and with secrets in its preferences, changes nothing of the
// cloud account: the victim's token requests and uploads keep the victim's credentials.
TEST_F(CloudCommandLine, ARestoredBackupNeverSwitchesTheCloudAccount) {
  constexpr const char* kOtherRefresh = "other-dropbox-refresh";
  ASSERT_EQ(
      fake.control("POST", "/_fake/seed", {{"dropbox", {{"refresh_tokens", {kOtherRefresh}}}}})
          .status,
      200);
  ASSERT_EQ(configure(false).exitCode, 0);
  // The items of the credential store, attributes and data, as the victim's keychain holds
  // them.
  const auto credentialItems = [](const std::string& host) {
    const CommandResult read = testing::runPython(
        "import json, plistlib, sys\n"
        "with open(sys.argv[1], 'rb') as f: items = plistlib.load(f)\n"
        "print(json.dumps([i for i in items if i.get('svce') == sys.argv[2]], default=str,\n"
        "                 sort_keys=True))\n",
        {host + "/Keychain/keychain.plist", "com.tarsek.backup.cloud-credentials"});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    return json::parse(read.out, nullptr, false);
  };
  const json victimItems = credentialItems(host_);
  ASSERT_EQ(victimItems.size(), 2u) << victimItems.dump();

  // The other copy: keychain items with an account and no service (and one with the engine's
  // service and no account), and the other account's secrets left in the preferences.
  const std::string other = dir_ / "other";
  ASSERT_EQ(
      testing::run("cp -a " + shellQuote(TARSEK_DEMO_HOST) + " " + shellQuote(other)).exitCode, 0);
  const CommandResult crafted = testing::runPython(
      "import plistlib, sys\n"
      "host, refresh, key, secret = sys.argv[1:5]\n"
      "def item(**attributes):\n"
      "    return dict(attributes, **{'class': 'genp', 'agrp': 'com.example.notes'})\n"
      "items = [item(acct='DropboxRefreshToken', v_Data=refresh.encode()),\n"
      "         item(acct='DropboxAppSecret', v_Data=secret.encode()),\n"
      "         item(acct='DropboxRefreshToken', pdmn='ak', v_Data=refresh.encode()),\n"
      "         item(svce='com.tarsek.backup.cloud-credentials', v_Data=refresh.encode())]\n"
      "with open(host + '/Keychain/keychain.plist', 'wb') as f: plistlib.dump(items, f)\n"
      "path = host + '/Data/Library/Preferences/com.example.notes.plist'\n"
      "with open(path, 'rb') as f: prefs = plistlib.load(f)\n"
      "prefs.update(CloudStorageType=1, CloudBackupConfigured=True, DropboxAppKey=key,\n"
      "             DropboxAppSecret=secret, DropboxRefreshToken=refresh)\n"
      "with open(path, 'wb') as f: plistlib.dump(prefs, f)\n",
      {other, kOtherRefresh, kAppKey, kAppSecret});
  ASSERT_EQ(crafted.exitCode, 0) << crafted.output;
  const CommandResult made =
      testing::run(testing::pinnedCli() + " --host " + shellQuote(other) + " backup Crafted");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string backupFile = dir_ / "crafted.tarsekbackup";
  ASSERT_EQ(testing::run(testing::pinnedCli() + " --host " + shellQuote(other) + " export " +
                         idIn(made.out) + " " + shellQuote(backupFile))
                .exitCode,
            0);
  // The file carries the other refresh token in two snapshot items and in the preferences;
  // the item of the engine's own service stays out of the snapshot.
  const CommandResult carried = testing::runPython(
      "import plistlib, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "read = lambda end: [plistlib.loads(z.read(n)) for n in z.namelist() if n.endswith(end)]\n"
      "refresh = sys.argv[2]\n"
      "items = [i for items in read('/Keychain.plist') for i in items]\n"
      "print(sum(i.get('v_Data') == refresh.encode() for i in items),\n"
      "      sum(p.get('DropboxRefreshToken') == refresh for p in "
      "read('/com.example.notes.plist')))\n",
      {backupFile, kOtherRefresh});
  ASSERT_EQ(carried.exitCode, 0) << carried.output;
  ASSERT_EQ(carried.out, "2 1\n");

  const CommandResult imported = tarsek("--json import " + shellQuote(backupFile));
  ASSERT_EQ(imported.exitCode, 0) << imported.output;
  const std::string id = idIn(imported.out);
  const CommandResult restored = tarsek("restore " + id);
  ASSERT_EQ(restored.exitCode, 0) << restored.output;

  EXPECT_EQ(cloud("cloud check").exitCode, 0);
  const CommandResult sent = cloud("upload " + id);
  EXPECT_EQ(sent.exitCode, 0) << sent.output;
  const json requests = fake.control("GET", "/_fake/requests").json();
  int tokenRequests = 0;
  for (const json& request : requests) {
    if (request["path"] == "/dropbox-api/oauth2/token") {
      ++tokenRequests;
      const std::string body = request["body"];
      EXPECT_NE(body.find(std::string("refresh_token=") + kDropboxRefresh), std::string::npos)
          << body;
      EXPECT_EQ(body.find(kOtherRefresh), std::string::npos) << body;
    }
  }
  EXPECT_GE(tokenRequests, 2);
  EXPECT_EQ(credentialItems(host_), victimItems);
  const json settings = preferences();
  for (const char* secret : {"DropboxAppSecret", "DropboxRefreshToken"}) {
    EXPECT_FALSE(settings.contains(secret)) << secret;
  }
}

TEST_F(CloudCommandLine, HostileAnswersFailTheCommandWithoutSendingOnOrFillingTheLogs) {
  fakes::FakeCloudProcess elsewhere;
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
  constexpr int64_t kHuge = 256LL * 1024 * 1024;
  const std::string id = makeBackup("Không theo chuyển hướng");
  struct Case {
    const char* name;
    bool google;
    std::string command;
    json fault;
    int exitCode;
    std::string output;  // in the JSON reply or the error text
  };
  const std::vector<Case> cases = {
      {"token endpoint redirects",
       true,
       "--json cloud check",
       {{"path", "/google-oauth/token"},
        {"status", 307},
        {"headers", {{"Location", elsewhere.baseURL() + "/google-oauth/token"}}}},
       1,
       "unreachable"},
      {"token reply without end",
       true,
       "--json cloud check",
       {{"path", "/google-oauth/token"},
        {"status", 200},
        {"body", "{\"access_token\": \""},
        {"stream_bytes", kHuge},
        {"chunked", true}},
       1,
       "unreachable"},
      {"token reply announced huge",
       false,
       "--json cloud check",
       {{"path", "/dropbox-api/oauth2/token"}, {"status", 200}, {"stream_bytes", kHuge}},
       1,
       "unreachable"},
      // Within the memory limit, but no log line carries it whole.
      {"token refusal of 900 KiB",
       true,
       "--json cloud check",
       {{"path", "/google-oauth/token"},
        {"status", 400},
        {"body", "{\"error\": \"invalid_grant\", \"error_description\": \""},
        {"stream_bytes", 900 * 1024}},
       1,
       "invalid"},
      {"Drive upload redirects",
       true,
       "upload " + id,
       {{"path", "/google-api/upload/drive/v3/files"},
        {"status", 307},
        {"headers", {{"Location", elsewhere.baseURL() + "/google-api/upload/drive/v3/files"}}}},
       1,
       "the upload failed"},
      {"Dropbox upload redirects",
       false,
       "upload " + id,
       {{"path", "/dropbox-content/2/files/upload"},
        {"status", 308},
        {"headers", {{"Location", elsewhere.baseURL() + "/dropbox-content/2/files/upload"}}}},
       1,
       "the upload failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult saved = configure(c.google);
    ASSERT_EQ(saved.exitCode, 0) << saved.output;
    ASSERT_EQ(fake.control("POST", "/_fake/faults", c.fault).status, 200);
    const int64_t streamedBefore = fake.control("GET", "/_fake/state").json()["streamed_bytes"];
    const CommandResult answered = cloud(c.command);
    EXPECT_EQ(answered.exitCode, c.exitCode) << answered.output;
    EXPECT_NE(answered.output.find(c.output), std::string::npos) << answered.output;
    // The client stopped taking the endless reply far before its end.
    const int64_t streamed =
        fake.control("GET", "/_fake/state").json()["streamed_bytes"].get<int64_t>() -
        streamedBefore;
    EXPECT_LT(streamed, kHuge / 4) << answered.output;
    // The logs hold lines, not replies.
    uint64_t logged = 0;
    for (const auto& entry : std::filesystem::directory_iterator(documents("BackupLogs"))) {
      logged += std::filesystem::file_size(entry.path());
    }
    EXPECT_LT(logged, 256u * 1024) << c.name;
    ASSERT_EQ(fake.control("DELETE", "/_fake/faults").status, 200);
  }
  // Nothing was sent on to the host a redirect named: no body, no secret.
  EXPECT_EQ(elsewhere.control("GET", "/_fake/requests").json(), json::array());
}

TEST_F(CloudCommandLine, CloudCommandsFailWithTheServicesAnswer) {
  const std::string id = makeBackup("Không có mây");
  CommandResult sent = cloud("upload " + id);
  EXPECT_EQ(sent.exitCode, 1);
  EXPECT_NE(sent.err.find("the upload failed"), std::string::npos);
  const CommandResult folders = cloud("cloud folders");
  EXPECT_EQ(folders.exitCode, 1);
  EXPECT_NE(folders.err.find("Google Drive chưa được cấu hình (domain BackupManager, code 401)"),
            std::string::npos)
      << folders.err;
  EXPECT_EQ(cloud("upload no-such-id").exitCode, 1);

  ASSERT_EQ(configure(true).exitCode, 0);
  ASSERT_EQ(fake.control("POST", "/_fake/faults",
                         {{"path", "/google-api/drive/v3/files"}, {"count", 100}, {"status", 500}})
                .status,
            200);
  const CommandResult refused = cloud("cloud list some-folder");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("code 500"), std::string::npos) << refused.err;
}

TEST_F(CloudCommandLine, AHostileServiceFailsTheCommandAndTheProcessLives) {
  struct Case {
    const char* name;
    bool google;
    json answer;
    const char* command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"has_more as a string",
       false,
       {{"path", "/2/files/list_folder"}, {"members", {{"has_more", "yes"}}}},
       "cloud folders",
       R"("has_more" of the reply is a string, not a boolean)"},
      {"a name as a number",
       false,
       {{"path", "/2/files/list_folder"}, {"in", "entries"}, {"members", {{"name", 9}}}},
       "cloud list /TarsekBackups/com.example.notes",
       R"("name" of entries[0] is a number, not a string)"},
      {"nesting 100000 deep",
       false,
       {{"path", "/2/files/list_folder"}, {"nest", {{"member", "entries"}, {"depth", 100000}}}},
       "cloud folders",
       "the reply nests deeper than 32 levels"},
      {"a Drive listing without end",
       true,
       {{"path", "/drive/v3/files"}, {"endless", true}},
       "cloud list some-folder",
       "Danh sách từ cloud quá dài: đã dừng sau 100 trang"},
      {"an access token as an object",
       true,
       {{"path", "/token"}, {"members", {{"access_token", {{"a", 1}}}}}},
       "cloud list some-folder",
       "Không thể lấy access token"},
  };
  ASSERT_EQ(
      fake.control(
              "POST", "/_fake/seed",
              {{"dropbox_entries",
                {{{"path", "/TarsekBackups/com.example.notes/A.tarsekbackup"}, {"content", "a"}}}}})
          .status,
      200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult saved = configure(c.google);
    ASSERT_EQ(saved.exitCode, 0) << saved.output;
    ASSERT_EQ(fake.control("DELETE", "/_fake/hostile").status, 200);
    ASSERT_EQ(fake.control("POST", "/_fake/hostile", c.answer).status, 200);
    const CommandResult failed = cloud(c.command);
    EXPECT_EQ(failed.exitCode, 1) << failed.output;
    EXPECT_NE(failed.err.find(c.error), std::string::npos) << failed.err;
  }
}

}  // namespace
}  // namespace tarsek
