#include "core/verification.h"

#include <algorithm>
#include <map>

#include "archive/bundle_packer.h"
#include "archive/parallel_unzip.h"
#include "archive/zip_helper.h"
#include "core/backup_checks.h"
#include "core/catalogue.h"
#include "core/copy_engine.h"
#include "core/progress_reporter.h"
#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "platform/crypto.h"
#include "platform/file_manager.h"
#include "platform/memory_file_manager.h"
#include "platform/text.h"

namespace tarsek {

using platform::appendingPathComponent;
using platform::format;

Verification::Verification(const EngineContext& context, Catalogue& catalogue,
                           CopyEngine& copyEngine)
    : context_(context), catalogue_(catalogue), copyEngine_(copyEngine) {}

bool Verification::inflateIntoOutline(const std::string& path, platform::FileManager& archiveFiles,
                                      platform::FileManager& outline, const std::string& unpacked,
                                      archive::UnpackResult* pass, VerificationReport& report) {
  const std::string fileName = platform::lastPathComponent(path);
  const auto problem = [&](const std::string& where, const std::string& what) {
    report.problems.push_back(where + ": " + what);
  };
  context_.progress.report("Unpacking", 0.1f, "inflating every entry and checking its CRC");
  // Nothing is written: every entry is inflated once, on every core, and checked as it streams
  // by, and only the outline of the unpacked tree is kept, in memory, with the contents of the
  // files directly in a top folder (Info.plist, integrity.sha256) when they are of a property
  // list's size. The data folder's digest is computed in the same pass.
  constexpr uint64_t kKeptContentsLimit = 16u << 20;
  const auto keep = [](const std::string& relative, uint64_t size) {
    return size <= kKeptContentsLimit && std::count(relative.begin(), relative.end(), '/') == 1;
  };
  archive::UnpackOptions options;
  options.digestFolder = [](platform::FileManager& declared, const std::string& root) {
    return dataFolderToDigest(declared, root);
  };
  // A backup that does not fit where it would be unpacked cannot be imported or restored here:
  // checked on the central directory that the pass reads anyway.
  std::optional<Error> full;
  options.beforeInflating = [&](uint64_t declared) {
    full = ZipHelper::roomFor(declared, context_.paths.temporaryDirectory, context_.files);
    return !full;
  };
  const bool opened =
      outline.createDirectory(unpacked, true) &&
      archive::ParallelUnzip::check(path, archiveFiles, outline, unpacked, keep, options, pass);
  if (full) {
    problem(fileName, full->localizedDescription);
    return false;
  }
  if (!opened) {
    // An archive refused whole has said why among the problems.
    for (const EntryProblem& entry : pass->problems) {
      problem(entry.entry, entry.problem);
    }
    if (pass->problems.empty()) {
      problem(fileName, "cannot be read as a ZIP archive, or has no entries");
    }
    return false;
  }
  return true;
}

VerificationReport Verification::verifyBackupFile(const std::string& path,
                                                  platform::FileManager& archiveFiles) {
  platform::FileManager& files = context_.files;
  ProgressReporter& progress = context_.progress;
  VerificationReport report;
  const std::string fileName = platform::lastPathComponent(path);
  const auto problem = [&](const std::string& where, const std::string& what) {
    report.problems.push_back(where + ": " + what);
  };
  const auto finish = [&] {
    progress.report("Verified", 1.0f, report.ok() ? "no problems" : "problems found");
    return report;
  };

  progress.report("Checking file", 0.0f, fileName);
  if (!(&archiveFiles == &files ? catalogue_.validateBackupFile(path)
                                : Catalogue::validateBackupFile(archiveFiles, path))) {
    problem(fileName, "missing, empty or not a ZIP archive");
    return finish();
  }

  platform::MemoryFileManager outlineTree{platform::TimePoint{}};
  platform::FileManager& outline = outlineTree;
  const std::string unpacked = "/archive";
  archive::UnpackResult pass;
  if (!inflateIntoOutline(path, archiveFiles, outline, unpacked, &pass, report)) {
    return finish();
  }

  progress.report("Checking layout", 0.7f, "looking for the backup folder");
  const auto folderName = layout::findBackupFolder(outline, unpacked);
  if (!folderName) {
    for (const EntryProblem& entry : pass.problems) {
      problem(entry.entry, entry.problem);
    }
    problem(fileName, "no backup folder at the top of the archive");
    return finish();
  }
  const BackupCheck check = checkBackup(
      outline, unpacked, *folderName, pass,
      [&](const std::string& dataFolder) {
        return streamedDigest(path, archiveFiles, outline, dataFolder,
                              dataFolder.substr(unpacked.size() + 1), pass.locations);
      },
      [&] { progress.report("Checking digest", 0.8f, layout::kIntegrityFile); });
  for (const BackupProblem& found : check.problems) {
    report.problems.push_back(found.description());
  }
  return finish();
}

std::string Verification::streamedDigest(const std::string& path,
                                         platform::FileManager& archiveFiles,
                                         platform::FileManager& outline,
                                         const std::string& dataFolder,
                                         const std::string& dataInArchive,
                                         const std::map<std::string, EntryLocation>& locations) {
  platform::Sha256 digest;
  for (const std::string& relative : copyEngine_.integrityOrder(outline, dataFolder)) {
    // Only the files the unpacking would have written are there to read; folders are not.
    const auto entry = locations.find(appendingPathComponent(dataInArchive, relative));
    if (entry == locations.end()) {
      continue;
    }
    (void)BundlePacker::readEntry(
        path, archiveFiles, entry->second,
        [&](const char* bytes, size_t length) { digest.update(bytes, length); });
  }
  return platform::toHex(digest.finish());
}

}  // namespace tarsek
