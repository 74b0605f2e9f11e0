#include "cloud/google_drive.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "cloud/backup_file_name.h"
#include "cloud/testing/cloud_fixture.h"
#include "cloud/transfer_progress.h"
#include "platform/url.h"

namespace tarsek {
namespace {

using nlohmann::json;
using testing::kGoogleClientID;
using testing::kGoogleClientSecret;
using testing::kGoogleRefreshToken;

constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
constexpr const char* kBundleID = "com.example.notes";  // the test host's

class GoogleDriveTest : public testing::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    // The handler hops to the main queue before it touches the counter and the flag. The upload
    // completion runs there too, so the two never interleave, and whichever comes second ends the
    // wait.
    drive.setRetentionFinishedHandler([this] {
      runtime.mainQueue().async([this] {
        ++retentionPasses_;
        if (waitingForRetention_) {
          waitingForRetention_ = false;
          finish();
        }
      });
    });
    // Stands in for the real preparation and hands back whatever path `prepared` holds. The ID is
    // recorded before the check, so a refused preparation is counted as well, and an empty
    // `preparedIDs` proves that the upload stopped before this step.
    context.prepareBackupForExport = [this](const std::string& backupID, const std::string&,
                                            Error* error) -> std::optional<platform::Url> {
      preparedIDs.push_back(backupID);
      if (prepared.empty()) {
        setError(error, Error("BackupManager", 404, "Backup not found"));
        return std::nullopt;
      }
      return platform::Url::fileUrlWithPath(prepared);
    };
  }

  // Writes a backup file of `content` at `path` and makes it the file the upload is given.
  void prepareFile(const std::string& path, const std::string& content) {
    // An ofstream does not create missing directories, so without this the write would fail
    // silently and the upload would find no file.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    prepared = path;
  }
  // The file lies in the documents directory, which the upload treats as the user's original: it
  // logs "Is original file: YES" and leaves the file in place afterwards.
  std::string storedBackup(const std::string& content = "PK\x03\x04 backup bytes") {
    const std::string path = testHost.documents("Notes_2024-01-15.tarsekbackup");
    prepareFile(path, content);
    return path;
  }
  // The file lies below the context's temporary directory, which makes it a copy that the upload
  // removes when it ends, whether it succeeded or not. The space in the name also has to survive
  // the trip through a file URL.
  std::string temporaryCopy(const std::string& content = "PK\x03\x04 copied bytes") {
    const std::string path = context.temporaryDirectory + "/export/Notes copy.tarsekbackup";
    prepareFile(path, content);
    return path;
  }

  static BackupItem item(const std::string& name = "Notes 2024-01-15") {
    BackupItem backup;
    backup.backupID = "backup-1";
    backup.backupName = name;
    return backup;
  }

  // Runs one upload to its end and gives its result; checks the completion ran on the main
  // queue. With `awaitRetention` it also waits for the retention pass that a success starts.
  bool upload(const BackupItem& backup, bool awaitRetention = false) {
    // Empty until the completion runs, so a completion that never came can be told from one that
    // reported false.
    std::optional<bool> result;
    bool onMain = false;
    // Taken before the start, because retention may end before the completion gets to run.
    // Comparing with this value tells a pass of this upload from the passes of earlier ones.
    const int passesBefore = retentionPasses_;
    drive.uploadToGoogleDrive(backup, [&](bool success) {
      result = success;
      onMain = runtime.mainQueue().isCurrent();
      // A pass with nothing to do may have ended before the completion ran.
      if (!awaitRetention || !success || retentionPasses_ > passesBefore) {
        finish();
      } else {
        // The retention handler sees this flag, clears it and calls finish() in place of the
        // completion.
        waitingForRetention_ = true;
      }
    });
    runUntilFinished();
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(onMain);
    // The progress timer of the upload notices that it is over and lets the task go.
    clock.advance(platform::seconds(TransferProgress::kInterval));
    platform::dispatch::runUntilIdle(runtime, clock);
    return result.value_or(false);
  }

  void seed(const json& driveFiles) {
    ASSERT_EQ(fake.control("POST", "/_fake/seed", {{"drive_files", driveFiles}}).status, 200);
  }
  // The main folder ("root"), this application's folder in it ("bundle") and `count` old
  // backups there ("backup0", ...; the oldest first, a day apart), as a seeding's files, to
  // which a test may add its own.
  static json bundleWithOldBackups(int count) {
    json seeded = {
        {{"name", "AppBackups"},
         {"folder", true},
         {"properties", {{"isMainFolder", "true"}}},
         {"ref", "root"}},
        {{"name", kBundleID}, {"folder", true}, {"parents", {"@root"}}, {"ref", "bundle"}}};
    for (int i = 0; i < count; ++i) {
      seeded.push_back({{"name", "Old_" + std::to_string(i) + ".tarsekbackup"},
                        {"parents", {"@bundle"}},
                        {"createdTime", "2024-01-0" + std::to_string(i + 1) + "T00:00:00Z"},
                        {"ref", "backup" + std::to_string(i)}});
    }
    return seeded;
  }
  // {"ids": {ref: id}} of a seeding.
  json seedWithRefs(const json& driveFiles) {
    return fake.control("POST", "/_fake/seed", {{"drive_files", driveFiles}}).json()["ids"];
  }
  void fault(const json& what) {
    ASSERT_EQ(fake.control("POST", "/_fake/faults", what).status, 200);
  }

