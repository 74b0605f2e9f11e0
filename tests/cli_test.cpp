// The built `tarsek`, driven as a user drives it on a copy of the demo host; results are
// checked with Python's zipfile, plistlib, hashlib and sqlite3 and with Info-ZIP's unzip.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <vector>

#include "cli_fixture.h"
#include "platform/file_lock.h"
#include "platform/text.h"
#include "platform/time_zone.h"
#include "tests/support/test_support.h"

namespace tarsek {
namespace {

using testing::cli;
using testing::CommandLine;
using testing::CommandResult;
using testing::pinnedCli;
using testing::readFile;
using testing::run;
using testing::runPython;
using testing::shellQuote;
using testing::writeFile;

// In the host's temporary directory: the lock that one backup, restore or import at a time holds.
constexpr const char* kOperationLockFile = ".tarsek_operation.lock";

// A failed assert ends Python with a non-zero exit code, and its traceback becomes the message
// here. The test goes on afterwards, so one run can report several mismatches.
void expectPython(const std::string& script, const std::vector<std::string>& args) {
  const CommandResult checked = runPython(script, args);
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
}

TEST_F(CommandLine, BackupThenRestoreBringsBackAChangedContainer) {
  const CommandResult made = tarsek("backup " + shellQuote("Trước chuyến đi"));
  ASSERT_EQ(made.exitCode, 0) << made.output;
  EXPECT_EQ(made.err, "");  // no progress bar when stderr is not a terminal
  EXPECT_NE(made.out.find("  name: Trước chuyến đi\n"), std::string::npos) << made.out;
  // The archive lies directly in Documents, and its name starts with the bundle identifier and an
  // underscore.
  EXPECT_NE(made.out.find("  file: " + documents("com.example.notes_")), std::string::npos);
  const std::string id = idIn(made.out);

  // The user works on: a note rewritten, one deleted, the database broken, a login gone.
  writeFile(documents("Ghi chú.txt"), "Nothing to buy.\n");
  // Together with the rewritten note and the broken database, this covers the three ways a file
  // can differ: changed, missing and unreadable.
  std::filesystem::remove(documents("Projects/plan.md"));
  writeFile(data("Library/Application Support/Notes/notes.sqlite"), "broken");
  // Takes out one login and leaves the sync token, so the restore has to bring back an item beside
  // one that is still there.
  expectPython(R"(
import plistlib, sys
path = sys.argv[1]
items = [i for i in plistlib.load(open(path, 'rb')) if i['acct'] != 'alice@example.com']
plistlib.dump(items, open(path, 'wb'))
)",
               {host_ + "/Keychain/keychain.plist"});

  const CommandResult restored = tarsek("restore " + id);
  ASSERT_EQ(restored.exitCode, 0) << restored.output;
  // The expected content comes from the demo host that the test's copy was made from. Three of
  // these files were damaged above; the recipe and the sketch were not, and must still be the same
  // after the restore.
  for (const std::string relative :
       {"Documents/Ghi chú.txt", "Documents/Projects/plan.md", "Documents/Recipes/phở.md",
        "Documents/Projects/sketch.png", "Library/Application Support/Notes/notes.sqlite"}) {
    EXPECT_EQ(readFile(data(relative)), readFile(pristine(relative))) << relative;
  }
  // Equal bytes are not enough to show that the data can be used, so SQLite opens the database and
  // the keychain is compared item by item. An extra or doubled item would fail as well.
  expectPython(
      R"(
import plistlib, sqlite3, sys
titles = [r[0] for r in sqlite3.connect(sys.argv[1]).execute('SELECT title FROM notes ORDER BY id')]
assert titles == ['Ghi chú', 'Plan', 'Phở'], titles
items = {i['acct']: i['v_Data'] for i in plistlib.load(open(sys.argv[2], 'rb'))}
assert items == {'alice@example.com': b'demo-password-1', 'sync-token': b'demo-token-7f3a'}, items
)",
      {data("Library/Application Support/Notes/notes.sqlite"), host_ + "/Keychain/keychain.plist"});
}

TEST_F(CommandLine, ABlankBackupNameTakesTheDefaultOne) {
  for (const char* blank : {"", "   ", "\t"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(blank)));
    const CommandResult made = tarsek("backup " + shellQuote(blank));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const size_t at = made.out.find("  name: ");
    ASSERT_NE(at, std::string::npos) << made.out;
    const std::string name = made.out.substr(at + 8, made.out.find('\n', at) - at - 8);
    EXPECT_TRUE(
        std::regex_match(name, std::regex(R"(com\.example\.notes \d{4}-\d\d-\d\d \d\d:\d\d)")))
        << name;
  }
}

// A host folder named relative to the working directory, by --host or by TARSEK_HOST, works for
// every command as an absolute one does: restore and import unpack into it, and the backup
// restored brings the changed document back.
TEST_F(CommandLine, EveryCommandWorksOnARelativeHostFolder) {
  for (const bool byEnvironment : {false, true}) {
    SCOPED_TRACE(byEnvironment ? "TARSEK_HOST" : "--host");
    const std::string folder = byEnvironment ? "by-environment" : "by-option";
    ASSERT_EQ(run("cp -a " + shellQuote(host_) + " " + shellQuote(dir_ / folder)).exitCode, 0);
    const auto relative = [&](const std::string& arguments) {
      return run("cd " + shellQuote(dir_.path()) + " && " +
                 (byEnvironment ? "TARSEK_HOST=./" + folder + "/ " + pinnedCli()
                                : pinnedCli() + " --host " + folder) +
                 " " + arguments);
    };
    const std::string notes = dir_ / (folder + "/Data/Documents/Ghi chú.txt");

    const CommandResult made = relative("backup Relative");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string id = idIn(made.out);
    for (const std::string& command :
         {std::string("list"), "verify " + id, std::string("junk"), std::string("logs")}) {
      const CommandResult result = relative(command);
      EXPECT_EQ(result.exitCode, 0) << command << ": " << result.output;
    }
    writeFile(notes, "changed\n");
    const CommandResult restored = relative("restore " + id);
    ASSERT_EQ(restored.exitCode, 0) << restored.output;
    EXPECT_EQ(readFile(notes), readFile(pristine("Documents/Ghi chú.txt")));

    const CommandResult exported = relative("export " + id + " exported.tarsekbackup");
    ASSERT_EQ(exported.exitCode, 0) << exported.output;
    ASSERT_EQ(relative("delete " + id).exitCode, 0);
    const CommandResult imported = relative("--json import exported.tarsekbackup");
    ASSERT_EQ(imported.exitCode, 0) << imported.output;
    EXPECT_EQ(relative("verify " + idIn(imported.out)).exitCode, 0);
    const CommandResult cleaned = relative("clean --all");
    EXPECT_EQ(cleaned.exitCode, 0) << cleaned.output;
    std::filesystem::remove(dir_ / "exported.tarsekbackup");
  }
}

TEST_F(CommandLine, JsonOutputsMatchTheFilesOnDisk) {
  // Without a name the command makes one from the bundle identifier and the local time, to the
  // minute.
  const CommandResult named = tarsek("--json backup");  // the name the create screen offers
  const CommandResult automatic = tarsek("--json backup 'Auto nightly'");
  const CommandResult listed = tarsek("list --json");  // options may follow the command
  ASSERT_EQ(named.exitCode, 0) << named.output;
  ASSERT_EQ(automatic.exitCode, 0) << automatic.output;
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  // Checks every listed backup against its sidecar, the hidden file .<ID>.meta, and against the
  // archive the sidecar names. The size has to agree in three places: the JSON, the sidecar and
  // the file on disk. Both lists are sorted by ID before they are compared, because two backups
  // made within the same second may be listed in either order.
  expectPython(R"(
import datetime, json, os, plistlib, re, sys, zoneinfo
root, zone, named, auto, listed = sys.argv[1], zoneinfo.ZoneInfo(sys.argv[2]), *(json.loads(a) for a in sys.argv[3:])
assert re.fullmatch(r'com\.example\.notes \d{4}-\d\d-\d\d \d\d:\d\d', named['backupName']), named
assert auto['backupName'] == 'Auto nightly', auto
# Newest first; sidecar dates keep whole seconds, so the two may tie.
assert sorted(listed, key=lambda b: b['backupID']) == sorted([auto, named], key=lambda b: b['backupID']), listed
assert listed[0]['createdDate'] >= listed[1]['createdDate'], listed
for b in listed:
    assert set(b) == {'backupID', 'backupName', 'createdDate', 'size'}, b
    meta = plistlib.load(open(os.path.join(root, '.%s.meta' % b['backupID']), 'rb'))
    assert meta['backupName'] == b['backupName'], meta
    # The sidecar's UTC date in the device's zone, in whole seconds.
    utc = meta['createdDate'].replace(microsecond=0, tzinfo=datetime.timezone.utc)
    assert b['createdDate'] == utc.astimezone(zone).isoformat(), (b, meta)
    size = os.path.getsize(os.path.join(root, meta['zipFileName']))
    assert type(b['size']) is int and b['size'] == meta['size'] == size, (b, meta, size)
)",
               {documents(), testing::kTestTimeZone, named.out, automatic.out, listed.out});
}

