#include "archive/parallel_unzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "archive/central_directory.h"
#include "archive/digests.h"
#include "archive/entry_names.h"
#include "archive/inflating_team.h"
#include "platform/crypto.h"
#include "platform/memory_file_manager.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek::archive {

namespace syslog = platform::syslog;
using platform::appendingPathComponent;

namespace {

// A check that computes a digest goes as fast as the one thread that hashes: a few workers
// inflate faster than it hashes, and more only wait for it and for each other. What the digest
// may hold of entries that finished before their turn: the more it holds, the less often a
// worker waits for the turn to reach its entry. (An unpacking's digest trails its workers
// instead: see TrailingDigest.)
constexpr unsigned kHashingWorkers = 4;
constexpr uint64_t kHashingBudget = 10u << 20;
// The threads that read an unpacking's files back for its digest: opening and reading back
// takes one thread longer than hashing what it reads.
constexpr unsigned kTrailingReaders = 3;
// How many names deep the outline that the digest's folder is picked on goes when unpacking.
constexpr size_t kOutlineDepth = 6;
// The code a broken central directory has always been reported with.
constexpr int kBadArchive = -103;
// The code an archive without entries has always been reported with.
constexpr int kNoEntries = -100;
// What a problem of the archive as a whole is reported under, in place of an entry's name.
constexpr const char* kCentralDirectory = "(central directory)";

std::atomic<unsigned> configuredWorkers{0};

// a + b, or UINT64_MAX when that does not fit.
uint64_t saturatingSum(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// An entry's name as a report shows it: its first bytes, cut at the start of a character.
std::string shownName(const std::string& name) {
  constexpr size_t kShown = 60;
  if (name.size() <= kShown) {
    return name;
  }
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return name.substr(0, cut) + "...";
}

// One file of the tree: the entries that name it, in archive order.
struct Job {
  std::string relative;  // below the destination
  std::vector<size_t> entries;
  // Its place in the digest order, or npos.
  size_t digestSlot = std::string::npos;
  // The entry whose contents stay, or npos when none came through whole.
  size_t winner = std::string::npos;
  // The winner's contents, when kept (checks only).
  std::string contents;
  // Whether its file is written out to storage as soon as it is written.
  bool writeOut = false;
};

class Pass {
 public:
  Pass(const std::string& zipPath, platform::FileManager& archiveFiles,
       platform::FileManager& files, const std::string& destination, bool toDisk,
       const KeepContents* keep, const UnpackOptions& options)
      : zipPath_(zipPath),
        archiveFiles_(archiveFiles),
        files_(files),
        destination_(destination),
        toDisk_(toDisk),
        keep_(keep),
        options_(options) {}

  bool run(UnpackResult& result) {
    auto archive = archiveFiles_.openForReading(zipPath_);
    std::optional<Directory> directory;
    if (archive) {
      directory = readDirectory(*archive);
    }
    if (!directory) {
      syslog::writef("[BundlePacker] ERROR: Failed to open zip file: %d", kBadArchive);
      return false;
    }
    if (directory->entries.empty()) {
      syslog::writef("[BundlePacker] ERROR: No entries in zip: %d",
                     directory->breaksOff ? kBadArchive : kNoEntries);
      return false;
    }
    directory_ = std::move(*directory);
    if (auto refused = refusal()) {
      syslog::writef("[BundlePacker] ERROR: Refused zip file: %s", refused->c_str());
      passOver(result, kCentralDirectory, *refused);
      return false;
    }
    if (options_.beforeInflating && !options_.beforeInflating(declaredTotal(directory_))) {
      return false;
    }
    failures_.resize(directory_.entries.size());
    plan();
    chooseDigest(result);
    inflateAll();

    if (!result.digestFolder.empty()) {
      result.digest = (trailing_ ? trailingDigest_
                       : digest_ ? digest_->result()
                                 : std::nullopt)
                          .value_or("");
      if (result.digest.empty()) {
        result.digest = digestAgain();
      }
    }
    for (const Job& job : jobs_) {
      if (job.winner == std::string::npos) {
        if (outlineWritten_) {
          (void)files_.removeItem(targetOf(job));
        }
        continue;
      }
      // Written empty already, unless its contents are kept.
      if (!toDisk_ && (!outlineWritten_ || !job.contents.empty())) {
        Error error;
        if (!files_.writeAtomically(targetOf(job), job.contents, &error)) {
          failures_[job.winner] = error.localizedDescription;
          if (outlineWritten_) {
            (void)files_.removeItem(targetOf(job));
          }
          continue;
        }
      }
      ++result.extracted;
      const Entry& entry = directory_.entries[job.winner];
      result.locations[job.relative] = {entry.recordOffset, job.winner};
    }
    for (size_t i = 0; i < failures_.size(); ++i) {
      if (failures_[i]) {
        passOver(result, directory_.entries[i].name, *failures_[i]);
      }
    }
    if (directory_.breaksOff) {
      passOver(result, kCentralDirectory,
               platform::format("the entry list breaks off (%d)", kBadArchive));
    }
    syslog::writef("[BundlePacker] Extracted %llu files",
                   static_cast<unsigned long long>(result.extracted));
    return true;
  }

 private:
  // Where a job's file goes: made when needed rather than kept, as a pass holds many.
  std::string targetOf(const Job& job) const {
    return appendingPathComponent(destination_, job.relative);
  }

  static void passOver(UnpackResult& result, const std::string& entry, const std::string& what) {
    syslog::writef("[BundlePacker] EXCEPTION extracting %s: %s", entry.c_str(), what.c_str());
    result.problems.push_back({entry, what});
  }

  // Why the archive is refused whole, or nothing: an entry name past the limits that
  // entryNameBeyondLimits sets, which would make the plan's folders and the outline grow with
  // the square of its depth; or two entries whose bytes overlap, which is how a small archive
  // is made to expand into far more than it holds. Each entry's local header, name, extra
  // field and data must lie in a range of their own, before the central directory. Looks at
  // every name and reads every local header, on several threads, then sorts the entries by
  // offset; keeps where each entry's data starts, which is all that inflating it reads of the
  // header.
  std::optional<std::string> refusal() {
    std::vector<Entry>& entries = directory_.entries;
    // Where each entry's bytes start and end in the file; an entry whose local header cannot
    // be read takes the header's room alone, and stays unreadable.
    struct Range {
      uint64_t start;
      uint64_t end;
      size_t entry;
    };
    std::vector<Range> ranges(entries.size());
    // The first entry, in archive order, whose name is past the limits.
    std::atomic<size_t> firstBeyond{SIZE_MAX};
    forEachBatch(entries.size(), [&](size_t from, size_t to) {
      const auto archive = archiveFiles_.openForReading(zipPath_);
      // The local header with the name that follows it, in one read.
      std::vector<unsigned char> header(kLocalHeaderSize + 0xFFFF);
      for (size_t i = from; i < to; ++i) {
        Entry& entry = entries[i];
        if (entryNameBeyondLimits(entry.name)) {
          size_t first = firstBeyond.load();
          while (i < first && !firstBeyond.compare_exchange_weak(first, i)) {
          }
        }
        const uint64_t at = saturatingSum(entry.localOffset, directory_.before);
        ranges[i] = {at, saturatingSum(at, kLocalHeaderSize), i};
        if (!archive || at == UINT64_MAX) {
          continue;
        }
        const bool withName =
            readAt(*archive, at, header.data(), kLocalHeaderSize + entry.storedNameLength);
        if ((withName || readAt(*archive, at, header.data(), kLocalHeaderSize)) &&
            le32(header.data()) == kLocalHeader) {
          const uint16_t nameLength = le16(header.data() + 26);
          const uint64_t data = at + kLocalHeaderSize + nameLength + le16(header.data() + 28);
          ranges[i].end = saturatingSum(data, entry.compressedSize);
          entry.dataOffset = data;
          entry.localNameDiffers = !withName || nameLength != entry.storedNameLength ||
                                   libdeflate_crc32(0, header.data() + kLocalHeaderSize,
                                                    nameLength) != entry.storedNameCrc;
        }
      }
    });
    if (firstBeyond != SIZE_MAX) {
      const std::string& name = entries[firstBeyond].name;
      return platform::format("entry %s: %s", shownName(name).c_str(),
                              entryNameBeyondLimits(name)->c_str());
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
      return a.start != b.start ? a.start < b.start : a.entry < b.entry;
    });
    for (size_t k = 0; k < ranges.size(); ++k) {
      const std::string& name = entries[ranges[k].entry].name;
      if (k + 1 < ranges.size() && ranges[k].end > ranges[k + 1].start) {
        return platform::format("the bytes of entry %s overlap those of entry %s",
                                shownName(name).c_str(),
                                shownName(entries[ranges[k + 1].entry].name).c_str());
      }
      if (ranges[k].end > directory_.start) {
        return platform::format("the bytes of entry %s run into the central directory",
                                shownName(name).c_str());
      }
    }
    return std::nullopt;
  }

  // Calls `work` for runs of the indices below `count`, from one index up to another (not
  // included), on as many threads as the pass has workers (this one among them) when there
  // are enough indices to share.
  void forEachBatch(size_t count, const std::function<void(size_t, size_t)>& work) const {
    constexpr size_t kBatch = 256;
    const unsigned wanted = options_.workers != 0 ? options_.workers : ParallelUnzip::workerCount();
    const size_t threads = std::clamp<size_t>(count / kBatch, 1, std::max(1u, wanted));
    std::atomic<size_t> next{0};
    const auto run = [&] {
      for (size_t from = next.fetch_add(kBatch); from < count; from = next.fetch_add(kBatch)) {
        work(from, std::min(count, from + kBatch));
      }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
      helpers.emplace_back(run);
    }
    run();
    for (std::thread& helper : helpers) {
      helper.join();
    }
  }
  // `forEachBatch`, calling `work` once for each index.
  void forEachIndex(size_t count, const std::function<void(size_t)>& work) const {
    forEachBatch(count, [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        work(i);
      }
    });
  }

