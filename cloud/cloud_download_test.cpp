#include "cloud/cloud_download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <utility>

#include "cloud/cloud_listing.h"
#include "cloud/testing/cloud_fixture.h"
#include "layout/download_folders.h"
#include "platform/text.h"
#include "tarsek/errors.h"

namespace tarsek {
namespace {

using nlohmann::json;

class CloudDownloadTest : public testing::CloudFixture {
 protected:
  struct Result {
    std::optional<platform::Url> file;
    std::optional<Error> error;
    std::vector<std::tuple<std::string, float, std::string>> reports;
  };
  Result download(const BackupItem& item, bool withProgress = true) {
    Result out;
    auto reports = std::make_shared<std::vector<std::tuple<std::string, float, std::string>>>();
    TransferProgressBlock block;
    if (withProgress) {
      block = [reports](const std::string& status, float value, const std::string& detail) {
        reports->emplace_back(status, value, detail);
      };
    }
    downloads.downloadBackupFromCloud(item, block, [&](const auto& file, const auto& error) {
      out.file = file;
      out.error = error;
      finish();
    });
    runUntilFinished();
    out.reports = *reports;
    return out;
  }
  json seed(const json& spec) {
    const auto reply = fake.control("POST", "/_fake/seed", spec);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["ids"];
  }
  // The download folders in the temporary directory.
  std::vector<std::string> downloadFolders() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(context.temporaryDirectory)) {
      out.push_back(entry.path().filename());
    }
    return out;
  }

  // The real files, with the free space a test sets (the volume's own until then).
  class SetFreeSpace final : public platform::FileManagerWrapper {
   public:
    using FileManagerWrapper::FileManagerWrapper;
    std::optional<uint64_t> freeSpaceForPath(const std::string& path) override {
      if (set && freeLater && asked++ > 0) {
        return freeLater;
      }
      return set ? free : target().freeSpaceForPath(path);
    }
    bool set = false;
    std::optional<uint64_t> free;
    // What every answer after the first gives, when set: another writer fills the volume.
    std::optional<uint64_t> freeLater;
    int asked = 0;
  };
  // The files below the free space; notes what shares the folder of a download's kept bytes
  // when they are read back, which is while the last attempt's completion still runs.
  class BesideKept final : public platform::FileManagerWrapper {
   public:
    using FileManagerWrapper::FileManagerWrapper;
    std::unique_ptr<platform::FileHandle> openForReading(const std::string& path) override {
      if (path.ends_with(".part")) {
        std::lock_guard guard(mutex);
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
          if (entry.path() != path) {
            names.push_back(entry.path().filename());
          }
        }
      }
      return target().openForReading(path);
    }
    std::vector<std::string> taken() {
      std::lock_guard guard(mutex);
      return std::exchange(names, {});
    }

   private:
    std::mutex mutex;
    std::vector<std::string> names;
  };

  // One backup of `content` in the configured service's application folder, as the listing
  // gives it (size and the service's digest included).
  BackupItem listedBackup(bool google, const std::string& content) {
    google ? configureGoogle() : configureDropbox();
    std::string folder = "/TarsekBackup/com.example.app";
    if (google) {
      folder = seed(
          {{"drive_files",
            {{{"name", "com.example.app"}, {"folder", true}, {"ref", "app"}},
             {{"name", "B.tarsekbackup"}, {"parents", {"@app"}}, {"content", content}}}}})["app"];
    } else {
      seed({{"dropbox_entries", {{{"path", folder + "/B.tarsekbackup"}, {"content", content}}}}});
    }
    std::vector<BackupItem> listed;
    listing.listCloudBackupsInBundleFolder(folder, [&](const auto& items, const auto&) {
      listed = items.value_or(std::vector<BackupItem>());
      finish();
    });
    runUntilFinished();
    EXPECT_EQ(listed.size(), 1u);
    return listed.empty() ? BackupItem() : listed.front();
  }
  // The "Range" header of each download request the fake received, "" for none.
  std::vector<std::string> downloadRanges() {
    std::vector<std::string> out;
    for (const json& request : fake.control("GET", "/_fake/requests").json()) {
      const std::string path = request["path"];
      if (path.find("/2/files/download") != std::string::npos ||
          request["params"].value("alt", "") == "media") {
        out.push_back(request["headers"].value("Range", ""));
      }
    }
    return out;
  }
  // Text that is not all zeros (the fake stores zeros as holes) and differs at every MiB.
  static std::string backupBytes(size_t size) {
    std::string out(size, '\0');
    uint32_t state = 2463534242u;
    for (char& c : out) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>('a' + state % 26);
    }
    return out;
  }

  TransferProgress progress{context};
  SetFreeSpace room{files};
  BesideKept besideKept{room};
  CloudDownload downloads{context, credentials, tokens, progress, besideKept};
  CloudListing listing{context, credentials, tokens,
                       [](const std::string&, const std::string&) { return std::nullopt; }};
};

