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

// Adds to the cloud fixture the object under test, ways to feed it a file, and readers for what
// the fake saw and stored. The readers ask the fake anew on each call, so their results must be
// fetched after the step they are meant to show.
class DropboxTest : public testing::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    moreSecrets.emplace_back(kSeededAccessToken);
    ASSERT_EQ(fake.control("POST", "/_fake/seed",
                           {{"dropbox", {{"access_tokens", {kSeededAccessToken}}}}})
                  .status,
              200);
  }

  void TearDown() override {
    // Nothing the object started may outlive the test's context.
    dropbox.notifyWhenIdle([this] { finish(); });
    // The idle block is delivered on the main queue, so that queue has to be pumped here, before
    // the base class takes down what the operations still use.
    runUntilFinished();
    CloudFixture::TearDown();
  }

  // Writes `content` as a stored backup (in the backup root, or as a copy made for the upload
  // in the temporary directory) and has the export hand it out.
  std::string prepareFile(const std::string& name, const std::string& content, bool copy = false) {
    // The folder decides the file's fate: a file in the temporary directory is taken for an export
    // copy and removed after the upload, one in the backup root must survive it.
    const std::string folder = copy ? context.temporaryDirectory : context.backupRootPath;
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // the file closed before an upload can open it.
    std::ofstream(path, std::ios::binary) << content;
    exportPath(path);
    return path;
  }
  void exportPath(const std::string& path) {
    // The path is captured by value because the hook runs later, during the upload. Setting it
    // again replaces the previous hook, so the file prepared last is the one exported.
    context.prepareBackupForExport = [path](const std::string&, const std::string&, Error*) {
      return std::optional<platform::Url>(platform::Url::fileUrlWithPath(path));
    };
  }

  // Uploads and waits until the upload and everything it started are over. The completion's
  // answer, or nothing when it never came.
  std::optional<bool> upload(const std::string& backupName) {
    // Empty until the completion runs, so comparing the result with `false` also fails when no
    // answer came. The callbacks hold references to these locals, which works because the function
    // stays here until `finish()` has been called.
    std::optional<bool> answer;
    bool onMain = false;
    dropbox.uploadToDropbox(BackupItem{"backup-id", backupName, {}, 0, {}, false}, [&](bool ok) {
      answer = ok;
      onMain = runtime.mainQueue().isCurrent();
      // Asked from inside the completion, so that the wait also covers the retention pass that
      // follows a successful upload. Finishing straight from the completion would let a test count
      // list and delete requests too early.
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
      // Matching the end of the path keeps neighbours apart: "/2/files/list_folder" does not match
      // "/2/files/list_folder/continue", and "/2/files/upload" does not match
      // "/2/files/upload_session/start". The prefix limits the result to the fake's Dropbox hosts,
      // whether API or content.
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
      // Folders are entries too, so a test that counts files has to look at ".tag". The key keeps
      // the letter case of the display path.
      out[entry["path_display"]] = entry;
    }
    return out;
  }

  // The stored content of the file at `path`, read through the service's download call and fed
  // to `sink` piece by piece.
  bool download(const std::string& path, const std::function<void(const char*, size_t)>& sink) {
    // Talks to the fake directly, not through the object under test, so the check of stored bytes
    // does not depend on the code that sent them.
    httplib::Client client("127.0.0.1", fake.port());
    client.set_read_timeout(120, 0);
    httplib::Request request;
    request.method = "POST";
    request.path = "/dropbox-content/2/files/download";
    // The path may hold letters outside ASCII, which the header can carry only as escapes.
    request.headers = {{"Authorization", std::string("Bearer ") + kSeededAccessToken},
                       {"Dropbox-API-Arg", Dropbox::headerSafeJson(json{{"path", path}}.dump())}};
    // Pieces are handed on as they arrive, so a file of more than 150 MB is never held in memory
    // whole. Returning true tells the client to go on reading; false would cancel the transfer.
    request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
      sink(data, length);
      return true;
    };
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    // A transport error and any status but 200 both give false. The sink may have been fed by
    // then, so what it collected counts only when this is true.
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
      // The "] " that ends a log line's prefix and the closing newline pin the text down:
      // "Deleting 2" would not be found inside "Deleting 2 old backups".
      const size_t at = log.find("] " + line + "\n", from);
      if (at == std::string::npos) {
        return ::testing::AssertionFailure()
               << "missing, or out of order: \"" << line << "\"\nlog:\n"
               << log;
      }
      // Moves past the start of this match, so a line listed twice must be logged twice. With a
      // match at 10 and a line of 5 characters the next search starts at 15, just before the
      // line's last two characters, and still sees the whole prefix of the following line.
      from = at + line.size();
    }
    return ::testing::AssertionSuccess();
  }

  // Declared before `dropbox`, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  TransferProgress progress{context};
  Dropbox dropbox{context, credentials, tokens, progress};
};