  // What an entry needs of the destination, worked out without touching it.
  enum class Kind : char { skip, folder, file };
  struct Need {
    Kind kind = Kind::skip;
    std::string relative;
    std::string target;
    // The folder it needs, or the destination itself: the start of `target`. Kept as a
    // length, so that the workers that resolve the names make no string of it.
    size_t folderLength = 0;
    std::string_view folder() const { return std::string_view(target).substr(0, folderLength); }
  };

  // Makes every folder, sorts out the entries that are passed over and gathers the files, in
  // archive order, on this thread; the names alone are resolved beside it.
  void plan() {
    // What each entry needs is worked out first, without touching the destination; then the
    // folders are made; then the files are gathered.
    std::vector<Need> needs = resolveNames();
    gatherJobs(needs, makeFolders(foldersOf(needs)));
  }

  // Each entry's need, or its failure in `failures_`.
  std::vector<Need> resolveNames() {
    std::vector<Need> needs(directory_.entries.size());
    // Names are decoded, resolved and sorted out on every core: for an archive of many small
    // files that is most of the plan. Each entry's need and failure are written by one thread
    // only; the folders are gathered in archive order afterwards.
    forEachIndex(directory_.entries.size(), [&](size_t i) {
      const Entry& entry = directory_.entries[i];
      if (entry.name.empty()) {
        return;
      }
      // Which of the two names is the one that was stored cannot be told.
      if (entry.localNameDiffers) {
        failures_[i] = "name differs from the one in its local header";
        return;
      }
      try {
        auto relative = resolveEntryPath(entry.name);
        if (!relative) {
          failures_[i] = "name leads outside the destination";
          return;
        }
        Need& need = needs[i];
        need.target = appendingPathComponent(destination_, *relative);
        need.relative = std::move(*relative);
        if (platform::hasSuffix(need.relative, "/")) {
          // A folder holds no data: an entry that declares some was damaged or crafted.
          if (entry.uncompressedSize != 0) {
            failures_[i] = "folder entry declares data";
            return;
          }
          need.folderLength = need.target.size();
          need.kind = Kind::folder;
          return;
        }
        if (entry.isSymbolicLink()) {
          failures_[i] = "symbolic links are not extracted";
          return;
        }
        need.folderLength = need.target.rfind('/');
        need.kind = Kind::file;
      } catch (const std::exception& e) {
        failures_[i] = e.what();
      }
    });
    return needs;
  }

