#include "cloud/cloud_listing.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "cloud/testing/cloud_fixture.h"
#include "tarsek/errors.h"

namespace tarsek {
namespace {

using nlohmann::json;

class CloudListingTest : public testing::CloudFixture {
 protected:
  // The Drive root folder, as the upload's look-up finds it: the one the test seeded.
  std::optional<std::string> rootFolderID;
  CloudListing listing{context, credentials, tokens,
                       [this](const std::string& name, const std::string& token) {
                         lookups.emplace_back(name, token);
                         return rootFolderID;
                       }};
  std::vector<std::pair<std::string, std::string>> lookups;

  json seed(const json& spec) {
    const auto reply = fake.control("POST", "/_fake/seed", spec);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["ids"];
  }
  void pageSizes(int drive, int dropbox) {
    ASSERT_EQ(fake.control("POST", "/_fake/config",
                           {{"drive_page_size", drive}, {"dropbox_page_size", dropbox}})
                  .status,
              200);
  }
  // Answers every attempt of the next request with `status`.
  void fault(const std::string& path, int status) {
    ASSERT_EQ(fake.control("POST", "/_fake/faults",
                           {{"path", path},
                            {"count", testing::attemptsAnswered(status)},
                            {"status", status},
                            {"body", R"({"error":{"code":1,"message":"nope"}})"},
                            {"content_type", "application/json"}})
                  .status,
              200);
  }
  size_t requestsTo(const std::string& suffix) {
    size_t count = 0;
    for (const json& request : requests()) {
      count += request["path"].get<std::string>().ends_with(suffix) ? 1 : 0;
    }
    return count;
  }

  struct Folders {
    std::optional<std::vector<CloudFolderEntry>> entries;
    std::optional<Error> error;
  };
  Folders folders() {
    Folders out;
    listing.listCloudBundleFolders([&](const auto& entries, const auto& error) {
      out = {entries, error};
      finish();
    });
    runUntilFinished();
    return out;
  }
  struct Backups {
    std::optional<std::vector<BackupItem>> items;
    std::optional<Error> error;
  };
  Backups backups(const std::string& folder) {
    Backups out;
    listing.listCloudBackupsInBundleFolder(folder, [&](const auto& items, const auto& error) {
      out = {items, error};
      finish();
    });
    runUntilFinished();
    return out;
  }
};

TEST_F(CloudListingTest, DriveFoldersAreReadPageAfterPageInNameOrder) {
  configureGoogle();
  json seeded = json::array({{{"name", "AppBackups"},
                              {"folder", true},
                              {"ref", "root"},
                              {"properties", {{"isMainFolder", "true"}}}},
                             {{"name", "notes.txt"}, {"parents", {"@root"}}, {"content", "x"}}});
  for (int i = 229; i >= 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "com.example.app%03d", i);
    seeded.push_back({{"name", name}, {"folder", true}, {"parents", {"@root"}}});
  }
  rootFolderID = seed({{"drive_files", seeded}})["root"];

  const Folders found = folders();
  ASSERT_FALSE(found.error) << found.error->localizedDescription;
  ASSERT_EQ(found.entries->size(), 230u);
  EXPECT_EQ(found.entries->front().at("name"), "com.example.app000");
  EXPECT_EQ(found.entries->back().at("name"), "com.example.app229");
  EXPECT_TRUE(
      std::is_sorted(found.entries->begin(), found.entries->end(),
                     [](const auto& a, const auto& b) { return a.at("name") < b.at("name"); }));
  EXPECT_EQ(requestsTo("/drive/v3/files"), 3u);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].first, "AppBackups");
  const std::string log = lifecycleText();
  EXPECT_NE(log.find("Found 230 bundle folders"), std::string::npos);
  EXPECT_EQ(log.find("fake.user@example.com"), std::string::npos);
}

