#include "platform/settings.h"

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
  values_.insert_or_assign(key, std::move(value));
  dirty_ = true;
}

void Settings::removeObjectForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (values_.erase(key) > 0) {
    dirty_ = true;
  }
}

bool Settings::synchronize(Error* error) {
  std::lock_guard lock(mutex_);
  if (!dirty_) {
    return true;
  }
  const std::string folder = deletingLastPathComponent(path_);
  if (!folder.empty() && !files_.createDirectory(folder, true, error)) {
    return false;
  }
  if (!plist::writeFile(files_, path_, plist::Value(values_), error)) {
    return false;
  }
  dirty_ = false;
  return true;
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
