#include "core/backup_creation.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "archive/bundle_packer.h"
#include "archive/zip_helper.h"
#include "core/catalogue.h"
#include "core/copy_engine.h"
#include "core/keychain_snapshot.h"
#include "core/progress_reporter.h"
#include "housekeeping/forced_deletion.h"
#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "logging/lifecycle_log.h"
#include "logging/log_view_controller.h"
#include "platform/crypto.h"
#include "platform/file_error.h"
#include "platform/file_manager.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "tarsek/errors.h"

namespace tarsek {

namespace plist = platform::plist;
using platform::appendingPathComponent;
using platform::format;

namespace {

double secondsBetween(platform::SteadyTime from, platform::SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

double megabytes(uint64_t bytes) {
  return static_cast<double>(bytes) / 1024.0 / 1024.0;
}

// Digests a folder on a thread of its own while the calling thread goes on. One thread calls
// every member.
class BackgroundDigest {
 public:
  BackgroundDigest(CopyEngine& engine, std::string folder, platform::Clock& clock)
      : engine_(engine), folder_(std::move(folder)), clock_(clock) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a thread of its own the digest is taken when it is asked for.
    }
  }
  ~BackgroundDigest() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Waits for the digest (or takes it now) and returns it; what the digest threw is thrown here.
  const std::string& digest() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!done_) {
      run();
    }
    if (failure_) {
      std::rethrow_exception(failure_);
    }
    return digest_;
  }
  // The time the digest alone took; once `digest` returned.
  double seconds() const { return seconds_; }

 private:
  void run() {
    const platform::SteadyTime start = clock_.uptime();
    try {
      digest_ = engine_.calculateIntegrityHash(folder_);
    } catch (...) {
      failure_ = std::current_exception();  // for the calling thread, as if it had digested
    }
    seconds_ = secondsBetween(start, clock_.uptime());
    done_ = true;
  }

  CopyEngine& engine_;
  const std::string folder_;
  platform::Clock& clock_;
  std::thread thread_;
  // Set by the digest, read once it has ended.
  std::string digest_;
  std::exception_ptr failure_;
  double seconds_ = 0;
  bool done_ = false;
};

}  // namespace

BackupCreation::BackupCreation(const EngineContext& context, platform::Settings& defaults,
                               Catalogue& catalogue, CopyEngine& copyEngine,
                               ForcedDeletion& forcedDeletion, KeychainSnapshot& keychain)
    : context_(context),
      defaults_(defaults),
      catalogue_(catalogue),
      copyEngine_(copyEngine),
      forcedDeletion_(forcedDeletion),
      keychain_(keychain) {}

void BackupCreation::addLog(const std::string& message) {
  context_.logger.addLog(message);
}

void BackupCreation::logAppLifecycle(const std::string& message) {
  context_.lifecycle.log(message);
}

void BackupCreation::removeStaging(const std::string& staging, const std::string& folderName) {
  // The staging folder goes; one that resists is retried later.
  addLog(format("Deleting temporary folder: %s", folderName.c_str()));
  Error deleteError;
  if (forcedDeletion_.forceDeleteDirectory(staging, &deleteError)) {
    addLog("✅ Temporary folder deleted successfully");
  } else {
    addLog(format("⚠️ Failed to delete temp folder: %s",
                  deleteError.localizedDescription.c_str()));
    forcedDeletion_.markFolderForCleanup(staging);
  }
}

// What one backup is called and where it is staged; fixed once its staging folder is made.
struct BackupCreation::Staged {
  std::string name;
  bool automatic = false;
  std::string backupID;
  std::string timestamp;
  std::string bundleID;
  std::string containerID;
  std::string folderName;
  std::string staging;
  std::string dataFolder;
  std::string partialZip;
};

// What the copies of the container's folders left in the data folder.
struct BackupCreation::Copied {
  long stagedFiles = 0;
  // Files left out, each as "<folder>/<relative path>".
  std::vector<std::string> skipped;
  // What each copy put in the staging folder, by its path there, so that the folder's size
  // does not need another walk over the copies.
  std::map<std::string, uint64_t> bytes;
};