// Backups that follow each other within a minute each keep a file of their own: the first
// takes the minute's name, the next ones the same name numbered before the extension.
TEST_F(CommandLine, ThreeBackupsInOneMinuteAreListedAsThreeAndEachRestoresItsOwnData) {
  const std::vector<std::pair<std::string, std::string>> backups = {
      {"Sổ tay 📒", "first\n"}, {"Ghi chú ✨", "second\n"}, {"Nhật ký 🌙", "third\n"}};
  const std::string notes = documents("Ghi chú.txt");
  std::vector<std::string> ids;
  std::vector<std::string> fileNames;
  // Three backups take well under a minute; a run that met the turn of a minute is made again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (const std::string& id : ids) {
      ASSERT_EQ(tarsek("delete " + id).exitCode, 0);
    }
    ids.clear();
    fileNames.clear();
    for (const auto& [name, content] : backups) {
      writeFile(notes, content);
      const CommandResult made = tarsek("backup " + shellQuote(name));
      ASSERT_EQ(made.exitCode, 0) << made.output;
      ids.push_back(idIn(made.out));
      const size_t file = made.out.find("  file: ");
      ASSERT_NE(file, std::string::npos) << made.out;
      const std::string path = made.out.substr(file + 8, made.out.find('\n', file) - file - 8);
      fileNames.push_back(platform::lastPathComponent(path));
    }
    // "com.example.notes_yyyy-MM-dd_HH_mm": the name up to the minute.
    const auto minute = [](const std::string& name) { return name.substr(0, 34); };
    if (minute(fileNames[0]) == minute(fileNames[2])) {
      break;
    }
  }
  const std::string stem = fileNames[0].substr(0, fileNames[0].size() - 13);
  EXPECT_EQ(fileNames, (std::vector<std::string>{stem + ".tarsekbackup", stem + "_2.tarsekbackup",
                                                 stem + "_3.tarsekbackup"}));

  const CommandResult listed = tarsek("list --json");
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  for (const std::string& id : ids) {
    EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;
  }
  const CommandResult junk = tarsek("--json junk");
  ASSERT_EQ(junk.exitCode, 0) << junk.output;
  EXPECT_EQ(junk.out.find(".tarsekbackup"), std::string::npos) << junk.out;
  for (size_t i = 0; i < backups.size(); ++i) {
    writeFile(notes, "changed\n");
    const CommandResult restored = tarsek("restore " + ids[i]);
    ASSERT_EQ(restored.exitCode, 0) << restored.output;
    EXPECT_EQ(readFile(notes), backups[i].second) << backups[i].first;
  }
}

TEST_F(CommandLine, ImportsAnArchiveWrittenByPythonsZipfile) {
  const std::string archive = dir_ / "Sổ tay.tarsekbackup";
  // Lays out a backup by hand. The digest is one SHA-256 over the contents of the data files,
  // taken in the order of their relative paths, with the names themselves left out. Here
  // Documents/Letters/a.txt comes before Documents/from-python.txt, as a capital L sorts before a
  // small f, so the byte A is hashed first.
  expectPython(R"(
import datetime, hashlib, plistlib, sys, zipfile
top = 'tarsekbackup_Sổ tay_20261201-090000/'
data = top + 'Containers/C0FFEE00-0000-4000-8000-000000000001/main_backup/1764579600/data/'
files = {'Documents/from-python.txt': b'written by zipfile\n',
         'Documents/Letters/a.txt': b'A',
         'Library/Preferences/extra.plist': plistlib.dumps({'imported': True})}
digest = hashlib.sha256()
for relative in sorted(files):
    digest.update(files[relative])
info = {'backupID': 'F00D', 'backupName': 'Từ Python', 'bundleID': 'com.example.notes',
        'createdDate': datetime.datetime(2026, 12, 1, 2, 0, 0)}
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr(top + 'Info.plist', plistlib.dumps(info))
    z.writestr(top + 'integrity.sha256', digest.hexdigest())
    for relative, content in files.items():
        z.writestr(data + relative, content)
)",
               {archive});

  const CommandResult imported = tarsek("--json import " + shellQuote(archive));
  ASSERT_EQ(imported.exitCode, 0) << imported.output;
  EXPECT_NE(imported.out.find("\"backupName\": \"Từ Python\""), std::string::npos);
  // Python works out the expected local time from the UTC date in the archive, so the test does
  // not depend on which zone the tests are pinned to.
  const CommandResult local = runPython(R"(
import datetime, sys, zoneinfo
utc = datetime.datetime(2026, 12, 1, 2, 0, 0, tzinfo=datetime.timezone.utc)
sys.stdout.write(utc.astimezone(zoneinfo.ZoneInfo(sys.argv[1])).isoformat())
)",
                                        {testing::kTestTimeZone});
  ASSERT_EQ(local.exitCode, 0) << local.output;
  EXPECT_NE(imported.out.find("\"createdDate\": \"" + local.out + "\""), std::string::npos)
      << imported.out;
  // The import gives the backup an ID of its own: idIn() reads 36 characters, while the archive's
  // Info.plist says just F00D.
  const std::string id = idIn(imported.out);
  // Verifying here compares the digest that Python wrote with the one the program works out, so
  // the two have to agree on file order and content.
  const CommandResult verified = tarsek("verify " + id);
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_NE(verified.out.find("verdict: OK"), std::string::npos);
  const CommandResult restored = tarsek("restore " + id);
  ASSERT_EQ(restored.exitCode, 0) << restored.output;
  EXPECT_EQ(readFile(documents("from-python.txt")), "written by zipfile\n");
  EXPECT_EQ(readFile(documents("Letters/a.txt")), "A");
  // This note is not in the archive, and the restore has to leave it as it was.
  EXPECT_EQ(readFile(documents("Ghi chú.txt")), readFile(pristine("Documents/Ghi chú.txt")));
}

// Every path below `root`, relative, sorted: what a command may have left behind.
std::string treeBelow(const std::string& root) {
  std::vector<std::string> paths;
  // A missing folder gives an empty string, the same as an empty folder. That lets a check run
  // before any command has made the temporary directory.
  if (std::filesystem::exists(root)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      paths.push_back(std::filesystem::relative(entry.path(), root).string());
    }
  }
  // Directory iteration has no fixed order, so without sorting two listings of the same tree could
  // differ. Just the names are compared; a file rewritten in place does not show.
  std::sort(paths.begin(), paths.end());
  std::string out;
  for (const std::string& path : paths) {
    out += path + "\n";
  }
  return out;
}

// What operations left in the host's temporary directory: everything below it but the lock file
// that stays there from one operation to the next.
std::string workLeftIn(const std::string& tmp) {
  std::string out = treeBelow(tmp);
  // The newline belongs to the search text, so the whole line goes: "a" and the lock file on two
  // lines become "a" alone. If no operation has run yet there is no such line, and the listing
  // comes back unchanged.
  const std::string lockLine = std::string(kOperationLockFile) + "\n";
  if (const size_t at = out.find(lockLine); at != std::string::npos) {
    out.erase(at, lockLine.size());
  }
  return out;
}