TEST_F(CloudListingTest, DriveBackupsAreEveryItemOfTheFolderNewestFirstOverEveryPage) {
  configureGoogle();
  const json ids =
      seed({{"drive_files",
             {{{"name", "com.example.notes"}, {"folder", true}, {"ref", "bundle"}},
              {{"name", "Old.tarsekbackup"},
               {"parents", {"@bundle"}},
               {"createdTime", "2024-01-01T08:00:00.250Z"},
               {"content", "old!"}},
              {{"name", "readme.txt"},
               {"parents", {"@bundle"}},
               {"createdTime", "2024-01-02T08:00:00Z"},
               {"content", "hello"}},
              {{"name", "sub"},
               {"folder", true},
               {"parents", {"@bundle"}},
               {"createdTime", "2024-01-03T08:00:00Z"}},
              {{"name", "New.backup.tarsekbackup"},
               {"parents", {"@bundle"}},
               {"createdTime", "2024-01-04T08:00:00Z"},
               {"content", "newest"}},
              {{"name", "Gone.tarsekbackup"}, {"parents", {"@bundle"}}, {"trashed", true}}}}});
  pageSizes(2, 2);
  const Backups found = backups(ids["bundle"]);
  ASSERT_FALSE(found.error) << found.error->localizedDescription;
  ASSERT_EQ(found.items->size(), 4u);
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"New.backup", 6}, {"sub", 0}, {"readme", 5}, {"Old", 4}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*found.items)[i].backupName, expected[i].first);
    EXPECT_EQ((*found.items)[i].size, expected[i].second);
    EXPECT_FALSE((*found.items)[i].backupID.empty());
  }
  EXPECT_EQ(found.items->back().createdDate,
            platform::TimePoint(std::chrono::seconds(1704096000) + std::chrono::milliseconds(250)));
  EXPECT_EQ(requestsTo("/drive/v3/files"), 2u);
}

TEST_F(CloudListingTest, DropboxListsFoldersAndBackupFilesOverEveryPage) {
  configureDropbox();
  defaults.setString("  Sao lưu ", keys::kDropboxPath);
  seed({{"dropbox_entries",
         {{{"path", "/Sao lưu/com.example.notes/A.tarsekbackup"},
           {"content", "aaa"},
           {"server_modified", "2024-02-01T10:00:00Z"}},
          {{"path", "/Sao lưu/com.example.notes/B.tarsekbackup"}, {"content", "bb"}},
          {{"path", "/Sao lưu/com.example.notes/C.tarsekbackup"}, {"content", "c"}},
          {{"path", "/Sao lưu/com.example.notes/notes.txt"}, {"content", "t"}},
          {{"path", "/Sao lưu/com.example.notes/D.tarsekbackup"}, {"folder", true}},
          {{"path", "/Sao lưu/com.example.other"}, {"folder", true}},
          {{"path", "/Sao lưu/loose.tarsekbackup"}, {"content", "l"}}}}});
  pageSizes(100, 2);

  const Folders found = folders();
  ASSERT_FALSE(found.error) << found.error->localizedDescription;
  std::vector<std::string> names;
  for (const CloudFolderEntry& entry : *found.entries) {
    names.push_back(entry.at("name"));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.example.notes", "com.example.other"}));

  const Backups listed = backups("/Sao lưu/com.example.notes");
  ASSERT_FALSE(listed.error) << listed.error->localizedDescription;
  std::map<std::string, BackupItem> byName;
  for (const BackupItem& item : *listed.items) {
    byName[item.backupName] = item;
  }
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["A"].backupID, "/Sao lưu/com.example.notes/A.tarsekbackup");
  EXPECT_EQ(byName["A"].size, 3u);
  EXPECT_EQ(platform::secondsSince1970(byName["A"].createdDate), 1706781600);
  EXPECT_EQ(byName["C"].size, 1u);
  EXPECT_GE(requestsTo("/2/files/list_folder/continue"), 2u);
}

TEST_F(CloudListingTest, ADropboxRootOfSlashIsTheAccountRoot) {
  configureDropbox();
  defaults.setString("", keys::kDropboxPath);
  seed({{"dropbox_entries", {{{"path", "/com.example.notes/A.tarsekbackup"}, {"content", "a"}}}}});
  const Folders found = folders();
  ASSERT_FALSE(found.error) << found.error->localizedDescription;
  ASSERT_EQ(found.entries->size(), 1u);
  EXPECT_EQ(found.entries->front().at("id"), "/com.example.notes");
}