// What the packing made: the archive at the temporary path, and the name it is to take.
struct BackupCreation::Packed {
  std::string zipFileName;
  uint64_t zipSize = 0;
};

bool BackupCreation::admit(const std::string& name, bool automatic, Error* error) {
  // Count the call; refuse a second automatic backup within 5 seconds.
  // A user's backup may overlap an automatic one, so the guard's state is read and set
  // in one step.
  long call = 0;
  bool duplicate = false;
  {
    std::lock_guard lock(mutex_);
    call = ++callCount_;
    if (automatic) {
      const platform::SteadyTime now = context_.clock.uptime();
      duplicate =
          lastAutoBackupStartTime_ && now - *lastAutoBackupStartTime_ < platform::seconds(5);
      if (!duplicate) {
        lastAutoBackupStartTime_ = now;
      }
    }
  }
  logAppLifecycle(format("=== createBackupWithName #%ld: %s", call, name.c_str()));
  if (duplicate) {
    logAppLifecycle("❌ Duplicate auto backup detected within 5 seconds - ABORT");
    setError(error, errors::kDuplicateAutoBackup);
    return false;
  }
  return true;
}

std::optional<BackupCreation::Staged> BackupCreation::stage(const std::string& name, bool automatic,
                                                            Error* error) {
  platform::Clock& clock = context_.clock;
  platform::FileManager& files = context_.files;
  const BackupPaths& paths = context_.paths;
  // Identity and layout.
  addLog("=== Starting Optimized Backup ===");
  addLog(format("Backup name: %s", name.c_str()));
  logAppLifecycle("Step 1: Preparing backup...");
  Staged staged;
  staged.name = name;
  staged.automatic = automatic;
  const platform::TimePoint created = clock.now();
  staged.backupID = platform::makeUuidString();
  staged.timestamp = format("%.0f", platform::secondsSince1970(created));
  staged.bundleID = context_.host.bundleIdentifier();
  addLog(format("Bundle ID: %s", staged.bundleID.c_str()));
  staged.containerID = platform::makeUuidString();
  staged.folderName = layout::stagingFolderName(context_.host.displayName(), created);
  staged.staging = appendingPathComponent(paths.backupRoot, staged.folderName);
  staged.partialZip = staged.staging + layout::kPartialArchiveExtension;
  // Housekeeping, in this process or another, leaves what this backup works on alone.
  context_.recordWorkingItem(staged.staging);
  context_.recordWorkingItem(staged.partialZip);
  staged.dataFolder = appendingPathComponent(
      staged.staging,
      format("%s/%s/%s/%s/%s", layout::kContainersFolder, staged.containerID.c_str(),
             layout::kMainBackupFolder, staged.timestamp.c_str(), layout::kDataFolder));

  // The staging folder. It is claimed by making it: one that is there already belongs to
  // another backup of the same second, which this one must not write into or pack.
  addLog("Creating directory structure...");
  addLog(format("Backup folder: %s", staged.folderName.c_str()));
  Error folderError;
  const auto cannotCreate = [&](const Error& failure) -> std::optional<Staged> {
    addLog(format("ERROR: Failed to create directory: %s", failure.localizedDescription.c_str()));
    setError(error, failure);
    return std::nullopt;
  };
  if (!files.fileExists(paths.backupRoot) &&
      !files.createDirectory(paths.backupRoot, true, &folderError)) {
    return cannotCreate(folderError);
  }
  // Everything staged below it, the keychain items above all, is its owner's only.
  if (!files.createDirectory(staged.staging, false, &folderError, platform::kOwnerOnlyFolderMode)) {
    if (files.fileExists(staged.staging)) {
      const Error inUse = errors::kStagingFolderInUse.error(
          format("%s: %s", errors::kStagingFolderInUse.description, staged.folderName.c_str()));
      addLog(format("ERROR: %s", inUse.localizedDescription.c_str()));
      setError(error, inUse);
      return std::nullopt;
    }
    return cannotCreate(folderError);
  }
  if (!files.createDirectory(staged.dataFolder, true, &folderError,
                             platform::kOwnerOnlyFolderMode)) {
    removeStaging(staged.staging, staged.folderName);
    return cannotCreate(folderError);
  }
  return staged;
}