  json driveFiles() const { return fake.control("GET", "/_fake/state").json()["google"]["files"]; }
  // Looks at the whole Drive whatever the parent, so a folder made in the wrong place still shows
  // up in the count.
  json filesNamed(const std::string& name) const {
    json out = json::array();
    for (const json& file : driveFiles()) {
      if (file["name"] == name) {
        out.push_back(file);
      }
    }
    return out;
  }
  json childrenOf(const std::string& parent) const {
    json out = json::array();
    for (const json& file : driveFiles()) {
      for (const json& p : file["parents"]) {
        if (p == parent) {
          out.push_back(file);
        }
      }
    }
    return out;
  }
  // The requests to the Drive API with this method and path; with a path that ends in "/",
  // every path below it.
  json requestsTo(const std::string& method, const std::string& path) const {
    // Without the final slash the match is exact: "/drive/v3/files" finds listings and creations
    // but not "/drive/v3/files/abc". With it, "/drive/v3/files/" finds the requests for single
    // files and leaves the listings out.
    const std::string wanted = "/google-api" + path;
    json out = json::array();
    for (const json& request : requests()) {
      const std::string got = request["path"];
      if (request["method"] == method &&
          (got == wanted || (wanted.ends_with("/") && got.starts_with(wanted)))) {
        out.push_back(request);
      }
    }
    return out;
  }
  // The stored bytes of a Drive file, fetched as a client would.
  std::string downloaded(const std::string& id) const {
    const json state = fake.control("GET", "/_fake/state").json();
    // Borrows a token the server has already issued, so an upload must have fetched one before
    // this is called; at(0) throws on an empty list.
    const std::string token = state["google"]["credentials"]["access_tokens"].at(0);
    httplib::Client client("127.0.0.1", fake.port());
    auto reply = client.Get("/google-api/drive/v3/files/" + id + "?alt=media",
                            {{"Authorization", "Bearer " + token}});
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : std::string();
  }

  // What the first upload into an empty Drive sent and made.
  struct FirstUpload {
    std::string content;  // of the stored backup sent
    std::string path;     // of the stored backup
    std::string rootID;
    std::string bundleID;
  };
  // Uploads a stored backup named "Sổ tay 2024-01-15" into an empty Drive. Its content holds
  // every byte value, and the fixed boundary text of a careless implementation.
  FirstUpload uploadIntoEmptyDrive() {
    configureGoogle();
    FirstUpload first;
    first.content = "----BackupBoundary\r\n--";
    for (int i = 0; i < 300000; ++i) {
      first.content.push_back(static_cast<char>(i % 256));
    }
    first.path = storedBackup(first.content);
    EXPECT_TRUE(upload(item("Sổ tay 2024-01-15")));
    const json roots = filesNamed("AppBackups");
    const json bundles = filesNamed(kBundleID);
    EXPECT_EQ(roots.size(), 1u);
    EXPECT_EQ(bundles.size(), 1u);
    first.rootID = roots.empty() ? "" : roots[0]["id"].get<std::string>();
    first.bundleID = bundles.empty() ? "" : bundles[0]["id"].get<std::string>();
    return first;
  }

  // Each line appears in the log, in this order.
  void expectLinesInOrder(const std::vector<std::string>& lines) const {
    const std::string log = lifecycleText();
    size_t at = 0;
    for (const std::string& line : lines) {
      // The "] " in front and the newline behind tie the text to the end of a log prefix and the
      // end of the line, so a longer message that merely contains it does not count.
      const size_t found = log.find("] " + line + "\n", at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
      // Moves past the start of the match, so a line listed twice must also be logged twice.
      at = found + 1;
    }
  }

  TransferProgress progress{context};
  // Built from `progress`, so it has to be declared after it: members are constructed in order of
  // declaration and destroyed in reverse.
  GoogleDrive drive{context, credentials, tokens, progress};
  // Path of the file given to the upload. Empty means that preparation fails with "Backup not
  // found".
  std::string prepared;
  std::vector<std::string> preparedIDs;
  // Counts finished passes over the whole test and is not reset between uploads, so tests compare
  // it with an earlier value.
  int retentionPasses_ = 0;

 private:
  bool waitingForRetention_ = false;
};

TEST_F(GoogleDriveTest, FirstUploadMakesTheRootAndBundleFoldersAndStoresTheFileWhole) {
  const FirstUpload first = uploadIntoEmptyDrive();
  const json roots = filesNamed("AppBackups");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["mimeType"], kFolderMime);
  EXPECT_EQ(roots[0]["properties"], json({{"isMainFolder", "true"}}));
  const json inRoot = childrenOf(first.rootID);
  ASSERT_EQ(inRoot.size(), 1u);
  EXPECT_EQ(inRoot[0]["name"], kBundleID);
  EXPECT_EQ(inRoot[0]["mimeType"], kFolderMime);
  EXPECT_EQ(inRoot[0]["id"], first.bundleID);
  const json backups = childrenOf(first.bundleID);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["name"], "S__tay_2024-01-15.tarsekbackup");
  EXPECT_EQ(backups[0]["mimeType"], "application/octet-stream");
  EXPECT_EQ(downloaded(backups[0]["id"]), first.content);
  EXPECT_EQ(preparedIDs, std::vector<std::string>{"backup-1"});
  // The stored backup was sent, not a copy, and it stays.
  EXPECT_TRUE(std::filesystem::exists(first.path));
}

TEST_F(GoogleDriveTest, TheFileGoesAsOneMultipartBodyWithABoundaryOfItsOwn) {
  const FirstUpload first = uploadIntoEmptyDrive();
  // The body is the multipart framing around the file, with a boundary of 32 random digits.
  const json sent = requestsTo("POST", "/upload/drive/v3/files");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["uploadType"], "multipart");
  const std::string contentType = sent[0]["headers"]["Content-Type"];
  const std::string prefix = "multipart/related; boundary=----BackupBoundary";
  ASSERT_TRUE(contentType.starts_with(prefix)) << contentType;
  const std::string digits = contentType.substr(prefix.size());
  EXPECT_EQ(digits.size(), 32u);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
  const std::string boundary = "----BackupBoundary" + digits;
  const std::string head = "--" + boundary +
                           "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                           "{\"name\":\"S__tay_2024-01-15.tarsekbackup\",\"parents\":[\"" +
                           first.bundleID + "\"]}\r\n--" + boundary +
                           "\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(sent[0]["body_size"], head.size() + first.content.size() + tail.size());
  // The fake records the start of a body only, as JSON text: the framing is ASCII.
  EXPECT_EQ(sent[0]["body"].get<std::string>().substr(0, head.size()), head);
  EXPECT_TRUE(sent[0]["headers"]["Authorization"].get<std::string>().starts_with("Bearer "));

  // A new boundary for every body.
  ASSERT_TRUE(upload(item("Second")));
  EXPECT_NE(requestsTo("POST", "/upload/drive/v3/files")[1]["headers"]["Content-Type"],
            contentType);
}