// Needs no fixture, since the function is static and works on its argument alone.
TEST(DropboxHeaderTest, EveryCharacterFromDeleteUpIsAUtf16Escape) {
  struct Case {
    const char* name;
    std::string json;
    std::string header;
  };
  // The emoji is U+1F600: less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D give d83d and
  // whose lower ten bits 0x200 give de00. The inputs with \x7f and \xff are ordinary literals
  // because a raw string would keep the backslash as text.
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
    // The cast matters where `char` is signed: a UTF-8 byte such as 0xC6 would then be negative
    // and pass the comparison. The bound is strict, so the delete character itself may not remain
    // either.
    EXPECT_TRUE(std::all_of(header.begin(), header.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x7F; }));
    // The case with the stray byte is left out because the parser throws on input that is not
    // valid UTF-8.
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
  EXPECT_EQ(json::parse(sent["headers"]["Dropbox-API-Arg"].get<std::string>()),
            (json{{"path", target}, {"mode", "add"}, {"autorename", false}, {"mute", false}}));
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
  // An absent setting and an empty one differ: the first falls back to "TarsekBackup", the second
  // means the account root. Blanks are trimmed at the ends and kept inside, so "  My Backups \t"
  // becomes "/My Backups".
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
    // Empties the fake between cases, so the entries and requests seen below belong to this case.
    // The configuration is applied after the reset, not before it.
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    configureDropbox();
    if (c.setting) {
      defaults.setString(*c.setting, keys::kDropboxPath);
    } else {
      // Removing the key is the way to get the absent case; storing an empty string would select
      // the account root.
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
    // Guards the joining of root and bundle folder: a root of "/" glued to another "/" would begin
    // the path with "//".
    EXPECT_EQ(header.find("//"), std::string::npos) << header;
    EXPECT_TRUE(entries().count(target)) << target;
    // The name is a C string, so it is wrapped to compare the text and not the pointer. The
    // escapes expected are those of "ư", "ủ" and "ô", with lower-case hex digits.
    if (std::string(c.name) == "Vietnamese letters") {
      EXPECT_NE(header.find(R"(/Sao l\u01b0u c\u1ee7a t\u00f4i/)"), std::string::npos) << header;
    }
  }
}

TEST_F(DropboxTest, ASecondBackupOfTheSameCloudNameIsKeptBesideTheFirst) {
  configureDropbox();
  prepareFile("first.tarsekbackup", "first content");
  ASSERT_EQ(upload("Daily backup"), true);
  prepareFile("second.tarsekbackup", "second, longer content");
  ASSERT_EQ(upload("Daily backup"), true);
  // The same backup again is already there: nothing is sent.
  ASSERT_EQ(upload("Daily backup"), true);
  EXPECT_EQ(requestsTo("/2/files/upload").size(), 2u);

  // The folder is there the second time: the service answers with its conflict, and the
  // upload goes on.
  const json folders = requestsTo("/2/files/create_folder_v2");
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[1]["status"], 409);
  const std::string bundle = "/TarsekBackup/" + bundleID();
  const std::string target = bundle + "/Daily_backup.tarsekbackup";
  size_t fileCount = 0;
  for (const auto& [path, entry] : entries()) {
    fileCount += entry[".tag"] == "file" ? 1 : 0;
  }
  EXPECT_EQ(fileCount, 2u);
  EXPECT_EQ(downloadText(target), "first content");
  EXPECT_EQ(downloadText(bundle + "/Daily_backup-2.tarsekbackup"), "second, longer content");
  EXPECT_TRUE(logHasInOrder(
      {"✅ Bundle folder ready: " + bundle, "✅ Dropbox upload successful",
       "✅ Bundle folder ready: " + bundle,
       "⚠️ Daily_backup.tarsekbackup holds another backup, uploading as "
       "Daily_backup-2.tarsekbackup",
       "✅ Dropbox upload successful", "✅ Bundle folder ready: " + bundle,
       "✅ Same backup already in Dropbox: " + bundle + "/Daily_backup-2.tarsekbackup"}));
}