void BackupCreation::syncPreferences(const std::string& bundleID) {
  // The host's preferences reach the disk before Library is copied.
  addLog("Syncing preferences...");
  Error syncError;
  // Both are tried: the store of this process and every other open store of the host.
  const bool ownStoreSynced = defaults_.synchronize(&syncError);
  if (!platform::preferencesAppSynchronize(bundleID) || !ownStoreSynced) {
    addLog(format("Warning: Preferences sync failed: %s",
                  syncError.localizedDescription.empty() ? "another store could not be written"
                                                         : syncError.localizedDescription.c_str()));
  }
  context_.clock.sleepFor(platform::seconds(0.3));
}

bool BackupCreation::copyFolder(const Staged& staged, const std::string& source,
                                const std::string& folder, const CopyEngine::SkipRule& skip,
                                Copied& copied, Error* failure) {
  // `folder` names the copy in the data folder and in the report.
  CopyEngine::Report report;
  Error copyError;
  const bool ok = copyEngine_.parallelCopyTree(
      source, appendingPathComponent(staged.dataFolder, folder), skip, &copyError, &report);
  copied.stagedFiles += report.copied;
  copied.bytes[staged.dataFolder.substr(staged.staging.size() + 1) + "/" + folder] = report.bytes;
  for (const std::string& relative : report.failed) {
    copied.skipped.push_back(folder + "/" + relative);
  }
  if (!ok) {
    // Only a folder none of whose files could be read goes on, as each of them is named; a
    // write that failed (the volume full above all) would leave files out unseen.
    const bool onlyUnread = copyError.domain == errors::kDomain &&
                            copyError.code == errors::kNoFileCopied.code && !report.failed.empty();
    addLog(format("%s: %s copy error: %s", onlyUnread ? "Warning" : "ERROR", folder.c_str(),
                  copyError.localizedDescription.c_str()));
    if (!onlyUnread) {
      *failure = copyError;
      return false;
    }
  }
  return true;
}

std::optional<Error> BackupCreation::copyContainer(const Staged& staged,
                                                   platform::SteadyTime copyStart, Copied& copied) {
  // The container's folders. A file that cannot be copied is left out and named; a folder
  // whose copy cannot even be made fails the backup, as everything in it would be missing
  // without a word.
  platform::FileManager& files = context_.files;
  const BackupPaths& paths = context_.paths;
  Error copyFailure;
  logAppLifecycle("Step 2: Copying files...");
  context_.progress.report("Sao chép dữ liệu...", 0.1f, "Bắt đầu...");
  const std::string library = appendingPathComponent(paths.appData, "Library");
  if (files.fileExists(library)) {
    addLog("Copying Library (parallel)...");
    context_.progress.report("Sao chép dữ liệu...", 0.2f, "Đang copy thư viện...");
    const std::vector<std::string> libraryPatterns{"Caches/", layout::kTrashFolder};
    if (!copyFolder(
            staged, library, "Library",
            [&](const std::string& relative) {
              return CopyEngine::matchesSkipPattern(relative, libraryPatterns);
            },
            copied, &copyFailure)) {
      return copyFailure;
    }
  }
  context_.progress.report("Sao chép dữ liệu...", 0.5f, "Library hoàn thành");
  addLog("Copying Documents (parallel)...");
  context_.progress.report("Sao chép dữ liệu...", 0.6f, "Đang copy tài liệu...");
  // The document directory is the backup root: the system's own items there stay out.
  if (!copyFolder(staged, paths.backupRoot, "Documents", CopyEngine::skipsDocumentsPath, copied,
                  &copyFailure)) {
    return copyFailure;
  }
  addLog(
      format("Copy completed in %.2f seconds", secondsBetween(copyStart, context_.clock.uptime())));
  context_.progress.report("Sao chép dữ liệu...", 0.8f, "Hoàn thành sao chép");
  const std::string systemData = appendingPathComponent(paths.appData, "SystemData");
  if (files.fileExists(systemData)) {
    addLog("Copying SystemData...");
    // The tree copy, so links and special files are skipped as in the other folders.
    if (!copyFolder(
            staged, systemData, "SystemData", [](const std::string&) { return false; }, copied,
            &copyFailure)) {
      return copyFailure;
    }
  }
  std::sort(copied.skipped.begin(), copied.skipped.end());
  if (!copied.skipped.empty()) {
    addLog(format("⚠️ Files that could not be read and are not in the backup: %lu",
                  static_cast<unsigned long>(copied.skipped.size())));
    for (const std::string& path : copied.skipped) {
      addLog(format("  - %s", path.c_str()));
    }
  }
  return std::nullopt;
}

