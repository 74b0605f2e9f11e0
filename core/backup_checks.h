#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/parallel_unzip.h"
#include "layout/backup_layout.h"
#include "platform/file_manager.h"

namespace tarsek {

// What `verify`, a restore and an import all ask of a backup once one pass over its archive is
// through: each entry whole (the pass checked its CRC and length), then the backup folder's
// layout and its data folder's digest. One definition, so that nothing `verify` calls damaged
// is restored over good data or taken in by an import.

// One problem: where it lies (a path below the unpacked root, or the name of an entry the pass
// passed over) and what it is. `verify` shows it as "<where>: <what>".
struct BackupProblem {
  enum class Kind {
    entry,           // an entry the pass passed over: damaged, or not written
    noInfo,          // Info.plist missing or not a property-list dictionary
    noContainer,     // nothing in Containers
    noData,          // no timestamp folder in the first container's main_backup
    dataMissing,     // the data folder is not there, or not a folder
    noDigest,        // integrity.sha256 missing: an older or foreign backup
    digestMismatch,  // integrity.sha256 differs from the data's digest
  };
  Kind kind;
  std::string where;
  std::string what;

  std::string description() const { return where + ": " + what; }
};

struct BackupCheck {
  layout::DataLocation location;
  // In the order they were found: the entries in archive order, then the layout, then the
  // digest.
  std::vector<BackupProblem> problems;

  // The first problem that makes the backup unfit to restore or import: any but a missing
  // digest file, which a backup made before digests, or elsewhere, does not have.
  const BackupProblem* refusal() const;
};

// The data folder a pass over an archive unpacked (or outlined) below `root` digests: that of
// `folderName` below it, or of the first backup folder (layout::findBackupFolder) when
// `folderName` is empty. For UnpackOptions::digestFolder.
std::string dataFolderToDigest(platform::FileManager& outline, const std::string& root,
                               const std::string& folderName = {});

// Checks the backup folder `folderName`, which is there, below `root` of `tree`, where `pass`
// unpacked or outlined the archive: every entry problem of the pass, then Info.plist, the
// container, the timestamp folder, the data folder, and integrity.sha256 against the digest the
// pass computed of the data folder. When the pass digested another folder, `digestAgain`
// (given the data folder's path in `tree`) computes the digest, or, when it is empty, the
// regular files below the data folder are read from `tree` in CopyEngine::integrityOrder.
// `beforeDigest`, when given, is called just before the digest is looked at.
BackupCheck checkBackup(platform::FileManager& tree, const std::string& root,
                        const std::string& folderName, const archive::UnpackResult& pass,
                        const std::function<std::string(const std::string&)>& digestAgain = {},
                        const std::function<void()>& beforeDigest = {});

}  // namespace tarsek
