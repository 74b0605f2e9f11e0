#include "core/restore.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "archive/bundle_packer.h"
#include "archive/parallel_unzip.h"
#include "archive/zip_helper.h"
#include "cloud/cloud_credentials.h"
#include "core/backup_checks.h"
#include "core/catalogue.h"
#include "core/copy_engine.h"
#include "core/progress_reporter.h"
#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "logging/log_view_controller.h"
#include "platform/clock.h"
#include "platform/file_manager.h"
#include "platform/settings.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "tarsek/errors.h"

namespace tarsek {

namespace plist = platform::plist;
namespace syslog = platform::syslog;
using platform::appendingPathComponent;
using platform::format;

namespace {

// What Library never takes back from a backup.
const std::vector<std::string> kLibrarySkipPatterns{".Trash", "Caches/", "*.lock", "*.tmp"};

bool isFolder(const std::optional<platform::FileAttributes>& attributes) {
  return attributes && attributes->type == platform::FileType::directory;
}

std::string asciiLowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

}  // namespace

BackupRestore::BackupRestore(const EngineContext& context, platform::Settings& defaults,
                             Catalogue& catalogue, CopyEngine& copyEngine,
                             KeychainSnapshot& keychain)
    : context_(context),
      defaults_(defaults),
      catalogue_(catalogue),
      copyEngine_(copyEngine),
      journal_(context, keychain) {}

void BackupRestore::addLog(const std::string& message) {
  context_.logger.addLog(message);
}

void BackupRestore::recoverAtStart() {
  journal_.recoverAtStart();
}

bool BackupRestore::copyWholeTree(const std::string& from, const std::string& to, Error* error) {
  platform::FileManager& files = context_.files;
  Error failure;
  // What is copied holds keychain items: only the owner may read it, as when it is unpacked.
  if (!files.createDirectory(to, true, &failure, platform::kOwnerOnlyFolderMode)) {
    setError(error,
             errors::kRestoreUnpackFailed.error(format(errors::kRestoreUnpackFailed.description,
                                                       failure.localizedDescription.c_str())));
    return false;
  }
  auto walker = files.enumerator(from);
  if (!walker) {
    setError(error, errors::kRestoreUnpackFailed.error(
                        format(errors::kRestoreUnpackFailed.description, from.c_str())));
    return false;
  }
  while (auto relative = walker->nextObject()) {
    const std::string source = appendingPathComponent(from, *relative);
    const std::string destination = appendingPathComponent(to, *relative);
    const auto attributes = files.attributesOfItem(source, &failure);
    bool copied = false;
    if (!attributes) {
      copied = false;
    } else if (attributes->type == platform::FileType::directory) {
      copied = files.createDirectory(destination, false, &failure, platform::kOwnerOnlyFolderMode);
    } else if (attributes->type == platform::FileType::regular) {
      copied = files.copyItem(source, destination, &failure, platform::kOwnerOnlyFileMode);
    } else {
      syslog::writef(attributes->type == platform::FileType::symbolicLink
                         ? "[BackupManager] Skipping symbolic link: %s"
                         : "[BackupManager] Skipping special file: %s",
                     relative->c_str());
      continue;
    }
    if (!copied) {
      setError(
          error,
          errors::kRestoreUnpackFailed.error(format(
              errors::kRestoreUnpackFailed.description,
              format("%s: %s", relative->c_str(), failure.localizedDescription.c_str()).c_str())));
      return false;
    }
  }
  return true;
}

std::optional<std::string> BackupRestore::copyFolderBackup(const std::string& folderName,
                                                           Error* error) {
  // A backup kept as a folder in the backup root is copied whole first, so that the swap
  // moves only copies.
  platform::FileManager& files = context_.files;
  const std::string folder = appendingPathComponent(context_.paths.backupRoot, folderName);
  bool isDirectory = false;
  if (folderName.empty() || !files.fileExists(folder, &isDirectory) || !isDirectory) {
    addLog(format("ERROR: Backup data not found at: %s", folder.c_str()));
    *error = errors::kBackupDataNotFound.error();
    return std::nullopt;
  }
  const std::string copy = appendingPathComponent(journal_.restoreTempPath(), folderName);
  if (!copyWholeTree(folder, copy, error)) {
    addLog(format("ERROR: %s", error->localizedDescription.c_str()));
    return std::nullopt;
  }
  return copy;
}

std::optional<Error> BackupRestore::unzipBackup(const std::string& zipFileName,
                                                const std::string& folderName,
                                                archive::UnpackResult* pass) {
  platform::FileManager& files = context_.files;
  const std::string restoreTemp = journal_.restoreTempPath();
  addLog("Extracting zip...");
  context_.progress.report("Giải nén...", 0.1f, "Đang giải nén backup...");
  const std::string zipPath = appendingPathComponent(context_.paths.backupRoot, zipFileName);
  // The steps of ZipHelper::unzipFileAtPath, keeping the list of entries it passed over.
  const std::vector<EntryProblem>& problems = pass->problems;
  std::optional<Error> unzipFailure;
  if (!files.fileExists(zipPath)) {
    unzipFailure = zip_errors::kZipNotFound.error();
  } else {
    // What is unpacked holds keychain items: only the owner may enter the folder.
    archive::UnpackOptions options;
    // restore_temp is emptied first and thrown away unless every entry comes through.
    options.writeInPlace = true;
    // The data folder's digest is computed as the entries are inflated, so that the files are
    // not read again for it.
    options.digestFolder = [&](platform::FileManager& outline, const std::string& root) {
      return dataFolderToDigest(outline, root, folderName);
    };
    // Library's files are renamed over their namesakes, which makes the file system write them
    // out then, and the log's sync at the end wait for them.
    options.writeOutInDigestFolder = {"Library"};
    // Checked on the central directory that the pass reads anyway.
    std::optional<Error> full;
    options.beforeInflating = [&](uint64_t declared) {
      full = ZipHelper::roomFor(declared, restoreTemp, files);
      return !full;
    };
    archive::UnpackResult& unpacked = *pass;
    syslog::writef("[BundlePacker] Unzipping %s to %s", zipPath.c_str(), restoreTemp.c_str());
    if (!files.createDirectory(restoreTemp, true, nullptr, platform::kOwnerOnlyFolderMode) ||
        !archive::ParallelUnzip::unzip(zipPath, restoreTemp, files, options, &unpacked)) {
      unzipFailure = full ? *full : ZipHelper::unzipFailure(unpacked.problems);
    }
  }
  if (unzipFailure) {
    addLog(format("ERROR: Unzip failed: %s", unzipFailure->localizedDescription.c_str()));
    return unzipFailure;
  }
  // Only a backup unpacked whole is restored: an entry that is damaged or could not be written
  // (a full disk) would leave its file out of the items that replace the current ones.
  if (!problems.empty()) {
    for (const EntryProblem& problem : problems) {
      addLog(format("ERROR: Cannot unpack %s: %s", problem.entry.c_str(), problem.problem.c_str()));
    }
    return errors::kRestoreEntryDamaged.error(format(errors::kRestoreEntryDamaged.description,
                                                     problems.front().entry.c_str(),
                                                     problems.front().problem.c_str()));
  }
  return std::nullopt;
}

std::optional<std::string> BackupRestore::unpack(const std::optional<std::string>& zipFileName,
                                                 const std::string& folderName,
                                                 archive::UnpackResult* pass, Error* error) {
  platform::FileManager& files = context_.files;
  const std::string restoreTemp = journal_.restoreTempPath();
  // What an earlier restore left there must not mix with this backup's files.
  Error unzipError;
  // Looked at without following: a link planted there goes as the link itself.
  if (files.attributesOfItem(restoreTemp) && !files.removeItem(restoreTemp, &unzipError)) {
    addLog(format("ERROR: Cannot clear %s: %s", restoreTemp.c_str(),
                  unzipError.localizedDescription.c_str()));
    setError(error, unzipError);
    return std::nullopt;
  }
  const auto failed = [&](const Error& failure) {
    files.discardItem(restoreTemp);
    setError(error, failure);
    return std::nullopt;
  };
  if (!zipFileName) {
    Error copyError;
    if (auto copy = copyFolderBackup(folderName, &copyError)) {
      return copy;
    }
    return failed(copyError);
  }
  if (const auto unzipFailure = unzipBackup(*zipFileName, folderName, pass)) {
    return failed(*unzipFailure);
  }
  const std::string staging = appendingPathComponent(restoreTemp, folderName);
  bool isDirectory = false;
  if (folderName.empty() || !files.fileExists(staging, &isDirectory) || !isDirectory) {
    addLog(format("ERROR: Backup data not found at: %s", staging.c_str()));
    return failed(errors::kBackupDataNotFound.error());
  }
  return staging;
}

void BackupRestore::plan(Section section, const std::string& source, bool isFile,
                         const std::string& target, const std::string& tag,
                         std::vector<Planned>* planned) {
  planAll({{section, source, isFile, {{}, target, {}}}}, tag, planned);
}

void BackupRestore::planAll(std::vector<Planned> items, const std::string& tag,
                            std::vector<Planned>* planned) {
  std::vector<char> links(items.size(), 0);
  RestoreJournal::forEachByFolder(
      items.size(), [&](size_t i) -> const std::string& { return items[i].change.target; },
      [&](size_t i) {
        const auto current = context_.files.attributesOfItem(items[i].change.target);
        links[i] = current && current->type == platform::FileType::symbolicLink ? 1 : 0;
        items[i].change = RestoreJournal::changeFor(items[i].change.target, tag);
      });
  for (size_t i = 0; i < items.size(); ++i) {
    if (links[i] != 0) {
      syslog::writef("[BackupManager] Replacing symbolic link: %s", items[i].change.target.c_str());
    }
    planned->push_back(std::move(items[i]));
  }
}

bool BackupRestore::leaveOutCloudSecrets(const std::string& backedUpLibrary, Error* error) {
  platform::FileManager& files = context_.files;
  const std::string library = appendingPathComponent(context_.paths.appData, "Library");
  const std::string& current = defaults_.path();
  if (!platform::isStrictlyInside(current, library)) {
    return true;  // a store that no restore replaces
  }
  // On a volume that ignores case, a name that differs only in case replaces the same file,
  // so every such name in the backup is looked at.
  const std::string wanted = asciiLowercase(current.substr(library.size() + 1));
  std::vector<std::string> copies;
  if (auto walker = files.enumerator(backedUpLibrary)) {
    while (auto relative = walker->nextObject()) {
      const std::string name = asciiLowercase(*relative);
      if (name == wanted) {
        copies.push_back(appendingPathComponent(backedUpLibrary, *relative));
      } else if (!platform::hasPrefix(wanted, name + "/")) {
        walker->skipDescendants();
      }
    }
  }
  for (const std::string& staged : copies) {
    // Read as the settings store reads it: what it would not find there, it would not find in
    // the restored file either.
    std::optional<plist::Dictionary> values = plist::readDictionary(files, staged);
    if (!values) {
      continue;
    }
    const size_t removed = std::erase_if(
        *values, [](const auto& entry) { return CloudCredentials::isSecretKey(entry.first); });
    if (removed == 0) {
      continue;
    }
    // The file keeps the permissions it was unpacked with.
    const auto attributes = files.attributesOfItem(staged);
    const mode_t mode = attributes ? static_cast<mode_t>(attributes->permissions & 07777)
                                   : platform::kOwnerOnlyFileMode;
    Error writeError;
    if (!plist::writeFile(files, staged, plist::Value(std::move(*values)), &writeError, mode)) {
      setError(error, errors::kRestorePrepareFailed.error(
                          format(errors::kRestorePrepareFailed.description, current.c_str(),
                                 writeError.localizedDescription.c_str())));
      return false;
    }
    addLog(format("Left out %lu cloud credentials found in the backup's preferences",
                  static_cast<unsigned long>(removed)));
  }
  return true;
}

bool BackupRestore::planLibrary(const std::string& backedUp, const std::string& tag,
                                std::vector<Planned>* planned, Error* error) {
  platform::FileManager& files = context_.files;
  // What Library never takes back goes from the unpacked copy first, so that a folder that
  // comes whole brings none of it.
  std::vector<std::string> skipped;
  if (auto walker = files.enumerator(backedUp)) {
    while (auto relative = walker->nextObject()) {
      if (CopyEngine::matchesSkipPattern(*relative, kLibrarySkipPatterns)) {
        walker->skipDescendants();
        skipped.push_back(appendingPathComponent(backedUp, *relative));
      }
    }
  }
  for (const std::string& path : skipped) {
    Error removeError;
    if (!files.removeItem(path, &removeError)) {
      setError(error, errors::kRestorePrepareFailed.error(
                          format(errors::kRestorePrepareFailed.description, path.c_str(),
                                 removeError.localizedDescription.c_str())));
      return false;
    }
  }
  const std::string library = appendingPathComponent(context_.paths.appData, "Library");
  if (!isFolder(files.attributesOfItem(library))) {
    plan(Section::library, backedUp, false, library, tag, planned);
    return true;
  }
  std::vector<Planned> items;
  auto walker = files.enumerator(backedUp);
  if (!walker) {
    setError(error, errors::kRestorePrepareFailed.error(
                        format(errors::kRestorePrepareFailed.description, backedUp.c_str(),
                               "the folder cannot be read")));
    return false;
  }
  while (auto relative = walker->nextObject()) {
    const std::string source = appendingPathComponent(backedUp, *relative);
    // The walk knows each item's type already; the file system is asked only when it does not.
    std::optional<platform::FileType> type = walker->lastObjectType();
    if (!type) {
      if (const auto attributes = files.attributesOfItem(source)) {
        type = attributes->type;
      }
    }
    if (type != platform::FileType::directory && type != platform::FileType::regular) {
      continue;  // unpacking makes only folders and files
    }
    const std::string target = appendingPathComponent(library, *relative);
    if (type == platform::FileType::directory) {
      if (isFolder(files.attributesOfItem(target))) {
        continue;  // the folder stays; its files are looked at one by one
      }
      walker->skipDescendants();
    }
    items.push_back(
        {Section::library, source, type == platform::FileType::regular, {{}, target, {}}});
  }
  planAll(std::move(items), tag, planned);
  return true;
}

void BackupRestore::removeRestoreTemp() {
  // What unpacking made and the swap did not take is mostly folders: they go side by side.
  platform::FileManager& files = context_.files;
  const std::string restoreTemp = journal_.restoreTempPath();
  Error removeError;
  if (files.attributesOfItem(restoreTemp) &&
      !files.removeItemInParallel(
          restoreTemp, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())),
          &removeError)) {
    files.discardItem(restoreTemp);
  }
}