Error BackupCreation::descriptionNotWritten(const char* what, const Error& writeError) {
  // A backup whose description cannot be written is not made: the write's error comes back.
  addLog(format("ERROR: Failed to write %s: %s", what, writeError.localizedDescription.c_str()));
  return platform::isOutOfSpace(writeError)
             ? CopyEngine::spaceNamed(writeError)
             : errors::kWriteFailed.error(writeError.localizedDescription);
}

std::optional<Error> BackupCreation::describe(const Staged& staged) {
  // Metadata and keychain snapshot; the digest is written while packing.
  platform::FileManager& files = context_.files;
  const platform::Host& host = context_.host;
  logAppLifecycle("Step 3: Creating metadata...");
  addLog("Creating metadata files...");
  context_.progress.report("Tạo metadata...", 0.85f, "Lưu thông tin backup");
  Error writeError;
  const plist::Dictionary info{
      {layout::kBackupID, staged.backupID},
      {layout::kBackupName, staged.name},
      {layout::kCreatedDate, plist::Date{context_.clock.now()}},
      {layout::kBundleID, staged.bundleID},
      {layout::kAppVersion, host.shortVersion().value_or("Unknown")},
      {layout::kDeviceModel, platform::Host::deviceModel()},
      {layout::kIOSVersion, platform::Host::systemVersion()},
      {layout::kBackupFolderName, staged.folderName},
  };
  if (!plist::writeFile(files, appendingPathComponent(staged.staging, layout::kInfoPlist),
                        plist::Value(info), &writeError, platform::kOwnerOnlyFileMode)) {
    return descriptionNotWritten(layout::kInfoPlist, writeError);
  }
  const plist::Dictionary manifest{
      {layout::kBackupID, staged.backupID},
      {layout::kTimestamp, staged.timestamp},
      {layout::kContainerID, staged.containerID},
  };
  if (!plist::writeFile(files, appendingPathComponent(staged.staging, layout::kManifestPlist),
                        plist::Value(manifest), &writeError, platform::kOwnerOnlyFileMode)) {
    return descriptionNotWritten(layout::kManifestPlist, writeError);
  }
  addLog("Backing up Keychain...");
  const plist::Array keychainItems = keychain_.exportItems();
  addLog(format("  Exported %lu keychain items", static_cast<unsigned long>(keychainItems.size())));
  if (!plist::writeFile(files, appendingPathComponent(staged.staging, layout::kKeychainPlist),
                        plist::Value(keychainItems), &writeError, platform::kOwnerOnlyFileMode)) {
    return descriptionNotWritten(layout::kKeychainPlist, writeError);
  }
  return std::nullopt;
}

bool BackupCreation::stagingIsOurs(const Staged& staged) {
  // Still the folder this backup made and filled: a folder, not a link, holding this backup's
  // own description (its ID is new with this run).
  platform::FileManager& files = context_.files;
  const auto attributes = files.attributesOfItem(staged.staging);
  const auto written =
      plist::readDictionary(files, appendingPathComponent(staged.staging, layout::kInfoPlist));
  return attributes && attributes->type == platform::FileType::directory && written &&
         plist::stringFor(*written, layout::kBackupID) == staged.backupID;
}

Error BackupCreation::stagingChanged(const Staged& staged, const std::string& found) {
  const Error changed = errors::kStagingFolderChanged.error(
      format("%s: %s (%s)", errors::kStagingFolderChanged.description, staged.folderName.c_str(),
             found.c_str()));
  addLog(format("ERROR: %s", changed.localizedDescription.c_str()));
  return changed;
}