TEST_F(CommandLine, VerifyPassesAGoodBackupAndNamesADamagedEntry) {
  const std::string id = makeBackup("Good");
  const CommandResult good = tarsek("--json verify " + id);
  EXPECT_EQ(good.exitCode, 0) << good.output;
  // Compares the complete text, which also fixes the indentation and the empty list that scripts
  // may rely on.
  EXPECT_EQ(good.out, "{\n  \"ok\": true,\n  \"problems\": []\n}\n");

  const std::string copy = dir_ / "copy.tarsekbackup";
  // The damage is done to an exported copy, so the backup in the host stays intact.
  ASSERT_EQ(tarsek("export " + id + " " + shellQuote(copy)).exitCode, 0);
  // Info-ZIP accepts the archive before it is damaged, so the later failure can come only from the
  // changed byte.
  EXPECT_EQ(run("unzip -tq " + shellQuote(copy)).exitCode, 0);
  // One byte in the middle of the database's compressed data.
  const CommandResult damaged = runPython(R"(
import struct, sys, zipfile
path = sys.argv[1]
entry = next(i for i in zipfile.ZipFile(path).infolist() if i.filename.endswith('notes.sqlite'))
with open(path, 'r+b') as f:
    f.seek(entry.header_offset + 26)
    name_length, extra_length = struct.unpack('<HH', f.read(4))
    at = entry.header_offset + 30 + name_length + extra_length + entry.compress_size // 2
    f.seek(at)
    byte = f.read(1)[0]
    f.seek(at)
    f.write(bytes([byte ^ 0xFF]))
sys.stdout.write(entry.filename)
)",
                                          {copy});
  // The script finds the data through the entry's local header: two 16-bit lengths lie at offset
  // 26, and the data starts after 30 fixed bytes, the name and the extra field. With a name of 20
  // bytes, no extra field and 1000 compressed bytes, it would flip the byte at 30 + 20 + 500 = 550
  // from the header's start.
  ASSERT_EQ(damaged.exitCode, 0) << damaged.output;
  const std::string entry = damaged.out;

  // Given a path instead of an ID, verify checks a file that is not among the host's backups.
  const CommandResult bad = tarsek("--json verify " + shellQuote(copy));
  EXPECT_EQ(bad.exitCode, 1) << bad.output;
  // One bad byte is reported twice, in a fixed order: first the entry that does not unpack
  // correctly, then the digest over all data, which cannot match without that entry.
  expectPython(R"(
import json, sys
report, entry = json.loads(sys.argv[1]), sys.argv[2]
assert report['ok'] is False, report
problems = report['problems']
assert len(problems) == 2, problems
assert problems[0].startswith(entry + ': '), problems
assert problems[1].startswith(entry.split('/')[0] + '/integrity.sha256: digest '), problems
)",
               {bad.out, entry});
  const CommandResult text = tarsek("verify " + shellQuote(copy));
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.out.find("problem: " + entry + ": "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("verdict: DAMAGED, 2 problems in " + copy + "\n"), std::string::npos);

  // A file of no bytes has no ZIP structure at all, so the problem names the archive itself and
  // not an entry in it.
  writeFile(dir_ / "empty.tarsekbackup", "");
  const CommandResult empty = tarsek("verify " + shellQuote(dir_ / "empty.tarsekbackup"));
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_NE(empty.out.find("problem: empty.tarsekbackup: missing, empty or not a ZIP archive"),
            std::string::npos)
      << empty.out;
  // Every check cleans up its unpacked copy.
  EXPECT_EQ(workLeftIn(data("tmp")), "");
}

// One letter of a data file's name in the central directory changed: verify names the entry,
// and restore and import refuse the file with the same problem and change nothing.
TEST_F(CommandLine, RestoreAndImportRefuseABackupThatVerifyCallsDamaged) {
  const std::string id = makeBackup("Good");
  const std::string copy = dir_ / "copy.tarsekbackup";
  ASSERT_EQ(tarsek("export " + id + " " + shellQuote(copy)).exitCode, 0);
  const CommandResult damaged = runPython(R"(
import glob, struct, sys
path, documents = sys.argv[1], sys.argv[2]
data = bytearray(open(path, 'rb').read())
end = data.rfind(b'PK\x05\x06')
at = struct.unpack('<I', data[end + 16:end + 20])[0]
while True:
    n, m, k = struct.unpack('<HHH', data[at + 28:at + 34])
    name = bytes(data[at + 46:at + 46 + n])
    if b'/data/Library/' in name and not name.endswith(b'/'):
        break
    at += 46 + n + m + k
inside = name.index(b'/data/Library/') + len(b'/data/')
letter = next(i for i in range(len(name) - 1, inside, -1) if chr(name[i]).isalpha())
data[at + 46 + letter] ^= 0x20
open(path, 'wb').write(data)
backup, = glob.glob(documents + '/*.tarsekbackup')
open(backup, 'wb').write(data)
sys.stdout.write(name.decode() + '\n' + bytes(data[at + 46:at + 46 + n]).decode())
)",
                                          {copy, documents()});
  ASSERT_EQ(damaged.exitCode, 0) << damaged.output;
  const std::string stored = damaged.out.substr(0, damaged.out.find('\n'));
  const std::string garbled = damaged.out.substr(damaged.out.find('\n') + 1);
  const std::string file = data(stored.substr(stored.find("/data/") + 6));
  writeFile(file, "written since the backup");
  const std::string listed = tarsek("list").out;
  const std::string problem = garbled + ": name differs from the one in its local header";

  const CommandResult verified = tarsek("verify " + shellQuote(copy));
  EXPECT_EQ(verified.exitCode, 1);
  EXPECT_NE(verified.out.find("problem: " + problem + "\n"), std::string::npos) << verified.out;
  const CommandResult restored = tarsek("restore " + id);
  EXPECT_EQ(restored.exitCode, 1) << restored.output;
  EXPECT_EQ(restored.err, "error: Backup entry cannot be restored: " + garbled +
                              " (name differs from the one in its local header) (domain "
                              "BackupManager, code 500)\n");
  const CommandResult imported = tarsek("import " + shellQuote(copy));
  EXPECT_EQ(imported.exitCode, 1) << imported.output;
  EXPECT_EQ(imported.err, "error: Failed to unzip: " + problem + " (domain ZipHelper, code 500)\n");
  EXPECT_EQ(readFile(file), "written since the backup");
  EXPECT_EQ(tarsek("list").out, listed);
  EXPECT_EQ(workLeftIn(data("tmp")), "");
}

TEST_F(CommandLine, VerifyNamesWhatIsMissingFromTheLayout) {
  // Each archive lacks one part of a backup; written by Python's zipfile.
  const std::string script = R"(
import plistlib, sys, zipfile
path, leave_out = sys.argv[1], sys.argv[2]
top = 'tarsekbackup_X_20260101-000000/'
data = top + 'Containers/C/main_backup/1/data/Documents/a.txt'
parts = {'info': (top + 'Info.plist', plistlib.dumps({'backupName': 'X'})),
         'digest': (top + 'integrity.sha256',
                    'ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb'),
         'data': (data, 'a')}
with zipfile.ZipFile(path, 'w') as z:
    if leave_out == 'folder':
        z.writestr('loose.txt', 'x')
    for name, (entry, content) in parts.items():
        if name != leave_out and leave_out != 'folder':
            z.writestr(entry, content)
)";
  // The first row leaves nothing out and has to pass, which shows that each later failure comes
  // from the part that is missing. The folder row writes a single loose file and no backup folder.
  const struct {
    std::string leaveOut;
    std::string problem;
  } cases[] = {
      {"none", ""},
      {"folder", "problem: partial.tarsekbackup: no backup folder at the top of the archive\n"},
      {"info",
       "problem: tarsekbackup_X_20260101-000000/Info.plist: missing or not a property-list "
       "dictionary\n"},
      {"data", "problem: tarsekbackup_X_20260101-000000/Containers: no container\n"},
      {"digest", "problem: tarsekbackup_X_20260101-000000/integrity.sha256: missing\n"},
  };
  const std::string archive = dir_ / "partial.tarsekbackup";
  for (const auto& [leaveOut, problem] : cases) {
    // Python opens the archive for writing from the start, so each round replaces the one before
    // it.
    ASSERT_EQ(runPython(script, {archive, leaveOut}).exitCode, 0);
    const CommandResult verified = tarsek("verify " + shellQuote(archive));
    EXPECT_EQ(verified.exitCode, problem.empty() ? 0 : 1) << leaveOut;
    // Takes everything printed before the verdict, so an additional problem line would fail too.
    // For the complete archive the verdict comes first and this part is empty.
    EXPECT_EQ(verified.out.substr(0, verified.out.find("verdict: ")), problem) << leaveOut;
  }
}

