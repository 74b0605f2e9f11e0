#include "core/restore_journal.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/keychain_snapshot.h"
#include "layout/file_names.h"
#include "logging/lifecycle_log.h"
#include "platform/crypto.h"
#include "platform/file_manager.h"
#include "platform/plist.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek {

namespace plist = platform::plist;
namespace syslog = platform::syslog;
using platform::appendingPathComponent;
using platform::format;

namespace {

constexpr const char* kState = "state";
constexpr const char* kPreparing = "preparing";
constexpr const char* kCommitted = "committed";
constexpr const char* kBackupIDKey = "backupID";
constexpr const char* kKeychainFile = "keychainFile";
constexpr const char* kChanges = "changes";
constexpr const char* kIncoming = "incoming";
constexpr const char* kTarget = "target";
constexpr const char* kAside = "aside";
constexpr const char* kToken = "token";
// Bytes of randomness in a token.
constexpr size_t kTokenBytes = 16;

bool isFolder(const std::optional<platform::FileAttributes>& attributes) {
  return attributes && attributes->type == platform::FileType::directory;
}

// The part of an item's name that its temporary names carry: all of it, or, for a name so long
// that the marks would pass the 255 bytes a name may have, its first 200 bytes (never cutting a
// UTF-8 sequence).
std::string shortName(const std::string& name) {
  constexpr size_t kLongest = 200;
  if (name.size() <= kLongest) {
    return name;
  }
  size_t end = kLongest;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
    --end;
  }
  return name.substr(0, end);
}

}  // namespace

RestoreJournal::RestoreJournal(const EngineContext& context, KeychainSnapshot& keychain)
    : context_(context), keychain_(keychain) {}

void RestoreJournal::forEachByFolder(size_t count,
                                     const std::function<const std::string&(size_t)>& targetOf,
                                     const std::function<void(size_t)>& work) {
  std::vector<std::vector<size_t>> groups;
  std::unordered_map<std::string_view, size_t> groupOf;
  for (size_t i = 0; i < count; ++i) {
    const std::string& target = targetOf(i);
    const size_t slash = target.rfind('/');
    const std::string_view folder(target.data(), slash == std::string::npos ? 0 : slash);
    const auto [place, added] = groupOf.try_emplace(folder, groups.size());
    if (added) {
      groups.emplace_back();
    }
    groups[place->second].push_back(i);
  }
  std::atomic<size_t> next{0};
  const auto run = [&] {
    for (size_t g = next++; g < groups.size(); g = next++) {
      for (const size_t i : groups[g]) {
        work(i);
      }
    }
  };
  const size_t threads =
      std::min<size_t>(groups.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    helpers.emplace_back(run);
  }
  run();
  for (std::thread& helper : helpers) {
    helper.join();
  }
}

std::string RestoreJournal::makeTag() {
  return platform::makeUuidString().substr(0, 8);
}

RestoreChange RestoreJournal::changeFor(const std::string& target, const std::string& tag) {
  const std::string parent = platform::deletingLastPathComponent(target);
  const std::string name = shortName(platform::lastPathComponent(target));
  return {appendingPathComponent(parent, format(layout::kRestoringItem, name.c_str(), tag.c_str())),
          target,
          appendingPathComponent(parent, format(layout::kReplacedItem, name.c_str(), tag.c_str()))};
}

std::string RestoreJournal::journalPath() const {
  return appendingPathComponent(context_.paths.temporaryDirectory, layout::kRestoreJournal);
}

std::string RestoreJournal::restoreTempPath() const {
  return appendingPathComponent(context_.paths.temporaryDirectory, layout::kRestoreTemp);
}

std::string RestoreJournal::keychainFilePath() const {
  return appendingPathComponent(restoreTempPath(), layout::kRestoreKeychainFile);
}

std::string RestoreJournal::tokenPath() const {
  return appendingPathComponent(restoreTempPath(), layout::kRestoreTokenFile);
}

bool RestoreJournal::prepare(RestorePlan* plan, const std::string& keychainSource, Error* error) {
  platform::FileManager& files = context_.files;
  plan->token = platform::randomHex(kTokenBytes);
  // Renamed over whatever file or link an archive put at that name; a folder there fails it.
  if (!files.writeAtomically(tokenPath(), plan->token, error, platform::kOwnerOnlyFileMode)) {
    return false;
  }
  plan->keychainFile.clear();
  if (keychainSource.empty()) {
    // No item of this backup's: nothing an archive put there is ever read.
    return !files.attributesOfItem(keychainFilePath()) ||
           files.removeItem(keychainFilePath(), error);
  }
  if (!files.replaceItem(keychainSource, keychainFilePath(), error)) {
    return false;
  }
  plan->keychainFile = keychainFilePath();
  return true;
}