TEST_F(DropboxTest, RetentionReadsEveryPageAndDeletesOnlyTheOldestBackupFiles) {
  configureDropbox();
  defaults.setInteger(2, keys::kMaxCloudBackups);
  const std::string bundle = "/TarsekBackup/" + bundleID();
  // Three backups older than the one uploaded now, a file of the user's that is older still,
  // and a folder named like a backup.
  ASSERT_EQ(
      fake.control("POST", "/_fake/seed",
                   {{"dropbox_entries",
                     {{{"path", bundle + "/a.tarsekbackup"},
                       {"server_modified", "2025-03-01T10:00:00Z"},
                       {"content", "a"}},
                      {{"path", bundle + "/b.tarsekbackup"},
                       {"server_modified", "2025-01-01T10:00:00Z"},
                       {"content", "b"}},
                      {{"path", bundle + "/c.tarsekbackup"},
                       {"server_modified", "2025-02-01T10:00:00Z"},
                       {"content", "c"}},
                      {{"path", bundle + "/notes.txt"},
                       {"server_modified", "2024-01-01T10:00:00Z"},
                       {"content", "mine"}},
                      {{"path", bundle + "/0-old.tarsekbackup"}, {"folder", true}},
                      {{"path", bundle + "/0-old.tarsekbackup/inside.txt"}, {"content", "kept"}}}}})
          .status,
      200);
  ASSERT_EQ(fake.control("POST", "/_fake/config", {{"dropbox_page_size", 2}}).status, 200);
  prepareFile("d.tarsekbackup", "d");

  ASSERT_EQ(upload("d"), true);

  // Six entries at two a page: the first page and two more, read once to choose the name
  // and once by the retention pass.
  EXPECT_EQ(requestsTo("/2/files/list_folder").size(), 2u);
  EXPECT_EQ(requestsTo("/2/files/list_folder/continue").size(), 4u);
  const json list = requestsTo("/2/files/list_folder")[0];
  EXPECT_EQ(json::parse(list["body"].get<std::string>()),
            (json{{"path", bundle},
                  {"recursive", false},
                  {"include_media_info", false},
                  {"include_deleted", false},
                  {"include_has_explicit_shared_members", false}}));
  std::vector<std::string> deleted;
  for (const json& request : requestsTo("/2/files/delete_v2")) {
    deleted.push_back(json::parse(request["body"].get<std::string>()).value("path", ""));
    EXPECT_EQ(request["status"], 200);
  }
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted,
            (std::vector<std::string>{bundle + "/b.tarsekbackup", bundle + "/c.tarsekbackup"}));
  const auto left = entries();
  for (const char* name :
       {"/a.tarsekbackup", "/d.tarsekbackup", "/notes.txt", "/0-old.tarsekbackup/inside.txt"}) {
    EXPECT_TRUE(left.count(bundle + name)) << name;
  }
  EXPECT_TRUE(logHasInOrder({
      "✅ Dropbox upload successful",
      "[manageDropboxBackupCount] Checking bundle path: " + bundle,
      "[manageDropboxBackupCount] Found 4 backup files",
      "[manageDropboxBackupCount] Deleting 2 old backups (max: 2)",
      "[manageDropboxBackupCount] Deleting: b.tarsekbackup",
      "[manageDropboxBackupCount] Deleting: c.tarsekbackup",
  }));
  const std::string log = lifecycleText();
  EXPECT_NE(log.find("Deleting old backup from Dropbox: " + bundle + "/b.tarsekbackup"),
            std::string::npos);
  EXPECT_NE(log.find("Old backup deleted from Dropbox successfully"), std::string::npos);
}

TEST_F(DropboxTest, RetentionNeverDeletesTheFileJustUploadedAndStopsWithinTheLimit) {
  // Two backups with a limit of one leave a surplus of one. By time alone that would be the file
  // from 2024, which is the protected one, so the next oldest has to go in its place.
  defaults.setInteger(1, keys::kMaxCloudBackups);
  const std::string bundle = "/TarsekBackup/" + bundleID();
  // The file just uploaded carries the oldest time stamp, as a server clock that moved back
  // would give it.
  ASSERT_EQ(fake.control("POST", "/_fake/seed",
                         {{"dropbox_entries",
                           {{{"path", bundle + "/Just-Uploaded.tarsekbackup"},
                             {"server_modified", "2024-01-01T00:00:00Z"}},
                            {{"path", bundle + "/older.tarsekbackup"},
                             {"server_modified", "2025-01-01T00:00:00Z"}}}}})
                .status,
            200);
  // The kept path is written in lower case while the stored name has capitals. Dropbox paths
  // ignore case, so an exact comparison would fail to recognise the file and delete it.
  dropbox.manageDropboxBackupCount("/TarsekBackup", kSeededAccessToken,
                                   bundle + "/just-uploaded.tarsekbackup");
  dropbox.notifyWhenIdle([this] { finish(); });
  runUntilFinished();
  const auto left = entries();
  EXPECT_TRUE(left.count(bundle + "/Just-Uploaded.tarsekbackup"));
  EXPECT_FALSE(left.count(bundle + "/older.tarsekbackup"));

  // Within the limit nothing goes; without a limit nothing is even listed.
  dropbox.manageDropboxBackupCount("/TarsekBackup", kSeededAccessToken);
  // The limit changes as soon as the call above has returned, yet that pass must still work with
  // one, as its "(1 <= 1)" line shows. The setting therefore has to be read within the call and
  // not later in the background.
  defaults.setInteger(0, keys::kMaxCloudBackups);
  dropbox.manageDropboxBackupCount("/TarsekBackup", kSeededAccessToken);
  dropbox.notifyWhenIdle([this] { finish(); });
  runUntilFinished();
  // One listing from the first pass and one from the pass within the limit; the call made with a
  // limit of zero adds none.
  EXPECT_EQ(requestsTo("/2/files/list_folder").size(), 2u);
  EXPECT_EQ(requestsTo("/2/files/delete_v2").size(), 1u);
  EXPECT_TRUE(logHasInOrder({"[manageDropboxBackupCount] Deleting: older.tarsekbackup",
                             "[manageDropboxBackupCount] No cleanup needed (1 <= 1)"}));
}