TEST_F(CommandLine, CraftedPropertyListsMakeABackupUnreadableWithoutAborting) {
  // A backup whose Info.plist is given as bytes (hex), written by Python's zipfile.
  const std::string script = R"(
import hashlib, sys, zipfile
path, info = sys.argv[1], bytes.fromhex(sys.argv[2])
top = 'tarsekbackup_X_20260101-000000/'
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr(top + 'Info.plist', info)
    z.writestr(top + 'integrity.sha256', hashlib.sha256(b'a').hexdigest())
    z.writestr(top + 'Containers/C/main_backup/1/data/Documents/a.txt', b'a')
)";
  // The property lists hold NUL bytes, which a command-line argument cannot carry, so they travel
  // as hex digits.
  const auto hex = [](const std::string& bytes) {
    std::string out;
    // The bytes are read as unsigned. A signed char of 0xFF would be widened to -1 and printed as
    // ffffffff instead of ff.
    for (unsigned char c : bytes) {
      out += platform::format("%02x", c);
    }
    return out;
  };
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>backupName</key><string>";
  // A binary list with one object, the string abc at offset 8, followed by a 32-byte trailer. The
  // literal is split after \x53 because a, b and c are hex digits and would be taken into the
  // escape. The first 13 bytes and the trailer make 45 bytes, but the trailer's last number puts
  // the offset table at 0x7f, which is 127 and far past the end.
  std::string badTrailer = std::string(
                               "bplist00\x53"
                               "abc\x08",
                               13) +
                           std::string(6, '\0') + "\x01\x01" + std::string(7, '\0') + "\x01" +
                           std::string(8, '\0') + std::string(7, '\0') + "\x7f";
  // The length of 11 is given because the text holds a NUL after the X. Without it the string
  // would end there and the rest of the name would be lost before the test began.
  const struct {
    const char* what;
    std::string info;
  } cases[] = {
      {"a NUL in a string", head + std::string("X\0../../etc", 11) + "</string></dict></plist>"},
      {"a binary trailer past the data", badTrailer},
  };
  const std::string archive = dir_ / "crafted.tarsekbackup";
  for (const auto& [what, info] : cases) {
    ASSERT_EQ(runPython(script, {archive, hex(info)}).exitCode, 0) << what;
    // Taken anew in each round, so what one case leaves behind cannot hide in the comparison for
    // the next.
    const std::string documentsBefore = treeBelow(documents());
    const std::string tmpBefore = workLeftIn(data("tmp"));

    const CommandResult verified = tarsek("verify " + shellQuote(archive));
    EXPECT_EQ(verified.exitCode, 1) << what << ": " << verified.output;
    EXPECT_NE(verified.out.find("problem: tarsekbackup_X_20260101-000000/Info.plist: missing or "
                                "not a property-list dictionary\n"),
              std::string::npos)
        << what << ": " << verified.out;

    const CommandResult imported = tarsek("import " + shellQuote(archive));
    EXPECT_EQ(imported.exitCode, 1) << what << ": " << imported.output;
    // Both lists end in the same plain error. The exact text with exit code 1 also shows that the
    // process reported the failure itself and was not ended by a signal.
    EXPECT_EQ(imported.err, "error: File backup không hợp lệ (domain BackupManager, code 400)\n")
        << what;
    EXPECT_EQ(treeBelow(documents()), documentsBefore) << what;
    EXPECT_EQ(workLeftIn(data("tmp")), tmpBefore) << what;
  }

  // Dates far from 2001 read whole: the import keeps the year of the backup's creation.
  const std::string farDate =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>backupName</key><string>Far</string>"
      "<key>createdDate</key><date>2150-06-01T00:00:00Z</date></dict></plist>";
  ASSERT_EQ(runPython(script, {archive, hex(farDate)}).exitCode, 0);
  const CommandResult imported = tarsek("--json import " + shellQuote(archive));
  ASSERT_EQ(imported.exitCode, 0) << imported.output;
  // Only the year and the month's first digit are compared: midnight UTC on 1 June may still be 31
  // May in the tests' zone, and both months begin with 0.
  EXPECT_NE(imported.out.find("\"createdDate\": \"2150-0"), std::string::npos) << imported.out;
}