TEST_F(CloudListingTest, FailuresAreErrorsWithTheirCodeNeverAnEmptyList) {
  // Not configured, and a refused grant.
  EXPECT_EQ(folders().error->localizedDescription, "Google Drive chưa được cấu hình");
  defaults.setInteger(1, keys::kCloudStorageType);
  EXPECT_EQ(backups("/x").error->localizedDescription, "Dropbox chưa được cấu hình");
  configureGoogle();
  ASSERT_EQ(fake.control("POST", "/_fake/revoke",
                         {{"service", "google"}, {"refresh_token", testing::kGoogleRefreshToken}})
                .status,
            200);
  const Folders refused = folders();
  EXPECT_FALSE(refused.entries);
  EXPECT_EQ(refused.error->code, 401);
  EXPECT_EQ(refused.error->localizedDescription, "Không thể lấy access token");

  // The service refuses a listing: its status is the code.
  configureGoogle();
  rootFolderID =
      seed({{"drive_files", {{{"name", "AppBackups"}, {"folder", true}, {"ref", "r"}}}}})["r"];
  for (const int status : {401, 500}) {
    fault("/google-api/drive/v3/files", status);
    const Folders failed = folders();
    EXPECT_FALSE(failed.entries);
    EXPECT_EQ(failed.error->code, status);
    fault("/google-api/drive/v3/files", status);
    const Backups none = backups("folder-id");
    EXPECT_FALSE(none.items);
    EXPECT_EQ(none.error->code, status);
  }
  configureDropbox();
  fault("/dropbox-api/2/files/list_folder", 409);
  EXPECT_EQ(folders().error->code, 409);

  // A root folder that could be neither found nor made.
  configureGoogle();
  rootFolderID.reset();
  EXPECT_EQ(folders().error->localizedDescription, errors::kNoRootFolder.description);
}

TEST(CloudListingTimestampTest, ReadsTheServicesFormsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<int64_t> millisSince1970;
  };
  const std::vector<Case> cases = {
      {"2024-01-15T10:30:00.123Z", 1705314600123},
      {"2024-01-15T10:30:00Z", 1705314600000},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-30T10:30:00Z", std::nullopt},
      {"2024-01-15T24:00:00Z", std::nullopt},
      {"2024-01-15 10:30:00Z", std::nullopt},
      {"2024-01-15T10:30:00.12Z", std::nullopt},
      {"2024-01-15T10:30:00", std::nullopt},
      // Far enough out to overflow a time point in nanoseconds.
      {"7855-01-01T00:00:03.000Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = CloudListing::parseTimestamp(c.text);
    ASSERT_EQ(read.has_value(), c.millisSince1970.has_value());
    if (read) {
      EXPECT_EQ(
          std::chrono::duration_cast<std::chrono::milliseconds>(read->time_since_epoch()).count(),
          *c.millisSince1970);
    }
  }
}