TEST_F(GoogleDriveTest, TheFolderLookUpsAskDriveInItsQuerySyntax) {
  const FirstUpload first = uploadIntoEmptyDrive();
  const json lists = requestsTo("GET", "/drive/v3/files");
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[0]["params"],
            json({{"q",
                   "name='AppBackups' and mimeType='application/vnd.google-apps.folder' and "
                   "trashed=false and 'root' in parents and properties has { key='isMainFolder' "
                   "and value='true' }"},
                  {"fields", "files(id,name,properties)"},
                  {"pageSize", "1"},
                  {"orderBy", "createdTime"}}));
  EXPECT_EQ(lists[1]["params"],
            json({{"q",
                   "name='AppBackups' and mimeType='application/vnd.google-apps.folder' and "
                   "trashed=false and 'root' in parents"},
                  {"fields", "files(id,name,createdTime)"},
                  {"orderBy", "createdTime"}}));
  EXPECT_EQ(lists[2]["params"],
            json({{"q", "name='com.example.notes' and '" + first.rootID +
                            "' in parents and mimeType='application/vnd.google-apps.folder' and "
                            "trashed=false"},
                  {"fields", "files(id,name,parents)"},
                  {"pageSize", "1"}}));
  // The bundle folder's files, to choose the backup's name.
  EXPECT_EQ(lists[3]["params"]["q"], "'" + first.bundleID + "' in parents and trashed=false");
  EXPECT_EQ(lists[3]["params"]["fields"], "nextPageToken,files(id,name,size,md5Checksum)");
  const json verify = requestsTo("GET", "/drive/v3/files/" + first.rootID);
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0]["query"], "fields=id,name,mimeType");
}

TEST_F(GoogleDriveTest, TheFirstUploadLogsEachOfItsStepsInOrder) {
  const FirstUpload first = uploadIntoEmptyDrive();
  expectLinesInOrder(
      {"=== uploadToGoogleDrive START ===",
       "Backup: Sổ tay 2024-01-15",
       "Refresh Token length: " + std::to_string(strlen(kGoogleRefreshToken)),
       "Step 1: Getting access token from refresh token...",
       "Step 2: Preparing backup file...",
       "✅ Prepared file URL: " + first.path,
       "Is original file: YES",
       "✅ Read file data: 0.29 MB",
       "Sanitized filename: S__tay_2024-01-15.tarsekbackup",
       "Step 3: Finding/creating bundle folder...",
       "Bundle ID: com.example.notes",
       "[findFolder] Searching for folder with property: AppBackups",
       "No folder found, creating new one with property...",
       "✅ Created folder with property: " + first.rootID,
       "✅ Root folder ID: " + first.rootID,
       "✅ Verified root folder: AppBackups",
       "[findSubfolder] Parent: " + first.rootID + ", Looking for: com.example.notes",
       "Searching for bundle subfolder...",
       "Bundle folder not found, creating new one...",
       "Creating subfolder 'com.example.notes' in parent '" + first.rootID + "'",
       "✅ Bundle folder ID: " + first.bundleID,
       "✅ Ready to upload to folder: " + first.bundleID,
       "Uploading file to Google Drive...",
       "⚠️ Keeping original file (not deleting)",
       "✅ Google Drive upload successful"});
}

TEST_F(GoogleDriveTest, TheNextUploadFindsBothFoldersAndMakesNothingNew) {
  const FirstUpload first = uploadIntoEmptyDrive();
  const size_t created = requestsTo("POST", "/drive/v3/files").size();
  ASSERT_TRUE(upload(item("Second")));
  EXPECT_EQ(filesNamed("AppBackups").size(), 1u);
  EXPECT_EQ(childrenOf(first.rootID).size(), 1u);
  EXPECT_EQ(childrenOf(first.bundleID).size(), 2u);
  EXPECT_EQ(requestsTo("POST", "/drive/v3/files").size(), created);
  expectLinesInOrder({"✅ Found main folder: " + first.rootID,
                      "✅ Found existing bundle folder: " + first.bundleID});
}

// Holds the reply back after the body has arrived, which freezes the transfer at the moment when
// everything is sent and nothing is answered. upload() cannot be used here, since it would wait
// for a completion that depends on the release below.
TEST_F(GoogleDriveTest, TheUploadReportsProgressAgainstTheBodyLength) {
  configureGoogle();
  // 52300 bytes are 0.0499 MB: only with the framing around them does the body pass 0.05 MB
  // and read "0.1".
  storedBackup(std::string(52300, 'x'));
  const json held = fake.control("POST", "/_fake/faults",
                                 {{"method", "POST"},
                                  {"path", "/google-api/upload/drive/v3/files"},
                                  {"count", 1},
                                  {"hold", true}})
                        .json();
  std::optional<bool> result;
  drive.uploadToGoogleDrive(item(), [&](bool success) {
    result = success;
    finish();
  });
  // The fake holds the request once it has read the whole body.
  ASSERT_EQ(fake.control("GET", "/_fake/held?count=1&timeout_ms=20000").status, 200);
  // Queued work runs first, so that the byte counts have arrived before the clock moves and the
  // timer reads them. The second run delivers the report.
  platform::dispatch::runUntilIdle(runtime, clock);
  clock.advance(platform::seconds(TransferProgress::kInterval));
  platform::dispatch::runUntilIdle(runtime, clock);
  ASSERT_FALSE(progressReports.empty());
  // The fraction stands at 0.9 although the whole body has gone out: full progress is not reported
  // while the reply is outstanding.
  EXPECT_EQ(progressReports.back(),
            std::make_tuple(std::string("Đang upload..."), 0.9f, std::string("0.1 / 0.1 MB")));
  ASSERT_EQ(fake.control("POST", "/_fake/release", {{"fault", held["id"]}}).status, 200);
  runUntilFinished();
  EXPECT_EQ(result, std::optional<bool>(true));
  // Gives the timer one more tick after the end, as upload() does, so that it can stop before the
  // fixture is torn down.
  clock.advance(platform::seconds(TransferProgress::kInterval));
  platform::dispatch::runUntilIdle(runtime, clock);
}