bool BackupRestore::finishEarlierRestore(Error* error) {
  // An earlier restore that did not finish is finished or undone first: its journal and the
  // keychain items it still needs must not be overwritten by this one's.
  journal_.recoverInterruptedRestore();
  if (context_.files.attributesOfItem(journal_.journalPath())) {
    addLog("ERROR: An earlier restore could not be finished");
    setError(error,
             errors::kRestoreJournalFailed.error(format(errors::kRestoreJournalFailed.description,
                                                        "an earlier restore is not finished yet")));
    return false;
  }
  return true;
}

std::optional<Error> BackupRestore::checkUnpacked(const std::string& folderName,
                                                  const archive::UnpackResult& pass,
                                                  std::string* dataFolder) {
  platform::FileManager& files = context_.files;
  addLog("Locating backup data...");
  // The checks of `verify`, on what was unpacked; the digest mostly comes from the pass.
  const BackupCheck check = checkBackup(
      files, journal_.restoreTempPath(), folderName, pass,
      [&](const std::string& folder) { return copyEngine_.calculateIntegrityHash(folder); });
  const layout::DataLocation& location = check.location;
  addLog(format("Found %lu containers", static_cast<unsigned long>(location.containers.size())));
  if (location.containers.empty()) {
    addLog("ERROR: No container found");
    return errors::kRestoreNoContainer.error();
  }
  addLog(format("Using container: %s", location.containers.front().c_str()));
  addLog(format("Found %lu timestamps", static_cast<unsigned long>(location.timestamps.size())));
  if (location.timestamps.empty()) {
    addLog("ERROR: No backup data found");
    return errors::kRestoreNoData.error();
  }
  *dataFolder = location.dataFolder;
  addLog(format("Data path: %s", dataFolder->c_str()));

  // A backup without a digest file (made before digests, or elsewhere) is restored with a
  // warning; one whose data does not match its digest, or that lacks any other part, is
  // refused: what it would put over the current data is not what was backed up.
  addLog("Verifying backup integrity...");
  const bool noDigest =
      std::any_of(check.problems.begin(), check.problems.end(),
                  [](const BackupProblem& p) { return p.kind == BackupProblem::Kind::noDigest; });
  if (const BackupProblem* refusal = check.refusal()) {
    if (refusal->kind == BackupProblem::Kind::digestMismatch) {
      addLog("WARNING: Integrity check failed - backup may be corrupted");
    }
    addLog(format("ERROR: Backup is damaged: %s", refusal->description().c_str()));
    return refusal->kind == BackupProblem::Kind::dataMissing
               ? errors::kRestoreNoData.error()
               : errors::kRestoreEntryDamaged.error(format(errors::kRestoreEntryDamaged.description,
                                                           refusal->where.c_str(),
                                                           refusal->what.c_str()));
  }
  addLog(noDigest ? "WARNING: Integrity check failed - backup may be corrupted"
                  : "Integrity verified");
  return std::nullopt;
}