// Long for its table: one case for each entry a listing has no business giving.
TEST_F(DropboxTest, AHostileListingNeverDeletesOutsideTheListedFolder) {
  const std::string bundle = "/TarsekBackup/" + bundleID();
  const json outside = {
      {{"path", "/etc/passwd.tarsekbackup"}, {"content", "p"}},
      {{"path", "/TarsekBackup/up.tarsekbackup"}, {"content", "u"}},
      {{"path", "/Other/c.tarsekbackup"}, {"content", "c"}},
  };
  // Entries a listing of the bundle folder has no business giving.
  const auto named = [](const std::string& name, const std::string& path) {
    return json{{".tag", "file"},
                {"name", name},
                {"path_display", path},
                {"path_lower", path},
                {"server_modified", "2000-01-01T00:00:00Z"},
                {"size", 1}};
  };
  const json strangers = {named("passwd.tarsekbackup", "/etc/passwd.tarsekbackup"),
                          named("../up.tarsekbackup", "/TarsekBackup/up.tarsekbackup"),
                          named("/Other/c.tarsekbackup", "/Other/c.tarsekbackup"),
                          named("..", "/TarsekBackup"), named("", "/")};
  const json list = {{"path", "/2/files/list_folder"}};
  const auto with = [](json answer, const json& more) {
    answer.update(more);
    return answer;
  };
  struct Case {
    const char* name;
    json answer;
    std::vector<std::string> deleted;  // the delete requests, sorted
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"entries named outside the folder",
       with(list, {{"in", "entries"},
                   {"members", {{"path_display", "/etc/passwd.tarsekbackup"}}},
                   {"add", strangers}}),
       {bundle + "/a.tarsekbackup", bundle + "/passwd.tarsekbackup"},
       "[manageDropboxBackupCount] ⚠️ Ignored, not a name in the folder: ../up.tarsekbackup"},
      {"has_more as a string",
       with(list, {{"members", {{"has_more", "false"}}}}),
       {},
       R"([manageDropboxBackupCount] ❌ Unreadable reply: "has_more" of the reply is a string, not a boolean)"},
      {"a name as a number",
       with(list, {{"in", "entries"}, {"members", {{"name", 1}}}}),
       {},
       R"([manageDropboxBackupCount] ❌ Unreadable reply: "name" of entries[0] is a number, not a string)"},
      {"server_modified as an object",
       with(list, {{"in", "entries"}, {"members", {{"server_modified", json::object()}}}}),
       {},
       R"([manageDropboxBackupCount] ❌ Unreadable reply: "server_modified" of entries[0] is an object, not a string)"},
      {"nesting 100000 deep",
       with(list, {{"nest", {{"member", "entries"}, {"depth", 100000}}}}),
       {},
       "[manageDropboxBackupCount] ❌ Unreadable reply: the reply nests deeper than 32 levels"},
      {"a listing without end",
       with(list, {{"endless", true}}),
       {},
       "[manageDropboxBackupCount] ❌ Listing stopped after 100 pages"},
  };
  defaults.setInteger(1, keys::kMaxCloudBackups);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    json seeded = outside;
    seeded.push_back({{"path", bundle + "/a.tarsekbackup"},
                      {"server_modified", "2025-01-01T10:00:00Z"},
                      {"content", "a"}});
    seeded.push_back({{"path", bundle + "/b.tarsekbackup"},
                      {"server_modified", "2025-02-01T10:00:00Z"},
                      {"content", "b"}});
    ASSERT_EQ(fake.control("POST", "/_fake/seed",
                           {{"dropbox", {{"access_tokens", {kSeededAccessToken}}}},
                            {"dropbox_entries", seeded}})
                  .status,
              200);
    ASSERT_EQ(fake.control("POST", "/_fake/hostile", c.answer).status, 200);
    const size_t logged = lifecycleText().size();

    dropbox.manageDropboxBackupCount("/TarsekBackup", kSeededAccessToken);
    dropbox.notifyWhenIdle([this] { finish(); });
    runUntilFinished();

    std::vector<std::string> deleted;
    for (const json& request : requestsTo("/2/files/delete_v2")) {
      deleted.push_back(json::parse(request["body"].get<std::string>()).value("path", ""));
    }
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, c.deleted);
    const auto left = entries();
    for (const json& file : outside) {
      EXPECT_TRUE(left.count(file["path"])) << file["path"];
    }
    EXPECT_TRUE(left.count(bundle + "/b.tarsekbackup"));
    EXPECT_NE(lifecycleText().find("] " + c.logLine + "\n", logged), std::string::npos)
        << lifecycleText().substr(logged);
  }
  EXPECT_EQ(requestsTo("/2/files/list_folder/continue").size(), 99u);
}

TEST_F(DropboxTest, AnUploadReplyThatDoesNotReadStartsNoRetention) {
  configureDropbox();
  defaults.setInteger(1, keys::kMaxCloudBackups);
  const std::string bundle = "/TarsekBackup/" + bundleID();
  struct Case {
    const char* name;
    json answer;
    std::string problem;
    // A reply that does not even say what was stored fails the upload, and the copy goes.
    bool uploaded;
  };
  const std::vector<Case> cases = {
      {"path_lower as a number",
       {{"members", {{"path_lower", 3}}}},
       R"("path_lower" of the reply is a number, not a string)",
       true},
      {"a reply nested 40 deep",
       {{"nest", {{"member", "path_lower"}, {"depth", 40}}}},
       "the reply nests deeper than 32 levels",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("DELETE", "/_fake/hostile").status, 200);
    json answer = c.answer;
    answer["path"] = "/2/files/upload";
    ASSERT_EQ(fake.control("POST", "/_fake/hostile", answer).status, 200);
    ASSERT_EQ(fake.control("POST", "/_fake/seed",
                           {{"dropbox_entries",
                             {{{"path", bundle + "/old.tarsekbackup"},
                               {"server_modified", "2020-01-01T00:00:00Z"},
                               {"content", "o"}}}}})
                  .status,
              200);
    prepareFile("d.tarsekbackup", c.name);
    const size_t logged = lifecycleText().size();
    ASSERT_EQ(upload(c.name), c.uploaded);
    EXPECT_TRUE(entries().count(bundle + "/old.tarsekbackup"));
    EXPECT_NE(
        lifecycleText().find((c.uploaded ? "⚠️ Unreadable upload reply, old backups are kept: "
                                         : "❌ Unreadable reply: ") +
                                 c.problem + "\n",
                             logged),
        std::string::npos)
        << lifecycleText().substr(logged);
  }
  // The one listing of each upload chose its name; no retention pass ran.
  EXPECT_EQ(requestsTo("/2/files/list_folder").size(), 2u);
  const json deletions = requestsTo("/2/files/delete_v2");
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(json::parse(deletions[0]["body"].get<std::string>())["path"],
            bundle + "/a_reply_nested_40_deep.tarsekbackup");
  EXPECT_FALSE(entries().count(bundle + "/a_reply_nested_40_deep.tarsekbackup"));
}