// Long for its table: one case for each way a listing can be wrong, all checked alike.
TEST_F(CloudListingTest, AHostileListingFailsNamingWhatItGotWrong) {
  const json ids =
      seed({{"drive_files",
             {{{"name", "AppBackups"}, {"folder", true}, {"ref", "root"}},
              {{"name", "com.example.notes"},
               {"folder", true},
               {"parents", {"@root"}},
               {"ref", "bundle"}},
              {{"name", "A.tarsekbackup"}, {"parents", {"@bundle"}}, {"content", "a"}}}},
            {"dropbox_entries",
             {{{"path", "/TarsekBackup/com.example.notes/A.tarsekbackup"}, {"content", "a"}}}}});
  rootFolderID = ids["root"];
  const json drive = {{"path", "/drive/v3/files"}};
  const json dropbox = {{"path", "/2/files/list_folder"}};
  const auto with = [](json answer, const json& more) {
    answer.update(more);
    return answer;
  };
  struct Case {
    const char* name;
    bool google;
    bool folders;  // the folder listing, else the backups of one folder
    json answer;   // the fake's hostile answer
    std::string problem;
  };
  const std::string tooLong = "Danh sách từ cloud quá dài: đã dừng sau 100 trang";
  const std::vector<Case> cases = {
      {"has_more as a string", false, true, with(dropbox, {{"members", {{"has_more", "true"}}}}),
       R"("has_more" of the reply is a string, not a boolean)"},
      {"cursor as a number", false, false, with(dropbox, {{"members", {{"cursor", 12}}}}),
       R"("cursor" of the reply is a number, not a string)"},
      {"entries as an object", false, true,
       with(dropbox, {{"members", {{"entries", json::object()}}}}),
       R"("entries" of the reply is an object, not an array)"},
      {"entries as null", false, true, with(dropbox, {{"members", {{"entries", nullptr}}}}),
       R"("entries" of the reply is null, not an array)"},
      {"a name as a number", false, false,
       with(dropbox, {{"in", "entries"}, {"members", {{"name", 42}}}}),
       R"("name" of entries[0] is a number, not a string)"},
      {"a size as a string", false, false,
       with(dropbox, {{"in", "entries"}, {"members", {{"size", "3"}}}}),
       R"("size" of entries[0] is a string, not an unsigned integer)"},
      {"a negative size", false, false,
       with(dropbox, {{"in", "entries"}, {"members", {{"size", -3}}}}),
       R"("size" of entries[0] is a number, not an unsigned integer)"},
      {"an entry that is a number", false, true, with(dropbox, {{"in", "entries"}, {"add", {5}}}),
       "entries[1] is a number, not an object"},
      {"Dropbox nesting 100000 deep", false, true,
       with(dropbox, {{"nest", {{"member", "entries"}, {"depth", 100000}}}}),
       "the reply nests deeper than 32 levels"},
      {"Dropbox folders without end", false, true, with(dropbox, {{"endless", true}}), tooLong},
      {"Dropbox backups without end", false, false, with(dropbox, {{"endless", true}}), tooLong},
      {"a Drive name as a number", true, true,
       with(drive, {{"in", "files"}, {"members", {{"name", 7}}}}),
       R"("name" of files[0] is a number, not a string)"},
      {"nextPageToken as an object", true, true,
       with(drive, {{"members", {{"nextPageToken", json::object()}}}}),
       R"("nextPageToken" of the reply is an object, not a string)"},
      {"files as a string", true, false, with(drive, {{"members", {{"files", "all"}}}}),
       R"("files" of the reply is a string, not an array)"},
      {"a Drive size as a number", true, false,
       with(drive, {{"in", "files"}, {"members", {{"size", 12}}}}),
       R"("size" of files[0] is a number, not a string)"},
      {"createdTime as a boolean", true, false,
       with(drive, {{"in", "files"}, {"members", {{"createdTime", true}}}}),
       R"("createdTime" of files[0] is a boolean, not a string)"},
      {"Drive nesting 100000 deep", true, false,
       with(drive, {{"nest", {{"member", "files"}, {"depth", 100000}}}}),
       "the reply nests deeper than 32 levels"},
      {"Drive folders without end", true, true, with(drive, {{"endless", true}}), tooLong},
      {"Drive backups without end", true, false, with(drive, {{"endless", true}}), tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.google) {
      configureGoogle();
    } else {
      configureDropbox();
    }
    ASSERT_EQ(fake.control("DELETE", "/_fake/hostile").status, 200);
    ASSERT_EQ(fake.control("POST", "/_fake/hostile", c.answer).status, 200);
    const size_t before = requests().size();
    const size_t logged = lifecycleText().size();
    std::optional<Error> error;
    if (c.folders) {
      const Folders found = folders();
      EXPECT_FALSE(found.entries);
      error = found.error;
    } else {
      const Backups found =
          backups(c.google ? ids["bundle"].get<std::string>() : "/TarsekBackup/com.example.notes");
      EXPECT_FALSE(found.items);
      error = found.error;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, errors::kFailed);
    EXPECT_NE(error->localizedDescription.find(c.problem), std::string::npos)
        << error->localizedDescription;
    if (c.problem == tooLong) {
      size_t pages = 0;
      const json received = requests();
      for (size_t i = before; i < received.size(); ++i) {
        const std::string path = received[i]["path"];
        pages += path.ends_with("/drive/v3/files") ||
                 path.find("/2/files/list_folder") != std::string::npos;
      }
      EXPECT_EQ(pages, 100u);
      EXPECT_NE(lifecycleText().find("❌ Listing stopped after 100 pages", logged),
                std::string::npos);
    } else {
      EXPECT_NE(lifecycleText().find("Unreadable reply: " + c.problem, logged), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarsek
