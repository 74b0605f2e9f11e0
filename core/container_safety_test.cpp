#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "archive/zip_helper.h"
#include "archive/zip_writer.h"
#include "core/testing/backup_fixture.h"
#include "layout/file_names.h"
#include "platform/system_log.h"
#include "platform/url.h"

namespace tarsek {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::readFile;
using testing::runPython;
using testing::writeFile;

// Every item below `root` without following links: its type and, for a file, its content.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> items;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      items[relative] = "link";
    } else if (entry.is_directory()) {
      items[relative] = "folder";
    } else if (entry.is_regular_file()) {
      items[relative] = "file:" + readFile(entry.path().string());
    } else {
      items[relative] = "special";
    }
  }
  return items;
}

// The permission bits on the disk, of the item itself.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

long countLines(const platform::syslog::Capture& capture, const std::string& line) {
  const auto lines = capture.lines();
  return std::count(lines.begin(), lines.end(), line);
}

class ContainerSafetyTest : public testing::BackupFixture {
 protected:
  testing::ScopedDefaultTimeZone zone_{"Asia/Ho_Chi_Minh"};
  // A marker folder beside the host, which nothing the engine does may change.
  testing::TempDir outside_;
};

TEST_F(ContainerSafetyTest, BackupSkipsLinksDevicesAndFifosLogsEachAndVerifies) {
  writeFile(outside_ / "private/secret.txt", "outside secret");
  ASSERT_EQ(mkfifo((outside_ / "pipe").c_str(), 0600), 0);
  fs::create_directories(data("Library/Preferences"));
  ASSERT_EQ(mkfifo(data("Library/Preferences/own.pipe").c_str(), 0600), 0);
  struct Planted {
    std::string path;  // in the container
    std::string target;
    std::string logged;  // the path as the copy names it
  };
  const std::vector<Planted> planted{
      {documents("zero"), "/dev/zero", "zero"},
      {documents("Projects/pipe-link"), outside_ / "pipe", "Projects/pipe-link"},
      {documents("elsewhere"), outside_ / "private", "elsewhere"},
      {documents("secret-link.txt"), outside_ / "private/secret.txt", "secret-link.txt"},
      {data("Library/zero"), "/dev/zero", "zero"},
      {data("Library/Application Support/elsewhere"), outside_ / "private",
       "Application Support/elsewhere"},
      {data("SystemData/zero"), "/dev/zero", "zero"},
  };
  for (const Planted& link : planted) {
    fs::create_symlink(link.target, link.path);
  }
  const auto before = snapshot(outside_.path());

  platform::syslog::Capture capture;
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("With links", &error)) << error.localizedDescription;
  // One line per link, from the copy: the digest and the packer never see them.
  EXPECT_EQ(countLines(capture, "[BackupManager] Skipping symbolic link: zero"), 3);
  for (const Planted& link : planted) {
    if (link.logged != "zero") {
      EXPECT_EQ(countLines(capture, "[BackupManager] Skipping symbolic link: " + link.logged), 1)
          << link.logged;
    }
  }
  EXPECT_EQ(countLines(capture, "[BackupManager] Skipping special file: Preferences/own.pipe"), 1);

  const auto backups = manager->getAllBackups();
  ASSERT_EQ(backups.size(), 1u);
  const auto zip = manager->backupFilePathForID(backups[0].backupID);
  ASSERT_TRUE(zip);
  const VerificationReport report = manager->verifyBackupFile(*zip);
  EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems.front());
  auto check = runPython(R"PY(
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
data = [n.split("/data/", 1)[1] for n in names if "/data/" in n]
assert "Documents/notes.txt" in data and "SystemData/com.apple.state" in data, data
bad = [n for n in data if any(w in n for w in ("zero", "pipe", "elsewhere", "secret"))]
assert not bad, bad
)PY",
                         {*zip});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(snapshot(outside_.path()), before);
}

TEST_F(ContainerSafetyTest, DigestAndPackerAgreeOnAFolderWithLinksAndSpecialFiles) {
  const std::string folder = outside_ / "tree";
  writeFile(folder + "/a.txt", "a");
  writeFile(folder + "/sub/b.txt", "b");
  const std::string plain = manager->calculateIntegrityHashOptimized(folder);
  fs::create_symlink("/dev/zero", folder + "/zero");
  fs::create_symlink(folder + "/a.txt", folder + "/sub/a-again.txt");
  ASSERT_EQ(mkfifo((folder + "/sub/pipe").c_str(), 0600), 0);
  platform::syslog::Capture capture;
  // Neither waits on the FIFO nor reads the endless device, and the links add nothing.
  EXPECT_EQ(manager->calculateIntegrityHashOptimized(folder), plain);
  EXPECT_EQ(countLines(capture, "[BackupManager] Skipping symbolic link: zero"), 1);
  EXPECT_EQ(countLines(capture, "[BackupManager] Skipping symbolic link: sub/a-again.txt"), 1);
  EXPECT_EQ(countLines(capture, "[BackupManager] Skipping special file: sub/pipe"), 1);
}

TEST_F(ContainerSafetyTest, RestoreReplacesLinksAtItsTargetsAndWritesNothingOutside) {
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Base", &error)) << error.localizedDescription;
  const std::string backupID = manager->getAllBackups()[0].backupID;

  // Each place the restore writes to now holds a link to a folder or file outside.
  writeFile(outside_ / "projects/marker.txt", "marker");
  writeFile(outside_ / "support/marker.txt", "marker");
  writeFile(outside_ / "system/marker.txt", "marker");
  writeFile(outside_ / "notes-target.txt", "marker");
  const std::vector<std::pair<std::string, std::string>> links{
      {documents("Projects"), outside_ / "projects"},
      {data("Library/Application Support"), outside_ / "support"},
      {data("SystemData"), outside_ / "system"},
      {documents("notes.txt"), outside_ / "notes-target.txt"},
  };
  for (const auto& [path, target] : links) {
    fs::remove_all(path);
    fs::create_symlink(target, path);
  }
  const auto before = snapshot(outside_.path());

  platform::syslog::Capture capture;
  ASSERT_TRUE(manager->restoreBackupWithID(backupID, &error)) << error.localizedDescription;
  EXPECT_EQ(snapshot(outside_.path()), before);
  for (const auto& [path, target] : links) {
    EXPECT_FALSE(fs::is_symlink(path)) << path;
    EXPECT_EQ(countLines(capture, "[BackupManager] Replacing symbolic link: " + path), 1) << path;
  }
  EXPECT_EQ(readFile(documents("Projects/2024/plan.md")), "# plan");
  EXPECT_EQ(readFile(data("Library/Application Support/db.sqlite")), std::string(5000, 'd'));
  EXPECT_EQ(readFile(data("SystemData/com.apple.state")), "system");
  EXPECT_EQ(readFile(documents("notes.txt")), "my notes");
}

// Looks at the disk whenever the engine is about to pack or to read what it unpacked: every
// file that can hold keychain items must be 0600 and every folder 0700 at that moment.
class ModeWatcher final : public platform::FileManagerWrapper {
 public:
  ModeWatcher(platform::FileManager& target, std::string temporaryDirectory)
      : FileManagerWrapper(target), temporaryDirectory_(std::move(temporaryDirectory)) {}

  std::unique_ptr<platform::FileHandle> openForWriting(const std::string& path,
                                                       platform::WriteMode mode,
                                                       mode_t permissions) override {
    auto handle = FileManagerWrapper::openForWriting(path, mode, permissions);
    if (platform::hasSuffix(path, layout::kPartialArchiveExtension)) {
      expect(path, 0600);
      checkStaging(
          path.substr(0, path.size() - std::string(layout::kPartialArchiveExtension).size()));
    }
    return handle;
  }
  std::unique_ptr<platform::FileHandle> openForReading(const std::string& path) override {
    checkUnpacked(path);
    return FileManagerWrapper::openForReading(path);
  }
  std::optional<std::string> contentsAtPath(const std::string& path) override {
    checkUnpacked(path);
    return FileManagerWrapper::contentsAtPath(path);
  }
  std::unique_ptr<platform::FileHandle> openRegularFile(const std::string& path) override {
    checkUnpacked(path);
    return FileManagerWrapper::openRegularFile(path);
  }

  std::set<std::string> stagingSeen;
  std::set<std::string> unpackedSeen;  // first component below the temporary directory
  std::vector<std::string> wrong;      // "path: mode"

 private:
  void expect(const std::string& path, unsigned mode) {
    if (modeOf(path) != mode) {
      wrong.push_back(platform::format("%s: %o", path.c_str(), modeOf(path)));
    }
  }
  // The staging folder, the folders down to the data folder and the metadata beside them; the
  // copied container data below keeps its own modes inside them.
  void checkStaging(const std::string& staging) {
    stagingSeen.insert(platform::lastPathComponent(staging));
    expect(staging, 0700);
    for (auto it = fs::recursive_directory_iterator(staging);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = it->path().string();
      if (it->is_directory() && !it->is_symlink()) {
        expect(path, 0700);
        if (platform::lastPathComponent(path) == layout::kDataFolder) {
          it.disable_recursion_pending();
        }
      } else {
        expect(path, 0600);
      }
    }
  }
  void checkUnpacked(const std::string& path) {
    const std::string prefix = temporaryDirectory_ + "/";
    if (!platform::hasPrefix(path, prefix)) {
      return;
    }
    const std::string top =
        path.substr(prefix.size(), path.find('/', prefix.size()) - prefix.size());
    const std::string folder = prefix + top;
    if (!fs::is_directory(folder) || !unpackedSeen.insert(top).second) {
      return;
    }
    expect(folder, 0700);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      expect(entry.path().string(), entry.is_directory() ? 0700 : 0600);
    }
  }

  std::string temporaryDirectory_;
};

TEST_F(ContainerSafetyTest, WhatCanHoldKeychainItemsIsOwnerOnlyFromTheStart) {
  ModeWatcher watcher(posix, testHost.host().temporaryDirectory());
  auto env = environment();
  env.files = &watcher;
  manager.reset();
  manager = std::make_unique<BackupManager>(env);
  runtime.mainQueue().drain();

  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Modes", &error)) << error.localizedDescription;
  EXPECT_EQ(watcher.stagingSeen.size(), 1u);
  const std::string backupID = manager->getAllBackups()[0].backupID;
  const auto zip = manager->backupFilePathForID(backupID);
  ASSERT_TRUE(zip);
  EXPECT_EQ(modeOf(*zip), 0600u);
  EXPECT_EQ(modeOf(documents("." + backupID + ".meta")), 0600u);

  // An export is owner-only even of a backup file that others could read.
  ASSERT_EQ(chmod(zip->c_str(), 0644), 0);
  ASSERT_TRUE(manager->exportBackupWithID(backupID, outside_ / "exported.tarsekbackup", &error))
      << error.localizedDescription;
  EXPECT_EQ(modeOf(outside_ / "exported.tarsekbackup"), 0600u);
  ASSERT_EQ(chmod(zip->c_str(), 0600), 0);

  // An import: the copy in the backup root, its sidecar and what is unpacked to look inside.
  ASSERT_EQ(chmod((outside_ / "exported.tarsekbackup").c_str(), 0644), 0);
  const auto before = manager->getAllBackups();
  ASSERT_TRUE(manager->importBackupFromURL(
      platform::Url::fileUrlWithPath(outside_ / "exported.tarsekbackup"), &error))
      << error.localizedDescription;
  EXPECT_EQ(modeOf(documents("exported.tarsekbackup")), 0600u);
  for (const auto& item : manager->getAllBackups()) {
    EXPECT_EQ(modeOf(documents("." + item.backupID + ".meta")), 0600u) << item.backupID;
  }
  EXPECT_EQ(manager->getAllBackups().size(), before.size() + 1);

  // A restore unpacks into a folder of its own; a check streams and unpacks nothing.
  EXPECT_TRUE(manager->verifyBackupFile(*zip).ok());
  ASSERT_TRUE(manager->restoreBackupWithID(backupID, &error)) << error.localizedDescription;

  const std::set<std::string> unpacked = watcher.unpackedSeen;
  EXPECT_TRUE(unpacked.count(layout::kRestoreTemp)) << unpacked.size();
  EXPECT_TRUE(unpacked.count(layout::kImportTemp)) << unpacked.size();
  EXPECT_TRUE(std::none_of(unpacked.begin(), unpacked.end(), [](const std::string& name) {
    return platform::hasPrefix(name, "verify_temp_");
  }));
  EXPECT_EQ(watcher.wrong, std::vector<std::string>{});
  EXPECT_EQ(modeOf(testHost.folder() + "/Keychain/keychain.plist"), 0600u);
}