TEST_F(CommandLine, ASecondRunIsRefusedAtOnceWhileAnOperationHoldsTheHost) {
  const std::string backupID = makeBackup("Base");
  std::string backupFile;
  for (const auto& entry : std::filesystem::directory_iterator(documents())) {
    if (entry.path().extension() == ".tarsekbackup") {
      backupFile = entry.path().string();
    }
  }
  const std::string incoming = dir_ / "com.example.notes_2023-01-01_00_00.tarsekbackup";
  std::filesystem::copy_file(backupFile, incoming);
  // A leftover, and the copy that an import running in another process is placing.
  writeFile(documents("upload.tmp"), "left over");
  const std::string placing = ".incoming-7D1C6F7E-0000-4000-8000-000000000001.tarsekbackup";
  std::filesystem::copy_file(backupFile, documents(placing));
  const std::string documentsBefore = treeBelow(documents());

  // Held the way a backup running in another process holds it.
  std::filesystem::create_directories(data("tmp"));
  Error error;
  auto held = platform::FileLock::tryLock(data("tmp/") + kOperationLockFile, nullptr, &error);
  ASSERT_TRUE(held) << error.localizedDescription;
  for (const std::string& arguments : {std::string("backup Second"), "restore " + backupID,
                                       "import " + shellQuote(incoming), "delete " + backupID}) {
    const CommandResult refused = tarsek(arguments);
    EXPECT_EQ(refused.exitCode, 1) << arguments << ": " << refused.output;
    EXPECT_EQ(refused.err,
              "error: Another backup, restore or import is running (domain BackupManager, code "
              "423)\n")
        << arguments;
  }
  // A clean removes nothing meanwhile. What the running operation works on (its record
  // names it) is no leftover: neither listed nor offered to a clean; any other leftover is
  // refused.
  writeFile(data("tmp/.tarsek_operation.plist"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
            "<key>workingItems</key><array><string>" +
                documents(placing) + "</string></array></dict></plist>");
  const CommandResult listed = tarsek("junk");
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.out.find("upload.tmp"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find(placing), std::string::npos) << listed.out;
  const CommandResult passedOver = tarsek("clean " + placing);
  EXPECT_EQ(passedOver.exitCode, 1) << passedOver.output;
  EXPECT_EQ(passedOver.err, "error: " + placing +
                                " is not a leftover of the backup folder; `tarsek junk` lists "
                                "them\n");
  const CommandResult all = tarsek("clean --all");
  EXPECT_EQ(all.exitCode, 1) << all.output;
  EXPECT_EQ(all.out.find(placing), std::string::npos) << all.out;
  EXPECT_EQ(all.err,
            "error: upload.tmp was not removed: Another backup, restore or import is running "
            "(domain BackupManager, code 423)\n");
  EXPECT_EQ(treeBelow(documents()), documentsBefore);

  // Its holder gone, what it recorded goes at the next start, and the rest runs.
  held.reset();
  const CommandResult imported = tarsek("import " + shellQuote(incoming));
  EXPECT_EQ(imported.exitCode, 0) << imported.output;
  EXPECT_FALSE(std::filesystem::exists(documents(placing)));
  const CommandResult cleaned = tarsek("clean upload.tmp");
  EXPECT_EQ(cleaned.exitCode, 0) << cleaned.output;
  const CommandResult deleted = tarsek("delete " + backupID);
  EXPECT_EQ(deleted.exitCode, 0) << deleted.output;
}

TEST_F(CommandLine, JunkListsEachKindAndCleanDeletesOnlyWhatItListed) {
  // A sound backup among the leftovers. It has to be missing from the scan and still verify at the
  // end.
  const std::string id = makeBackup("Keep");
  // Sets up one example of each kind of leftover. BROKEN has a sidecar but a damaged archive,
  // OTHER has an archive named for another application, and GONE has a sidecar whose archive is
  // missing. The last file looks like nothing the program makes, so the scan has to pass over it.
  expectPython(R"(
import datetime, os, plistlib, sys
root = sys.argv[1]
def meta(backup_id, zip_name):
    with open(os.path.join(root, '.%s.meta' % backup_id), 'wb') as f:
        plistlib.dump({'backupID': backup_id, 'backupName': backup_id, 'zipFileName': zip_name,
                       'isZipped': True, 'backupFolderName': 'x', 'size': 4,
                       'createdDate': datetime.datetime(2026, 1, 1)}, f)
def write(name, content):
    with open(os.path.join(root, name), 'wb') as f:
        f.write(content)
os.makedirs(os.path.join(root, 'tarsekbackup_Ghi chú_20261221-101500/Containers'))
write('stray.tarsekbackup', b'PK\x03\x04rest')
meta('BROKEN', 'com.example.notes_2026-01-01_10_00.tarsekbackup')
write('com.example.notes_2026-01-01_10_00.tarsekbackup', b'not a zip')
meta('OTHER', 'com.other.app_2026-01-01_10_00.tarsekbackup')
write('com.other.app_2026-01-01_10_00.tarsekbackup', b'PK\x03\x04rest')
meta('GONE', 'com.example.notes_2025-01-01_10_00.tarsekbackup')
write('.unreadable.meta', b'no plist')
write('upload.tmp', b'partial')
write('tarsekbackup_Ghi chú_20261221-101500.zip', b'PK')
write('.hidden', b'?')
write('my own notes.txt', b'the user keeps this')
)",
               {documents()});

  const CommandResult junk = tarsek("--json junk");
  ASSERT_EQ(junk.exitCode, 0) << junk.output;
  // The two dictionaries have to be equal, so an unexpected entry fails as much as a missing one.
  // The sound backup, the user's notes and the sidecars of BROKEN and OTHER are therefore shown
  // not to be listed.
  expectPython(R"(
import json, os, sys
root, items = sys.argv[1], json.loads(sys.argv[2])
found = {i['name']: (i['type'], i['reason']) for i in items}
assert found == {
    'tarsekbackup_Ghi chú_20261221-101500': ('folder', 'Thư mục tạm từ quá trình backup/restore'),
    'stray.tarsekbackup': ('file', 'Không có file .meta tương ứng'),
    'com.example.notes_2026-01-01_10_00.tarsekbackup': ('file', 'File bị hỏng hoặc không hoàn chỉnh'),
    'com.other.app_2026-01-01_10_00.tarsekbackup': ('file', 'Tên file không đúng định dạng (có thể từ app khác)'),
    '.GONE.meta': ('file', 'Thiếu file backup: com.example.notes_2025-01-01_10_00.tarsekbackup'),
    '.unreadable.meta': ('file', 'File meta không hợp lệ'),
    'upload.tmp': ('file', 'File tạm thời'),
    'tarsekbackup_Ghi chú_20261221-101500.zip': ('file', 'File zip tạm trong quá trình nén'),
    '.hidden': ('file', 'File ẩn không xác định'),
}, found
for i in items:
    assert set(i) == {'type', 'name', 'path', 'size', 'reason'}, i
    assert i['path'] == os.path.join(root, i['name']), i
assert next(i for i in items if i['name'] == 'upload.tmp')['size'] == '7 B'
)",
               {documents(), junk.out});

  // Names the scan does not list are refused, and nothing at all is deleted then.
  for (const std::string refused : {"'my own notes.txt'", "'upload.tmp' '../host/Bundle'",
                                    "'tarsekbackup_Ghi chú_20261221-101500/Containers'", ".."}) {
    // The second case mixes a listed name with one that is not. The command has to judge all names
    // before it deletes the first, or upload.tmp would be gone by the check below the loop.
    const CommandResult clean = tarsek("clean " + refused);
    EXPECT_EQ(clean.exitCode, 1) << refused;
    EXPECT_NE(clean.err.find("is not a leftover of the backup folder"), std::string::npos)
        << clean.err;
  }
  EXPECT_TRUE(testing::exists(documents("upload.tmp")));
  EXPECT_TRUE(testing::exists(host_ + "/Bundle/Info.plist"));

  const CommandResult one = tarsek("clean upload.tmp");
  EXPECT_EQ(one.exitCode, 0) << one.output;
  // The file holds the word partial, which is 7 bytes.
  EXPECT_EQ(one.out, "Removed upload.tmp (7 B)\n");
  EXPECT_FALSE(testing::exists(documents("upload.tmp")));
  // What a listed backup is made of stays, with the reason, however the scan judges it.
  const CommandResult all = tarsek("clean --all");
  EXPECT_EQ(all.exitCode, 0) << all.output;
  // None of these belongs to a backup that `tarsek list` shows, so --all may remove them without
  // being given their names.
  for (const std::string gone :
       {".hidden", "stray.tarsekbackup", ".unreadable.meta", "tarsekbackup_Ghi chú_20261221-101500",
        "tarsekbackup_Ghi chú_20261221-101500.zip"}) {
    EXPECT_FALSE(testing::exists(documents(gone))) << gone;
    EXPECT_NE(all.out.find("Removed " + gone + " ("), std::string::npos) << all.out;
  }
  // These belong to listed backups, so --all leaves them and says why. The sizes are those of the
  // planted contents: the four signature bytes and "rest" make 8, and "not a zip" makes 9.
  const struct {
    std::string name;
    std::string left;
  } kept[] = {
      {"com.other.app_2026-01-01_10_00.tarsekbackup",
       "Left com.other.app_2026-01-01_10_00.tarsekbackup (8 B): Tên file không đúng định dạng (có "
       "thể từ app khác); it belongs to backup OTHER (OTHER), which `tarsek list` shows; name it "
       "to remove it\n"},
      {"com.example.notes_2026-01-01_10_00.tarsekbackup",
       "Left com.example.notes_2026-01-01_10_00.tarsekbackup (9 B): File bị hỏng hoặc không hoàn "
       "chỉnh; it belongs to backup BROKEN (BROKEN), which `tarsek list` shows; name it to remove "
       "it\n"},
      {".GONE.meta", "Left .GONE.meta ("},  // its size is the property list's
  };
  for (const auto& [name, left] : kept) {
    EXPECT_TRUE(testing::exists(documents(name))) << name;
    EXPECT_NE(all.out.find(left), std::string::npos) << all.out;
  }
  EXPECT_NE(all.out.find("Thiếu file backup: com.example.notes_2025-01-01_10_00.tarsekbackup; it "
                         "belongs to backup GONE (GONE)"),
            std::string::npos)
      << all.out;
  EXPECT_EQ(readFile(documents("my own notes.txt")), "the user keeps this");
  EXPECT_EQ(tarsek("verify " + id).exitCode, 0);  // the real backup is untouched

  // Naming the file counts as the user's decision, so the command now removes what --all had left
  // in place.
  const CommandResult named = tarsek("clean com.other.app_2026-01-01_10_00.tarsekbackup");
  EXPECT_EQ(named.exitCode, 0) << named.output;
  EXPECT_FALSE(testing::exists(documents("com.other.app_2026-01-01_10_00.tarsekbackup")));
}

TEST_F(CommandLine, CleanupPendingRetriesTheFoldersLeftForLater) {
  // Just the first of the two folders is made. The second stands for one that was noted for
  // deletion but has since disappeared.
  writeFile(documents(".tarsek_trash_1/inner/file"), "left behind");
  const std::string preferences = data("Library/Preferences/com.example.notes.plist");
  // Adds its key to the existing settings instead of replacing them, so that the check at the end
  // can tell whether other settings survive.
  expectPython(R"(
import plistlib, sys
path, *pending = sys.argv[1:]
prefs = plistlib.load(open(path, 'rb'))
prefs['PendingCleanupFolders'] = pending
plistlib.dump(prefs, open(path, 'wb'))
)",
               {preferences, documents(".tarsek_trash_1"), documents(".tarsek_trash_2")});
  const CommandResult cleaned = tarsek("cleanup-pending");
  EXPECT_EQ(cleaned.exitCode, 0) << cleaned.output;
  // The folder that no longer exists counts as removed; otherwise its entry would wait for ever.
  EXPECT_EQ(cleaned.out, "2 folders waited for deletion; 2 removed, 0 still waiting\n");
  EXPECT_FALSE(testing::exists(documents(".tarsek_trash_1")));
  // An emptied list is taken out of the settings altogether, while the unrelated theme stays.
  expectPython(R"(
import plistlib, sys
prefs = plistlib.load(open(sys.argv[1], 'rb'))
assert 'PendingCleanupFolders' not in prefs and prefs['theme'] == 'dark', prefs
)",
               {preferences});
}

TEST_F(CommandLine, UsageErrorsExitTwo) {
  // Covers no command, an unknown one, missing arguments, too many arguments, a name given
  // together with --all, and an unknown option. Exit code 2 sets these apart from operations that
  // were understood but failed, which exit with 1.
  for (const std::string arguments :
       {"", "frobnicate", "restore", "export ID", "verify", "clean", "clean a --all", "list extra",
        "--bogus list", "delete a b"}) {
    const CommandResult result = tarsek(arguments);
    EXPECT_EQ(result.exitCode, 2) << arguments << ": " << result.output;
    // Usage errors leave standard output empty, so a script that reads it does not take an error
    // text for a result.
    EXPECT_EQ(result.out, "") << arguments;
  }
  // The variable is removed because the machine that runs the tests may have it set, and then the
  // command would find a host after all.
  const CommandResult noHost = run("env -u TARSEK_HOST " + pinnedCli() + " list");
  EXPECT_EQ(noHost.exitCode, 2);
  EXPECT_EQ(noHost.err, "error: no host folder: give --host DIR or set TARSEK_HOST\n");
  const CommandResult fromEnvironment =
      run("TARSEK_HOST=" + shellQuote(host_) + " " + pinnedCli() + " list");
  EXPECT_EQ(fromEnvironment.exitCode, 0) << fromEnvironment.output;
  EXPECT_NE(fromEnvironment.out.find("No backups in " + documents()), std::string::npos);
  EXPECT_EQ(tarsek("--help").exitCode, 0);
}