TEST_F(CloudDownloadTest, DriveDownloadLandsInAFolderOfItsOwnWithEveryReportInOrder) {
  configureGoogle();
  const json ids = seed(
      {{"drive_files", {{{"name", "B.tarsekbackup"}, {"content", "backup bytes"}, {"ref", "b"}}}}});
  BackupItem item;
  item.backupID = ids["b"];
  item.backupName = "Trước chuyến đi";
  item.size = 12;
  const Result got = download(item);
  ASSERT_FALSE(got.error) << got.error->localizedDescription;
  const std::string path = got.file->path();
  EXPECT_EQ(testing::readFile(path), "backup bytes");
  EXPECT_EQ(platform::lastPathComponent(path), "Trước chuyến đi.tarsekbackup");
  const std::string folder = platform::deletingLastPathComponent(path);
  EXPECT_EQ(platform::deletingLastPathComponent(folder), context.temporaryDirectory);
  EXPECT_TRUE(platform::lastPathComponent(folder).starts_with(CloudDownload::kFolderPrefix));
  // Only the file: the transfer's temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);

  std::vector<std::pair<std::string, float>> steps;
  for (const auto& [status, value, detail] : got.reports) {
    if (status != "Đang tải xuống...") {
      steps.emplace_back(status, value);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, float>>{{"Đang lấy access token...", 0.15f},
                                                               {"Đã lấy access token", 0.2f},
                                                               {"Đang bắt đầu tải xuống...", 0.3f},
                                                               {"Đã tải xuống", 0.8f},
                                                               {"Tải xuống hoàn tất", 0.9f}}));

  // Held in use until it is removed, so that no start of the engine in any process takes it for
  // a stopped download's.
  EXPECT_TRUE(layout::isDownloadFolderHeld(folder));
  EXPECT_TRUE(layout::abandonedDownloadItems(files, context.temporaryDirectory).empty());
  downloads.removeDownloadedFile(*got.file);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(downloadFolders(), std::vector<std::string>{});
  // A name from the service that climbs out lands in a folder of its own all the same.
  item.backupName = "../Documents/x";
  const Result crafted = download(item);
  ASSERT_TRUE(crafted.file);
  EXPECT_EQ(platform::lastPathComponent(crafted.file->path()), "_Documents_x.tarsekbackup");
  EXPECT_EQ(platform::deletingLastPathComponent(
                platform::deletingLastPathComponent(crafted.file->path())),
            context.temporaryDirectory);
  EXPECT_FALSE(std::filesystem::exists(testHost.documents("x.tarsekbackup")));
  downloads.removeDownloadedFile(*crafted.file);
  // Without a progress block the download runs the same.
  const Result plain = download(item, false);
  ASSERT_TRUE(plain.file);
  // A download whose holder goes away without removing it is left to the next start.
  {
    CloudDownload gone{context, credentials, tokens, progress, files};
    std::optional<platform::Url> kept;
    gone.downloadBackupFromCloud(item, {}, [&](const auto& file, const auto&) {
      kept = file;
      finish();
    });
    runUntilFinished();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(layout::isDownloadFolderHeld(platform::deletingLastPathComponent(kept->path())));
  }
  EXPECT_EQ(layout::abandonedDownloadItems(files, context.temporaryDirectory).size(), 1u);
  EXPECT_EQ(layout::removeAbandonedDownloads(files, context.temporaryDirectory).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(plain.file->path()));
  downloads.removeDownloadedFile(*plain.file);
  EXPECT_EQ(downloadFolders(), std::vector<std::string>{});
}