void BackupRestore::planDocuments(const std::string& backedUpDocuments, const std::string& tag,
                                  std::vector<Planned>* planned) {
  // Each top-level item of the backup replaces its namesake whole.
  platform::FileManager& files = context_.files;
  for (const std::string& item :
       files.contentsOfDirectory(backedUpDocuments).value_or(std::vector<std::string>{})) {
    // The system's own items never come back over the current ones; every user item does.
    if (CopyEngine::isOwnDocumentsItem(item)) {
      continue;
    }
    const std::string from = appendingPathComponent(backedUpDocuments, item);
    const auto attributes = files.attributesOfItem(from);
    if (!attributes) {
      continue;
    }
    if (attributes->type == platform::FileType::symbolicLink) {
      syslog::writef("[BackupManager] Skipping symbolic link: %s", item.c_str());
      continue;
    }
    if (attributes->type == platform::FileType::other) {
      syslog::writef("[BackupManager] Skipping special file: %s", item.c_str());
      continue;
    }
    plan(Section::documents, from, attributes->type == platform::FileType::regular,
         appendingPathComponent(context_.paths.backupRoot, item), tag, planned);
  }
}

std::optional<Error> BackupRestore::planRestore(const std::string& dataFolder,
                                                const std::string& tag, Plan* plan) {
  // Every change, before any is made.
  platform::FileManager& files = context_.files;
  const std::string backedUpLibrary = appendingPathComponent(dataFolder, "Library");
  plan->hasLibrary = files.fileExists(backedUpLibrary);
  Error planError;
  if (plan->hasLibrary && (!leaveOutCloudSecrets(backedUpLibrary, &planError) ||
                           !planLibrary(backedUpLibrary, tag, &plan->items, &planError))) {
    addLog(format("ERROR: %s", planError.localizedDescription.c_str()));
    return planError;
  }
  const std::string backedUpDocuments = appendingPathComponent(dataFolder, "Documents");
  plan->hasDocuments = files.fileExists(backedUpDocuments);
  if (plan->hasDocuments) {
    planDocuments(backedUpDocuments, tag, &plan->items);
  }
  // SystemData is replaced whole.
  const std::string backedUpSystemData = appendingPathComponent(dataFolder, "SystemData");
  plan->hasSystemData = files.fileExists(backedUpSystemData);
  if (plan->hasSystemData) {
    this->plan(Section::systemData, backedUpSystemData, false,
               appendingPathComponent(context_.paths.appData, "SystemData"), tag, &plan->items);
  }
  return std::nullopt;
}

Error BackupRestore::journalNotWritten(const Error& journalError) {
  addLog(format("ERROR: Cannot write the restore journal: %s",
                journalError.localizedDescription.c_str()));
  return errors::kRestoreJournalFailed.error(
      format(errors::kRestoreJournalFailed.description, journalError.localizedDescription.c_str()));
}

std::optional<Error> BackupRestore::writeJournal(const std::string& backupID,
                                                 const std::string& staging, const Plan& plan,
                                                 RestorePlan* journal) {
  journal->backupID = backupID;
  for (const Planned& item : plan.items) {
    journal->changes.push_back(item.change);
  }
  // The journal's token, and the keychain items where the journal may name them.
  const std::string keychainPlist = appendingPathComponent(staging, layout::kKeychainPlist);
  const auto keychainAttributes = context_.files.attributesOfItem(keychainPlist);
  const bool hasKeychain =
      keychainAttributes && keychainAttributes->type == platform::FileType::regular;
  Error journalError;
  if (!journal_.prepare(journal, hasKeychain ? keychainPlist : std::string(), &journalError)) {
    return journalNotWritten(journalError);
  }
  addLog(format("Preparing %lu items...", static_cast<unsigned long>(plan.items.size())));
  if (!journal_.write(*journal, &journalError)) {
    return journalNotWritten(journalError);
  }
  return std::nullopt;
}

