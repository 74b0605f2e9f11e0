#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_types.h"
#include "platform/file_manager.h"

namespace tarsek::archive {

// How one pass over an archive runs. The callbacks run on the thread that runs the pass.
struct UnpackOptions {
  // Threads that inflate side by side (0: ParallelUnzip::workerCount()); a check that computes
  // a digest takes four at most, as the hashing sets its pace.
  unsigned workers = 0;
  // Called once before inflating: picks the folder to digest (as CopyEngine would) on an outline
  // of what the archive declares below `root`, files empty (unpacking: what lies over six names
  // deep shows only as its folders). Returns its path there, or "" for none. Empty: no digest.
  std::function<std::string(platform::FileManager& outline, const std::string& root)> digestFolder;
  // Given the declared total (saturating) before anything is made or inflated; false ends the
  // pass, which returns false. May be empty.
  std::function<bool(uint64_t declaredSize)> beforeInflating;
  // Files of one entry are written under their own names, not renamed into place, so a stopped
  // pass leaves them part-written: only for a destination thrown away unless all came through.
  bool writeInPlace = false;
  // Folders of the digest's folder (such as "Library") whose files go to storage as they are
  // written, the last one synced, for the caller's renames over old files. Unpacking only.
  std::vector<std::string> writeOutInDigestFolder;
};

// What a pass did.
struct UnpackResult {
  // The files made (on disk or in the outline).
  uint64_t extracted = 0;
  // Every entry passed over, in archive order. For an archive refused whole, its one problem,
  // which names "(central directory)" in place of an entry and says what the refusal is for.
  std::vector<EntryProblem> problems;
  // The folder that `digest` covers, relative to the destination; empty when none was asked
  // for or the one chosen is not below the destination.
  std::string digestFolder;
  // Lower-case hex SHA-256 of the regular files the pass left below `digestFolder`, in
  // CopyEngine::integrityOrder.
  std::string digest;
  // For each file made, its path below the destination and its central directory record.
  std::map<std::string, EntryLocation> locations;
};

// Reads an archive's central directory once and inflates its entries on several threads, each
// checked against its CRC and declared length. Names are decoded and resolved as
// archive::decodeEntryName and archive::resolveEntryPath do; passed over: a name that climbs
// out, a symbolic link, a folder entry with data, and an entry whose local header names it
// otherwise than its central record (one of them is damaged). Folders are 0700, files 0600.
//
// An archive is refused whole, with nothing made or inflated, when a name passes
// archive::entryNameBeyondLimits, or when two entries' bytes (local header, name, extra field,
// data) overlap or do not lie before the central directory: such archives are made to keep a
// pass busy or to expand far past their size. The check costs one read of each local header
// with its name, which inflating then reuses, and a sort of the entries by offset.
//
// Blocking; any thread, several passes at once. Every file goes through the file managers
// given, which must be safe from any thread. Memory stays within a few MiB per worker
// whatever the entries' sizes.
class ParallelUnzip {
 public:
  // The default number of workers: the hardware's concurrency, or what setWorkerCount set.
  static unsigned workerCount();
  // Sets the default number of workers for every later pass (0: the hardware's concurrency).
  static void setWorkerCount(unsigned workers);

  // The sum of the uncompressed sizes that the central directory declares for its entries
  // (saturating at UINT64_MAX), from one read of the directory; nothing when the archive
  // cannot be opened or has no end record whose figures fit the file.
  [[nodiscard]] static std::optional<uint64_t> declaredSize(const std::string& zipPath,
                                                            platform::FileManager& files);

  // Extracts every folder and regular file (empty ones too) whose name stays inside
  // `destination`, which must exist. Each file is streamed into a temporary file beside its
  // target, then renamed into place; a damaged entry leaves no file. When several entries name
  // one file, the last one that is whole stays. False only when the archive cannot be opened,
  // has no entries or is refused (see above); `result` (may be null) gets what was done.
  [[nodiscard]] static bool unzip(const std::string& zipPath, const std::string& destination,
                                  platform::FileManager& files, const UnpackOptions& options,
                                  UnpackResult* result);

  // The same pass as `unzip`, with the same result, writing nothing to disk: `outline` gets
  // below `destination` (which must exist there) the folders it would make and each file, with
  // its contents when `keepContents` says so, else empty. The archive is read through `files`.
  [[nodiscard]] static bool check(const std::string& zipPath, platform::FileManager& files,
                                  platform::FileManager& outline, const std::string& destination,
                                  const KeepContents& keepContents, const UnpackOptions& options,
                                  UnpackResult* result);
};

}  // namespace tarsek::archive
