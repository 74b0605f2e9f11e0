// The cloud commands of `tarsek`, against the fake services on loopback.

#include <gtest/gtest.h>

#include <filesystem>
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
constexpr const char* kClientSecret = "GOCSPX-cli+secret&x=y";
constexpr const char* kRefreshToken = "1//cli-refresh+token";
constexpr const char* kAppKey = "cli-app-key";
constexpr const char* kAppSecret = "cli+app&secret";
constexpr const char* kDropboxRefresh = "cli-dropbox-refresh";

class CloudCommandLine : public testing::CommandLine {
 protected:
  void SetUp() override {
    CommandLine::SetUp();
    ASSERT_TRUE(fake.ok()) << fake.error();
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
    std::string environment;
    for (const auto& [name, value] : fake.endpointEnvironment()) {
      environment += name + "=" + shellQuote(value) + " ";
    }
    return testing::run("printf '%s' " + shellQuote(input) + " | " + environment +
                        testing::pinnedCli() + " --host " + shellQuote(host_) + " " + arguments);
  }

  // The host's settings, read by Python's plistlib.
  json preferences() {
    const CommandResult read = testing::runPython(
        "import json, plistlib, sys\n"
        "with open(sys.argv[1], 'rb') as f: d = plistlib.load(f)\n"
        "print(json.dumps(d, default=str))\n",
        {data("Library/Preferences/com.example.notes.plist")});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    return json::parse(read.out, nullptr, false);
  }

  fakes::FakeCloudProcess fake;
};

TEST_F(CloudCommandLine, SetupStoresTheConfigurationAndKeepsTheSecretsOutOfTheSettings) {
  CommandResult saved = cloud(std::string("cloud setup google --client-id ") + kClientID +
                                  " --folder 'C++ Backups' --max 3",
                              std::string(kClientSecret) + "\n" + kRefreshToken + "\n");
  ASSERT_EQ(saved.exitCode, 0) << saved.output;
  json settings = preferences();
  EXPECT_EQ(settings["CloudStorageType"], 0);
  EXPECT_EQ(settings["CloudBackupConfigured"], true);
  EXPECT_EQ(settings["MaxCloudBackups"], 3);
  EXPECT_EQ(settings["GoogleDriveClientID"], kClientID);
  EXPECT_EQ(settings["GoogleDriveFolder"], "C++ Backups");
  EXPECT_FALSE(settings.contains("GoogleDriveClientSecret"));
  EXPECT_FALSE(settings.contains("GoogleDriveRefreshToken"));
  EXPECT_EQ(cloud("cloud check").exitCode, 0);

  // Dropbox, given without --max: the stored cap stays; no secret reaches the settings file.
  saved = cloud(std::string("--json cloud setup dropbox --app-key ") + kAppKey + " --path ''",
                std::string(kAppSecret) + "\n" + kDropboxRefresh + "\n");
  ASSERT_EQ(saved.exitCode, 0) << saved.output;
  EXPECT_EQ(json::parse(saved.out, nullptr, false)["maxCloudBackups"], 3);
  settings = preferences();
  EXPECT_EQ(settings["CloudStorageType"], 1);
  EXPECT_EQ(settings["DropboxAppKey"], kAppKey);
  EXPECT_EQ(settings["DropboxPath"], "");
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
  EXPECT_FALSE(preferences().contains("CloudBackupConfigured"));
}

TEST_F(CloudCommandLine, CheckTellsAnExpiredGrantFromAnUnreachableService) {
  const CommandResult unconfigured = cloud("cloud check");
  EXPECT_EQ(unconfigured.exitCode, 1);
  EXPECT_NE(unconfigured.err.find("Google Drive chưa được cấu hình đầy đủ."), std::string::npos);

  ASSERT_EQ(cloud(std::string("cloud setup google --client-id ") + kClientID,
                  std::string(kClientSecret) + "\n" + kRefreshToken + "\n")
                .exitCode,
            0);
  ASSERT_EQ(
      fake.control(
              "POST", "/_fake/faults",
              {{"method", "POST"}, {"path", "/google-oauth/token"}, {"count", 1}, {"status", 503}})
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
    const CommandResult saved =
        google ? cloud(std::string("cloud setup google --client-id ") + kClientID + " --max 2",
                       std::string(kClientSecret) + "\n" + kRefreshToken + "\n")
               : cloud(std::string("cloud setup dropbox --app-key ") + kAppKey + " --max 2",
                       std::string(kAppSecret) + "\n" + kDropboxRefresh + "\n");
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

  ASSERT_EQ(cloud(std::string("cloud setup google --client-id ") + kClientID,
                  std::string(kClientSecret) + "\n" + kRefreshToken + "\n")
                .exitCode,
            0);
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
    const CommandResult saved =
        c.google ? cloud(std::string("cloud setup google --client-id ") + kClientID,
                         std::string(kClientSecret) + "\n" + kRefreshToken + "\n")
                 : cloud(std::string("cloud setup dropbox --app-key ") + kAppKey,
                         std::string(kAppSecret) + "\n" + kDropboxRefresh + "\n");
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
