#include "cloud/cloud_backup_reader.h"

#include <gtest/gtest.h>

#include "cloud/testing/cloud_fixture.h"
#include "tarsek/errors.h"

namespace tarsek {
namespace {

using nlohmann::json;

class CloudBackupReaderTest : public testing::CloudFixture {
 protected:
  // Every byte of the backup as the reader gives it, read in pieces of `piece` bytes from
  // `start`; nothing when a read failed.
  static std::optional<std::string> readAll(CloudBackupReader& reader, size_t piece,
                                            int64_t start = 0) {
    auto handle = reader.openForReading(reader.path());
    if (handle == nullptr || !handle->seek(start, SEEK_SET)) {
      return std::nullopt;
    }
    std::string out;
    std::string buffer(piece, '\0');
    for (;;) {
      const long got = handle->read(buffer.data(), buffer.size());
      if (got < 0) {
        return std::nullopt;
      }
      if (got == 0) {
        return out;
      }
      out.append(buffer.data(), static_cast<size_t>(got));
    }
  }
};

TEST_F(CloudBackupReaderTest, ReadsTheListedFileInPlaceAndRefusesOneThatChanged) {
  std::string content(3 * CloudBackupReader::kBlockSize + 4321, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>('a' + (i * 7919) % 26);
  }
  const std::string path = "/TarsekBackup/com.example.app/B.tarsekbackup";
  struct Case {
    const char* name;
    bool google;
    int64_t listedExtra;  // added to the listed size
    size_t piece;
    int64_t start;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"Drive, large reads", true, 0, 1 << 20, 0, true},
      {"Dropbox, reads across block ends", false, 0, 333333, 0, true},
      {"Drive, from the middle", true, 0, 4096, CloudBackupReader::kBlockSize + 5, true},
      {"listed longer than the file", true, 10, 1 << 20, 0, false},
      {"listed shorter than the file", false, -10, 1 << 20, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    c.google ? configureGoogle() : configureDropbox();
    BackupItem item;
    item.backupName = "B";
    item.size = content.size() + static_cast<uint64_t>(c.listedExtra);
    const auto seeded = fake.control(
        "POST", "/_fake/seed",
        c.google ? json{{"drive_files",
                         {{{"name", "B.tarsekbackup"}, {"content", content}, {"ref", "b"}}}}}
                 : json{{"dropbox_entries", {{{"path", path}, {"content", content}}}}});
    ASSERT_EQ(seeded.status, 200);
    item.backupID = c.google ? seeded.json()["ids"]["b"].get<std::string>() : path;
    Error error;
    auto reader =
        CloudBackupReader::open(context, tokens, credentials.storageType(), item, files, &error);
    ASSERT_NE(reader, nullptr) << error.localizedDescription;
    EXPECT_EQ(reader->attributesOfItem(reader->path(), nullptr)->size, item.size);
    EXPECT_FALSE(reader->contentsAtPath(reader->path()));
    const std::optional<std::string> got = readAll(*reader, c.piece, c.start);
    if (c.whole) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, content.substr(static_cast<size_t>(c.start)));
      // Each block came once, and only the blocks read.
      EXPECT_EQ(reader->bytesFetched(), content.size() - c.start / CloudBackupReader::kBlockSize *
                                                             CloudBackupReader::kBlockSize);
      EXPECT_FALSE(reader->readFailure());
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(reader->readFailure().value_or(Error()).localizedDescription,
                errors::kDownloadIncomplete.description);
    }
  }
  // Nothing was written where the backup appears.
  EXPECT_FALSE(std::filesystem::exists(context.temporaryDirectory + "/cloud"));
}

}  // namespace
}  // namespace tarsek