std::optional<Error> BackupCreation::pack(const Staged& staged, const Copied& copied,
                                          Packed& packed) {
  platform::Clock& clock = context_.clock;
  platform::FileManager& files = context_.files;
  // The archive is packed from here on, beside the digest: the digest file, the one item the
  // staging folder still lacks, is written once the digest is known, while the rest is being
  // compressed, and packed as the last entry. The log lines and progress reports still come in
  // their order, each once what it tells is known.
  if (!stagingIsOurs(staged)) {
    return stagingChanged(staged, "it no longer holds this backup");
  }
  addLog("Calculating integrity hash...");
  BackgroundDigest digest(copyEngine_, staged.dataFolder, clock);
  std::optional<Error> digestWriteFailure;
  platform::SteadyTime packTimer{};
  TrailingEntry digestEntry;
  digestEntry.relative = layout::kIntegrityFile;
  digestEntry.ready = [&] {
    const std::string& text = digest.digest();
    addLog(format("  Hash calculated in %.2f seconds", digest.seconds()));
    Error digestError;
    if (!files.writeAtomically(appendingPathComponent(staged.staging, layout::kIntegrityFile), text,
                               &digestError, platform::kOwnerOnlyFileMode)) {
      digestWriteFailure = digestError;
      return false;
    }
    addLog("Backup folder created successfully!");
    addLog(format("Path: %s", staged.staging.c_str()));
    addLog(format("Backup size: %.2f MB",
                  megabytes(copyEngine_.directorySize(staged.staging, copied.bytes))));
    addLog("Compressing to zip...");
    context_.progress.report("Nén dữ liệu...", 0.9f, "Đang tạo file backup...");
    const platform::TimePoint packStart = clock.now();  // names the file
    packTimer = clock.uptime();
    packed.zipFileName = layout::backupFileName(staged.bundleID, packStart, staged.automatic);
    return true;
  };
  Error zipError;
  PackSummary summary;
  const bool zipped = ZipHelper::createZipFileAtPath(staged.partialZip, staged.staging, &zipError,
                                                     files, &summary, &digestEntry);
  if (digestWriteFailure) {
    // Packing had the folder open by then: one that went from under it is the reason.
    if (!stagingIsOurs(staged)) {
      return stagingChanged(staged, "it no longer holds this backup");
    }
    return descriptionNotWritten(layout::kIntegrityFile, *digestWriteFailure);
  }
  if (!zipped) {
    addLog(format("ERROR: Zip failed: %s", zipError.localizedDescription.c_str()));
    return zipError;
  }
  // What was staged: the copied files and the four descriptions.
  const long stagedFiles = copied.stagedFiles + 4;
  // The archive must hold exactly what this backup staged: a file that went missing, or one
  // that another writer put there, means the folder was not this backup's alone.
  if (!summary.leftOut.empty() || summary.files != static_cast<uint64_t>(stagedFiles)) {
    return stagingChanged(staged,
                          format("%ld files were staged, the archive holds %llu and left out %lu",
                                 stagedFiles, static_cast<unsigned long long>(summary.files),
                                 static_cast<unsigned long>(summary.leftOut.size())));
  }
  if (!stagingIsOurs(staged)) {
    return stagingChanged(staged, "it no longer holds this backup");
  }
  const auto zipAttributes = files.attributesOfItem(staged.partialZip);
  packed.zipSize = zipAttributes ? zipAttributes->size : 0;
  addLog(format("✓ Zip created: %.2f MB (%.2f seconds)", megabytes(packed.zipSize),
                secondsBetween(packTimer, clock.uptime())));
  context_.progress.report("Nén dữ liệu...", 0.95f, format("%.2f MB", megabytes(packed.zipSize)));
  return std::nullopt;
}