  // The folders that `needs` ask for, each parent before the folders below it.
  std::vector<std::string> foldersOf(std::vector<Need>& needs) const {
    std::vector<std::string> folders;  // each parent before the folders below it
    std::unordered_set<std::string> seen;
    const auto needFolder = [&](std::string_view folder) {
      std::vector<std::string> chain;
      for (std::string at(folder);
           platform::isStrictlyInside(at, destination_) && !seen.contains(at);
           at = platform::deletingLastPathComponent(at)) {
        seen.insert(at);
        chain.push_back(at);
      }
      folders.insert(folders.end(), chain.rbegin(), chain.rend());
    };
    // Entries of one folder mostly follow each other: the folder that was just needed is
    // needed again without a look-up.
    std::string_view lastFolder;
    for (Need& need : needs) {
      if (need.kind != Kind::skip) {
        // Names come resolved: no empty names, no slash at the end but a folder's own.
        while (need.folderLength > 1 && need.target[need.folderLength - 1] == '/') {
          --need.folderLength;
        }
        if (need.folder() != lastFolder) {
          needFolder(need.folder());
          lastFolder = need.folder();
        }
      }
    }
    return folders;
  }

  // The jobs of the files that `needs` name, and the declared folders, each failing where its
  // folder did.
  void gatherJobs(std::vector<Need>& needs,
                  const std::unordered_map<std::string, std::string>& folderFailures) {
    const auto failureOf = [&](std::string_view folder) -> std::optional<std::string> {
      if (folderFailures.empty()) {
        return std::nullopt;
      }
      const auto failed = folderFailures.find(std::string(folder));
      if (failed == folderFailures.end()) {
        return std::nullopt;
      }
      return failed->second;
    };
    std::unordered_map<std::string_view, size_t> jobOf;  // keys in `needs`, which outlives it
    jobOf.reserve(needs.size());
    jobs_.reserve(needs.size());
    for (size_t i = 0; i < needs.size(); ++i) {
      Need& need = needs[i];
      if (need.kind == Kind::folder) {
        failures_[i] = failureOf(need.folder());
        declaredFolders_.push_back(std::move(need.relative));
      } else if (need.kind == Kind::file && !(failures_[i] = failureOf(need.folder()))) {
        const auto [place, added] = jobOf.try_emplace(need.target, jobs_.size());
        if (added) {
          Job job;
          job.relative = std::move(need.relative);
          jobs_.push_back(std::move(job));
        }
        jobs_[place->second].entries.push_back(i);
      }
    }
  }