// Seeds two candidates in the Drive root and a third folder of the same name elsewhere. The third
// is dated 2020, older than both, so a search that forgot the root condition would pick it and
// fail the checks below.
TEST_F(GoogleDriveTest, TheOldestUnmarkedSameNamedFolderIsMarkedAndReused) {
  configureGoogle();
  const json ids = seedWithRefs({{{"name", "AppBackups"},
                                  {"folder", true},
                                  {"createdTime", "2023-01-01T00:00:00Z"},
                                  {"ref", "older"}},
                                 {{"name", "AppBackups"},
                                  {"folder", true},
                                  {"createdTime", "2023-06-01T00:00:00Z"},
                                  {"ref", "newer"}},
                                 // Same name, not in the Drive root: never a candidate.
                                 {{"name", "Elsewhere"}, {"folder", true}, {"ref", "elsewhere"}},
                                 {{"name", "AppBackups"},
                                  {"folder", true},
                                  {"parents", {"@elsewhere"}},
                                  {"createdTime", "2020-01-01T00:00:00Z"}}});
  storedBackup();
  ASSERT_TRUE(upload(item()));

  const std::string older = ids["older"];
  json roots = filesNamed("AppBackups");
  ASSERT_EQ(roots.size(), 3u);  // nothing new
  for (const json& folder : roots) {
    // True for exactly one of the three: the mark has to be on the older folder and missing on the
    // other two.
    EXPECT_EQ(folder.contains("properties"), folder["id"] == older) << folder.dump();
  }
  const json inOlder = childrenOf(older);
  ASSERT_EQ(inOlder.size(), 1u);
  EXPECT_EQ(inOlder[0]["name"], kBundleID);
  EXPECT_EQ(childrenOf(inOlder[0]["id"]).size(), 1u);
  EXPECT_TRUE(childrenOf(ids["newer"]).empty());

  // The path with the ID is matched exactly, so this finds the marking of that folder and nothing
  // else.
  const json marks = requestsTo("PATCH", "/drive/v3/files/" + older);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0]["query"], "addProperties=true");
  EXPECT_EQ(marks[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(json::parse(marks[0]["body"].get<std::string>()),
            json({{"properties", {{"isMainFolder", "true"}}}}));
  expectLinesInOrder({"📌 Found 2 folders, marking oldest as main: " + older,
                      "✅ Marked folder as main", "✅ Root folder ID: " + older});
  EXPECT_EQ(requestsTo("POST", "/drive/v3/files").size(), 1u);  // the bundle folder only
}

// The root is marked and empty, while a folder with the right name sits under another one.
// Matching by name alone would put the backup into the stray folder, so the search has to include
// the parent.
TEST_F(GoogleDriveTest, ABundleFolderUnderAnotherParentIsNotUsed) {
  configureGoogle();
  const json ids = seedWithRefs(
      {{{"name", "AppBackups"},
        {"folder", true},
        {"properties", {{"isMainFolder", "true"}}},
        {"ref", "root"}},
       {{"name", "Other"}, {"folder", true}, {"ref", "other"}},
       {{"name", kBundleID}, {"folder", true}, {"parents", {"@other"}}, {"ref", "stray"}}});
  storedBackup();
  ASSERT_TRUE(upload(item()));

  const json inRoot = childrenOf(ids["root"]);
  ASSERT_EQ(inRoot.size(), 1u);
  EXPECT_EQ(inRoot[0]["name"], kBundleID);
  EXPECT_NE(inRoot[0]["id"], ids["stray"]);
  EXPECT_EQ(childrenOf(inRoot[0]["id"]).size(), 1u);
  EXPECT_TRUE(childrenOf(ids["stray"]).empty());
  const json created = requestsTo("POST", "/drive/v3/files");
  // The root was found by its mark, which leaves the bundle folder as the one thing to create.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(json::parse(created[0]["body"].get<std::string>()),
            json({{"name", kBundleID},
                  {"mimeType", kFolderMime},
                  {"parents", {ids["root"].get<std::string>()}}}));
}