TEST_F(CloudDownloadTest, DropboxNamesTheFileAfterOnePlainComponentWhateverThePathHolds) {
  configureDropbox();
  testing::writeFile(testHost.documents("Keep.tarsekbackup"), "local backup");
  seed({{"dropbox_entries",
         {{{"path", "/TarsekBackup/com.example.notes/Sao lưu ngày 1.tarsekbackup"},
           {"content", "one"}},
          {{"path", "/TarsekBackup/com.example.notes/..tarsekbackup"}, {"content", "dots"}}}}});
  struct Case {
    std::string path;
    std::string name;
    std::string expectedFile;
    std::string expectedContent;
  };
  const std::vector<Case> cases = {
      {"/TarsekBackup/com.example.notes/Sao lưu ngày 1.tarsekbackup", "ignored",
       "Sao lưu ngày 1.tarsekbackup", "one"},
      // A name the service supplies cannot climb out of the download's folder.
      {"/TarsekBackup/com.example.notes/..tarsekbackup", "../../Documents/Keep",
       "tarsekbackup.tarsekbackup", "dots"},
  };
  for (const Case& c : cases) {
    BackupItem item;
    item.backupID = c.path;
    item.backupName = c.name;
    const Result got = download(item);
    ASSERT_FALSE(got.error) << got.error->localizedDescription;
    EXPECT_EQ(platform::lastPathComponent(got.file->path()), c.expectedFile);
    EXPECT_EQ(testing::readFile(got.file->path()), c.expectedContent);
    downloads.removeDownloadedFile(*got.file);
  }
  EXPECT_EQ(testing::readFile(testHost.documents("Keep.tarsekbackup")), "local backup");
  // The path's letters travelled escaped.
  bool escaped = false;
  for (const json& request : requests()) {
    const std::string arg = request["headers"].value("Dropbox-API-Arg", "");
    escaped = escaped || arg.find("Sao l\\u01b0u ng\\u00e0y 1") != std::string::npos;
  }
  EXPECT_TRUE(escaped);
}

TEST_F(CloudDownloadTest, AFailedDownloadGivesTheStatusAndLeavesNothing) {
  configureGoogle();
  BackupItem item;
  item.backupID = "no-such-file";
  item.backupName = "Gone";
  const auto before = downloadFolders();
  const Result got = download(item);
  EXPECT_FALSE(got.file);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, 404);
  EXPECT_EQ(got.error->localizedDescription, "Tải xuống thất bại (HTTP 404)");
  EXPECT_EQ(downloadFolders(), before);

  defaults.setInteger(1, keys::kCloudStorageType);
  const Result unconfigured = download(item);
  EXPECT_EQ(unconfigured.error->localizedDescription, "Dropbox chưa được cấu hình");
  EXPECT_EQ(unconfigured.error->code, 401);
}