std::optional<Error> BackupRestore::placeBesideTargets(const Plan& plan, RestorePlan* journal) {
  // Every backed-up item beside its target; nothing of the container is touched yet, and
  // should anything fail, what was put there goes again.
  // A file gets a second name beside its target, which takes only the target's folder: a
  // rename from another folder waits for every other such rename on the volume, one at a
  // time. Its name in restore_temp goes with the rest of restore_temp. A folder, and a file
  // where no second name can be made, is renamed; moving to another volume copies, and a copy
  // that is not whole fails the move.
  platform::FileManager& files = context_.files;
  const std::vector<Planned>& planned = plan.items;
  std::vector<std::optional<Error>> moveFailures(planned.size());
  RestoreJournal::forEachByFolder(
      planned.size(), [&](size_t i) -> const std::string& { return planned[i].change.target; },
      [&](size_t i) {
        const Planned& item = planned[i];
        Error moveError;
        if (!(item.isFile && files.linkItem(item.source, item.change.incoming)) &&
            !files.moveItem(item.source, item.change.incoming, &moveError)) {
          moveFailures[i] = std::move(moveError);
        }
      });
  for (size_t i = 0; i < planned.size(); ++i) {
    if (const auto& moveError = moveFailures[i]) {
      const Planned& item = planned[i];
      addLog(format("ERROR: Cannot prepare %s: %s", item.change.target.c_str(),
                    moveError->localizedDescription.c_str()));
      (void)journal_.rollBack(*journal);
      return errors::kRestorePrepareFailed.error(format(errors::kRestorePrepareFailed.description,
                                                        item.change.target.c_str(),
                                                        moveError->localizedDescription.c_str()));
    }
  }
  journal->state = RestorePlan::State::committed;
  Error journalError;
  if (!journal_.write(*journal, &journalError)) {
    const Error failure = journalNotWritten(journalError);
    (void)journal_.rollBack(*journal);
    return failure;
  }
  return std::nullopt;
}