  // Makes `folders` (each parent listed before what is below it), each by one mkdir that is
  // not preceded by a look: below a fresh destination nothing is there yet, and only a refused
  // one is looked at. On disk the folders of one depth are made side by side. What went wrong
  // for each folder that could not be made.
  std::unordered_map<std::string, std::string> makeFolders(
      const std::vector<std::string>& folders) {
    std::map<size_t, std::vector<size_t>> byDepth;
    for (size_t f = 0; f < folders.size(); ++f) {
      byDepth[static_cast<size_t>(std::count(folders[f].begin(), folders[f].end(), '/'))].push_back(
          f);
    }
    std::vector<std::optional<std::string>> failed(folders.size());
    const auto make = [&](size_t f) {
      const std::string& folder = folders[f];
      Error error;
      bool isFolder = false;
      if (!files_.createDirectory(folder, false, &error, platform::kOwnerOnlyFolderMode) &&
          !(files_.fileExists(folder, &isFolder) && isFolder) &&
          !files_.createDirectory(folder, true, &error, platform::kOwnerOnlyFolderMode)) {
        failed[f] = error.localizedDescription;
      }
    };
    // Below this many folders a depth is made on this thread alone.
    constexpr size_t kShared = 64;
    const unsigned wanted = options_.workers != 0 ? options_.workers : ParallelUnzip::workerCount();
    for (const auto& depth : byDepth) {
      const std::vector<size_t>& level = depth.second;
      const size_t threads = toDisk_ && level.size() >= kShared ? std::max(1u, wanted) : 1;
      std::atomic<size_t> next{0};
      const auto run = [&] {
        for (size_t k = next++; k < level.size(); k = next++) {
          make(level[k]);
        }
      };
      std::vector<std::thread> helpers;
      for (size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(run);
      }
      run();
      for (std::thread& helper : helpers) {
        helper.join();
      }
    }
    std::unordered_map<std::string, std::string> out;
    for (size_t f = 0; f < folders.size(); ++f) {
      if (failed[f]) {
        out.emplace(folders[f], std::move(*failed[f]));
      }
    }
    return out;
  }

  // The first kOutlineDepth names of `relative`.
  static std::string_view topOf(std::string_view relative) {
    size_t at = 0;
    for (size_t names = 0; names < kOutlineDepth; ++names) {
      at = relative.find('/', at);
      if (at == std::string_view::npos) {
        return relative;
      }
      ++at;
    }
    return relative.substr(0, at - 1);
  }