bool RestoreJournal::discardWorkItem(const std::string& path) {
  platform::FileManager& files = context_.files;
  if (!files.attributesOfItem(path)) {
    return true;
  }
  Error error;
  if (files.removeItemBelow(context_.paths.appData, path, &error)) {
    return true;
  }
  syslog::writef("[FileManager] \u26a0\ufe0f Cannot remove %s: %s", path.c_str(),
                 error.localizedDescription.c_str());
  return !files.attributesOfItem(path);
}

void RestoreJournal::log(const std::string& message) {
  context_.lifecycle.log("[Restore] " + message);
}

bool RestoreJournal::write(const RestorePlan& plan, Error* error) {
  plist::Array changes;
  for (const RestoreChange& change : plan.changes) {
    changes.emplace_back(plist::Dictionary{
        {kIncoming, change.incoming}, {kTarget, change.target}, {kAside, change.aside}});
  }
  plist::Dictionary journal{
      {kState, plan.state == RestorePlan::State::committed ? kCommitted : kPreparing},
      {kBackupIDKey, plan.backupID},
      {kToken, plan.token},
      {kChanges, std::move(changes)},
  };
  if (!plan.keychainFile.empty()) {
    journal.emplace(kKeychainFile, plan.keychainFile);
  }
  return plist::writeFile(context_.files, journalPath(), plist::Value(std::move(journal)), error,
                          platform::kOwnerOnlyFileMode);
}

// Anything in the container can write the temporary directory, so a journal is followed only
// when each of its paths is one this engine writes: a target inside the container reached
// without a link, and the temporary names beside it made from its own name.
bool RestoreJournal::isPlausible(const RestoreChange& change) const {
  const std::string& container = context_.paths.appData;
  if (!platform::isStrictlyInside(change.target, container)) {
    return false;
  }
  const std::string parent = platform::deletingLastPathComponent(change.target);
  const std::string prefix = "." + shortName(platform::lastPathComponent(change.target));
  for (const auto& [path, marker] :
       {std::pair{&change.incoming, ".restoring-"}, std::pair{&change.aside, ".replaced-"}}) {
    if (platform::deletingLastPathComponent(*path) != parent ||
        !platform::hasPrefix(platform::lastPathComponent(*path), prefix + marker) ||
        !platform::isStrictlyInside(*path, container)) {
      return false;
    }
  }
  // Every folder between the container and the items, looked at without following it.
  return context_.files.reachesWithoutLink(container, change.incoming);
}

std::optional<RestorePlan> RestoreJournal::read(bool* present, std::string* problem) {
  const auto fail = [&](const std::string& why) {
    if (problem != nullptr) {
      *problem = why;
    }
    return std::nullopt;
  };
  *present = context_.files.attributesOfItem(journalPath()).has_value();
  if (!*present) {
    return std::nullopt;
  }
  const auto journal = plist::readDictionary(context_.files, journalPath());
  if (!journal) {
    return fail("not a property-list dictionary");
  }
  RestorePlan plan;
  const auto state = plist::stringFor(*journal, kState);
  if (state == kPreparing) {
    plan.state = RestorePlan::State::preparing;
  } else if (state == kCommitted) {
    plan.state = RestorePlan::State::committed;
  } else {
    return fail("no known state");
  }
  plan.backupID = plist::stringFor(*journal, kBackupIDKey).value_or("");
  plan.keychainFile = plist::stringFor(*journal, kKeychainFile).value_or("");
  if (!plan.keychainFile.empty() && plan.keychainFile != keychainFilePath()) {
    return fail("the keychain file is not the one in restore_temp");
  }
  const plist::Value* changes = plist::find(*journal, kChanges);
  if (changes == nullptr || !changes->isArray()) {
    return fail("no list of changes");
  }
  for (const plist::Value& entry : *changes->array()) {
    const plist::Dictionary* fields = entry.dictionary();
    if (fields == nullptr) {
      return fail("a change that is not a dictionary");
    }
    RestoreChange change{plist::stringFor(*fields, kIncoming).value_or(""),
                         plist::stringFor(*fields, kTarget).value_or(""),
                         plist::stringFor(*fields, kAside).value_or("")};
    if (!isPlausible(change)) {
      return fail("a change that names paths this engine does not write: " + change.target);
    }
    plan.changes.push_back(std::move(change));
  }
  // Last, so that a journal this engine wrote and then spoiled says what is wrong with it.
  plan.token = plist::stringFor(*journal, kToken).value_or("");
  if (plan.token.empty()) {
    return fail("it carries no token");
  }
  // The restore makes restore_temp owner-only; a link there, or a folder that others may
  // write, is not the one it made.
  const auto folder = context_.files.attributesOfItem(restoreTempPath());
  if (!folder || folder->type != platform::FileType::directory ||
      (folder->permissions & 077) != 0) {
    return fail("restore_temp is not the owner-only folder of a restore");
  }
  if (context_.files.contentsOfRegularFile(tokenPath()) != plan.token) {
    return fail("its token is not the one kept in restore_temp");
  }
  return plan;
}