// Long for its table of limits, pages and strays, each case run through the same checks.
TEST_F(GoogleDriveTest, RetentionDeletesTheOldestBackupFilesAboveTheLimit) {
  struct Case {
    const char* name;
    int64_t maximum;
    size_t pageSize;        // of the fake's listings
    json extra;             // seeded into the bundle folder besides the backups
    std::vector<int> kept;  // indexes of the seeded backups (oldest first) left afterwards
    bool uploadedKept = true;
    bool listed = true;
  };
  const std::vector<Case> cases = {
      {"limit 3, 5 backups", 3, 100, json::array(), {2, 3}},
      {"no limit", 0, 100, json::array(), {0, 1, 2, 3}, true, false},
      {"negative limit", -2, 100, json::array(), {0, 1, 2, 3}, true, false},
      {"limit above the count", 9, 100, json::array(), {0, 1, 2, 3}},
      // Pages of two, and beside the backups folders named like backups and a file whose name
      // "contains" the word, older than every backup: none counts, none is touched.
      {"pages and look-alikes",
       2,
       2,
       {{{"name", "June.tarsekbackup"},
         {"folder", true},
         {"createdTime", "2000-01-01T00:00:00Z"},
         {"ref", "lookalike"}},
        {{"name", "tarsekbackup old"}, {"folder", true}},
        {{"name", "notes.tarsekbackup.txt"}, {"createdTime", "2001-01-01T00:00:00Z"}}},
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    configureGoogle();
    ASSERT_EQ(fake.control("POST", "/_fake/config", {{"drive_page_size", c.pageSize}}).status, 200);
    defaults.setInteger(c.maximum, keys::kMaxCloudBackups);
    json seeded = bundleWithOldBackups(4);
    for (json extra : c.extra) {
      extra["parents"] = {"@bundle"};
      seeded.push_back(extra);
    }
    const json ids = seedWithRefs(seeded);
    if (c.extra.size() > 0) {
      seed({{{"name", "user file.txt"}, {"parents", {ids["lookalike"]}}}});
    }
    storedBackup();
    const int passes = retentionPasses_;
    ASSERT_TRUE(upload(item("New"), true));
    EXPECT_EQ(retentionPasses_, passes + 1);

    std::vector<std::string> expected;
    for (int i : c.kept) {
      expected.push_back("Old_" + std::to_string(i) + ".tarsekbackup");
    }
    expected.push_back("New.tarsekbackup");
    for (const json& extra : c.extra) {
      expected.push_back(extra["name"]);
    }
    std::vector<std::string> left;
    for (const json& file : childrenOf(ids["bundle"])) {
      left.push_back(file["name"]);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected);
    if (c.extra.size() > 0) {
      EXPECT_EQ(childrenOf(ids["lookalike"]).size(), 1u);
    }

    const json lists = requestsTo("GET", "/drive/v3/files");
    json retention = json::array();
    for (const json& request : lists) {
      if (request["params"]["q"].get<std::string>().find("name contains") != std::string::npos) {
        retention.push_back(request);
      }
    }
    if (!c.listed) {
      EXPECT_TRUE(retention.empty());
      EXPECT_TRUE(requestsTo("DELETE", "/drive/v3/files/").empty());
      continue;
    }
    ASSERT_FALSE(retention.empty());
    EXPECT_EQ(retention[0]["params"]["q"],
              "'" + ids["bundle"].get<std::string>() +
                  "' in parents and trashed=false and name contains '.tarsekbackup'");
    EXPECT_EQ(retention[0]["params"]["orderBy"], "createdTime");
    EXPECT_FALSE(retention[0]["params"].contains("pageToken"));
    const size_t listed = 4 + c.extra.size() + 1;
    EXPECT_EQ(retention.size(), (listed + c.pageSize - 1) / c.pageSize);
    for (size_t i = 1; i < retention.size(); ++i) {
      EXPECT_TRUE(retention[i]["params"].contains("pageToken"));
    }
    EXPECT_EQ(requestsTo("DELETE", "/drive/v3/files/").size(), 4 - c.kept.size());
  }
}

// With a limit of 1 and three files, two have to go. Taking the two oldest by date would remove
// the upload itself, so it has to be set aside before the choice is made.
TEST_F(GoogleDriveTest, RetentionNeverDeletesTheFileJustUploaded) {
  configureGoogle();
  defaults.setInteger(1, keys::kMaxCloudBackups);
  // Backups stamped later than the upload (a clock set wrong somewhere): the upload is the
  // oldest of the three by creation time, yet it stays.
  const json ids = seedWithRefs(
      {{{"name", "AppBackups"},
        {"folder", true},
        {"properties", {{"isMainFolder", "true"}}},
        {"ref", "root"}},
       {{"name", kBundleID}, {"folder", true}, {"parents", {"@root"}}, {"ref", "bundle"}},
       {{"name", "Future_1.tarsekbackup"},
        {"parents", {"@bundle"}},
        {"createdTime", "2099-01-01T00:00:00Z"}},
       {{"name", "Future_2.tarsekbackup"},
        {"parents", {"@bundle"}},
        {"createdTime", "2099-02-01T00:00:00Z"}}});
  storedBackup();
  ASSERT_TRUE(upload(item("New"), true));
  const json left = childrenOf(ids["bundle"]);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["name"], "New.tarsekbackup");
  // The same line twice stands for two deletions, because the search resumes behind the first
  // match.
  expectLinesInOrder({"Old backup deleted from Google Drive successfully",
                      "Old backup deleted from Google Drive successfully"});
}

TEST_F(GoogleDriveTest, AHostileReplyToTheUploadOrTheRetentionListingDeletesNothing) {
  constexpr const char* kAccessToken = "ya29.seeded-for-retention";
  moreSecrets.emplace_back(kAccessToken);
  const json upload = {{"path", "/upload/drive/v3/files"}};
  const json list = {{"method", "GET"}, {"path", "/drive/v3/files"}};
  const auto with = [](json answer, const json& more) {
    answer.update(more);
    return answer;
  };
  struct Case {
    const char* name;
    json answer;     // null: none
    bool viaUpload;  // else the retention pass alone
    size_t deleted;
    std::string logLine;
    bool uploaded = true;  // a reply that tells nothing of the stored copy fails the upload
  };
  const std::vector<Case> cases = {
      {"an honest listing", json(), false, 2, "Old backup deleted from Google Drive successfully"},
      {"an upload id as an object", with(upload, {{"members", {{"id", {{"id", "x"}}}}}}), true, 0,
       R"(⚠️ Unreadable upload reply, old backups are kept: "id" of the reply is an object, not a string)"},
      {"an upload reply nested 100000 deep",
       with(upload, {{"nest", {{"member", "id"}, {"depth", 100000}}}}), true, 0,
       "❌ Unreadable reply: the reply nests deeper than 32 levels", false},
      {"a file id as a number", with(list, {{"in", "files"}, {"members", {{"id", 7}}}}), false, 0,
       R"(❌ Retention listing unreadable: "id" of files[0] is a number, not a string)"},
      {"a mimeType as an array", with(list, {{"in", "files"}, {"members", {{"mimeType", {1}}}}}),
       false, 0,
       R"(❌ Retention listing unreadable: "mimeType" of files[0] is an array, not a string)"},
      {"nextPageToken as a number", with(list, {{"members", {{"nextPageToken", 2}}}}), false, 0,
       R"(❌ Retention listing unreadable: "nextPageToken" of the reply is a number, not a string)"},
      {"a listing without end", with(list, {{"endless", true}}), false, 0,
       "❌ Retention listing stopped after 100 pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    configureGoogle();
    ASSERT_EQ(fake.control("POST", "/_fake/seed", {{"google", {{"access_tokens", {kAccessToken}}}}})
                  .status,
              200);
    defaults.setInteger(1, keys::kMaxCloudBackups);
    const json seeded = bundleWithOldBackups(3);
    const json ids = seedWithRefs(seeded);
    if (!c.answer.is_null()) {
      ASSERT_EQ(fake.control("POST", "/_fake/hostile", c.answer).status, 200);
    }
    const size_t logged = lifecycleText().size();
    if (c.viaUpload) {
      storedBackup();
      EXPECT_EQ(this->upload(item("New")), c.uploaded);
    } else {
      drive.manageGoogleDriveBackupCount(ids["bundle"], kAccessToken, "");
    }
    drive.notifyWhenIdle([this] { finish(); });
    runUntilFinished();
    EXPECT_EQ(requestsTo("DELETE", "/drive/v3/files/").size(), c.deleted);
    EXPECT_NE(lifecycleText().find("] " + c.logLine + "\n", logged), std::string::npos)
        << lifecycleText().substr(logged);
  }
  size_t listings = 0;
  for (const json& request : requestsTo("GET", "/drive/v3/files")) {
    listings +=
        request["params"]["q"].get<std::string>().find("name contains") != std::string::npos;
  }
  EXPECT_EQ(listings, 100u);
}

// Crosses where the file lies with how the server answers. The copy goes in both outcomes and the
// original stays; an accepted original is covered by the first test.
TEST_F(GoogleDriveTest, ARejectedUploadLogsTheServiceMessageAndRemovesOnlyACopy) {
  struct Case {
    const char* name;
    bool copy;
    bool rejected;
  };
  // Keep the accepted case last. The rejected ones check that the whole log text has no success
  // line, and one left by an earlier case could break that.
  const std::vector<Case> cases = {
      {"copy, rejected", true, true},
      {"original, rejected", false, true},
      {"copy, accepted", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    configureGoogle();
    const std::string path = c.copy ? temporaryCopy() : storedBackup();
    if (c.rejected) {
      // Replaces the reply to one upload request and leaves the token and folder requests alone,
      // so the failure comes at the last step. The log must show the raw body as well as the
      // message taken out of it.
      fault({{"method", "POST"},
             {"path", "/google-api/upload/drive/v3/files"},
             {"count", 1},
             {"status", 403},
             {"body", R"({"error":{"code":403,"message":"The user's Drive storage quota has been )"
                      R"(exceeded.","errors":[{"reason":"storageQuotaExceeded"}]}})"}});
    }
    EXPECT_EQ(upload(item()), !c.rejected);
    // Exists afterwards exactly when it was the original, whatever the answer was.
    EXPECT_EQ(std::filesystem::exists(path), !c.copy);
    const std::string log = lifecycleText();
    EXPECT_NE(log.find(std::string("Is original file: ") + (c.copy ? "NO" : "YES")),
              std::string::npos);
    EXPECT_NE(log.find(c.copy ? "] Cleaned up temp file\n"
                              : "] ⚠️ Keeping original file (not deleting)\n"),
              std::string::npos);
    if (c.rejected) {
      expectLinesInOrder(
          {"Full response: "
           R"({"error":{"code":403,"message":"The user's Drive storage quota )"
           R"(has been exceeded.","errors":[{"reason":"storageQuotaExceeded"}]}})",
           "✗ Upload failed (HTTP 403): The user's Drive storage quota has been "
           "exceeded."});
      EXPECT_EQ(log.find("✅ Google Drive upload successful"), std::string::npos);
    }
  }
}

