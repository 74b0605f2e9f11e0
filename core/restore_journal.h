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
  // The backup's keychain items, always at RestoreJournal::keychainFilePath; empty when it has
  // none.
  std::string keychainFile;
  // The random token of this restore, kept in restore_temp too (see RestoreJournal::prepare).
  std::string token;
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
//   keychainFile  "<restore_temp>/.restore_keychain.plist" (absent when the backup has none)
//   token         32 hexadecimal digits, the same as in "<restore_temp>/.restore_token"
//   changes       an array of {incoming, target, aside} path dictionaries
// It lies in the temporary directory, beside restore_temp that holds the incoming items and the
// keychain snapshot the roll-forward needs, because a backup never packs that directory (it
// copies Library, Documents and SystemData only), no restore writes there, and the housekeeping
// of the backup root never sees it; a killed process leaves it where it was.
//
// Anything in the container can write a file there, so a journal is acted on only when it is
// the one this engine wrote: it carries the token that the restore kept in restore_temp (a
// journal without one, as an older engine wrote it, is dropped and the container left as it
// is), it names no keychain file but the fixed one, and every path of its changes is one the
// restore makes (see `read`). What recovery removes is only ever one of the restore's own
// work items (".<name>.restoring-<tag>", ".<name>.replaced-<tag>", restore_temp, the journal),
// reached from the container without following a link; the way to a put-aside folder, which
// goes by several threads at once, is looked at once more just before.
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
  // The one keychain file a journal may name, and the file that keeps the token, in
  // restore_temp.
  std::string keychainFilePath() const;
  std::string tokenPath() const;

  // Readies what `plan`'s journal relies on, once the backup is unpacked into restore_temp
  // (which the restore made, owner-only) and before the journal is first written: a fresh
  // random token for `plan`, kept in restore_temp, and, when `keychainSource` (a file below
  // restore_temp) is not empty, the backup's keychain items moved to `keychainFilePath`, which
  // `plan` then names. Whatever an unpacked archive put at either name is replaced or removed.
  // Errors: the write's or the move's own.
  [[nodiscard]] bool prepare(RestorePlan* plan, const std::string& keychainSource, Error* error);

  // Writes `plan` atomically with mode 0600. Errors: the write's own.
  [[nodiscard]] bool write(const RestorePlan& plan, Error* error);
  // The journal on disk: nothing when none is there; `problem` (may be null) says why one
  // that is there cannot be used (unreadable, a path that is not one this engine writes, a
  // keychain file other than `keychainFilePath`, no token or not the one kept in restore_temp).
  std::optional<RestorePlan> read(bool* present, std::string* problem);

  // Removes every incoming item of `plan` that is there (without following a link on the way
  // from the container), then the journal. False (the journal kept) when an incoming item
  // stays.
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
  // Restores the keychain items of the plan's file, when it is a readable regular file, through
  // KeychainSnapshot::restoreItems: the one way both a restore and the roll-forward of a
  // stopped one write keychain items. How many the file held.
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
  // Removes one of the restore's work items in the container, reached from the container
  // without following a link; a failure goes to the system log. True when nothing is there
  // afterwards.
  bool discardWorkItem(const std::string& path);
  void log(const std::string& message);

  const EngineContext& context_;
  KeychainSnapshot& keychain_;
};

}  // namespace tarsek