bool RestoreJournal::rollBack(const RestorePlan& plan) {
  platform::FileManager& files = context_.files;
  bool whole = true;
  for (const RestoreChange& change : plan.changes) {
    whole = discardWorkItem(change.incoming) && whole;
  }
  return whole && files.discardItem(journalPath());
}

RestoreJournal::Swap RestoreJournal::swapIn(const RestoreChange& change, Error* error) {
  platform::FileManager& files = context_.files;
  const auto incoming = files.attributesOfItem(change.incoming);
  const auto target = files.attributesOfItem(change.target);
  const bool asideThere = files.attributesOfItem(change.aside).has_value();
  if (!incoming) {
    // Swapped in already; should only the aside copy be there, it goes back.
    if (!target && asideThere) {
      return files.moveItem(change.aside, change.target, error) ? Swap::keptOld : Swap::pending;
    }
    return Swap::done;
  }
  // What could not be swapped in goes, so that the target is its old version and nothing is
  // left over; should it stay, the journal stays too and the next start tries again.
  const auto keepOld = [&] {
    return files.discardItem(change.incoming) ? Swap::keptOld : Swap::pending;
  };
  if (!target) {
    // Nothing there yet, or the current item was put aside before a stop.
    if (files.moveItem(change.incoming, change.target, error)) {
      return Swap::done;
    }
    if (asideThere && !files.moveItem(change.aside, change.target)) {
      return Swap::pending;
    }
    return keepOld();
  }
  if (!isFolder(incoming) && !isFolder(target)) {
    // A file over a file or a link: one rename, never through the link.
    return files.replaceItem(change.incoming, change.target, error) ? Swap::done : keepOld();
  }
  if (!files.moveItem(change.target, change.aside, error)) {
    return keepOld();
  }
  if (files.moveItem(change.incoming, change.target, error)) {
    return Swap::done;
  }
  Error putBackError;
  if (!files.moveItem(change.aside, change.target, &putBackError)) {
    syslog::writef("[BackupManager] ❌ Could not put %s back; it is kept at %s: %s",
                   change.target.c_str(), change.aside.c_str(),
                   putBackError.localizedDescription.c_str());
    return Swap::pending;
  }
  return keepOld();
}

RestoreJournal::Swap RestoreJournal::swapInFile(const RestoreChange& change, Error* error,
                                                bool* byOneRename) {
  // rename(2) replaces a file or a link at the target as itself and refuses a folder there;
  // a failure leaves both items as they were, for the general swap to look at.
  const bool replaced = context_.files.replaceItem(change.incoming, change.target);
  if (byOneRename != nullptr) {
    *byOneRename = replaced;
  }
  return replaced ? Swap::done : swapIn(change, error);
}

size_t RestoreJournal::restoreKeychain(const RestorePlan& plan) {
  if (plan.keychainFile.empty()) {
    return 0;
  }
  const auto bytes = context_.files.contentsOfRegularFile(plan.keychainFile);
  const auto items = bytes ? plist::parse(*bytes) : std::nullopt;
  if (!items || !items->isArray()) {
    return 0;
  }
  keychain_.restoreItems(*items->array());
  return items->array()->size();
}

