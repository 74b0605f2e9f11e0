#include "platform/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/host.h"
#include "platform/shared_instance.h"
#include "platform/text.h"

namespace tarsek::platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<Settings*> stores;
};

Registry& registry() {
  static Registry* r = new Registry();  // used until the process ends
  return *r;
}

}  // namespace

// Holds an exclusive lock on the preferences folder for as long as it lives. The file itself
// is replaced by renames, so the lock cannot live on it; the folder needs no file of its own,
// which would otherwise be backed up with the container. A folder the platform's files do not
// have (an in-memory file manager) gives no lock: one process is all that can reach it.
class Settings::FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

Settings::Settings(FileManager& files, std::string path, std::string bundleIdentifier)
    : files_(files), path_(std::move(path)), bundleIdentifier_(std::move(bundleIdentifier)) {
  if (auto stored = plist::readDictionary(files_, path_)) {
    values_ = std::move(*stored);
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.stores.push_back(this);
}

Settings::~Settings() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.stores.erase(std::remove(r.stores.begin(), r.stores.end(), this), r.stores.end());
}

Settings* Settings::standard(Error* error) {
  static SharedInstance<Settings> store;
  return store.get([error]() -> Settings* {
    const Host* host = Host::current(error);
    if (host == nullptr) {
      return nullptr;
    }
    return new Settings(PosixFileManager::shared(), host->preferencesPath(),
                        host->bundleIdentifier());
  });
}

bool Settings::boolForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const plist::Value* v = plist::find(values_, key);
  return v != nullptr && v->boolValue();
}

int64_t Settings::integerForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const plist::Value* v = plist::find(values_, key);
  return v == nullptr ? 0 : v->int64Value();
}

std::optional<std::string> Settings::stringForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const plist::Value* v = plist::find(values_, key);
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->isString()) {
    return *v->string();
  }
  // The platform answers numbers with their text as well.
  if (v->isInteger()) {
    return std::to_string(v->int64Value());
  }
  return std::nullopt;
}

std::optional<plist::Array> Settings::arrayForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const plist::Value* v = plist::find(values_, key);
  if (v == nullptr || !v->isArray()) {
    return std::nullopt;
  }
  return *v->array();
}

std::optional<plist::Value> Settings::objectForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const plist::Value* v = plist::find(values_, key);
  if (v == nullptr) {
    return std::nullopt;
  }
  return *v;
}

void Settings::setBool(bool value, const std::string& key) {
  setObject(plist::Value(value), key);
}

void Settings::setInteger(int64_t value, const std::string& key) {
  setObject(plist::Value(static_cast<long long>(value)), key);
}

void Settings::setString(const std::string& value, const std::string& key) {
  setObject(plist::Value(value), key);
}

void Settings::setObject(plist::Value value, const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(key, value);
  changes_.insert_or_assign(key, std::move(value));
}

void Settings::removeObjectForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
  // Recorded even when this store does not hold the key: another store may have written it.
  changes_.insert_or_assign(key, std::nullopt);
}

plist::Dictionary Settings::readWithChanges(bool* changesAnything) const {
  plist::Dictionary merged = plist::readDictionary(files_, path_).value_or(plist::Dictionary{});
  bool changed = false;
  for (const auto& [key, value] : changes_) {
    if (!value) {
      changed = merged.erase(key) > 0 || changed;
      continue;
    }
    const auto found = merged.find(key);
    if (found == merged.end() || !(found->second == *value)) {
      merged.insert_or_assign(key, *value);
      changed = true;
    }
  }
  if (changesAnything != nullptr) {
    *changesAnything = changed;
  }
  return merged;
}

bool Settings::synchronize(Error* error) {
  std::lock_guard lock(mutex_);
  if (changes_.empty()) {
    values_ = readWithChanges();
    return true;
  }
  const std::string folder = deletingLastPathComponent(path_);
  if (!folder.empty() && !files_.createDirectory(folder, true, error)) {
    return false;
  }
  // Read, merged and written under the lock, so that no other store's write falls between
  // the read and the rename and is lost.
  const FolderLock folderLock(folder);
  bool changesFile = false;
  plist::Dictionary merged = readWithChanges(&changesFile);
  if (changesFile && !plist::writeFile(files_, path_, plist::Value(merged), error)) {
    return false;
  }
  values_ = std::move(merged);
  changes_.clear();
  return true;
}

void Settings::reload() {
  std::lock_guard lock(mutex_);
  values_ = readWithChanges();
}

bool preferencesAppSynchronize(const std::string& bundleIdentifier) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  bool ok = true;
  for (Settings* store : r.stores) {
    if (store->bundleIdentifier() == bundleIdentifier) {
      ok = store->synchronize() && ok;
    }
  }
  return ok;
}

}  // namespace tarsek::platform
