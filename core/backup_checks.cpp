#include "core/backup_checks.h"

#include <algorithm>
#include <memory>

#include "core/copy_engine.h"
#include "layout/file_names.h"
#include "platform/crypto.h"
#include "platform/plist.h"
#include "platform/text.h"

namespace tarsek {

using platform::appendingPathComponent;

namespace {

// The digest CopyEngine::calculateIntegrityHash computes, of the files of `folder` in `tree`.
// An entry that could not be read fails the digest, so that it never matches.
std::string digestOfTree(platform::FileManager& tree, const std::string& folder) {
  platform::Sha256 digest;
  std::unique_ptr<char[]> buffer;
  for (const std::string& relative : CopyEngine::integrityOrder(tree, folder)) {
    const std::string path = appendingPathComponent(folder, relative);
    const auto attributes = tree.attributesOfItem(path);
    if (!attributes || attributes->type != platform::FileType::regular) {
      continue;
    }
    auto file = tree.openRegularFile(path);
    if (!file) {
      return {};
    }
    if (!buffer) {
      buffer = std::make_unique<char[]>(CopyEngine::kDigestBlockSize);
    }
    for (long got; (got = file->read(buffer.get(), CopyEngine::kDigestBlockSize)) != 0;) {
      if (got < 0) {
        return {};
      }
      digest.update(buffer.get(), static_cast<size_t>(got));
    }
  }
  return platform::toHex(digest.finish());
}

}  // namespace

const BackupProblem* BackupCheck::refusal() const {
  const auto found = std::find_if(problems.begin(), problems.end(), [](const BackupProblem& p) {
    return p.kind != BackupProblem::Kind::noDigest;
  });
  return found == problems.end() ? nullptr : &*found;
}

std::string dataFolderToDigest(platform::FileManager& outline, const std::string& root,
                               const std::string& folderName) {
  const auto folder = folderName.empty() ? layout::findBackupFolder(outline, root)
                                         : std::optional<std::string>(folderName);
  return folder ? layout::locateData(outline, appendingPathComponent(root, *folder)).dataFolder
                : std::string();
}

BackupCheck checkBackup(platform::FileManager& tree, const std::string& root,
                        const std::string& folderName, const archive::UnpackResult& pass,
                        const std::function<std::string(const std::string&)>& digestAgain,
                        const std::function<void()>& beforeDigest) {
  using Kind = BackupProblem::Kind;
  BackupCheck check;
  const auto problem = [&](Kind kind, const std::string& absolute, std::string what) {
    check.problems.push_back(
        {kind, absolute.substr(std::min(absolute.size(), root.size() + 1)), std::move(what)});
  };
  for (const EntryProblem& entry : pass.problems) {
    check.problems.push_back({Kind::entry, entry.entry, entry.problem});
  }
  const std::string backupFolder = appendingPathComponent(root, folderName);
  const std::string info = appendingPathComponent(backupFolder, layout::kInfoPlist);
  if (!platform::plist::readDictionary(tree, info)) {
    problem(Kind::noInfo, info, "missing or not a property-list dictionary");
  }
  check.location = layout::locateData(tree, backupFolder);
  const layout::DataLocation& location = check.location;
  const std::string containers = appendingPathComponent(backupFolder, layout::kContainersFolder);
  bool dataIsFolder = false;
  if (location.containers.empty()) {
    problem(Kind::noContainer, containers, "no container");
    return check;
  }
  if (location.timestamps.empty()) {
    problem(Kind::noData,
            appendingPathComponent(appendingPathComponent(containers, location.containers.front()),
                                   layout::kMainBackupFolder),
            "no backup data");
    return check;
  }
  if (!tree.fileExists(location.dataFolder, &dataIsFolder) || !dataIsFolder) {
    problem(Kind::dataMissing, location.dataFolder, "missing");
    return check;
  }
  if (beforeDigest) {
    beforeDigest();
  }
  const std::string integrity = appendingPathComponent(backupFolder, layout::kIntegrityFile);
  const auto stored = tree.contentsAtPath(integrity);
  if (!stored) {
    problem(Kind::noDigest, integrity, "missing");
    return check;
  }
  const std::string computed =
      !pass.digest.empty() && appendingPathComponent(root, pass.digestFolder) == location.dataFolder
          ? pass.digest
      : digestAgain ? digestAgain(location.dataFolder)
                    : digestOfTree(tree, location.dataFolder);
  if (computed.empty()) {
    problem(Kind::digestMismatch, integrity,
            "the data cannot be read again to compare it with the digest");
  } else if (*stored != computed) {
    problem(Kind::digestMismatch, integrity,
            platform::format("digest %s does not match the data, whose digest is %s",
                             stored->c_str(), computed.c_str()));
  }
  return check;
}

}  // namespace tarsek