TEST_F(CommandLine, HelpVersionAndUnknownCommandsNeedNoHost) {
  // env takes assignments after its options, so the zone setting at the start of pinnedCli() still
  // reaches the command.
  const std::string bare = "env -u TARSEK_HOST " + pinnedCli() + " ";
  const CommandResult help = run(bare + "help");
  EXPECT_EQ(help.exitCode, 0) << help.output;
  // The two spellings are compared with each other and not with a fixed text, so the help can
  // change without breaking the test.
  EXPECT_EQ(help.out, run(bare + "--help").out);
  EXPECT_NE(help.out.find("  export "), std::string::npos) << help.out;
  const CommandResult exportHelp = run(bare + "help export");
  EXPECT_EQ(exportHelp.exitCode, 0) << exportHelp.output;
  EXPECT_EQ(exportHelp.out, run(bare + "export --help").out);
  EXPECT_NE(exportHelp.out.find("Usage: tarsek export "), std::string::npos) << exportHelp.out;
  const CommandResult version = run(bare + "--version");
  EXPECT_EQ(version.exitCode, 0) << version.output;
  // Looks for a digit only, so the test holds for every version number.
  EXPECT_NE(version.out.find_first_of("0123456789"), std::string::npos) << version.out;

  // The shell's printf turns \033 into a real escape character inside the argument. The message
  // has to show it as \x1B, or the terminal would obey it and clear the screen.
  const struct {
    std::string arguments;
    std::string error;
  } cases[] = {
      {"frobnicate", "error: unknown command \"frobnicate\"; `tarsek help` lists the commands\n"},
      {"--json frobnicate x",
       "error: unknown command \"frobnicate\"; `tarsek help` lists the "
       "commands\n"},
      {"help frobnicate",
       "error: unknown command \"frobnicate\"; `tarsek help` lists the "
       "commands\n"},
      {"\"$(printf '\\033[2Jx')\"",
       "error: unknown command \"\\x1B[2Jx\"; `tarsek help` lists the commands\n"},
      {"", "error: no command given; `tarsek help` lists the commands\n"},
  };
  for (const auto& [arguments, error] : cases) {
    const CommandResult result = run(bare + arguments);
    EXPECT_EQ(result.exitCode, 2) << arguments;
    EXPECT_EQ(result.out, "") << arguments;
    EXPECT_EQ(result.err, error) << arguments;
  }
}

TEST_F(CommandLine, ExportIntoAFolderTakesTheBackupsFileNameAndOverwritesNothing) {
  const CommandResult made = tarsek("backup Exported");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string id = idIn(made.out);
  // The 8 is the length of "  file: ", so the text that follows runs from the path's first
  // character to the end of its line.
  const size_t at = made.out.find("  file: ") + 8;
  const std::string file = made.out.substr(at, made.out.find('\n', at) - at);
  const std::string folder = dir_ / "out";
  std::filesystem::create_directory(folder);
  // Into a folder, the export keeps the archive's own file name. The same destination is thus
  // known in advance for the refusals below.
  const std::string exported = folder + "/" + std::filesystem::path(file).filename().string();

  const CommandResult into = tarsek("export " + id + " " + shellQuote(folder));
  EXPECT_EQ(into.exitCode, 0) << into.output;
  EXPECT_EQ(into.out, "Exported backup " + id + " to " + exported + "\n");
  EXPECT_EQ(readFile(exported), readFile(file));

  // Different content is put in place of the export, so an overwrite shows even though the backup
  // would write the same bytes as before.
  writeFile(exported, "the user's own file");
  writeFile(dir_ / "plain", "a file");
  // The first two rows reach the same existing file, once through its folder and once by its own
  // path. The other two have a parent that is missing and a parent that is a plain file.
  const struct {
    std::string destination;
    std::string error;
  } cases[] = {
      {folder, "error: " + exported + " already exists; delete it or give another destination\n"},
      {exported, "error: " + exported + " already exists; delete it or give another destination\n"},
      {dir_ / "none/copy.tarsekbackup", "error: cannot export to " +
                                            (dir_ / "none/copy.tarsekbackup") + ": the folder " +
                                            (dir_ / "none") + " does not exist\n"},
      {dir_ / "plain/copy.tarsekbackup", "error: cannot export to " +
                                             (dir_ / "plain/copy.tarsekbackup") + ": " +
                                             (dir_ / "plain") + " is not a folder\n"},
  };
  for (const auto& [destination, error] : cases) {
    const CommandResult refused = tarsek("export " + id + " " + shellQuote(destination));
    EXPECT_EQ(refused.exitCode, 1) << destination;
    EXPECT_EQ(refused.err, error) << destination;
  }
  EXPECT_EQ(readFile(exported), "the user's own file");
  // The refused export must not have made the missing folder on the way.
  EXPECT_FALSE(testing::exists(dir_ / "none"));
}

// Each command's output as hex, for the checks in Python.
std::string hexOf(const std::string& bytes) {
  std::string out;
  // Unsigned for the same reason as in any byte-wise hex output: a negative char would print as
  // eight digits instead of two.
  for (unsigned char c : bytes) {
    out += platform::format("%02x", c);
  }
  return out;
}

TEST_F(CommandLine, TablesShowCraftedNamesEscapedAndJsonKeepsThem) {
  // A backup name that clears the screen, starts a fake row and turns the text around; leftover
  // and log names with a title-setting sequence and bytes that are no UTF-8.
  const std::string name = "Evil\x1b[2J\nAAAAAAAA-0000-0000-0000-000000000000  fake\r\xe2\x80\xae!";
  makeBackup(name);
  writeFile(documents("x\x1b]0;owned\x07.tmp"), "t");
  writeFile(documents("\xff\xfe.tmp"), "t");
  writeFile(documents("BackupLogs/backup_\x1b[31m.log"), "log");

  // Each row gives the escaped form in which a table has to show the planted name: control
  // characters and the right-to-left override as escapes, and bytes that are no UTF-8 one by one
  // as \xFF and \xFE.
  const struct {
    std::string command;
    std::vector<std::string> shown;
  } cases[] = {
      {"list", {"Evil\\x1B[2J\\nAAAAAAAA-0000-0000-0000-000000000000  fake\\r\\u202E!"}},
      {"junk", {"x\\x1B]0;owned\\x07.tmp: ", "\\xFF\\xFE.tmp: "}},
      {"logs", {"  backup_\\x1B[31m.log\n"}},
  };
  for (const auto& [command, shown] : cases) {
    const CommandResult table = tarsek(command);
    ASSERT_EQ(table.exitCode, 0) << command << ": " << table.output;
    // Finding the escaped text is half of the check. The Python step after the loop also looks at
    // the whole output, so a raw control character elsewhere in the table is noticed.
    for (const std::string& text : shown) {
      EXPECT_NE(table.out.find(text), std::string::npos) << command << ": " << table.out;
    }
    // Valid UTF-8, one line per row, nothing a terminal acts on.
    expectPython(R"(
import sys, unicodedata
text = bytes.fromhex(sys.argv[1]).decode('utf-8')
bad = [c for c in text if c != '\n' and unicodedata.category(c) in ('Cc', 'Cf', 'Zl', 'Zp')]
assert not bad, bad
)",
                 {hexOf(table.out)});
  }
  const CommandResult listed = tarsek("list");
  // Two newlines are the table's heading and its one row. The newline within the name would make a
  // third if it were printed raw, and what follows it would look like another backup.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;

  // JSON has escapes of its own, so a program that reads it can get back the exact name, which the
  // tables do not promise.
  const CommandResult json = tarsek("--json list");
  const CommandResult junk = tarsek("--json junk");
  ASSERT_EQ(json.exitCode, 0) << json.output;
  ASSERT_EQ(junk.exitCode, 0) << junk.output;
  // The backup name has to come back unchanged. The file name of two invalid bytes cannot be
  // written in JSON, so each byte becomes the replacement character U+FFFD.
  expectPython(R"(
import json, sys
listed, junk, name = json.loads(sys.argv[1]), json.loads(sys.argv[2]), bytes.fromhex(sys.argv[3]).decode()
assert [b['backupName'] for b in listed] == [name], listed
names = {i['name'] for i in junk}
assert 'x\x1b]0;owned\x07.tmp' in names and '\ufffd\ufffd.tmp' in names, names
)",
               {json.out, junk.out, hexOf(name)});
}