// Long for its table: one case for each way an answer can go wrong, all checked alike.
TEST_F(CloudDownloadTest, AHostileAnswerStopsTheDownloadAndLeavesNothing) {
  fakes::FakeCloudProcess elsewhere;
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
  constexpr int64_t kEndless = 512LL * 1024 * 1024;
  const std::string content(5000, 'b');
  struct Case {
    const char* name;
    bool google;
    uint64_t listedSize;
    std::optional<uint64_t> free;  // nothing: the volume's own
    json fault;                    // null: none
    long code;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"longer than listed", true, 1234, std::nullopt, nullptr, errors::kFailed,
       "Tải xuống lớn hơn kích thước của bản sao lưu (1234 bytes)"},
      {"endless",
       false,
       1234,
       std::nullopt,
       {{"path", "/dropbox-content/2/files/download"},
        {"status", 200},
        {"stream_bytes", kEndless},
        {"chunked", true}},
       errors::kFailed,
       "Tải xuống lớn hơn kích thước của bản sao lưu (1234 bytes)"},
      {"redirected elsewhere",
       true,
       5000,
       std::nullopt,
       {{"path", "/google-api/drive/v3/files/"},
        {"status", 302},
        {"headers", {{"Location", elsewhere.baseURL() + "/google-api/drive/v3/files/x"}}}},
       302,
       "Tải xuống thất bại (HTTP 302)"},
      {"no room for the listed size", true, 5000, 4999, nullptr, errors::kNoRoom,
       "Không đủ dung lượng trống để tải xuống (cần 5000 bytes, còn 4999 bytes)"},
      {"no size listed, no room for the body", true, 0, 2000, nullptr,
       platform::net::kURLErrorDataLengthExceedsMaximum, "resource exceeds maximum size"},
      {"a long refusal",
       false,
       2 * 1024 * 1024,
       std::nullopt,
       {{"path", "/dropbox-content/2/files/download"},
        {"status", 409},
        {"body", "{\"error_summary\": \"path/not_found/\", \"detail\": \""},
        {"stream_bytes", 900 * 1024}},
       409,
       "Tải xuống thất bại (HTTP 409)"},
  };
  const json ids = seed(
      {{"drive_files", {{{"name", "B.tarsekbackup"}, {"content", content}, {"ref", "b"}}}},
       {"dropbox_entries", {{{"path", "/TarsekBackup/x/B.tarsekbackup"}, {"content", content}}}}});
  const auto before = downloadFolders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.google ? configureGoogle() : configureDropbox();
    room.set = c.free.has_value();
    room.free = c.free;
    if (!c.fault.is_null()) {
      ASSERT_EQ(fake.control("POST", "/_fake/faults", c.fault).status, 200);
    }
    BackupItem item;
    item.backupID = c.google ? ids["b"].get<std::string>() : "/TarsekBackup/x/B.tarsekbackup";
    item.backupName = "B";
    item.size = c.listedSize;
    const Result got = download(item);
    EXPECT_FALSE(got.file);
    if (got.file) {
      downloads.removeDownloadedFile(*got.file);
    }
    EXPECT_EQ(got.error.value_or(Error()).code, c.code);
    EXPECT_EQ(got.error.value_or(Error()).localizedDescription, c.description);
    EXPECT_EQ(downloadFolders(), before);
    ASSERT_EQ(fake.control("DELETE", "/_fake/faults").status, 200);
  }
  // The endless body was stopped near its start; nothing went on to the host a redirect named.
  EXPECT_LT(fake.control("GET", "/_fake/state").json()["streamed_bytes"].get<int64_t>(),
            kEndless / 4);
  EXPECT_EQ(elsewhere.control("GET", "/_fake/requests").json(), json::array());
  // The long refusal reached the log as an excerpt.
  std::istringstream lines(lifecycleText());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 80);
  }
}

TEST_F(CloudDownloadTest, ADownloadThatFillsTheVolumeSaysThereIsNoRoomAndLeavesNothing) {
  configureGoogle();
  const json ids =
      seed({{"drive_files",
             {{{"name", "F.tarsekbackup"}, {"content", std::string(300000, 'f')}, {"ref", "f"}}}}});
  const auto before = downloadFolders();
  // The room check passes; then the volume fills while the body is written, which a file-size
  // limit makes happen at a known byte.
  room.set = true;
  room.free = 10000000;
  room.freeLater = 1000;
  BackupItem item;
  item.backupID = ids["f"].get<std::string>();
  item.backupName = "F";
  item.size = 300000;
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  const struct rlimit unlimited = limit;
  auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const Result got = download(item);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(got.file);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, errors::kNoRoom);
  EXPECT_EQ(got.error->localizedDescription,
            "Không đủ dung lượng trống để tải xuống (cần 300000 bytes, còn 1000 bytes)");
  EXPECT_EQ(downloadFolders(), before);

  // Room enough afterwards: the write's failure is told with the system's reason.
  room.asked = 0;
  room.freeLater = 10000000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::signal(SIGXFSZ, SIG_IGN);
  const Result refused = download(item);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
  std::signal(SIGXFSZ, previous);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, platform::net::kURLErrorCannotWriteToFile);
  EXPECT_EQ(refused.error->localizedDescription,
            "The download file could not be written: File too large");
  EXPECT_EQ(downloadFolders(), before);
}