void BackupRestore::swapSection(Section section, const Plan& plan, std::vector<char>* settled,
                                std::optional<Error>* firstFailure) {
  // Every item of the section is tried; the first that could not be put in place is kept.
  const std::vector<Planned>& planned = plan.items;
  std::vector<size_t> items;
  for (size_t i = 0; i < planned.size(); ++i) {
    if (planned[i].section == section) {
      items.push_back(i);
    }
  }
  std::vector<std::pair<RestoreJournal::Swap, Error>> swaps(items.size());
  RestoreJournal::forEachByFolder(
      items.size(), [&](size_t k) -> const std::string& { return planned[items[k]].change.target; },
      [&](size_t k) {
        const Planned& item = planned[items[k]];
        bool byOneRename = false;
        swaps[k].first = item.isFile
                             ? journal_.swapInFile(item.change, &swaps[k].second, &byOneRename)
                             : journal_.swapIn(item.change, &swaps[k].second);
        (*settled)[items[k]] = byOneRename ? 1 : 0;
      });
  for (size_t k = 0; k < items.size(); ++k) {
    const Planned& item = planned[items[k]];
    const Error& swapError = swaps[k].second;
    if (swaps[k].first == RestoreJournal::Swap::done) {
      continue;
    }
    const std::string name = platform::lastPathComponent(item.change.target);
    if (section == Section::documents) {
      syslog::writef("[BackupManager] Failed to copy document (skipping): %s - %s", name.c_str(),
                     swapError.localizedDescription.c_str());
    } else if (section == Section::systemData) {
      syslog::writef("[BackupManager] SystemData restore failed (skipping): %s",
                     swapError.localizedDescription.c_str());
    }
    addLog(format("ERROR: Could not restore %s: %s", item.change.target.c_str(),
                  swapError.localizedDescription.c_str()));
    if (!*firstFailure) {
      *firstFailure = errors::kRestoreItemFailed.error(
          format(errors::kRestoreItemFailed.description, item.change.target.c_str(),
                 swapError.localizedDescription.c_str()));
    }
  }
}