bool RestoreJournal::finish(const RestorePlan& plan, const Note& note,
                            const std::vector<char>& settled) {
  platform::FileManager& files = context_.files;
  // What was put aside goes once the target holds an item again; until then it is the only
  // copy of the current item. Each change has its own paths, so the changes are looked at side
  // by side, folder by folder; a put-aside folder tree is removed afterwards by every thread at
  // once, as one tree may hold most of the files. The notes follow in the plan's order.
  enum Aside : char { none, removed, kept, folder };
  std::vector<Aside> asides(plan.changes.size(), none);
  std::vector<char> incomingLeft(plan.changes.size(), 0);
  std::vector<size_t> unsettled;
  for (size_t i = 0; i < plan.changes.size(); ++i) {
    if (i >= settled.size() || settled[i] == 0) {
      unsettled.push_back(i);
    }
  }
  forEachByFolder(
      unsettled.size(),
      [&](size_t k) -> const std::string& { return plan.changes[unsettled[k]].target; },
      [&](size_t k) {
        const size_t i = unsettled[k];
        const RestoreChange& change = plan.changes[i];
        if (const auto aside = files.attributesOfItem(change.aside)) {
          if (!files.attributesOfItem(change.target)) {
            asides[i] = kept;
          } else if (aside->type == platform::FileType::directory) {
            asides[i] = folder;
          } else {
            asides[i] = discardWorkItem(change.aside) ? removed : kept;
          }
        }
        incomingLeft[i] = files.attributesOfItem(change.incoming).has_value() ? 1 : 0;
      });
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (size_t i = 0; i < plan.changes.size(); ++i) {
    if (asides[i] != folder) {
      continue;
    }
    const std::string& path = plan.changes[i].aside;
    Error error;
    // Checked again just before: the removal below walks the tree by its paths.
    if (!files.reachesWithoutLink(context_.paths.appData, path)) {
      syslog::writef("[FileManager] \u26a0\ufe0f Not removed, a link is on the way: %s",
                     path.c_str());
      asides[i] = kept;
    } else if (files.removeItemInParallel(path, workers, &error)) {
      asides[i] = removed;
    } else {
      syslog::writef("[FileManager] \u26a0\ufe0f Cannot remove %s: %s", path.c_str(),
                     error.localizedDescription.c_str());
      asides[i] = files.attributesOfItem(path) ? kept : removed;
    }
  }
  bool nothingLeft = true;
  for (size_t i = 0; i < plan.changes.size(); ++i) {
    const RestoreChange& change = plan.changes[i];
    if (asides[i] == removed && note) {
      note("Removed put-aside item: " + change.aside);
    }
    nothingLeft = nothingLeft && asides[i] != kept && incomingLeft[i] == 0;
  }
  if (!nothingLeft || !files.discardItem(journalPath())) {
    return false;
  }
  if (note) {
    note("Removed the restore journal");
  }
  return true;
}

void RestoreJournal::recoverInterruptedRestore() {
  platform::FileManager& files = context_.files;
  bool present = false;
  std::string problem;
  const auto plan = read(&present, &problem);
  if (present && !plan) {
    log(format("Cannot use the restore journal (%s); the container is left as it is",
               problem.c_str()));
    if (files.discardItem(journalPath())) {
      log("Removed the restore journal");
    }
  } else if (plan && plan->state == RestorePlan::State::preparing) {
    log(format("Rolling back the unfinished restore of %s", plan->backupID.c_str()));
    for (const RestoreChange& change : plan->changes) {
      if (files.attributesOfItem(change.incoming) && discardWorkItem(change.incoming)) {
        log("Removed incoming item: " + change.incoming);
      }
    }
    if (!rollBack(*plan)) {
      log("Some incoming items stay; the next start tries again");
      return;
    }
    log("Removed the restore journal");
  } else if (plan) {
    log(format("Finishing the interrupted restore of %s", plan->backupID.c_str()));
    for (const RestoreChange& change : plan->changes) {
      const bool waiting = files.attributesOfItem(change.incoming).has_value();
      Error error;
      switch (swapIn(change, &error)) {
        case Swap::done:
          if (waiting) {
            log("Swapped in: " + change.target);
          }
          break;
        case Swap::keptOld:
          log(format("Could not swap in %s; the current item stays: %s", change.target.c_str(),
                     error.localizedDescription.c_str()));
          break;
        case Swap::pending:
          log(format("Could not swap in %s; the next start tries again: %s", change.target.c_str(),
                     error.localizedDescription.c_str()));
          break;
      }
    }
    if (const size_t restored = restoreKeychain(*plan); restored > 0) {
      log(format("Restored %lu keychain items from %s", static_cast<unsigned long>(restored),
                 plan->keychainFile.c_str()));
    }
    if (!finish(*plan, [this](const std::string& message) { log(message); })) {
      log("The restore is not finished yet; the next start tries again");
      return;
    }
  }
  if (files.attributesOfItem(restoreTempPath())) {
    if (files.discardItem(restoreTempPath())) {
      log(format("Removed leftover %s", layout::kRestoreTemp));
    }
  }
  // A write of the journal that was stopped leaves its temporary file beside it.
  for (const std::string& name : files.contentsOfDirectory(context_.paths.temporaryDirectory)
                                     .value_or(std::vector<std::string>{})) {
    const std::string path = appendingPathComponent(context_.paths.temporaryDirectory, name);
    if (platform::atomicWriteTarget(name) == layout::kRestoreJournal && files.discardItem(path)) {
      log("Removed an unfinished write of the restore journal: " + name);
    }
  }
}

void RestoreJournal::recoverAtStart() {
  recoverInterruptedRestore();
  const std::string importTemp =
      appendingPathComponent(context_.paths.temporaryDirectory, layout::kImportTemp);
  if (context_.files.attributesOfItem(importTemp) && context_.files.discardItem(importTemp)) {
    log(format("Removed leftover %s", layout::kImportTemp));
  }
}

}  // namespace tarsek