TEST_F(DropboxTest, EarlyFailuresEndTheUploadWithTheirMessageAndSendNoFile) {
  struct Case {
    const char* name;
    const char* message;
    bool revokeGrant = false;
    // Three states: no value lets the export succeed, an error with a domain is handed to the
    // caller, and an error with an empty domain stands for an export that returns nothing and
    // leaves the error untouched.
    std::optional<Error> prepareError;
    bool fileMissing = false;
  };
  const std::vector<Case> cases = {
      {"the grant is revoked", "❌ Failed to get access token", true, std::nullopt, false},
      {"the export fails", "❌ Failed to prepare backup: Backup not found", false,
       Error("BackupManager", 404, "Backup not found"), false},
      {"the export gives nothing", "❌ Failed to prepare backup: (null)", false, Error(), false},
      {"the file is gone", "❌ Failed to read backup file", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    configureDropbox();
    if (c.revokeGrant) {
      ASSERT_EQ(fake.control("POST", "/_fake/revoke",
                             {{"service", "dropbox"}, {"refresh_token", kDropboxRefreshToken}})
                    .status,
                200);
    }
    const std::string path = prepareFile("b.tarsekbackup", "data");
    std::vector<std::string> asked;
    // Has to follow `prepareFile`, which installs a hook of its own. This one also records what it
    // was asked for.
    context.prepareBackupForExport = [&](const std::string& id, const std::string& name,
                                         Error* error) -> std::optional<platform::Url> {
      asked = {id, name};
      if (c.prepareError) {
        if (!c.prepareError->domain.empty()) {
          *error = *c.prepareError;
        }
        return std::nullopt;
      }
      // The export succeeds here but names a file that does not exist, so the failure comes from
      // reading and not from preparing.
      return platform::Url::fileUrlWithPath(c.fileMissing ? path + ".gone" : path);
    };

    EXPECT_EQ(upload("Weekly"), false);

    EXPECT_TRUE(logHasInOrder({"Step 1: Getting access token from refresh token...", c.message}));
    // A revoked grant ends the upload at the token step, ahead of the export, so there are no
    // arguments to compare in that case.
    if (!c.revokeGrant) {
      EXPECT_EQ(asked, (std::vector<std::string>{"backup-id", "Weekly"}));
    }
    EXPECT_EQ(requestsTo("/2/files/create_folder_v2").size(), 0u);
    EXPECT_EQ(requestsTo("/2/files/upload").size(), 0u);
    // The stored backup stays whatever happened.
    EXPECT_TRUE(std::filesystem::exists(path));
  }
}

TEST_F(DropboxTest, AConflictThatIsNotAnExistingFolderStopsTheUploadBeforeTheFileIsSent) {
  struct Case {
    const char* name;
    json fault;  // null: a file of the user's stands where the folder goes
    const char* summary;
  };
  const std::vector<Case> cases = {
      {"a file in the way", json(), "path/conflict/file/"},
      {"no space",
       {{"status", 409},
        {"body", R"({"error_summary":"path/insufficient_space/..","error":{".tag":"path"}})"},
        {"content_type", "application/json"}},
       "path/insufficient_space/"},
      {"no write permission",
       {{"status", 409},
        {"body", R"({"error_summary":"path/no_write_permission/..","error":{".tag":"path"}})"},
        {"content_type", "application/json"}},
       "path/no_write_permission/"},
      {"a server error", {{"status", 500}, {"body", "busy"}}, "busy"},
  };
  const std::string bundle = "/TarsekBackup/" + bundleID();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    configureDropbox();
    if (c.fault.is_null()) {
      ASSERT_EQ(fake.control("POST", "/_fake/seed",
                             {{"dropbox_entries", {{{"path", bundle}, {"content", "x"}}}}})
                    .status,
                200);
    } else {
      json fault = c.fault;
      fault["method"] = "POST";
      fault["path"] = "/dropbox-api/2/files/create_folder_v2";
      fault["count"] = testing::attemptsAnswered(fault["status"], fault.value("body", ""));
      ASSERT_EQ(fake.control("POST", "/_fake/faults", fault).status, 200);
    }
    // A copy made for the upload goes even though nothing was sent.
    const std::string copy = prepareFile("copy.tarsekbackup", "data", true);

    EXPECT_EQ(upload("x"), false);

    EXPECT_EQ(requestsTo("/2/files/upload").size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(copy));
    const std::string log = lifecycleText();
    EXPECT_NE(log.find(c.summary), std::string::npos);
    EXPECT_TRUE(
        logHasInOrder({"Is original file: NO",
                       "❌ Failed to create folder: HTTP " +
                           std::to_string(c.fault.is_null() ? 409 : c.fault["status"].get<int>()),
                       "❌ Failed to create bundle folder", "Cleaned up temp file"}));
  }
}