std::optional<Error> BackupRestore::swap(const Plan& plan, std::vector<char>* settled) {
  // From here on every item is tried, and the first one that could not be put in place fails
  // the restore.
  std::optional<Error> firstFailure;
  if (plan.hasLibrary) {
    addLog("Restoring Library (with error tolerance)...");
    context_.progress.report("Khôi phục...", 0.3f, "Đang khôi phục thư viện...");
    swapSection(Section::library, plan, settled, &firstFailure);
    addLog("Library restored (some files may be skipped due to permission)");
  }
  if (plan.hasDocuments) {
    addLog("Restoring Documents...");
    context_.progress.report("Khôi phục...", 0.6f, "Đang khôi phục tài liệu...");
    swapSection(Section::documents, plan, settled, &firstFailure);
  }
  if (plan.hasSystemData) {
    addLog("Restoring SystemData...");
    swapSection(Section::systemData, plan, settled, &firstFailure);
  }
  return firstFailure;
}

void BackupRestore::finish(const RestorePlan& journal, const std::vector<char>& settled) {
  // What the swap put in place reaches storage while the items it replaced are removed: a
  // sync of the log commits the file system's journal, which writes out the restored files
  // that the renames over their namesakes set going, so that the sync at the operation's end
  // has little left to wait for.
  std::thread logSync([&] { context_.logger.synchronize(); });
  const bool finished = journal_.finish(journal, {}, settled);
  if (finished) {
    removeRestoreTemp();
  }
  logSync.join();
  if (!finished) {
    addLog("WARNING: Some restored items are not in place yet; the next start finishes them");
  }
}

bool BackupRestore::restoreBackupWithID(const std::string& backupID, Error* error) {
  platform::Clock& clock = context_.clock;
  addLog("=== Starting Optimized Restore ===");
  addLog(format("Restore ID: %s", backupID.c_str()));
  const std::string sidecarPath = catalogue_.sidecarPath(backupID);
  addLog(format("Looking for metadata: %s", sidecarPath.c_str()));
  const auto sidecar = catalogue_.readSidecar(backupID);
  if (!sidecar) {
    addLog("ERROR: Backup metadata not found");
    setError(error, errors::kBackupNotFound);
    return false;
  }
  const auto backupName = plist::stringFor(*sidecar, layout::kBackupName);
  addLog(format("Restoring: %s", backupName.value_or("").c_str()));
  if (!finishEarlierRestore(error)) {
    return false;
  }

  const std::string folderName = layout::backupFolderName(*sidecar).value_or("");
  archive::UnpackResult pass;
  const auto staging = unpack(layout::zippedFileName(*sidecar), folderName, &pass, error);
  if (!staging) {
    return false;
  }
  // Until the swap begins, a restore that fails leaves the container as it was.
  const auto fail = [&](const Error& failure) {
    removeRestoreTemp();
    setError(error, failure);
    return false;
  };
  addLog(format("Found backup at: %s", staging->c_str()));
  const platform::SteadyTime start = clock.uptime();
  std::string dataFolder;
  if (const auto failure = checkUnpacked(folderName, pass, &dataFolder)) {
    return fail(*failure);
  }
  const std::string tag = RestoreJournal::makeTag();
  Plan plan;
  if (const auto failure = planRestore(dataFolder, tag, &plan)) {
    return fail(*failure);
  }
  RestorePlan journal;
  if (const auto failure = writeJournal(backupID, *staging, plan, &journal)) {
    return fail(*failure);
  }
  if (const auto failure = placeBesideTargets(plan, &journal)) {
    return fail(*failure);
  }

  // The changes that one rename put in place leave nothing beside their targets for the
  // finish to look for.
  std::vector<char> settled(plan.items.size(), 0);
  const std::optional<Error> firstFailure = swap(plan, &settled);
  // The preferences file came back with Library: the store reloads it before anything can
  // write the values it holds in memory over the restored ones.
  defaults_.reload();
  if (!journal.keychainFile.empty()) {
    addLog("Restoring Keychain...");
    (void)journal_.restoreKeychain(journal);
  }
  finish(journal, settled);
  if (firstFailure) {
    addLog(format("ERROR: Restore failed: %s", firstFailure->localizedDescription.c_str()));
    setError(error, *firstFailure);
    return false;
  }
  addLog(format("Restore completed in %.2f seconds",
                std::chrono::duration<double>(clock.uptime() - start).count()));
  addLog("SUCCESS: Restore completed!");
  addLog("Note: Some files may be skipped due to permission restrictions");
  addLog("Please restart the app to apply changes.");
  context_.progress.report("Hoàn thành!", 1.0f, "Khôi phục thành công");
  return true;
}

}  // namespace tarsek