uint64_t le(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}
void putLe(std::string& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// `zip` packed again with the project's writer into `to`: the entries of `first` (name,
// contents), then every folder and file that `zip` unpacks into, in name order, once `edit`
// (when given) has changed the unpacked tree.
void repack(const std::string& zip, const std::vector<std::pair<std::string, std::string>>& first,
            const std::string& to, const std::function<void(const std::string&)>& edit = {}) {
  testing::TempDir unpacked;
  platform::FileManager& posix = platform::PosixFileManager::shared();
  Error error;
  ASSERT_TRUE(ZipHelper::unzipFileAtPath(zip, unpacked.path(), &error, posix))
      << error.localizedDescription;
  if (edit) {
    edit(unpacked.path());
  }
  std::vector<std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(unpacked.path())) {
    items.push_back(fs::relative(item.path(), unpacked.path()).string());
  }
  std::sort(items.begin(), items.end());
  archive::ZipWriter writer(posix, 1);
  ASSERT_EQ(writer.open(to), 0);
  platform::FileAttributes attributes;
  attributes.type = platform::FileType::regular;
  attributes.permissions = 0600;
  for (const auto& [name, contents] : first) {
    ASSERT_EQ(writer.addBuffer(name, contents, attributes), 0) << name.substr(0, 80);
  }
  for (const std::string& relative : items) {
    const std::string path = unpacked / relative;
    ASSERT_EQ(fs::is_directory(path)
                  ? writer.addFolder(relative + "/", *posix.attributesOfItem(path))
                  : writer.addFile(relative, path),
              0)
        << relative;
  }
  ASSERT_EQ(writer.close(), 0);
}

// `zip` repacked into `to` (see repack), its bytes then changed by `craft`, and copied over
// `listed`, the file of the backup that the catalogue lists.
void craftOver(const std::string& zip,
               const std::vector<std::pair<std::string, std::string>>& first,
               const std::function<void(const std::string&)>& edit,
               const std::function<void(std::string&)>& craft, const std::string& to,
               const std::string& listed) {
  repack(zip, first, to, edit);
  std::string bytes = readFile(to);
  craft(bytes);
  writeFile(to, bytes);
  fs::copy_file(to, listed, fs::copy_options::overwrite_existing);
}

// The first record of the central directory of `bytes` and the end record.
struct Directory {
  size_t firstRecord;
  size_t end;
};
Directory directoryOf(const std::string& bytes) {
  const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  return {static_cast<size_t>(le(bytes, end + 16, 4)), end};
}

// Everything in the container but the operation logs, which every operation writes.
std::map<std::string, std::string> containerWithoutLogs(const std::string& container) {
  auto items = snapshot(container);
  std::erase_if(items, [](const auto& item) {
    return platform::hasPrefix(item.first, "Documents/BackupLogs");
  });
  return items;
}

