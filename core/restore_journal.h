#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_context.h"

namespace tarsek {

class KeychainSnapshot;

// One change a restore makes: the backed-up item is first put beside `target` as `incoming`;
// at the swap it replaces `target`, whose current version waits at `aside` until the whole
// restore is in place. All three lie in the same folder.
struct RestoreChange {
  std::string incoming;  // ".<name>.restoring-<tag>"
  std::string target;
  std::string aside;  // ".<name>.replaced-<tag>"

  bool operator==(const RestoreChange&) const = default;
};

// What a restore writes down before it touches the container, so that a restore stopped at any
// moment can be finished or undone by the next start of the engine.
struct RestorePlan {
  enum class State {
    preparing,  // incoming items are being put beside their targets; nothing else changed
    committed,  // every incoming item is in place; the swap may have begun
  };
  State state = State::preparing;
  std::string backupID;
  // The backup's keychain items (Keychain.plist below restore_temp); empty when it has none.
  std::string keychainFile;
  std::vector<RestoreChange> changes;

  bool operator==(const RestorePlan&) const = default;
};

// The restore's journal and the steps that act on it: writing and reading it, undoing the
// preparation, swapping the items in, and finishing or undoing an interrupted restore when the
// engine starts. Blocking; one restore at a time, from background queues (recovery from the
// thread that builds the manager).
//
// The journal is a property list, mode 0600, at "<temporary directory>/restore_journal.plist":
//   state         "preparing" or "committed"
//   backupID      the backup being restored
//   keychainFile  the backup's Keychain.plist below restore_temp (absent when it has none)
//   changes       an array of {incoming, target, aside} path dictionaries
// It lies in the temporary directory, beside restore_temp that holds the incoming items and the
// keychain snapshot the roll-forward needs, because a backup never packs that directory (it
// copies Library, Documents and SystemData only), no restore writes there, and the housekeeping
// of the backup root never sees it; a killed process leaves it where it was.
class RestoreJournal {
 public:
  RestoreJournal(const EngineContext& context, KeychainSnapshot& keychain);

  // Runs `work(i)` for every `i` below `count` on as many threads as the hardware has (the
  // caller's among them) and returns when all are done. Every rename or removal in a folder
  // takes that folder's lock, so the items whose targets (`targetOf(i)`) share a folder go to
  // one thread, one after another in index order, while distinct folders go side by side.
  // `targetOf` is called on the caller's thread only.
  static void forEachByFolder(size_t count,
                              const std::function<const std::string&(size_t)>& targetOf,
                              const std::function<void(size_t)>& work);
  // A tag for the temporary names of one restore's changes.
  static std::string makeTag();
  // The change that puts an item at `target`, with names beside it made from `tag`.
  static RestoreChange changeFor(const std::string& target, const std::string& tag);

  std::string journalPath() const;
  std::string restoreTempPath() const;

  // Writes `plan` atomically with mode 0600. Errors: the write's own.
  [[nodiscard]] bool write(const RestorePlan& plan, Error* error);
  // The journal on disk: nothing when none is there; `problem` (may be null) says why one
  // that is there cannot be used (unreadable, or a path that is not one this engine writes).
  std::optional<RestorePlan> read(bool* present, std::string* problem);

  // Removes every incoming item of `plan` that is there, then the journal. False (the journal
  // kept) when an incoming item stays.
  bool rollBack(const RestorePlan& plan);

  // How a swap of one change ended.
  enum class Swap {
    done,     // the target holds the incoming item (or already did)
    keptOld,  // the target still holds its current item; the incoming one is discarded
    pending,  // the current item is kept at `aside` and the incoming one at `incoming`
  };
  // Puts `change.incoming` in place of `change.target`: a file over a file (or a link, or
  // nothing) by one rename, anything else by moving the current item aside first. A link at
  // the target is replaced as itself. `error` (may be null) says why it did not happen.
  Swap swapIn(const RestoreChange& change, Error* error);
  // `swapIn` for a change whose incoming item is a regular file that this restore has just put
  // beside its target: first one rename over whatever file, link or nothing is there, without
  // looking at either item first; only when that fails (a folder at the target) `swapIn`.
  // `byOneRename` (may be null) says whether the first rename did it: then nothing of the
  // change is left beside the target.
  Swap swapInFile(const RestoreChange& change, Error* error, bool* byOneRename = nullptr);
  // Restores the keychain items of the plan's file, when it is readable; how many it held.
  size_t restoreKeychain(const RestorePlan& plan);
  // Where the steps of `finish` are told (may be empty).
  using Note = std::function<void(const std::string&)>;
  // Removes what the swap put aside wherever the target holds an item again, then, when no
  // incoming or put-aside item of the plan is left, the journal. False when the journal stays
  // for the next start to finish; restore_temp is the caller's to remove. `settled` (empty, or
  // one mark for each change) marks the changes known to have nothing left beside their
  // targets, which are not looked at again.
  bool finish(const RestorePlan& plan, const Note& note, const std::vector<char>& settled = {});

  // At engine start, before any operation: undoes a restore stopped before its commit, finishes
  // one stopped after it, drops a journal that cannot be used (the container left alone), then
  // removes restore_temp. Each step goes to the lifecycle log. Does nothing (and makes nothing)
  // when no journal and no restore_temp are there.
  void recoverInterruptedRestore();
  // `recoverInterruptedRestore`, then a leftover import_temp. Only for the start of the engine,
  // when no import can be running.
  void recoverAtStart();

 private:
  bool isPlausible(const RestoreChange& change) const;
  void log(const std::string& message);

  const EngineContext& context_;
  KeychainSnapshot& keychain_;
};

}  // namespace tarsek
