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

// How one pass over an archive runs.
struct UnpackOptions {
  // Threads that inflate entries side by side; 0 takes ParallelUnzip::workerCount(). A check
  // that computes a digest takes four at most: the hashing sets its pace. An unpacking that
  // computes one hashes on the thread that runs it, beside a few threads that read back what
  // the workers could not hand over. Large entries whose chunks are indexed are inflated by a
  // few helper threads more.
  unsigned workers = 0;
  // Picks the folder whose digest the pass computes, as CopyEngine::calculateIntegrityHash
  // would compute it on the unpacked tree. It is given a tree in memory (`outline`) of what
  // the archive declares below `root`, files empty, and returns the folder's path in that tree,
  // or an empty string for none. When unpacking, the tree holds every folder and file within
  // six names of `root` and, of what lies deeper, only the folders it is in; a check gives its
  // own outline, whole. Called once, before any entry is inflated, on the thread that runs the
  // pass. May be empty: no digest.
  std::function<std::string(platform::FileManager& outline, const std::string& root)> digestFolder;
  // Given the sum of the sizes the central directory declares (saturating at UINT64_MAX) once
  // it is read, before any folder is made or entry inflated, on the thread that runs the pass:
  // false ends the pass there, and it returns false. May be empty.
  std::function<bool(uint64_t declaredSize)> beforeInflating;
  // Files named by one entry are written under their own names from the start instead of
  // through a temporary file renamed into place (a file already there still is): a pass that
  // is stopped leaves a part-written file under its name. Only for a destination that is
  // thrown away whole unless the pass ends and every entry came through.
  bool writeInPlace = false;
  // Folders of the digest's folder (such as "Library") whose files the caller renames over
  // files already there once the pass is through. Each of their files is set going to storage
  // as soon as it is written, and the last one is synchronized beside the rest of the pass, so
  // that the renames and the caller's next sync find them mostly stored. Unpacking only.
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
// checked against its CRC and declared length. Entry names are decoded and resolved as
// archive::decodeEntryName and archive::resolveEntryPath do: a name that climbs out, a symbolic
// link, a folder entry that declares data and an entry whose local header stores another name
// than its central directory record (one of them was damaged) are passed over; folders are
// made 0700 and files 0600.
//
// An archive is refused whole, with nothing made and nothing inflated, when one of its entry
// names goes past the limits of archive::entryNameBeyondLimits (depth, length, the length of
// one name), or when the bytes of two entries overlap: each entry's local header, name, extra
// field and data must lie apart from every other entry's, and before the central directory.
// Such archives are made to keep a pass busy or to expand into far more than their size; the
// check costs one read of each local header with its name, which inflating then needs no more,
// and a sort of the entries by offset.
//
// Blocking; callable from any thread, several passes at once. Every file is read and written
// through the file managers given, which must be safe from any thread. Memory stays
// within a few MiB per worker whatever the entries' sizes.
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
  // below `destination` (which must exist there) the folders the unpacking would make and,
  // for each file, one that holds its contents when `keepContents` says so and is empty
  // otherwise. The archive is read through `files`.
  [[nodiscard]] static bool check(const std::string& zipPath, platform::FileManager& files,
                                  platform::FileManager& outline, const std::string& destination,
                                  const KeepContents& keepContents, const UnpackOptions& options,
                                  UnpackResult* result);
};

}  // namespace tarsek::archive