  // Asks for the digest's folder on an outline of what was declared and gives its files their
  // places in the digest's order.
  void chooseDigest(UnpackResult& result) {
    if (!options_.digestFolder) {
      return;
    }
    // A check writes its outline anyway: its folders are there already, and its files are
    // written empty now (those that do not come through go again at the end), so that the
    // outline is made once.
    platform::MemoryFileManager own{platform::TimePoint{}};
    platform::FileManager& outline = toDisk_ ? own : files_;
    const std::string root = toDisk_ ? "/unpacked" : destination_;
    outlineDeclared(own, root);
    const std::string chosen = options_.digestFolder(outline, root);
    if (!platform::hasPrefix(chosen, root + "/")) {
      return;
    }
    result.digestFolder = chosen.substr(root.size() + 1);
    while (platform::hasSuffix(result.digestFolder, "/")) {
      result.digestFolder.pop_back();
    }
    orderDigest(result.digestFolder);
  }

  // Writes the outline that the digest's folder is picked on: into `outline` below `root` when
  // unpacking, into the check's own outline otherwise.
  void outlineDeclared(platform::FileManager& outline, const std::string& root) {
    if (toDisk_) {
      // Only the top of the tree has a say in where the folder is: what lies deeper than
      // kOutlineDepth names shows only as the folders it is in, each made once.
      (void)outline.createDirectory(root, true);
      std::unordered_set<std::string_view> made;
      const auto outlineFolder = [&](std::string_view relative) {
        if (made.insert(relative).second) {
          (void)outline.createDirectory(appendingPathComponent(root, std::string(relative)), true);
        }
      };
      for (const std::string& relative : declaredFolders_) {
        outlineFolder(topOf(relative));
      }
      for (const Job& job : jobs_) {
        const std::string_view top = topOf(job.relative);
        if (top.size() < job.relative.size()) {
          outlineFolder(top);
          continue;
        }
        const size_t slash = job.relative.rfind('/');
        if (slash != std::string::npos) {
          outlineFolder(std::string_view(job.relative).substr(0, slash));
        }
        (void)outline.writeAtomically(appendingPathComponent(root, job.relative), "");
      }
    } else {
      // The top of the tree now; what lies deeper is written while the entries are inflated.
      for (const Job& job : jobs_) {
        if (topOf(job.relative).size() == job.relative.size()) {
          (void)files_.writeAtomically(targetOf(job), "");
        }
      }
      outlineWritten_ = true;
    }
  }