bool BackupCreation::place(const Staged& staged, const Packed& packed, Error* error) {
  platform::FileManager& files = context_.files;
  // The archive takes the backup's name together with its sidecar, through the placement that
  // a kill at any moment cannot leave halfway (see Catalogue::placeBackupFile). A backup packed
  // earlier in the same minute keeps its file: this one takes the next numbered name, chosen
  // and taken by a rename that never replaces a file, so that another process placing a
  // backup at the same moment cannot take it too.
  const plist::Dictionary sidecar{
      {layout::kBackupID, staged.backupID},
      {layout::kBackupName, staged.name},
      {layout::kCreatedDate, plist::Date{context_.clock.now()}},
      {layout::kBackupFolderName, staged.folderName},
      {layout::kZipFileName, packed.zipFileName},
      {layout::kIsZipped, true},
      {layout::kSize, static_cast<unsigned long long>(packed.zipSize)},
  };
  const std::string incoming = catalogue_.incomingCopyPath(staged.backupID);
  context_.recordWorkingItem(incoming);
  context_.recordWorkingItem(catalogue_.placementMarkPath(staged.backupID));
  // The staging folder is gone by now: only the archive is left to take back.
  Error zipError;
  if (!files.moveItem(staged.partialZip, incoming, &zipError)) {
    addLog(format("ERROR: Zip failed: %s", zipError.localizedDescription.c_str()));
    files.discardItem(staged.partialZip);
    setError(error, zipError);
    return false;
  }
  if (const auto failure = catalogue_.placeBackupFile(staged.backupID, incoming, sidecar)) {
    files.discardItem(incoming);
    if (failure->step == Catalogue::PlacementFailure::Step::rename) {
      addLog(format("ERROR: Zip failed: %s", failure->error.localizedDescription.c_str()));
      setError(error, failure->error);
      return false;
    }
    // Without its sidecar the backup file would be invisible to the catalogue.
    addLog(
        format("ERROR: Failed to write metadata: %s", failure->error.localizedDescription.c_str()));
    setError(error, platform::isOutOfSpace(failure->error)
                        ? CopyEngine::spaceNamed(failure->error)
                        : errors::kWriteFailed.error(failure->error.localizedDescription));
    return false;
  }
  return true;
}

bool BackupCreation::createBackupWithName(const std::string& requestedName, Error* error,
                                          BackupReport* report) {
  if (report != nullptr) {
    *report = BackupReport();
  }
  platform::Clock& clock = context_.clock;
  // A backup always has a name to be listed and chosen by: a blank one takes the default.
  const std::string name =
      layout::isBlankBackupName(requestedName)
          ? layout::defaultBackupName(context_.host.bundleIdentifier(), clock.now())
          : requestedName;
  const bool automatic = layout::isAutoBackupName(name);
  if (!admit(name, automatic, error)) {
    return false;
  }
  const std::optional<Staged> staged = stage(name, automatic, error);
  if (!staged) {
    return false;
  }
  // Every backup that fails from here on takes its staging folder and temporary archive with
  // it, so that nothing it made keeps the disk full.
  const auto fail = [&](const Error& failure) {
    context_.files.discardItem(staged->partialZip);
    removeStaging(staged->staging, staged->folderName);
    setError(error, failure);
    return false;
  };
  syncPreferences(staged->bundleID);
  const platform::SteadyTime copyStart = clock.uptime();
  Copied copied;
  if (const auto failure = copyContainer(*staged, copyStart, copied)) {
    return fail(*failure);
  }
  if (const auto failure = describe(*staged)) {
    return fail(*failure);
  }
  Packed packed;
  if (const auto failure = pack(*staged, copied, packed)) {
    return fail(*failure);
  }
  removeStaging(staged->staging, staged->folderName);
  addLog("✓ Temporary folder deleted");
  if (!place(*staged, packed, error)) {
    return false;
  }

  if (report != nullptr) {
    report->skippedFiles = std::move(copied.skipped);
    report->backupID = staged->backupID;
  }
  addLog(format("✓ Total backup time: %.2f seconds", secondsBetween(copyStart, clock.uptime())));
  addLog("SUCCESS: Backup completed!");
  context_.progress.report("Hoàn thành!", 1.0f, "Backup thành công");
  logAppLifecycle("Step 4: Backup completed");
  context_.postBackupListDidChange();
  return true;
}

}  // namespace tarsek
