#include "housekeeping/operation_lock.h"

#include <algorithm>

#include "layout/file_names.h"
#include "platform/plist.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "tarsek/errors.h"

namespace tarsek {

namespace plist = platform::plist;
namespace syslog = platform::syslog;

namespace {

constexpr const char* kWorkingItemsKey = "workingItems";

bool touches(const std::string& path, const std::string& item) {
  return path == item || platform::isStrictlyInside(path, item) ||
         platform::isStrictlyInside(item, path);
}

}  // namespace

OperationLock::Hold::Hold(OperationLock& owner, std::unique_ptr<platform::FileLock> lock,
                          std::vector<std::string> abandoned)
    : owner_(owner), lock_(std::move(lock)), abandoned_(std::move(abandoned)) {}

OperationLock::Hold::~Hold() {
  // The record goes while the lock is still held, so it never removes a next holder's.
  owner_.release();
  lock_.reset();
}

OperationLock::OperationLock(platform::FileManager& files, std::string temporaryDirectory)
    : files_(files), temporaryDirectory_(std::move(temporaryDirectory)) {}

std::string OperationLock::lockPath() const {
  return platform::appendingPathComponent(temporaryDirectory_, layout::kOperationLockFile);
}

std::string OperationLock::recordPath() const {
  return platform::appendingPathComponent(temporaryDirectory_, layout::kOperationRecordFile);
}

std::unique_ptr<OperationLock::Hold> OperationLock::tryAcquire(Error* error) {
  Error failure;
  if (!files_.fileExists(temporaryDirectory_) &&
      !files_.createDirectory(temporaryDirectory_, true, &failure)) {
    setError(error, failure);
    return nullptr;
  }
  bool busy = false;
  auto lock = platform::FileLock::tryLock(lockPath(), &busy, &failure);
  if (!lock) {
    if (busy) {
      syslog::write("[OperationLock] Refused: another backup, restore or import is running");
      setError(error, errors::kOperationRunning);
    } else {
      syslog::writef("[OperationLock] Cannot take the lock: %s",
                     failure.localizedDescription.c_str());
      setError(error, failure);
    }
    return nullptr;
  }
  {
    std::lock_guard guard(mutex_);
    holding_ = true;
    items_.clear();
  }
  // What a holder that died left in the record names nothing that runs.
  std::vector<std::string> abandoned = recordedItems();
  files_.discardItem(recordPath());
  return std::unique_ptr<Hold>(new Hold(*this, std::move(lock), std::move(abandoned)));
}

void OperationLock::release() {
  {
    std::lock_guard guard(mutex_);
    holding_ = false;
    items_.clear();
  }
  files_.discardItem(recordPath());
}

void OperationLock::recordWorkingItem(const std::string& path) {
  std::vector<std::string> items;
  {
    std::lock_guard guard(mutex_);
    if (!holding_ || std::find(items_.begin(), items_.end(), path) != items_.end()) {
      return;
    }
    items_.push_back(path);
    items = items_;
  }
  writeRecord(items);
}

void OperationLock::writeRecord(const std::vector<std::string>& items) {
  plist::Array array;
  for (const std::string& item : items) {
    array.emplace_back(item);
  }
  // Replaced whole, so a reader in another process sees the list before or after an item
  // was added, never a part of it.
  Error error;
  if (!plist::writeFile(files_, recordPath(),
                        plist::Value(plist::Dictionary{{kWorkingItemsKey, std::move(array)}}),
                        &error, platform::kOwnerOnlyFileMode)) {
    syslog::writef("[OperationLock] Cannot record the working items: %s",
                   error.localizedDescription.c_str());
  }
}

std::vector<std::string> OperationLock::recordedItems() const {
  std::vector<std::string> items;
  const auto record = plist::readDictionary(files_, recordPath());
  const plist::Value* listed = record ? plist::find(*record, kWorkingItemsKey) : nullptr;
  if (listed != nullptr && listed->isArray()) {
    for (const plist::Value& value : *listed->array()) {
      if (const std::string* text = value.string()) {
        items.push_back(*text);
      }
    }
  }
  return items;
}

bool OperationLock::isHeld() const {
  return platform::FileLock::isLocked(lockPath());
}

bool OperationLock::protects(const std::string& path) const {
  std::vector<std::string> items;
  {
    std::lock_guard guard(mutex_);
    items = items_;
  }
  // Another holder's items are only in its record, which counts only while it holds the lock.
  if (isHeld()) {
    for (std::string& item : recordedItems()) {
      items.push_back(std::move(item));
    }
  }
  return std::any_of(items.begin(), items.end(),
                     [&](const std::string& item) { return touches(path, item); });
}

}  // namespace tarsek