  // Gives the files below `digestFolder` their places in the digest's order, and the workers
  // the order they take the jobs in.
  void orderDigest(const std::string& digestFolder) {
    const std::string prefix = digestFolder + "/";
    struct Member {
      std::string_view name;  // below the digest's folder
      bool ascii;
      size_t job;
    };
    std::vector<Member> members;
    // The folders whose files are written out, as the start of a name below the digest's folder.
    std::vector<std::string> writtenOut;
    if (toDisk_) {
      for (const std::string& folder : options_.writeOutInDigestFolder) {
        writtenOut.push_back(folder + "/");
      }
    }
    for (size_t j = 0; j < jobs_.size(); ++j) {
      if (platform::hasPrefix(jobs_[j].relative, prefix)) {
        const std::string_view name = std::string_view(jobs_[j].relative).substr(prefix.size());
        members.push_back({name, platform::isAscii(name), j});
        if (std::any_of(writtenOut.begin(), writtenOut.end(), [&](const std::string& start) {
              return platform::hasPrefix(name, start);
            })) {
          jobs_[j].writeOut = true;
          ++writeOutLeft_;
        }
      }
    }
    // By UTF-16 code units, which for two ASCII names is their byte order; names that compare
    // equal (malformed bytes) keep the archive's order.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
      const int order = platform::compareUtf16(a.name, a.ascii, b.name, b.ascii);
      return order != 0 ? order < 0 : a.job < b.job;
    });
    for (size_t slot = 0; slot < members.size(); ++slot) {
      jobs_[members[slot].job].digestSlot = slot;
      slotJobs_.push_back(members[slot].job);
    }
    // The rest first (they are few: property lists and such), then the digest's files in
    // its order, so that few finish before their turn.
    for (size_t j = 0; j < jobs_.size(); ++j) {
      if (jobs_[j].digestSlot == std::string::npos) {
        order_.push_back(j);
      }
    }
    order_.insert(order_.end(), slotJobs_.begin(), slotJobs_.end());
  }

  unsigned workers() const {
    unsigned wanted = options_.workers != 0 ? options_.workers : ParallelUnzip::workerCount();
    if (!slotJobs_.empty() && !toDisk_) {
      wanted = std::min(wanted, kHashingWorkers);
    }
    return static_cast<unsigned>(std::clamp<size_t>(jobs_.size(), 1, std::max(1u, wanted)));
  }

  // On disk: creating a file locks its folder, and workers that create files in one folder at
  // once spin on that lock, so each folder's jobs go to one worker, one after another, the
  // folders in the order of their first job. Entries large enough to be inflated beside their
  // writing go first, each alone, so that none is left to run by itself at the end.
  void dealOutByFolder() {
    std::vector<std::vector<size_t>> groups;
    std::unordered_map<std::string_view, size_t> groupOf;
    std::vector<size_t> large;
    for (const size_t j : order_) {
      const Job& job = jobs_[j];
      if (job.entries.size() == 1 &&
          directory_.entries[job.entries.front()].uncompressedSize >= kHandoffThreshold) {
        large.push_back(j);
        continue;
      }
      const size_t slash = job.relative.rfind('/');
      const std::string_view folder(job.relative.data(), slash == std::string::npos ? 0 : slash);
      const auto [place, added] = groupOf.try_emplace(folder, groups.size());
      if (added) {
        groups.emplace_back();
      }
      groups[place->second].push_back(j);
    }
    std::stable_sort(large.begin(), large.end(), [&](size_t a, size_t b) {
      return directory_.entries[jobs_[a].entries.front()].uncompressedSize >
             directory_.entries[jobs_[b].entries.front()].uncompressedSize;
    });
    order_.clear();
    groupEnds_.clear();
    for (const size_t j : large) {
      order_.push_back(j);
      groupEnds_.push_back(order_.size());
    }
    for (const std::vector<size_t>& group : groups) {
      order_.insert(order_.end(), group.begin(), group.end());
      groupEnds_.push_back(order_.size());
    }
  }

  void inflateAll() {
    if (order_.empty()) {
      for (size_t j = 0; j < jobs_.size(); ++j) {
        order_.push_back(j);
      }
    }
    if (toDisk_) {
      dealOutByFolder();
    } else {
      for (size_t i = 1; i <= order_.size(); ++i) {
        groupEnds_.push_back(i);
      }
    }
    const unsigned count = workers();
    if (std::any_of(directory_.entries.begin(), directory_.entries.end(),
                    [](const Entry& entry) { return entry.chunks != nullptr; })) {
      chunkTeam_ = std::make_unique<ChunkTeam>(archiveFiles_, zipPath_,
                                               std::min(count, kChunkHelpers), kChunkBuffers);
    }
    // Unpacking: the digest trails the workers, on this thread.
    const bool trailing = toDisk_ && !slotJobs_.empty();
    if (trailing) {
      trailing_ = std::make_unique<TrailingDigest>(slotJobs_.size());
    } else if (!slotJobs_.empty()) {
      // The workers take the jobs one by one in `order_`, the digest's files in the digest's
      // order, as the digest needs them to.
      digest_ = std::make_unique<OrderedDigest>(
          slotJobs_.size(), kHashingBudget,
          [this](size_t slot, platform::Sha256& digest) { readBack(slotJobs_[slot], digest); });
    }
    std::atomic<size_t> next{0};
    const auto work = [&] {
      auto archive = archiveFiles_.openForReading(zipPath_);
      Inflater inflater(chunkTeam_.get());
      for (size_t g = next++; g < groupEnds_.size(); g = next++) {
        for (size_t i = g == 0 ? 0 : groupEnds_[g - 1]; i < groupEnds_[g]; ++i) {
          runJob(jobs_[order_[i]], archive.get(), inflater);
        }
      }
    };
    // A check whose outline is written only at its top writes the rest on this thread while
    // the workers inflate: nothing else touches the outline until they are through.
    const bool outlineToFinish = !toDisk_ && outlineWritten_;
    std::vector<std::thread> threads;
    for (unsigned t = outlineToFinish || trailing ? 0 : 1; t < count; ++t) {
      threads.emplace_back(work);
    }
    if (trailing) {
      trailingDigest_ = trailing_->run(
          [this](size_t slot, uint64_t* size) {
            const Job& job = jobs_[slotJobs_[slot]];
            if (job.winner == std::string::npos) {
              return std::unique_ptr<platform::FileHandle>();
            }
            *size = directory_.entries[job.winner].uncompressedSize;
            return files_.openRegularFile(targetOf(job));
          },
          kTrailingReaders);
    } else if (outlineToFinish) {
      for (const Job& job : jobs_) {
        if (topOf(job.relative).size() < job.relative.size()) {
          (void)files_.writeAtomically(targetOf(job), "");
        }
      }
    } else {
      work();
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    if (writeOutSync_.joinable()) {
      writeOutSync_.join();
    }
  }

  void runJob(Job& job, platform::FileHandle* archive, Inflater& inflater) {
    // A file named by several entries is hashed from what stays, once all are through.
    const bool hashing = job.digestSlot != std::string::npos;
    const bool streamed = hashing && job.entries.size() == 1;
    for (const size_t index : job.entries) {
      if (archive == nullptr) {
        failures_[index] = "cannot open entry";
        continue;
      }
      try {
        const Entry& entry = directory_.entries[index];
        const auto hash = [&](const char* bytes, size_t length) {
          if (streamed && digest_) {
            digest_->add(job.digestSlot, bytes, length);
          } else if (streamed) {
            trailing_->offer(job.digestSlot, bytes, length);
          }
        };
        if (toDisk_) {
          failures_[index] = extract(job, entry, *archive, inflater, hash);
        } else {
          const bool keep = keep_ != nullptr && (*keep_)(job.relative, entry.uncompressedSize);
          std::string contents;
          failures_[index] = inflater.pump(*archive, entry, [&](const char* bytes, size_t n) {
            hash(bytes, n);
            if (keep) {
              contents.append(bytes, n);
            }
            return true;
          });
          if (!failures_[index]) {
            job.contents = std::move(contents);
          }
        }
      } catch (const std::exception& e) {
        failures_[index] = e.what();
      }
      if (!failures_[index]) {
        job.winner = index;
      }
    }
    if (hashing && digest_) {
      digest_->finish(job.digestSlot, job.winner != std::string::npos, !streamed);
    } else if (hashing) {
      trailing_->markWritten(job.digestSlot, job.winner != std::string::npos);
    }
    // Syncing one file has the storage keep what the others sent it; on a thread of its own,
    // as this worker has other files to inflate.
    if (job.writeOut && --writeOutLeft_ == 0) {
      writeOutSync_ =
          std::thread([this, path = targetOf(job)] { (void)files_.synchronizeFile(path); });
    }
  }

  // Streams one entry into a temporary file beside the job's target and renames it into
  // place; what went wrong, or nothing.
  std::optional<std::string> extract(const Job& job, const Entry& entry,
                                     platform::FileHandle& archive, Inflater& inflater,
                                     const std::function<void(const char*, size_t)>& hash) {
    // The digest waits for the file only once it is the one being hashed.
    std::function<bool()> waitedFor;
    if (trailing_ && job.digestSlot != std::string::npos) {
      waitedFor = [&] { return trailing_->isBeingHashed(job.digestSlot); };
    }
    const std::string target = targetOf(job);
    std::unique_ptr<platform::FileHandle> out;
    std::string temp;
    if (options_.writeInPlace && job.entries.size() == 1) {
      out = files_.openForWriting(target, platform::WriteMode::createNew,
                                  platform::kOwnerOnlyFileMode);
    }
    if (out) {
      temp = target;
    } else {
      temp = platform::deletingLastPathComponent(target) + "/." +
             platform::lastPathComponent(target) + ".part-" +
             platform::makeUuidString().substr(0, 8);
      out =
          files_.openForWriting(temp, platform::WriteMode::truncate, platform::kOwnerOnlyFileMode);
    }
    if (!out) {
      return "cannot create " + platform::lastPathComponent(temp);
    }
    auto failure = inflater.pump(
        archive, entry,
        [&](const char* bytes, size_t length) {
          hash(bytes, length);
          return out->write(bytes, length) == static_cast<long>(length);
        },
        waitedFor);
    if (!failure && job.writeOut) {
      out->startWriteback();
    }
    if (!failure && !out->close()) {
      failure = "write failed";
    }
    Error error;
    if (!failure && temp != target && !files_.replaceItem(temp, target, &error)) {
      failure = error.localizedDescription;
    }
    if (failure) {
      out.reset();
      files_.discardItem(temp);
    }
    return failure;
  }

  // Hashes the file that `jobs_[j]` left: read from disk, or inflated again from the archive
  // when nothing is written.
  void readBack(size_t j, platform::Sha256& digest) {
    const Job& job = jobs_[j];
    if (job.winner == std::string::npos) {
      return;
    }
    if (toDisk_) {
      if (auto reader = files_.openRegularFile(targetOf(job))) {
        // One thread reads back at a time (the one that hashes), so one block serves them all.
        if (!readBackBlock_) {
          readBackBlock_ = std::make_unique<char[]>(kChunk);
        }
        // The file is the one the pass wrote: it ends at the entry's length, which saves the
        // read that would only find its end.
        uint64_t left = directory_.entries[job.winner].uncompressedSize;
        long got = 0;
        while (left > 0 && (got = reader->read(readBackBlock_.get(), kChunk)) > 0) {
          digest.update(readBackBlock_.get(), static_cast<size_t>(got));
          left -= std::min<uint64_t>(left, static_cast<uint64_t>(got));
        }
      }
      return;
    }
    auto archive = archiveFiles_.openForReading(zipPath_);
    if (!archive) {
      return;
    }
    Inflater inflater(chunkTeam_.get());
    (void)inflater.pump(*archive, directory_.entries[job.winner],
                        [&](const char* bytes, size_t length) {
                          digest.update(bytes, length);
                          return true;
                        });
  }

  // The digest from what the pass left, in order, on this thread.
  std::string digestAgain() {
    platform::Sha256 digest;
    for (const size_t j : slotJobs_) {
      readBack(j, digest);
    }
    return platform::toHex(digest.finish());
  }

  const std::string& zipPath_;
  platform::FileManager& archiveFiles_;
  platform::FileManager& files_;
  const std::string& destination_;
  const bool toDisk_;
  const KeepContents* keep_;
  const UnpackOptions& options_;

  Directory directory_;
  // What went wrong with each entry; written only by the thread that handles the entry.
  std::vector<std::optional<std::string>> failures_;
  std::vector<Job> jobs_;
  // Every folder the archive declares below the destination by an entry of its own, relative
  // (the files are the jobs').
  std::vector<std::string> declaredFolders_;
  // Jobs in the order workers take them, and the digest's jobs in its order.
  std::vector<size_t> order_;
  // Where each run of `order_` that one worker takes whole ends.
  std::vector<size_t> groupEnds_;
  std::vector<size_t> slotJobs_;
  std::unique_ptr<OrderedDigest> digest_;
  // An unpacking's digest, and what it came to.
  std::unique_ptr<TrailingDigest> trailing_;
  std::optional<std::string> trailingDigest_;
  // Set when an entry's chunks are indexed; kept until the pass ends, as the digest may
  // inflate such an entry again.
  std::unique_ptr<ChunkTeam> chunkTeam_;
  std::unique_ptr<char[]> readBackBlock_;
  // Whether a check has written every file of its outline, empty, before inflating.
  bool outlineWritten_ = false;
  // The jobs whose files are written out that are not through yet, and the sync that follows
  // the last of them.
  std::atomic<size_t> writeOutLeft_{0};
  std::thread writeOutSync_;
};

}  // namespace

