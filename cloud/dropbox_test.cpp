#include "cloud/dropbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <fstream>

#include "cloud/testing/cloud_fixture.h"
#include "platform/crypto.h"
#include "platform/url.h"

namespace tarsek {
namespace {

using nlohmann::json;
using testing::kDropboxAppKey;
using testing::kDropboxAppSecret;
using testing::kDropboxRefreshToken;

// An access token the fake accepts, for the test's own reads and for calls made directly.
constexpr const char* kSeededAccessToken = "sl.seeded-access-token-for-tests";

class DropboxTest : public testing::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    ASSERT_EQ(fake.control("POST", "/_fake/seed",
                           {{"dropbox", {{"access_tokens", {kSeededAccessToken}}}}})
                  .status,
              200);
  }

  void TearDown() override {
    // Nothing the object started may outlive the test's context.
    dropbox.notifyWhenIdle([this] { finish(); });
    runUntilFinished();
    // Whatever happened, no secret and no access token the fake gave out reached the log.
    const std::string log = lifecycleText();
    std::vector<std::string> secrets = {kDropboxAppSecret, kDropboxRefreshToken,
                                        kSeededAccessToken};
    const json state = fake.control("GET", "/_fake/state").json();
    if (state.is_object()) {
      for (const auto& token : state["dropbox"]["credentials"]["access_tokens"]) {
        secrets.push_back(token.get<std::string>());
      }
    }
    for (const std::string& secret : secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
      EXPECT_EQ(log.find(platform::encodeFormValue(secret)), std::string::npos) << secret;
    }
    CloudFixture::TearDown();
  }

  // Writes `content` as a stored backup (in the backup root, or as a copy made for the upload
  // in the temporary directory) and has the export hand it out.
  std::string prepareFile(const std::string& name, const std::string& content, bool copy = false) {
    const std::string folder = copy ? context.temporaryDirectory : context.backupRootPath;
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    exportPath(path);
    return path;
  }
  void exportPath(const std::string& path) {
    context.prepareBackupForExport = [path](const std::string&, const std::string&, Error*) {
      return std::optional<platform::Url>(platform::Url::fileUrlWithPath(path));
    };
  }

  // Uploads and waits until the upload and everything it started are over. The completion's
  // answer, or nothing when it never came.
  std::optional<bool> upload(const std::string& backupName) {
    std::optional<bool> answer;
    bool onMain = false;
    dropbox.uploadToDropbox(BackupItem{"backup-id", backupName, {}, 0, {}, false}, [&](bool ok) {
      answer = ok;
      onMain = runtime.mainQueue().isCurrent();
      dropbox.notifyWhenIdle([this] { finish(); });
    });
    runUntilFinished();
    EXPECT_TRUE(onMain);
    // The progress timer sees the task over at its next tick and lets go of it, and with it of
    // the upload's connections.
    clock.advance(platform::seconds(TransferProgress::kInterval));
    platform::dispatch::runUntilIdle(runtime, clock);
    return answer;
  }

  std::string bundleID() const { return testHost.host().bundleIdentifier(); }

  // The requests the fake received on one Dropbox path ("/2/files/upload").
  json requestsTo(const std::string& path) {
    json out = json::array();
    for (const json& request : requests()) {
      const std::string received = request["path"];
      if (received.ends_with(path) && received.find("/dropbox-") == 0) {
        out.push_back(request);
      }
    }
    return out;
  }

  // The fake's Dropbox entries by display path.
  std::map<std::string, json> entries() {
    std::map<std::string, json> out;
    const json state = fake.control("GET", "/_fake/state").json();
    for (const json& entry : state["dropbox"]["entries"]) {
      out[entry["path_display"]] = entry;
    }
    return out;
  }

  // The stored content of the file at `path`, read through the service's download call and fed
  // to `sink` piece by piece.
  bool download(const std::string& path, const std::function<void(const char*, size_t)>& sink) {
    httplib::Client client("127.0.0.1", fake.port());
    client.set_read_timeout(120, 0);
    httplib::Request request;
    request.method = "POST";
    request.path = "/dropbox-content/2/files/download";
    request.headers = {{"Authorization", std::string("Bearer ") + kSeededAccessToken},
                       {"Dropbox-API-Arg", Dropbox::headerSafeJson(json{{"path", path}}.dump())}};
    request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
      sink(data, length);
      return true;
    };
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    return client.send(request, response, error) && response.status == 200;
  }
  std::string downloadText(const std::string& path) {
    std::string text;
    EXPECT_TRUE(download(path, [&](const char* data, size_t length) { text.append(data, length); }))
        << path;
    return text;
  }

  // True when every line of `lines` is in the log as a whole line, in this order.
  ::testing::AssertionResult logHasInOrder(const std::vector<std::string>& lines) {
    const std::string log = lifecycleText();
    size_t from = 0;
    for (const std::string& line : lines) {
      const size_t at = log.find("] " + line + "\n", from);
      if (at == std::string::npos) {
        return ::testing::AssertionFailure()
               << "missing, or out of order: \"" << line << "\"\nlog:\n"
               << log;
      }
      from = at + line.size();
    }
    return ::testing::AssertionSuccess();
  }

  TransferProgress progress{context};
  Dropbox dropbox{context, credentials, tokens, progress};
};

TEST(DropboxHeaderTest, EveryCharacterFromDeleteUpIsAUtf16Escape) {
  struct Case {
    const char* name;
    std::string json;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"ASCII stays", R"({"path":"/Tarsek Backup/a-b_c.tarsekbackup","mute":false})",
       R"({"path":"/Tarsek Backup/a-b_c.tarsekbackup","mute":false})"},
      {"Vietnamese", R"({"path":"/Sao lưu Điện"})", R"({"path":"/Sao l\u01b0u \u0110i\u1ec7n"})"},
      {"emoji as a surrogate pair", R"({"path":"/😀"})", R"({"path":"/\ud83d\ude00"})"},
      {"delete is escaped", std::string("{\"path\":\"/a\x7f\"}"), R"({"path":"/a\u007f"})"},
      {"quote and backslash keep their escapes", R"({"path":"/a\"b\\c"})",
       R"({"path":"/a\"b\\c"})"},
      {"a byte that is not UTF-8", std::string("{\"path\":\"/a\xff\"}"), R"({"path":"/a\ufffd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string header = Dropbox::headerSafeJson(c.json);
    EXPECT_EQ(header, c.header);
    EXPECT_TRUE(std::all_of(header.begin(), header.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x7F; }));
    if (c.json.find('\xff') == std::string::npos) {
      // The escapes stand for the same text.
      EXPECT_EQ(json::parse(header), json::parse(c.json));
    }
  }
}

TEST_F(DropboxTest, FirstUploadCreatesTheBundleFolderAndLandsTheFileWithItsBytes) {
  configureDropbox();
  const std::string content = "backup bytes \x01\x02\x03 end";
  const std::string stored = prepareFile("backup-id.tarsekbackup", content);

  ASSERT_EQ(upload("Sao lưu 1"), true);

  const std::string bundle = "/TarsekBackup/" + bundleID();
  const std::string target = bundle + "/Sao_l_u_1.tarsekbackup";
  const std::string token =
      fake.control("GET", "/_fake/state").json()["dropbox"]["credentials"]["access_tokens"][0];

  const json folders = requestsTo("/2/files/create_folder_v2");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["path"], "/dropbox-api/2/files/create_folder_v2");
  EXPECT_EQ(folders[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(json::parse(folders[0]["body"].get<std::string>()),
            (json{{"path", bundle}, {"autorename", false}}));
  EXPECT_EQ(folders[0]["status"], 200);

  const json uploads = requestsTo("/2/files/upload");
  ASSERT_EQ(uploads.size(), 1u);
  const json& sent = uploads[0];
  EXPECT_EQ(sent["path"], "/dropbox-content/2/files/upload");
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["headers"]["Content-Type"], "application/octet-stream");
  EXPECT_EQ(sent["headers"]["Authorization"], "Bearer " + token);
  EXPECT_EQ(
      json::parse(sent["headers"]["Dropbox-API-Arg"].get<std::string>()),
      (json{{"path", target}, {"mode", "overwrite"}, {"autorename", false}, {"mute", false}}));
  EXPECT_EQ(sent["body"], content);

  const auto stored_entries = entries();
  ASSERT_TRUE(stored_entries.count(target));
  EXPECT_EQ(stored_entries.at(target)[".tag"], "file");
  EXPECT_EQ(stored_entries.at(bundle)[".tag"], "folder");
  EXPECT_EQ(downloadText(target), content);
  // The stored backup itself is never removed.
  EXPECT_TRUE(std::filesystem::exists(stored));

  EXPECT_TRUE(logHasInOrder({
      "=== uploadToDropbox START ===",
      "Backup: Sao lưu 1",
      "Refresh Token length: " + std::to_string(std::string(kDropboxRefreshToken).size()),
      "Step 1: Getting access token from refresh token...",
      "✅ Got access token: " + std::to_string(token.size()) + " chars",
      "Step 2: Preparing backup file...",
      "✅ Prepared file URL: " + stored,
      "Is original file: YES",
      "✅ Read file data: 0.00 MB",
      "Upload path with bundle: " + target,
      "✅ Bundle folder ready: " + bundle,
      "Step 3: Creating upload request...",
      "Sending upload request to Dropbox...",
      "Request timeout: 300 seconds",
      "===== UPLOAD RESPONSE =====",
      "HTTP Status Code: 200",
      "=========================",
      "⚠️ Keeping original file (not deleting)",
      "✅ Dropbox upload successful",
  }));
  const std::string log = lifecycleText();
  EXPECT_NE(log.find("Response Body: {"), std::string::npos);
  EXPECT_NE(log.find("Response Headers: {"), std::string::npos);
}

TEST_F(DropboxTest, TheRootPathSettingDecidesTheBundleFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::string bundle;  // before the bundle identifier
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "/TarsekBackup/"},
      {"blanks around a name", "  My Backups \t", "/My Backups/"},
      {"a slash alone is the account root", "/", "/"},
      {"empty is the account root", "", "/"},
      {"a trailing slash", "Backups/", "/Backups/"},
      {"Vietnamese letters", "Sao lưu của tôi", "/Sao lưu của tôi/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    configureDropbox();
    if (c.setting) {
      defaults.setString(*c.setting, keys::kDropboxPath);
    } else {
      defaults.removeObjectForKey(keys::kDropboxPath);
    }
    prepareFile("b.tarsekbackup", "data");

    ASSERT_EQ(upload("nightly"), true);

    const std::string bundle = c.bundle + bundleID();
    const std::string target = bundle + "/nightly.tarsekbackup";
    EXPECT_EQ(json::parse(requestsTo("/2/files/create_folder_v2").back()["body"].get<std::string>())
                  .value("path", ""),
              bundle);
    const std::string header =
        requestsTo("/2/files/upload").back()["headers"]["Dropbox-API-Arg"].get<std::string>();
    // The header carries ASCII only; its escapes stand for the path as written.
    EXPECT_TRUE(std::all_of(header.begin(), header.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x7F;
    })) << header;
    EXPECT_EQ(json::parse(header).value("path", ""), target);
    EXPECT_EQ(header.find("//"), std::string::npos) << header;
    EXPECT_TRUE(entries().count(target)) << target;
    if (std::string(c.name) == "Vietnamese letters") {
      EXPECT_NE(header.find(R"(/Sao l\u01b0u c\u1ee7a t\u00f4i/)"), std::string::npos) << header;
    }
  }
}

TEST_F(DropboxTest, ASecondUploadFindsTheFolderAndReplacesTheSameNamedFile) {
  configureDropbox();
  prepareFile("first.tarsekbackup", "first content");
  ASSERT_EQ(upload("Daily backup"), true);
  prepareFile("second.tarsekbackup", "second, longer content");
  ASSERT_EQ(upload("Daily backup"), true);

  // The folder is there the second time: the service answers with its conflict, and the
  // upload goes on.
  const json folders = requestsTo("/2/files/create_folder_v2");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1]["status"], 409);
  const std::string bundle = "/TarsekBackup/" + bundleID();
  const std::string target = bundle + "/Daily_backup.tarsekbackup";
  size_t fileCount = 0;
  for (const auto& [path, entry] : entries()) {
    fileCount += entry[".tag"] == "file" ? 1 : 0;
  }
  EXPECT_EQ(fileCount, 1u);
  EXPECT_EQ(downloadText(target), "second, longer content");
  EXPECT_TRUE(logHasInOrder({"✅ Bundle folder ready: " + bundle, "✅ Dropbox upload successful",
                             "✅ Bundle folder ready: " + bundle, "✅ Dropbox upload successful"}));
}

}  // namespace
}  // namespace tarsek