TEST_F(ContainerSafetyTest, CraftedBackupsAreRefusedByVerifyRestoreAndImportAndChangeNothing) {
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Crafted", &error)) << error.localizedDescription;
  const std::string backupID = manager->getAllBackups()[0].backupID;
  const std::string zip = *manager->backupFilePathForID(backupID);
  const std::string original = outside_ / "original.tarsekbackup";
  fs::copy_file(zip, original);

  // "first.txt" and "again.txt" are as long as each other: a record can be given either name.
  const std::vector<std::pair<std::string, std::string>> plain{{"first.txt", "first"},
                                                               {"second.txt", "second"}};
  const std::string deep = [] {
    std::string name;
    for (int i = 0; i < 299; ++i) {
      name += "d/";
    }
    return name + "f";
  }();
  const std::string longName = [] {
    std::string name;
    for (int i = 0; i < 49; ++i) {
      name += std::string(99, 'n') + "/";
    }
    return name + std::string(100, 'n');
  }();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> first;  // entries ahead of the backup's
    std::function<void(std::string&)> craft;                 // then done to the archive's bytes
    std::string refusal;                                     // empty: a whole backup
  };
  const Case cases[] = {
      {"repacked, not crafted", plain, [](std::string&) {}, ""},
      {"a name 300 levels deep",
       {{deep, "deep"}},
       [](std::string&) {},
       "entry d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/...: name nests 300 "
       "levels deep, deeper than the limit of 256"},
      {"a name of 5000 bytes",
       {{longName, "long"}},
       [](std::string&) {},
       "entry " + std::string(60, 'n') +
           "...: name of 5000 bytes is longer than the path limit of 4095"},
      {"a name of 256 bytes",
       {{std::string(256, 'c'), "wide"}},
       [](std::string&) {},
       "entry " + std::string(60, 'c') +
           "...: name holds a folder or file name of 256 bytes, longer than the name limit of "
           "255"},
      {"two records of one entry", plain,
       [](std::string& bytes) {
         // The first record again, under another name, right after it.
         const Directory directory = directoryOf(bytes);
         const size_t at = directory.firstRecord;
         const size_t length =
             46 + le(bytes, at + 28, 2) + le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
         std::string copy = bytes.substr(at, length);
         ASSERT_EQ(copy.substr(46, 9), "first.txt");
         copy.replace(46, 9, "again.txt");
         const size_t end = directory.end + length;
         bytes.insert(at + length, copy);
         putLe(bytes, end + 8, le(bytes, end + 8, 2) + 1, 2);
         putLe(bytes, end + 10, le(bytes, end + 10, 2) + 1, 2);
         putLe(bytes, end + 12, le(bytes, end + 12, 4) + length, 4);
       },
       "the bytes of entry first.txt overlap those of entry again.txt"},
      {"data that runs into the next entry", plain,
       [](std::string& bytes) {
         const size_t at = directoryOf(bytes).firstRecord;
         putLe(bytes, at + 20, le(bytes, at + 20, 4) + 1, 4);
       },
       "the bytes of entry first.txt overlap those of entry second.txt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string crafted = outside_ / platform::format("Case%d.tarsekbackup", ++n);
    craftOver(original, c.first, {}, c.craft, crafted, zip);
    const auto url = platform::Url::fileUrlWithPath(crafted);
    const auto backupsBefore = manager->getAllBackups().size();
    if (c.refusal.empty()) {
      const VerificationReport report = manager->verifyBackupFile(zip);
      EXPECT_TRUE(report.ok()) << ::testing::PrintToString(report.problems);
      EXPECT_TRUE(manager->restoreBackupWithID(backupID, &error)) << error.localizedDescription;
      EXPECT_TRUE(manager->importBackupFromURL(url, &error)) << error.localizedDescription;
      EXPECT_EQ(manager->getAllBackups().size(), backupsBefore + 1);
      continue;
    }
    const auto before = containerWithoutLogs(data());
    EXPECT_EQ(manager->verifyBackupFile(zip).problems,
              std::vector<std::string>{"(central directory): " + c.refusal});
    const std::string failure = "Failed to unzip: (central directory): " + c.refusal;
    Error restoreError;
    EXPECT_FALSE(manager->restoreBackupWithID(backupID, &restoreError));
    EXPECT_EQ(restoreError.domain, "ZipHelper");
    EXPECT_EQ(restoreError.code, 500);
    EXPECT_EQ(restoreError.localizedDescription, failure);
    Error importError;
    EXPECT_FALSE(manager->importBackupFromURL(url, &importError));
    EXPECT_EQ(importError.domain, "ZipHelper");
    EXPECT_EQ(importError.code, 500);
    EXPECT_EQ(importError.localizedDescription, failure);
    EXPECT_EQ(containerWithoutLogs(data()), before);
    EXPECT_EQ(manager->getAllBackups().size(), backupsBefore);
    EXPECT_FALSE(manager->isOperationInProgress());
  }
}