unsigned ParallelUnzip::workerCount() {
  const unsigned configured = configuredWorkers.load();
  if (configured != 0) {
    return configured;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void ParallelUnzip::setWorkerCount(unsigned workers) {
  configuredWorkers.store(workers);
}

std::optional<uint64_t> ParallelUnzip::declaredSize(const std::string& zipPath,
                                                    platform::FileManager& files) {
  auto archive = files.openForReading(zipPath);
  if (!archive) {
    return std::nullopt;
  }
  const auto directory = readDirectory(*archive);
  if (!directory) {
    return std::nullopt;
  }
  return declaredTotal(*directory);
}

bool ParallelUnzip::unzip(const std::string& zipPath, const std::string& destination,
                          platform::FileManager& files, const UnpackOptions& options,
                          UnpackResult* result) {
  UnpackResult local;
  UnpackResult& out = result != nullptr ? *result : local;
  out = UnpackResult();
  Pass pass(zipPath, files, files, destination, true, nullptr, options);
  return pass.run(out);
}

bool ParallelUnzip::check(const std::string& zipPath, platform::FileManager& files,
                          platform::FileManager& outline, const std::string& destination,
                          const KeepContents& keepContents, const UnpackOptions& options,
                          UnpackResult* result) {
  UnpackResult local;
  UnpackResult& out = result != nullptr ? *result : local;
  out = UnpackResult();
  Pass pass(zipPath, files, outline, destination, false, keepContents ? &keepContents : nullptr,
            options);
  return pass.run(out);
}

}  // namespace tarsek::archive