TEST_F(CloudDownloadTest, ADroppedDownloadGoesOnFromTheLastByteKeptAndArrivesWhole) {
  constexpr int64_t kDrop = 1 << 20;
  const std::string content = backupBytes(3 * kDrop + 1234);
  for (const bool google : {true, false}) {
    SCOPED_TRACE(google ? "Google Drive" : "Dropbox");
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    const BackupItem item = listedBackup(google, content);
    EXPECT_EQ(item.size, content.size());
    EXPECT_FALSE(item.serviceHash.empty());
    // Every attempt but the last loses its connection after one MiB of the body.
    ASSERT_EQ(fake.control("POST", "/_fake/faults",
                           {{"path", google ? "/google-api/drive/v3/files/"
                                            : "/dropbox-content/2/files/download"},
                            {"drop_after_bytes", kDrop},
                            {"count", 3}})
                  .status,
              200);
    (void)besideKept.taken();
    const Result got = download(item);
    ASSERT_FALSE(got.error) << got.error->localizedDescription;
    EXPECT_EQ(testing::readFile(got.file->path()), content);
    // Each attempt's file is gone once its bytes are kept, before the caller hears of them.
    EXPECT_EQ(besideKept.taken(), std::vector<std::string>{});
    EXPECT_EQ(downloadRanges(),
              (std::vector<std::string>{"", "bytes=1048576-", "bytes=2097152-", "bytes=3145728-"}));
    // The progress counts on across the drops.
    float last = 0;
    for (const auto& [status, value, detail] : got.reports) {
      EXPECT_GE(value, last) << status << " " << detail;
      last = value;
    }
    downloads.removeDownloadedFile(*got.file);
    EXPECT_EQ(downloadFolders(), std::vector<std::string>{});
  }
  // A connection that drops after every good stretch of the file never runs out of resumes.
  {
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    const std::string longer = backupBytes((CloudDownload::kMaxResumes + 2) * kDrop + 99);
    const BackupItem listed = listedBackup(true, longer);
    ASSERT_EQ(fake.control("POST", "/_fake/faults",
                           {{"path", "/google-api/drive/v3/files/"},
                            {"drop_after_bytes", kDrop},
                            {"count", CloudDownload::kMaxResumes + 2}})
                  .status,
              200);
    const Result got = download(listed);
    ASSERT_FALSE(got.error) << got.error->localizedDescription;
    EXPECT_EQ(testing::readFile(got.file->path()), longer);
    EXPECT_EQ(downloadRanges().size(), static_cast<size_t>(CloudDownload::kMaxResumes + 3));
    downloads.removeDownloadedFile(*got.file);
  }
  // While the rest is asked for, the progress stands at the bytes kept, not back at zero.
  ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
  const BackupItem item = listedBackup(true, content);
  const std::string media = "/google-api/drive/v3/files/";
  ASSERT_EQ(
      fake.control("POST", "/_fake/faults", {{"path", media}, {"drop_after_bytes", kDrop}}).status,
      200);
  ASSERT_EQ(fake.control("POST", "/_fake/faults", {{"path", media}, {"hold", true}}).status, 200);
  auto reports = std::make_shared<std::vector<std::pair<float, std::string>>>();
  std::optional<platform::Url> file;
  downloads.downloadBackupFromCloud(
      item,
      [reports](const std::string& status, float value, const std::string& detail) {
        if (status == "Đang tải xuống...") {
          reports->emplace_back(value, detail);
        }
      },
      [&](const auto& got, const auto&) {
        file = got;
        finish();
      });
  ASSERT_EQ(fake.control("GET", "/_fake/held?count=1").status, 200);
  platform::dispatch::runFor(runtime, clock, platform::seconds(1));
  ASSERT_EQ(fake.control("POST", "/_fake/release", {{"all", true}}).status, 200);
  runUntilFinished();
  ASSERT_TRUE(file);
  downloads.removeDownloadedFile(*file);
  ASSERT_FALSE(reports->empty());
  EXPECT_NEAR(reports->front().first,
              0.3 + 0.5 * static_cast<double>(kDrop) / static_cast<double>(content.size()), 1e-4);
  EXPECT_EQ(reports->front().second, "1.0 / 3.0 MB");

  // A connection that keeps dropping ends the download, with nothing left behind.
  ASSERT_EQ(fake.control("POST", "/_fake/faults",
                         {{"path", "/google-api/drive/v3/files/"},
                          {"drop_after_bytes", 1000},
                          {"count", CloudDownload::kMaxResumes + 1}})
                .status,
            200);
  const Result dropped = download(item);
  EXPECT_FALSE(dropped.file);
  EXPECT_EQ(dropped.error.value_or(Error()).code, platform::net::kURLErrorNetworkConnectionLost);
  EXPECT_EQ(downloadFolders(), std::vector<std::string>{});
}