TEST_F(DropboxTest, MissingCredentialsCompleteOnTheMainQueueWithoutARequest) {
  for (const char* missing :
       {keys::kDropboxRefreshToken, keys::kDropboxAppKey, keys::kDropboxAppSecret}) {
    SCOPED_TRACE(missing);
    configureDropbox();
    credentials.setCredential(std::nullopt, missing);
    std::optional<bool> answer;
    bool onMain = false;
    dropbox.uploadToDropbox(BackupItem{"id", "name", {}, 0, {}, false}, [&](bool ok) {
      answer = ok;
      onMain = runtime.mainQueue().isCurrent();
    });
    // Answered after the call returned, from the main queue.
    EXPECT_FALSE(answer.has_value());
    platform::dispatch::runUntilIdle(runtime, clock);
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(onMain);
  }
  platform::dispatch::runUntilIdle(runtime, clock);
  EXPECT_EQ(requests().size(), 0u);
  EXPECT_TRUE(logHasInOrder(
      {"=== uploadToDropbox START ===", "Backup: name", "❌ Dropbox credentials not configured"}));
}

TEST_F(DropboxTest, AnUploadTheServiceRejectsLogsTheReplyAndCompletesNo) {
  configureDropbox();
  defaults.setInteger(1, keys::kMaxCloudBackups);
  const std::string body =
      R"({"error_summary":"path/insufficient_space/..","error":{".tag":"path"},)"
      R"("user":"owner@example.com"})";
  ASSERT_EQ(fake.control("POST", "/_fake/faults",
                         {{"method", "POST"},
                          {"path", "/dropbox-content/2/files/upload"},
                          {"count", 1},
                          {"status", 409},
                          {"body", body},
                          {"content_type", "application/json"}})
                .status,
            200);
  const std::string copy = prepareFile("copy.tarsekbackup", "data", true);

  EXPECT_EQ(upload("x"), false);

  EXPECT_EQ(requestsTo("/2/files/upload").size(), 1u);
  // No retention pass follows a failed upload: the one listing chose the name.
  EXPECT_EQ(requestsTo("/2/files/list_folder").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_TRUE(logHasInOrder({
      "===== UPLOAD RESPONSE =====",
      "HTTP Status Code: 409",
      "Response Length: " + std::to_string(body.size()) + " bytes",
      "=========================",
      "Cleaned up temp file",
      "❌ Upload failed with HTTP 409",
  }));
  const std::string log = lifecycleText();
  EXPECT_NE(log.find("Response Body: {\"error_summary\":\"path/insufficient_space/..\""),
            std::string::npos);
  // Addresses in a reply are masked before they reach the log.
  EXPECT_EQ(log.find("owner@example.com"), std::string::npos);
  EXPECT_NE(log.find("Response Headers: {\"Content-Length\":\"" + std::to_string(body.size())),
            std::string::npos);
  EXPECT_EQ(log.find("✅ Dropbox upload successful"), std::string::npos);
}

TEST_F(DropboxTest, UploadsOfOneObjectRunOneAfterTheOther) {
  configureDropbox();
  prepareFile("b.tarsekbackup", "data");
  std::vector<bool> answers;
  for (const char* name : {"first", "second"}) {
    dropbox.uploadToDropbox(BackupItem{"id", name, {}, 0, {}, false}, [&](bool ok) {
      answers.push_back(ok);
      if (answers.size() == 2) {
        finish();
      }
    });
  }
  runUntilFinished();
  EXPECT_EQ(answers, (std::vector<bool>{true, true}));
  std::vector<std::string> order;
  for (const json& request : requests()) {
    const std::string path = request["path"];
    order.push_back(path.substr(path.rfind('/') + 1));
  }
  // The second asks for its token only once the first has been answered.
  EXPECT_EQ(order,
            (std::vector<std::string>{"token", "create_folder_v2", "list_folder", "upload", "token",
                                      "create_folder_v2", "list_folder", "upload"}));
  clock.advance(platform::seconds(TransferProgress::kInterval));
  platform::dispatch::runUntilIdle(runtime, clock);
}

TEST_F(DropboxTest, AFolderAnswerLaterThanTheLimitFailsTheUpload) {
  configureDropbox();
  // The reply is kept for the fault's id, which is needed to release the held answer later.
  const json fault = fake.control("POST", "/_fake/faults",
                                  {{"method", "POST"},
                                   {"path", "/dropbox-api/2/files/create_folder_v2"},
                                   {"count", 1},
                                   {"hold", true}})
                         .json();
  prepareFile("b.tarsekbackup", "data");
  std::optional<bool> answer;
  dropbox.uploadToDropbox(BackupItem{"id", "late", {}, 0, {}, false}, [&](bool ok) {
    answer = ok;
    finish();
  });
  // Returns once the fake is holding the request. Advancing the clock before that could start the
  // limit's countdown after the jump, and the wait would never end.
  ASSERT_EQ(fake.control("GET", "/_fake/held?count=1&timeout_ms=20000").status, 200);
  // The runner is waiting for the answer now.
  platform::dispatch::runUntilIdle(runtime, clock);
  EXPECT_EQ(answer, std::nullopt);
  // The clock is moved by exactly the limit, so no real time is spent waiting.
  clock.advance(context.timeouts.dropboxFolder);
  runUntilFinished();
  EXPECT_EQ(answer, false);
  EXPECT_TRUE(
      logHasInOrder({"Upload path with bundle: /TarsekBackup/" + bundleID() + "/late.tarsekbackup",
                     "❌ Failed to create bundle folder"}));
  // The answer that comes now changes nothing, and no file was sent.
  ASSERT_EQ(fake.control("POST", "/_fake/release", {{"fault", fault["id"]}}).status, 200);
  // The upload has ended, but its folder request still counts as an operation of the object until
  // the late answer arrives. Waiting for idleness makes sure that answer was processed before the
  // checks.
  dropbox.notifyWhenIdle([this] { finish(); });
  runUntilFinished();
  EXPECT_EQ(requestsTo("/2/files/upload").size(), 0u);
  EXPECT_EQ(answer, false);
}

TEST_F(DropboxTest, AnUploadReportsItsProgressAgainstTheFileLength) {
  configureDropbox();
  const json fault = fake.control("POST", "/_fake/faults",
                                  {{"method", "POST"},
                                   {"path", "/dropbox-content/2/files/upload"},
                                   {"count", 1},
                                   {"hold", true}})
                         .json();
  prepareFile("b.tarsekbackup", std::string(3 * 1024 * 1024 / 2, 'x'));
  std::optional<bool> answer;
  dropbox.uploadToDropbox(BackupItem{"id", "progress", {}, 0, {}, false}, [&](bool ok) {
    answer = ok;
    finish();
  });
  // The main queue runs (the folder answer arrives there) until the body has arrived whole
  // and its answer is held back: the task still runs then.
  int held = 0;
  // The question to the fake blocks until the body has arrived, and the body is sent only after
  // the folder answer was delivered on the main queue. Asking from this thread would stop that
  // queue, so a second thread asks while this one pumps.
  std::thread waiter([&] {
    held = fake.control("GET", "/_fake/held?count=1&timeout_ms=20000").status;
    runtime.mainQueue().async([this] { finish(); });
  });
  runUntilFinished();
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program. The join also makes the value of `held` visible
  // here.
  waiter.join();
  ASSERT_EQ(held, 200);
  platform::dispatch::runUntilIdle(runtime, clock);
  clock.advance(platform::seconds(TransferProgress::kInterval));
  platform::dispatch::runUntilIdle(runtime, clock);
  ASSERT_FALSE(progressReports.empty());
  // Sending the last byte counts as 0.9, not 1.0, since the service has not answered yet. The file
  // has 1572864 bytes, which is 1.5 times 1024 * 1024.
  EXPECT_EQ(progressReports.back(),
            std::make_tuple(std::string("Đang upload..."), 0.9f, std::string("1.5 / 1.5 MB")));

  ASSERT_EQ(fake.control("POST", "/_fake/release", {{"fault", fault["id"]}}).status, 200);
  runUntilFinished();
  EXPECT_EQ(answer, true);
  clock.advance(platform::seconds(TransferProgress::kInterval));
  platform::dispatch::runUntilIdle(runtime, clock);
}

TEST_F(DropboxTest, ABackupOfExactlyTheLimitGoesAsOneRequest) {
  configureDropbox();
  const std::string path = context.backupRootPath + "/limit.tarsekbackup";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file gives the exact length without writing 150 MB; the gap reads as
    // zeros.
    ASSERT_EQ(::ftruncate(fd, Dropbox::kSingleUploadLimit), 0);
    ASSERT_EQ(::close(fd), 0);
  }
  exportPath(path);

  ASSERT_EQ(upload("Limit"), true);

  const json uploads = requestsTo("/2/files/upload");
  ASSERT_EQ(uploads.size(), 1u);
  // The limit is inclusive: a comparison that sent a file of exactly this size through a session
  // would give no request here and fail the count above.
  EXPECT_EQ(uploads[0]["body_size"], Dropbox::kSingleUploadLimit);
  EXPECT_EQ(requestsTo("/2/files/upload_session/start").size(), 0u);
  EXPECT_EQ(entries().at("/TarsekBackup/" + bundleID() + "/Limit.tarsekbackup")["size"],
            Dropbox::kSingleUploadLimit);
  EXPECT_TRUE(logHasInOrder({"✅ Read file data: 150.00 MB", "✅ Dropbox upload successful"}));
}

// One large transfer end to end: the marked file, the session's requests and the digest.
TEST_F(DropboxTest, ABackupAboveTheSingleRequestLimitGoesThroughAnUploadSessionWhole) {
  configureDropbox();
  // Sparse, with marks at the ends and across the first chunk boundary, so that a lost,
  // doubled or shifted chunk shows in the digest.
  const int64_t size = Dropbox::kSingleUploadLimit + 5 * 1024 * 1024 + 123;
  const std::string path = context.backupRootPath + "/large.tarsekbackup";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    for (const int64_t at : {int64_t{0}, Dropbox::kSessionChunkSize - 3, size / 2, size - 5}) {
      const std::string mark = "mark@" + std::to_string(at);
      const size_t fits = static_cast<size_t>(std::min<int64_t>(mark.size(), size - at));
      ASSERT_EQ(::pwrite(fd, mark.data(), fits, at), static_cast<ssize_t>(fits));
    }
    ASSERT_EQ(::close(fd), 0);
  }
  exportPath(path);
  const auto digestOf = [](const std::function<bool(platform::Sha256&)>& feed) {
    platform::Sha256 digest;
    return feed(digest) ? platform::toHex(digest.finish()) : std::string("unread");
  };
  const std::string local = digestOf([&](platform::Sha256& digest) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount()) {
      digest.update(buffer.data(), static_cast<size_t>(in.gcount()));
    }
    return true;
  });

  ASSERT_EQ(upload("Large"), true);

  const std::string target = "/TarsekBackup/" + bundleID() + "/Large.tarsekbackup";
  EXPECT_EQ(requestsTo("/2/files/upload").size(), 0u);
  const json starts = requestsTo("/2/files/upload_session/start");
  const json appends = requestsTo("/2/files/upload_session/append_v2");
  const json finishes = requestsTo("/2/files/upload_session/finish");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(finishes.size(), 1u);
  const int64_t chunks = (size + Dropbox::kSessionChunkSize - 1) / Dropbox::kSessionChunkSize;
  EXPECT_EQ(static_cast<int64_t>(appends.size()), chunks - 2);
  // Every request carries one chunk at the offset its cursor names; the commit names the
  // path and the mode of a single upload.
  int64_t offset = starts[0]["body_size"].get<int64_t>();
  EXPECT_EQ(offset, Dropbox::kSessionChunkSize);
  for (const json& request : appends) {
    const json arg = json::parse(request["headers"]["Dropbox-API-Arg"].get<std::string>());
    EXPECT_EQ(arg["cursor"]["offset"], offset);
    EXPECT_EQ(request["status"], 200);
    offset += request["body_size"].get<int64_t>();
  }
  const json commit = json::parse(finishes[0]["headers"]["Dropbox-API-Arg"].get<std::string>());
  EXPECT_EQ(commit["cursor"]["offset"], offset);
  EXPECT_EQ(offset + finishes[0]["body_size"].get<int64_t>(), size);
  EXPECT_EQ(commit["commit"],
            (json{{"path", target}, {"mode", "add"}, {"autorename", false}, {"mute", false}}));

  const json state = fake.control("GET", "/_fake/state").json();
  EXPECT_TRUE(state["dropbox"]["upload_sessions"].empty());
  const auto stored = entries();
  ASSERT_TRUE(stored.count(target));
  EXPECT_EQ(stored.at(target)["size"], size);
  EXPECT_EQ(digestOf([&](platform::Sha256& digest) {
              return download(
                  target, [&](const char* data, size_t length) { digest.update(data, length); });
            }),
            local);

  // Progress covers the whole file, not one chunk: it only grows and ends at the whole size.
  ASSERT_FALSE(progressReports.empty());
  float last = 0;
  for (const auto& [status, value, detail] : progressReports) {
    EXPECT_EQ(status, "Đang upload...");
    EXPECT_GE(value, last);
    last = value;
  }
  EXPECT_FLOAT_EQ(last, 0.9f);
  EXPECT_EQ(std::get<2>(progressReports.back()), "155.0 / 155.0 MB");
  EXPECT_TRUE(logHasInOrder(
      {"✅ Read file data: 155.00 MB", "HTTP Status Code: 200", "✅ Dropbox upload successful"}));
}

}  // namespace
}  // namespace tarsek

namespace tarsek {
namespace {

// A busy service and a lost answer: the file is sent again, whole, and lands once (the
// service's overwrite keeps one file of the name).
TEST_F(DropboxTest, AnUploadIsSentAgainWholeAfterABusyAnswerOrALostOne) {
  const json busy = {{"status", 429},
                     {"headers", {{"Retry-After", "3"}}},
                     {"body", R"({"error_summary":"too_many_requests/..",)"
                              R"("error":{"reason":{".tag":"too_many_requests"}}})"}};
  const json lost = {{"drop_after_bytes", 10}};
  for (const json& answer : {busy, lost}) {
    SCOPED_TRACE(answer.dump());
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    configureDropbox();
    const std::string content(300 * 1024, 'b');
    prepareFile("backup-id.tarsekbackup", content);
    json fault = answer;
    fault["method"] = "POST";
    fault["path"] = "/dropbox-content/2/files/upload";
    ASSERT_EQ(fake.control("POST", "/_fake/faults", fault).status, 200);

    EXPECT_TRUE(upload("Sao lưu 1"));

    const json uploads = requestsTo("/2/files/upload");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["body_size"], content.size());
    EXPECT_EQ(uploads[1]["body_size"], content.size());
    size_t stored = 0;
    const json state = fake.control("GET", "/_fake/state").json();
    for (const json& entry : state["dropbox"]["entries"]) {
      stored += entry[".tag"] == "file" ? 1 : 0;
    }
    EXPECT_EQ(stored, 1u);
  }
  ASSERT_EQ(retryWaits().size(), 2u);
  EXPECT_EQ(retryWaits()[0], platform::seconds(3));
  EXPECT_EQ(retryWaits()[1], platform::seconds(1));
}

}  // namespace
}  // namespace tarsek