TEST_F(CommandLine, CommandsThatOnlyReadLeaveAMissingContainerAlone) {
  const std::string id = makeBackup("Elsewhere");
  const std::string copy = dir_ / "copy.tarsekbackup";
  // Exported before the container goes, so verify still has an archive to read afterwards.
  ASSERT_EQ(tarsek("export " + id + " " + shellQuote(copy)).exitCode, 0);
  std::filesystem::remove_all(host_ + "/Data");
  // Describes the tree without Data in it, so a command that quietly made the folder again would
  // change the description.
  const std::string before = testing::describeTree(host_);
  for (const std::string& command :
       std::vector<std::string>{"list", "--json list", "junk", "logs", "verify " + shellQuote(copy),
                                "export " + id + " " + shellQuote(dir_ / "again.tarsekbackup")}) {
    const CommandResult result = tarsek(command);
    // The export needs an archive that went with the container, so it fails. The others find
    // nothing to list, or read the copy outside the host, and succeed.
    EXPECT_EQ(result.exitCode, command.starts_with("export") ? 1 : 0)
        << command << ": " << result.output;
    EXPECT_EQ(testing::describeTree(host_), before) << command;
  }
  // A command that writes makes what it needs.
  const CommandResult made = tarsek("backup Again");
  EXPECT_EQ(made.exitCode, 0) << made.output;
  EXPECT_TRUE(testing::exists(documents("." + idIn(made.out) + ".meta")));
}

TEST_F(CommandLine, FailedOperationsExitOneWithTheEnginesText) {
  // The first file begins like a ZIP archive but has the wrong extension; the second has the right
  // extension but no archive in it. Each therefore meets a different refusal.
  writeFile(dir_ / "notes.zip", "PK\x03\x04");
  writeFile(dir_ / "fake.tarsekbackup", "not an archive");
  const std::string missingID = "00000000-0000-0000-0000-000000000000";
  // The whole error line is compared, with its domain and code, so these texts are part of what
  // the command promises. The last row asks for a log by a path that leaves the log folder, and
  // gets the same answer as for a log that does not exist.
  const struct {
    std::string arguments;
    std::string error;
  } cases[] = {
      {"restore " + missingID, "error: Backup not found (domain BackupManager, code 404)\n"},
      {"delete " + missingID, "error: Backup not found (domain BackupManager, code 404)\n"},
      {"export " + missingID + " out",
       "error: Backup not found (domain BackupManager, code 404)\n"},
      {"import " + shellQuote(dir_ / "none.tarsekbackup"),
       "error: File không tồn tại (domain BackupManager, code 404)\n"},
      {"import " + shellQuote(dir_ / "notes.zip"),
       "error: Chỉ hỗ trợ file .tarsekbackup (domain BackupManager, code 400)\n"},
      {"import " + shellQuote(dir_ / "fake.tarsekbackup"),
       "error: Failed to unzip (domain ZipHelper, code 500)\n"},
      {"verify " + missingID,
       "error: no backup has the ID " + missingID + " and no file is at that path\n"},
      {"logs backup_none.log",
       "error: no log file named backup_none.log in " + documents("BackupLogs") + "\n"},
      {"logs ../../Bundle/Info.plist",
       "error: no log file named ../../Bundle/Info.plist in " + documents("BackupLogs") + "\n"},
  };
  for (const auto& [arguments, error] : cases) {
    const CommandResult result = tarsek(arguments);
    EXPECT_EQ(result.exitCode, 1) << arguments << ": " << result.output;
    EXPECT_EQ(result.err, error) << arguments;
  }
  // An ID that climbs out of the backup folder names no backup, even where a sidecar-shaped
  // file lies at the end of the climb.
  expectPython(R"(
import datetime, plistlib, sys
plistlib.dump({'backupID': 'x', 'backupName': 'x', 'createdDate': datetime.datetime(2026, 1, 1),
               'isZipped': True, 'zipFileName': '../Library/Preferences/com.example.notes.plist'},
              open(sys.argv[1], 'wb'))
)",
               {data("planted.meta")});
  // A sidecar's name is a dot, the ID and .meta. Put together without a check, this ID would give
  // Documents/./../planted.meta, which is the file planted above in Data.
  const CommandResult climbing = tarsek("delete /../planted");
  EXPECT_EQ(climbing.exitCode, 1);
  EXPECT_EQ(climbing.err, "error: Backup not found (domain BackupManager, code 404)\n");
  // The planted sidecar names the preferences file as its archive, so a delete that believed it
  // would have removed both files.
  EXPECT_TRUE(testing::exists(data("Library/Preferences/com.example.notes.plist")));
  EXPECT_TRUE(testing::exists(data("planted.meta")));
  const CommandResult noHost =
      run(pinnedCli() + " --host " + shellQuote(dir_ / "nowhere") + " list");
  // A host that was named but cannot be opened is a failed operation with exit code 1, unlike the
  // missing --host option, which is a usage error with 2.
  EXPECT_EQ(noHost.exitCode, 1);
  EXPECT_NE(noHost.err.find("Bundle/Info.plist"), std::string::npos) << noHost.err;
}

// The command line opens the host itself and resolves `verify`'s argument as an ID or a path.
// A file-size limit stands in for a disk that fills: writes past it fail (SIGXFSZ is ignored,
// so the write reports the error instead of ending the process).
TEST_F(CommandLine, BackupOnAFillingDiskFailsAndSaysWhyLeavingEarlierBackups) {
  const CommandResult before = tarsek("backup Before");
  ASSERT_EQ(before.exitCode, 0) << before.output;
  writeFile(documents("Videos/clip.mov"), std::string(8u << 20, '\0'));
  const auto limited = [&](int blocks, const std::string& arguments) {
    return run(platform::format("trap '' XFSZ; ulimit -f %d; ", blocks) + pinnedCli() + " --host " +
               shellQuote(host_) + " " + arguments);
  };
  const auto expectOnlyBefore = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(documents())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(platform::hasPrefix(name, "tarsekbackup_")) << name;
    }
    const CommandResult listed = tarsek("list");
    EXPECT_NE(listed.out.find("Before"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("Clipped"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("Doomed"), std::string::npos) << listed.out;
    expectPython(R"(
import glob, sys, zipfile
[path] = glob.glob(sys.argv[1] + "/*.tarsekbackup")
assert zipfile.ZipFile(path).testzip() is None
)",
                 {documents()});
  };
  // 2 MiB: the streamed copy of the clip cannot be written past the limit. A backup without
  // the clip would pass for a whole one, so there is none: the write's error is printed.
  const CommandResult clipped = limited(4096, "backup Clipped");
  EXPECT_EQ(clipped.exitCode, 1) << clipped.output;
  EXPECT_EQ(clipped.err,
            "error: The file \u201cclip.mov\u201d couldn\u2019t be written. (File too large) "
            "(domain NSCocoaErrorDomain, code 512)\n");
  expectOnlyBefore();

  // 8 KiB, without the clip: every file fits, the archive itself cannot be written. The
  // packer's error is printed, and nothing of the backup is left.
  std::filesystem::remove(documents("Videos/clip.mov"));
  const CommandResult failed = limited(16, "backup Doomed");
  EXPECT_EQ(failed.exitCode, 1) << failed.output;
  EXPECT_EQ(failed.err, "error: Failed to create zip (domain ZipHelper, code 500)\n");
  expectOnlyBefore();
}