TEST_F(CloudDownloadTest, ADownloadThatIsNotTheListedFileIsRefusedAndNothingIsKept) {
  const std::string content = backupBytes(5 * 1024 * 1024 + 17);
  struct Case {
    const char* name;
    bool google;
    json fault;           // null: none
    int64_t listedExtra;  // added to the listed size
    std::string hash;     // replaces the listed digest when not empty
    std::string description;
  };
  const std::string damaged = errors::kDownloadDamaged.description;
  const std::string incomplete = errors::kDownloadIncomplete.description;
  const std::vector<Case> cases = {
      {"Drive sends other bytes",
       true,
       {{"path", "/google-api/drive/v3/files/"}, {"corrupt", true}},
       0,
       "",
       damaged},
      {"Dropbox sends other bytes",
       false,
       {{"path", "/dropbox-content/2/files/download"}, {"corrupt", true}},
       0,
       "",
       damaged},
      {"the listed digest is another file's", false, nullptr, 0, std::string(64, 'a'), damaged},
      {"Drive's digest in capitals still names the file", true, nullptr, 0, "upper", ""},
      {"shorter than listed", true, nullptr, 10, "", incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    BackupItem item = listedBackup(c.google, content);
    item.size += static_cast<uint64_t>(c.listedExtra);
    if (c.hash == "upper") {
      std::transform(item.serviceHash.begin(), item.serviceHash.end(), item.serviceHash.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    } else if (!c.hash.empty()) {
      item.serviceHash = c.hash;
    }
    if (!c.fault.is_null()) {
      ASSERT_EQ(fake.control("POST", "/_fake/faults", c.fault).status, 200);
    }
    const Result got = download(item);
    EXPECT_EQ(got.error.value_or(Error()).localizedDescription, c.description);
    EXPECT_EQ(got.file.has_value(), c.description.empty());
    if (got.file) {
      EXPECT_EQ(testing::readFile(got.file->path()), content);
      downloads.removeDownloadedFile(*got.file);
    }
    EXPECT_EQ(downloadFolders(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tarsek

namespace tarsek {
namespace {

// A download cut off by a dropped connection, or refused for Drive's rate limit (its reason
// read from the answer's body), is fetched again whole.
TEST_F(CloudDownloadTest, ADroppedOrRateLimitedDownloadIsFetchedAgainWhole) {
  const std::string content(64 * 1024, 'd');
  const std::vector<json> faults = {
      {{"drop_after_bytes", 1000}},
      {{"status", 403},
       {"body", R"({"error":{"errors":[{"domain":"usageLimits","reason":"userRateLimitExceeded"}],)"
                R"("code":403}})"}}};
  for (const json& answer : faults) {
    SCOPED_TRACE(answer.dump());
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    configureGoogle();
    const json ids =
        seed({{"drive_files", {{{"name", "B.tarsekbackup"}, {"content", content}, {"ref", "b"}}}}});
    json fault = answer;
    fault["method"] = "GET";
    fault["path"] = "/google-api/drive/v3/files/" + ids["b"].get<std::string>();
    ASSERT_EQ(fake.control("POST", "/_fake/faults", fault).status, 200);
    BackupItem item;
    item.backupID = ids["b"];
    item.backupName = "Again";
    item.size = content.size();
    const Result got = download(item);
    ASSERT_FALSE(got.error) << got.error->localizedDescription;
    EXPECT_EQ(testing::readFile(got.file->path()), content);
    size_t fetched = 0;
    for (const json& request : requests()) {
      fetched += request["path"] == fault["path"] ? 1 : 0;
    }
    EXPECT_EQ(fetched, 2u);
    downloads.removeDownloadedFile(*got.file);
  }
}

}  // namespace
}  // namespace tarsek