TEST_F(GoogleDriveTest, MissingCredentialsEndTheUploadOnTheMainQueueWithoutARequest) {
  storedBackup();
  // Each pass stores one more of the three; until all are there, nothing is sent.
  const std::vector<std::pair<const char*, const char*>> stored = {
      {keys::kGoogleDriveRefreshToken, kGoogleRefreshToken},
      {keys::kGoogleDriveClientID, kGoogleClientID},
      {keys::kGoogleDriveClientSecret, nullptr}};
  for (const auto& [key, value] : stored) {
    SCOPED_TRACE(key);
    std::optional<bool> result;
    bool onMain = false;
    drive.uploadToGoogleDrive(item(), [&](bool success) {
      result = success;
      onMain = runtime.mainQueue().isCurrent();
    });
    // Answered after the call returned, from the main queue.
    EXPECT_FALSE(result.has_value());
    platform::dispatch::runUntilIdle(runtime, clock);
    EXPECT_EQ(result, std::optional<bool>(false));
    EXPECT_TRUE(onMain);
    if (value != nullptr) {
      credentials.setCredential(value, key);
    }
  }
  platform::dispatch::runUntilIdle(runtime, clock);
  const std::string log = lifecycleText();
  size_t refused = 0;
  for (size_t at = log.find("] ❌ Google Drive credentials not configured\n");
       at != std::string::npos;
       at = log.find("] ❌ Google Drive credentials not configured\n", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, 3u);
  EXPECT_NE(log.find("] Refresh Token length: 0\n"), std::string::npos);
  EXPECT_EQ(log.find("Step 1:"), std::string::npos);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(preparedIDs.empty());
}

TEST_F(GoogleDriveTest, AFailedFolderLookUpMakesNoFolder) {
  struct Case {
    const char* name;
    json seeded;  // folders there before the upload
    int passed;   // Drive reads let through before the one that fails
    int status;
    const char* line;  // what the log says
  };
  const json marked = {
      {{"name", "AppBackups"}, {"folder", true}, {"properties", {{"isMainFolder", "true"}}}}};
  const std::vector<Case> cases = {
      {"root search, 500", json::array(), 0, 500, "❌ Folder search failed: HTTP 500"},
      {"root search, 429", json::array(), 0, 429, "❌ Folder search failed: HTTP 429"},
      {"root search, 401", json::array(), 0, 401, "❌ Folder search failed: HTTP 401"},
      {"same-named folders, 503", json::array(), 1, 503, "❌ Folder listing failed: HTTP 503"},
      {"bundle folder search, 500", marked, 2, 500, "❌ Bundle folder search failed: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    configureGoogle();
    seed(c.seeded);
    const std::string path = temporaryCopy();
    // The reads come in this order: root search, then the same-named folders when nothing is
    // marked, or the root's check and the bundle folder search when the root is found.
    if (c.passed > 0) {
      fault({{"method", "GET"}, {"path", "/google-api/drive/v3/files"}, {"count", c.passed}});
    }
    fault({{"method", "GET"},
           {"path", "/google-api/drive/v3/files"},
           {"count", testing::kEveryAttempt},
           {"status", c.status},
           {"body", R"({"error":{"code":)" + std::to_string(c.status) + R"(,"message":"busy"}})"}});
    const size_t before = driveFiles().size();
    EXPECT_FALSE(upload(item()));
    EXPECT_EQ(driveFiles().size(), before);
    EXPECT_TRUE(requestsTo("POST", "/drive/v3/files").empty());
    EXPECT_TRUE(requestsTo("POST", "/upload/drive/v3/files").empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    expectLinesInOrder({c.line, "❌ Failed to get bundle folder"});
  }
}

TEST_F(GoogleDriveTest, ARootFolderNameWithQueryCharactersIsFoundAgain) {
  configureGoogle();
  // Mixes characters with a meaning in a URL (plus, ampersand, equals, hash) with the quote and
  // the backslash, which have one in Drive's query language. Both kinds of escaping have to be
  // right.
  const std::string name = "C++ Backups & 'Tom's' \\ = #1";
  defaults.setString(name, keys::kGoogleDriveFolder);
  storedBackup();
  ASSERT_TRUE(upload(item("One")));
  // The second upload is the actual check: a look-up that mangled the name would find nothing and
  // create another root.
  ASSERT_TRUE(upload(item("Two")));
  const json roots = filesNamed(name);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["properties"], json({{"isMainFolder", "true"}}));
  const json inRoot = childrenOf(roots[0]["id"]);
  ASSERT_EQ(inRoot.size(), 1u);
  EXPECT_EQ(childrenOf(inRoot[0]["id"]).size(), 2u);
  expectLinesInOrder({"✅ Created folder with property: " + roots[0]["id"].get<std::string>(),
                      "✅ Found main folder: " + roots[0]["id"].get<std::string>()});
  // The blocking look-up of the listing finds the same folder.
  const AccessTokenResult token =
      tokens.googleDriveAccessToken(kGoogleRefreshToken, kGoogleClientID, kGoogleClientSecret);
  ASSERT_TRUE(token.token);
  // Runs on its own thread because the look-up blocks. get() blocks this thread in turn, and no
  // queue is run from here in the meantime.
  auto found =
      std::async(std::launch::async, [&] { return drive.rootFolderID(name, *token.token); });
  EXPECT_EQ(found.get(), std::optional<std::string>(roots[0]["id"]));
  EXPECT_EQ(filesNamed(name).size(), 1u);
  const json first = requestsTo("GET", "/drive/v3/files").at(0);
  // The parameter is compared after URL decoding, so what remains is the escaping of the query
  // language: each quote gets a backslash in front and the single backslash is doubled.
  EXPECT_TRUE(first["params"]["q"].get<std::string>().starts_with(
      "name='C++ Backups & \\'Tom\\'s\\' \\\\ = #1' and "))
      << first["params"]["q"];
}

TEST_F(GoogleDriveTest, TheFolderOperationsCompleteOnTheMainQueueAfterTheyReturn) {
  configureGoogle();
  const json ids = seedWithRefs({{{"name", "AppBackups"},
                                  {"folder", true},
                                  {"properties", {{"isMainFolder", "true"}}},
                                  {"ref", "root"}},
                                 {{"name", "Unmarked"}, {"folder", true}, {"ref", "unmarked"}}});
  const std::string root = ids["root"];
  const AccessTokenResult token =
      tokens.googleDriveAccessToken(kGoogleRefreshToken, kGoogleClientID, kGoogleClientSecret);
  ASSERT_TRUE(token.token);
  const std::string& accessToken = *token.token;
  using Start = std::function<void(GoogleDrive::FolderCompletion)>;
  struct Case {
    const char* name;
    Start start;
    bool found;  // completes with a folder ID
  };
  const std::vector<Case> cases = {
      {"root folder",
       [&](auto done) { drive.findOrCreateGoogleDriveFolder("AppBackups", accessToken, done); },
       true},
      {"oldest folder",
       [&](auto done) { drive.findOldestFolderAndMarkAsMain("Unmarked", accessToken, done); },
       true},
      {"new root folder",
       [&](auto done) { drive.createFolderWithProperty("Fresh", accessToken, done); }, true},
      {"bundle folder",
       [&](auto done) {
         drive.findOrCreateGoogleDriveSubfolder(kBundleID, root, accessToken, done);
       },
       true},
      {"new bundle folder",
       [&](auto done) { drive.createGoogleDriveSubfolder("Other", root, accessToken, done); },
       true},
      {"no parent",
       [&](auto done) { drive.createGoogleDriveSubfolder("x", "", accessToken, done); }, false},
      {"mark",
       [&](auto done) {
         drive.markFolderAsMain(root, accessToken, [done](bool marked) {
           done(marked ? std::optional<std::string>("marked") : std::nullopt);
         });
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::optional<std::string>> result;
    bool onMain = false;
    c.start([&](const std::optional<std::string>& folderID) {
      result = folderID;
      onMain = runtime.mainQueue().isCurrent();
      finish();
    });
    EXPECT_FALSE(result.has_value());
    runUntilFinished();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(onMain);
    EXPECT_EQ(result->has_value(), c.found);
  }
  EXPECT_EQ(filesNamed("Fresh").size(), 1u);
  EXPECT_EQ(childrenOf(root).size(), 2u);  // the bundle folder and "Other"
  EXPECT_EQ(filesNamed("Unmarked").at(0)["properties"], json({{"isMainFolder", "true"}}));
}

// Two things show the order: one root and one bundle folder, which the second upload must have
// found ready, and the positions of the requests in the server's record.
TEST_F(GoogleDriveTest, UploadsStartedTogetherRunOneAfterTheOther) {
  configureGoogle();
  storedBackup();
  // The first upload's root search waits until released, so that a second upload running
  // beside it would look for the folders before the first has made them.
  const json held = fake.control("POST", "/_fake/faults",
                                 {{"method", "GET"},
                                  {"path", "/google-api/drive/v3/files"},
                                  {"count", 1},
                                  {"hold", true}})
                        .json();
  std::vector<bool> results;
  for (const char* name : {"First", "Second"}) {
    drive.uploadToGoogleDrive(item(name), [&](bool success) {
      results.push_back(success);
      // Ends the wait at the second completion; finishing at the first would leave the other
      // upload running.
      if (results.size() == 2) {
        finish();
      }
    });
  }
  ASSERT_EQ(fake.control("GET", "/_fake/held?count=1&timeout_ms=20000").status, 200);
  ASSERT_EQ(fake.control("POST", "/_fake/release", {{"fault", held["id"]}}).status, 200);
  runUntilFinished();
  EXPECT_EQ(results, std::vector<bool>({true, true}));
  clock.advance(platform::seconds(TransferProgress::kInterval));
  platform::dispatch::runUntilIdle(runtime, clock);

  const json roots = filesNamed("AppBackups");
  ASSERT_EQ(roots.size(), 1u);
  const json bundles = filesNamed(kBundleID);
  ASSERT_EQ(bundles.size(), 1u);
  std::vector<std::string> names;
  for (const json& file : childrenOf(bundles[0]["id"])) {
    names.push_back(file["name"]);
  }
  // The listing gives the files in order of creation, so this shows the order of the uploads too.
  EXPECT_EQ(names, std::vector<std::string>({"First.tarsekbackup", "Second.tarsekbackup"}));
  // The second asked for its token only once the first had sent its file.
  const json all = requests();
  // Positions in the full record of requests, which serve as a clock: a lower index arrived
  // earlier.
  std::vector<size_t> tokenAt;
  std::vector<size_t> uploadAt;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string path = all[i]["path"];
    if (path.ends_with("/token")) {
      tokenAt.push_back(i);
    } else if (path.ends_with("/upload/drive/v3/files")) {
      uploadAt.push_back(i);
    }
  }
  // One token request for each upload, so the second does not reuse the token of the first.
  ASSERT_EQ(tokenAt.size(), 2u);
  ASSERT_EQ(uploadAt.size(), 2u);
  EXPECT_GT(tokenAt[1], uploadAt[0]);
}

// The root search is held and never answered while the upload runs, so nothing but the time limit
// can end it. The test clock is moved by hand, which keeps the run short however long the limit
// is.
TEST_F(GoogleDriveTest, TheFolderChainGivesUpWhenItsBudgetRunsOut) {
  configureGoogle();
  const std::string path = temporaryCopy();
  const json held = fake.control("POST", "/_fake/faults",
                                 {{"method", "GET"},
                                  {"path", "/google-api/drive/v3/files"},
                                  {"count", 1},
                                  {"hold", true}})
                        .json();
  std::optional<bool> result;
  drive.uploadToGoogleDrive(item(), [&](bool success) {
    result = success;
    finish();
  });
  ASSERT_EQ(fake.control("GET", "/_fake/held?count=1&timeout_ms=20000").status, 200);
  // Just short of the budget the upload still waits.
  clock.advance(context.timeouts.driveFolderChain - platform::seconds(1));
  platform::dispatch::runUntilIdle(runtime, clock);
  EXPECT_FALSE(result.has_value());
  // The two steps add up to exactly the budget, so the limit has to take effect when it is reached
  // and not some time later.
  clock.advance(platform::seconds(1));
  runUntilFinished();
  EXPECT_EQ(result, std::optional<bool>(false));
  expectLinesInOrder({"[findFolder] Searching for folder with property: AppBackups",
                      "❌ Failed to get bundle folder", "Cleaned up temp file"});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(requestsTo("POST", "/upload/drive/v3/files").empty());
  // The request is still held although the upload has given up. Releasing it here lets the server
  // finish with it before the test ends.
  ASSERT_EQ(fake.control("POST", "/_fake/release", {{"fault", held["id"]}}).status, 200);
}

// Breaks one step at a time in the order in which they run: getting the token, preparing the
// backup, reading the file. None of them may reach a folder look-up, so a failed upload leaves no
// empty folders behind.
TEST_F(GoogleDriveTest, EarlyFailuresSendNoFile) {
  struct Case {
    const char* name;
    bool revoke;      // the refresh token no longer works
    bool preparable;  // the backup can be prepared
    bool fileThere;   // the prepared file exists
    const char* line;
  };
  const std::vector<Case> cases = {
      {"token", true, true, true, "❌ Failed to get access token"},
      {"prepare", false, false, true, "❌ Failed to prepare backup: Backup not found"},
      {"read", false, true, false, "❌ Failed to read backup file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    configureGoogle();
    if (c.revoke) {
      ASSERT_EQ(fake.control("POST", "/_fake/revoke",
                             {{"service", "google"}, {"refresh_token", kGoogleRefreshToken}})
                    .status,
                200);
    }
    storedBackup();
    if (!c.fileThere) {
      // Removes the file but keeps the path, so that preparation succeeds and reading is what
      // fails. It has to come before the path is cleared below, since it uses that path.
      std::filesystem::remove(prepared);
    }
    if (!c.preparable) {
      // An empty path makes the stub in SetUp() refuse, and its "Backup not found" is the text
      // expected in the log line.
      prepared.clear();
    }
    EXPECT_FALSE(upload(item()));
    EXPECT_NE(lifecycleText().find("] " + std::string(c.line) + "\n"), std::string::npos)
        << lifecycleText();
    EXPECT_TRUE(requestsTo("GET", "/drive/v3/files").empty());
    EXPECT_TRUE(requestsTo("POST", "/upload/drive/v3/files").empty());
  }
}

}  // namespace
}  // namespace tarsek

namespace tarsek {
namespace {

// Drive's rate limit on the upload: the whole multipart body goes again and one file lands.
TEST_F(GoogleDriveTest, AnUploadRefusedForTheRateLimitIsSentAgainWhole) {
  configureGoogle();
  const std::string path = temporaryCopy(std::string(200 * 1024, 'g'));
  fault({{"method", "POST"},
         {"path", "/google-api/upload/drive/v3/files"},
         {"status", 403},
         {"body", R"({"error":{"errors":[{"domain":"usageLimits","reason":"rateLimitExceeded"}],)"
                  R"("code":403,"message":"Rate Limit Exceeded"}})"}});
  EXPECT_TRUE(upload(item()));
  const json sent = requestsTo("POST", "/upload/drive/v3/files");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body_size"], sent[1]["body_size"]);
  EXPECT_GT(sent[1]["body_size"].get<size_t>(), 200u * 1024);
  EXPECT_EQ(filesNamed("Notes_2024-01-15.tarsekbackup").size(), 1u);
  EXPECT_EQ(retryWaits(), std::vector<platform::Duration>{platform::seconds(1)});
}

}  // namespace
}  // namespace tarsek