TEST_F(CommandLine, NamesFromFilesThatLeaveTheContainerAreRefused) {
  // A folder outside the host whose state can be compared later, to show that no name led a
  // command there.
  const testing::MarkerFolder marker;
  // Four steps up from Documents pass Data, the host and the test's folder, and end in the folder
  // that holds the test's folder.
  const std::string climb = "../../../../" + marker.name();
  expectPython(R"(
import datetime, plistlib, sys
plistlib.dump({'backupID': 'planted', 'backupName': 'x',
               'createdDate': datetime.datetime(2026, 1, 1), 'isZipped': True,
               'zipFileName': sys.argv[2] + '/victim.txt', 'backupFolderName': 'f'},
              open(sys.argv[1], 'wb'))
)",
               {documents(".planted.meta"), climb});
  // A sidecar whose archive name leaves the backup folder is treated as if it were not there, so
  // its ID is unknown to verify and to export alike.
  const CommandResult verified = tarsek("verify planted");
  EXPECT_EQ(verified.exitCode, 1) << verified.output;
  EXPECT_EQ(verified.err, "error: no backup has the ID planted and no file is at that path\n");
  const CommandResult exported = tarsek("export planted " + shellQuote(dir_ / "out"));
  EXPECT_EQ(exported.exitCode, 1) << exported.output;
  EXPECT_FALSE(testing::exists(dir_ / "out"));
  const CommandResult listed = tarsek("--json junk");
  // The scan lists the same sidecar as invalid, which gives the user a way to see and remove it.
  EXPECT_NE(listed.out.find("\"reason\": \"File meta không hợp lệ\""), std::string::npos)
      << listed.out;

  // An identifier that would put the preferences and backup files elsewhere: refused before
  // anything is written.
  expectPython(R"(
import plistlib, sys
info = plistlib.load(open(sys.argv[1], 'rb'))
info['CFBundleIdentifier'] = sys.argv[2] + '/x'
plistlib.dump(info, open(sys.argv[1], 'wb'))
)",
               {host_ + "/Bundle/Info.plist", climb});
  // Taken after the identifier was changed, so the comparison shows just what the refused backup
  // does.
  const std::string before = testing::describeTree(dir_.path());
  const CommandResult backup = tarsek("backup");
  EXPECT_EQ(backup.exitCode, 1) << backup.output;
  EXPECT_TRUE(platform::hasPrefix(backup.err, "error: " + host_ +
                                                  "/Bundle/Info.plist has "
                                                  "CFBundleIdentifier \"" +
                                                  climb + "/x\""))
      << backup.err;
  EXPECT_TRUE(platform::hasSuffix(backup.err, "(domain TarsekHost, code 400)\n")) << backup.err;
  EXPECT_EQ(testing::describeTree(dir_.path()), before);
  // The marker lies outside the tree described above, so it needs a check of its own.
  EXPECT_TRUE(marker.unchanged()) << testing::describeTree(marker.path());
}

TEST_F(CommandLine, ProgressBarGoesToATerminalOnStderrOnly) {
  // stderr on a pseudo-terminal, stdout on a pipe, as in `tarsek backup > result.txt`.
  const std::string script = R"(
import os, pty, subprocess, sys, threading
master, slave = pty.openpty()
seen = bytearray()
def drain():
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            return
        if not chunk:
            return
        seen.extend(chunk)
reader = threading.Thread(target=drain)
reader.start()
done = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=slave)
os.close(slave)
reader.join()
sys.stdout.write('exit=%d\n--stdout--\n%s--terminal--\n%s' % (
    done.returncode, done.stdout.decode(), seen.decode()))
)";
  // The script runs the command with its error output on the terminal and prints exit code,
  // standard output and terminal text as three marked parts. A thread reads the terminal
  // meanwhile, since a command that writes more than the terminal can hold would otherwise wait
  // for ever.
  const auto onTerminal = [&](const std::vector<std::string>& arguments) {
    // No shell is involved here, so env sets the zone, and the arguments need no quoting.
    std::vector<std::string> args{
        "env", std::string(platform::kTimeZoneSettingVariable) + "=" + testing::kTestTimeZone,
        cli(), "--host", host_};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return runPython(script, args).out;
  };
  const std::string shown = onTerminal({"backup", "Shown"});
  // Splits at the marker, so a percent sign or a bar can be assigned to the stream it was written
  // to.
  const size_t terminal = shown.find("--terminal--\n");
  ASSERT_NE(terminal, std::string::npos) << shown;
  const std::string stdoutPart = shown.substr(0, terminal);
  const std::string terminalPart = shown.substr(terminal);
  EXPECT_NE(stdoutPart.find("exit=0\n"), std::string::npos) << shown;
  EXPECT_NE(stdoutPart.find("Created backup "), std::string::npos);
  // The bar shows percentages, so a % here would mean that it had also gone into the redirected
  // output.
  EXPECT_EQ(stdoutPart.find('%'), std::string::npos) << stdoutPart;
  // The carriage return and the erase sequence redraw the bar on the same line, which is why each
  // state begins with them.
  EXPECT_NE(
      terminalPart.find("\r\033[KHoàn thành! [########################] 100% Backup thành công"),
      std::string::npos)
      << terminalPart;
  EXPECT_NE(terminalPart.find("[#"), std::string::npos);

  const std::string quiet = onTerminal({"--quiet", "verify", idIn(stdoutPart)});
  EXPECT_NE(quiet.find("exit=0\n"), std::string::npos) << quiet;
  // With --quiet the terminal part ends right after its marker, although standard error is a
  // terminal and a bar could have been drawn.
  EXPECT_EQ(quiet.substr(quiet.find("--terminal--\n")), "--terminal--\n");
}

TEST_F(CommandLine, TheZoneSettingDecidesLocalTimesWhateverTzSays) {
  const std::string id = makeBackup("Zoned");
  // In each row the setting and TZ differ, so output that followed TZ would show the wrong hour.
  // Three of the zones have offsets that are not whole hours, at least for part of the year, which
  // catches rounding; the last row leaves TZ unset.
  const struct {
    const char* setting;
    const char* tz;
  } cases[] = {
      {"America/St_Johns", "Asia/Tokyo"},
      {"Asia/Kolkata", "America/St_Johns"},
      {"Australia/Lord_Howe", "UTC"},
      {"Europe/Berlin", nullptr},
  };
  for (const auto& [setting, tz] : cases) {
    // Built without pinnedCli(), which would set the tests' own zone. Both beginnings, TZ=... and
    // env -u TZ, may be followed by the second assignment.
    const std::string prefix = std::string(tz ? "TZ=" + shellQuote(tz) : "env -u TZ") + " " +
                               platform::kTimeZoneSettingVariable + "=" + shellQuote(setting) +
                               " " + shellQuote(cli()) + " --host " + shellQuote(host_);
    const CommandResult listed = run(prefix + " --json list");
    const CommandResult table = run(prefix + " list");
    ASSERT_EQ(listed.exitCode, 0) << setting << ": " << listed.output;
    ASSERT_EQ(table.exitCode, 0) << setting << ": " << table.output;
    // Takes the UTC date from the sidecar and converts it with Python's own zone data. The JSON
    // has to carry the offset as well, while the table shows the local time alone, between double
    // spaces, in the row that starts with the ID.
    expectPython(R"(
import datetime, json, plistlib, sys, zoneinfo
sidecar, zone, listed, table, backup_id = sys.argv[1:]
utc = plistlib.load(open(sidecar, 'rb'))['createdDate']
local = utc.replace(microsecond=0, tzinfo=datetime.timezone.utc).astimezone(zoneinfo.ZoneInfo(zone))
item = json.loads(listed)[0]
assert item['createdDate'] == local.isoformat(), (zone, item, local)
row = next(line for line in table.splitlines() if line.startswith(backup_id))
assert '  ' + local.strftime('%Y-%m-%d %H:%M:%S') + '  ' in row, (zone, row, local)
)",
                 {documents("." + id + ".meta"), setting, listed.out, table.out, id});
  }

  // An unknown zone is a usage error. Going on with another zone would print times that look right
  // but are wrong.
  const CommandResult misspelt =
      run(std::string(platform::kTimeZoneSettingVariable) + "=Mars/Olympus_Mons " +
          shellQuote(cli()) + " --host " + shellQuote(host_) + " list");
  EXPECT_EQ(misspelt.exitCode, 2);
  EXPECT_EQ(misspelt.out, "");
  EXPECT_TRUE(platform::hasPrefix(
      misspelt.err, "error: TARSEK_TIME_ZONE: unknown time zone \"Mars/Olympus_Mons\""))
      << misspelt.err;
}

TEST_F(CommandLine, LogsListsTheLogFilesAndPrintsOne) {
  makeBackup("Logged");
  const CommandResult listed = tarsek("--json logs");
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  // A backup leaves both its own log and a lifecycle log. The script checks the sizes against the
  // files and prints one backup log's name for the next step.
  const CommandResult checked = runPython(R"(
import json, os, sys
logs = json.loads(sys.argv[1])
names = [l['name'] for l in logs]
assert any(n.startswith('backup_') for n in names), names
assert any(n.startswith('tarsek_lifecycle_') for n in names), names
for l in logs:
    assert l['size'] == os.path.getsize(os.path.join(sys.argv[2], l['name'])), l
sys.stdout.write(next(n for n in names if n.startswith('backup_')))
)",
                                          {listed.out, documents("BackupLogs")});
  ASSERT_EQ(checked.exitCode, 0) << checked.output;
  const CommandResult shown = tarsek("logs " + checked.out);
  EXPECT_EQ(shown.exitCode, 0);
  // The log is printed byte for byte, with nothing added before or after it.
  EXPECT_EQ(shown.out, readFile(documents("BackupLogs/" + checked.out)));
  EXPECT_NE(shown.out.find("=== Starting Optimized Backup ==="), std::string::npos);
}

}  // namespace
}  // namespace tarsek