// Each central directory record of `bytes`: where it lies, where its local header lies, and
// the name it stores.
struct Record {
  size_t at;
  size_t local;
  std::string name;
};
std::vector<Record> recordsOf(const std::string& bytes) {
  const Directory directory = directoryOf(bytes);
  std::vector<Record> records;
  for (size_t at = directory.firstRecord; at < directory.end;) {
    const size_t nameLength = le(bytes, at + 28, 2);
    records.push_back({at, le(bytes, at + 42, 4), bytes.substr(at + 46, nameLength)});
    at += 46 + nameLength + le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
  }
  return records;
}
Record recordEndingWith(const std::string& bytes, const std::string& suffix) {
  for (const Record& record : recordsOf(bytes)) {
    if (platform::hasSuffix(record.name, suffix)) {
      return record;
    }
  }
  ADD_FAILURE() << "no entry ends with " << suffix;
  return {0, 0, {}};
}

TEST_F(ContainerSafetyTest, DamagedBackupsAreRefusedByVerifyRestoreAndImportAndChangeNothing) {
  Error error;
  ASSERT_TRUE(manager->createBackupWithName("Damaged", &error)) << error.localizedDescription;
  const std::string backupID = manager->getAllBackups()[0].backupID;
  const std::string zip = *manager->backupFilePathForID(backupID);
  const std::string zipName = platform::lastPathComponent(zip);
  const std::string original = outside_ / "original.tarsekbackup";
  fs::copy_file(zip, original);
  const std::string originalBytes = readFile(original);
  const std::string folder = recordsOf(originalBytes)
                                 .front()
                                 .name.substr(0, recordsOf(originalBytes).front().name.find('/'));
  const std::string integrity = folder + "/integrity.sha256";
  const std::string digest = [&] {
    testing::TempDir unpacked;
    EXPECT_TRUE(ZipHelper::unzipFileAtPath(original, unpacked.path(), &error, posix));
    return readFile(unpacked / integrity);
  }();
  ASSERT_EQ(digest.size(), 64u);
  // What a restore of the backup would take back.
  writeFile(documents("notes.txt"), "notes written since");

  const std::string database = "/data/Library/Application Support/db.sqlite";
  const std::string wrongDigest(64, 'f');
  const std::string digestProblem =
      integrity + ": digest " + wrongDigest + " does not match the data, whose digest is " + digest;
  struct Expected {
    std::string domain;
    long code;
    std::string text;
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> edit;  // done to the unpacked tree before repacking
    std::function<void(std::string&)> craft;       // then to the archive's bytes
    // The first problem verify names; restore and import then fail with the errors given, or
    // succeed when `restoreError` is empty. `entry`, when set, makes the expectations from the
    // problem verify found with that entry (the inflater says which way its data is damaged).
    std::string entry;
    std::string problem;
    Expected restoreError;
    Expected importError;
  };
  const auto flip = [](std::string& bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  };
  const std::string localName = recordEndingWith(originalBytes, "/data/Documents/notes.txt").name;
  // "Application Support" with one letter changed, as the flip below changes it.
  std::string garbled = recordEndingWith(originalBytes, database).name;
  const size_t letter = garbled.find("Application") + 5;
  garbled[letter] = static_cast<char>(garbled[letter] ^ 0x20);
  const std::string nameProblem = "name differs from the one in its local header";
  const Case cases[] = {
      {"a byte of an entry's data",
       {},
       [&](std::string& bytes) {
         const Record record = recordEndingWith(bytes, database);
         const size_t data =
             record.local + 30 + le(bytes, record.local + 26, 2) + le(bytes, record.local + 28, 2);
         flip(bytes, data + le(bytes, record.at + 20, 4) / 2);
       },
       recordEndingWith(originalBytes, database).name,
       "",
       {},
       {}},
      {"a byte of a name in a local header",
       {},
       [&](std::string& bytes) {
         const Record record = recordEndingWith(bytes, "/data/Documents/notes.txt");
         flip(bytes, record.local + 30 + record.name.size() - 3);
       },
       "",
       localName + ": " + nameProblem,
       {"BackupManager", 500,
        "Backup entry cannot be restored: " + localName + " (" + nameProblem + ")"},
       {"ZipHelper", 500, "Failed to unzip: " + localName + ": " + nameProblem}},
      {"a byte of a name in the central directory",
       {},
       [&](std::string& bytes) {
         const Record record = recordEndingWith(bytes, database);
         flip(bytes, record.at + 46 + letter);
       },
       "",
       garbled + ": " + nameProblem,
       {"BackupManager", 500,
        "Backup entry cannot be restored: " + garbled + " (" + nameProblem + ")"},
       {"ZipHelper", 500, "Failed to unzip: " + garbled + ": " + nameProblem}},
      {"a file cut short",
       {},
       [](std::string& bytes) { bytes.resize(bytes.size() / 2); },
       "",
       zipName + ": cannot be read as a ZIP archive, or has no entries",
       {"ZipHelper", 500, "Failed to unzip"},
       {"ZipHelper", 500, "Failed to unzip"}},
      {"a digest that does not match",
       [&](const std::string& root) { writeFile(root + "/" + integrity, wrongDigest); },
       [](std::string&) {},
       "",
       digestProblem,
       {"BackupManager", 500,
        "Backup entry cannot be restored: " + integrity + " (digest " + wrongDigest +
            " does not match the data, whose digest is " + digest + ")"},
       {"BackupManager", 400, "File backup không hợp lệ: " + digestProblem}},
      // Made before digests, or elsewhere: restored and imported as it is.
      {"no digest file",
       [&](const std::string& root) { fs::remove(root + "/" + integrity); },
       [](std::string&) {},
       "",
       integrity + ": missing",
       {},
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string damaged = outside_ / platform::format("Damaged%d.tarsekbackup", ++n);
    craftOver(original, {}, c.edit, c.craft, damaged, zip);
    const auto url = platform::Url::fileUrlWithPath(damaged);
    const auto backupsBefore = manager->getAllBackups().size();
    const auto before = containerWithoutLogs(data());

    const VerificationReport report = manager->verifyBackupFile(zip);
    ASSERT_FALSE(report.ok());
    std::string problem = c.problem;
    Expected restoreExpected = c.restoreError;
    Expected importExpected = c.importError;
    if (!c.entry.empty()) {
      const std::string& found = report.problems.front();
      ASSERT_TRUE(platform::hasPrefix(found, c.entry + ": ")) << found;
      const std::string what = found.substr(c.entry.size() + 2);
      EXPECT_TRUE(what == "CRC mismatch" || what == "data cannot be inflated (-3)") << what;
      problem = found;
      restoreExpected = {"BackupManager", 500,
                         "Backup entry cannot be restored: " + c.entry + " (" + what + ")"};
      importExpected = {"ZipHelper", 500, "Failed to unzip: " + found};
    }
    EXPECT_EQ(report.problems.front(), problem);

    Error restoreError;
    Error importError;
    const bool restored = manager->restoreBackupWithID(backupID, &restoreError);
    const bool imported = manager->importBackupFromURL(url, &importError);
    if (restoreExpected.text.empty()) {
      EXPECT_TRUE(restored) << restoreError.localizedDescription;
      EXPECT_EQ(readFile(documents("notes.txt")), "my notes");
      EXPECT_TRUE(imported) << importError.localizedDescription;
      EXPECT_EQ(manager->getAllBackups().size(), backupsBefore + 1);
      continue;
    }
    EXPECT_FALSE(restored);
    EXPECT_EQ(restoreError.domain, restoreExpected.domain);
    EXPECT_EQ(restoreError.code, restoreExpected.code);
    EXPECT_EQ(restoreError.localizedDescription, restoreExpected.text);
    EXPECT_FALSE(imported);
    EXPECT_EQ(importError.domain, importExpected.domain);
    EXPECT_EQ(importError.code, importExpected.code);
    EXPECT_EQ(importError.localizedDescription, importExpected.text);
    EXPECT_EQ(containerWithoutLogs(data()), before);
    EXPECT_EQ(readFile(documents("notes.txt")), "notes written since");
    EXPECT_EQ(manager->getAllBackups().size(), backupsBefore);
    EXPECT_FALSE(manager->isOperationInProgress());
  }
}

}  // namespace
}  // namespace tarsek
