#include "platform/keychain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/host.h"
#include "platform/shared_instance.h"
#include "platform/text.h"

namespace tarsek::platform {

using plist::Dictionary;
using plist::Value;

// Holds an exclusive lock on "<store>.lock" for as long as it lives; the store itself is
// replaced by renames, so the lock lives on a file of its own.
class Keychain::FileLock {
 public:
  FileLock(FileManager& files, const std::string& storePath) {
    // Without its folder there is no lock file either; the store's own write then fails and
    // reports why.
    if (files.createDirectory(deletingLastPathComponent(storePath), true)) {
      // flock ties a lock to the opened file description, and each FileLock opens its own. Two
      // Keychain objects in one process therefore exclude each other as two processes do.
      fd_ = open((storePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd_ >= 0) {
      // A signal can interrupt the wait, which then starts again.
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // The lock file stays on disk. If it were removed, one process could hold the old file while
  // another locked a new one of the same name.
  ~FileLock() {
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

namespace {

// Keys that steer a request or, like the class, are checked separately by matches(). "v_Data" is
// not among them.
bool isControlKey(const std::string& key) {
  return hasPrefix(key, "r_") || hasPrefix(key, "m_") || key == sec::kClass;
}

bool isSecretOrDate(const std::string& key) {
  return key == sec::kValueData || key == sec::kAttrCreationDate ||
         key == sec::kAttrModificationDate;
}

// Two absent values are equal, an absent and a present one are not. The synchronizable flag
// differs: absent counts as false.
bool sameValue(const Dictionary& item, const char* key, const Dictionary& other) {
  const Value* a = plist::find(item, key);
  const Value* b = plist::find(other, key);
  // The string_view makes this compare characters; two const char pointers would compare
  // addresses.
  if (key == std::string_view(sec::kAttrSynchronizable)) {
    return (a != nullptr && a->boolValue()) == (b != nullptr && b->boolValue());
  }
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
}

}  // namespace

// The file manager and clock are kept by reference and must outlive the keychain.
Keychain::Keychain(FileManager& files, Clock& clock, std::string storePath, std::string accessGroup)
    : files_(files),
      clock_(clock),
      storePath_(std::move(storePath)),
      accessGroup_(std::move(accessGroup)) {}

Keychain* Keychain::forCurrentHost(Error* error) {
  static SharedInstance<Keychain> keychain;
  return keychain.get([error]() -> Keychain* {
    const Host* host = Host::current(error);
    if (host == nullptr) {
      return nullptr;
    }
    return new Keychain(PosixFileManager::shared(), RealClock::shared(),
                        appendingPathComponent(host->keychainFolder(), "keychain.plist"),
                        host->bundleIdentifier());
  });
}

// A missing, unreadable or non-array store gives an empty array. When the result is to be written
// back, both locks must be held from here until store() returns, or another writer's change is
// lost.
plist::Array Keychain::load() {
  auto value = plist::readFile(files_, storePath_);
  if (!value || !value->isArray()) {
    return {};
  }
  return *value->array();
}

bool Keychain::store(const plist::Array& items) {
  return files_.writeAtomically(storePath_, plist::toXml(Value(items)), nullptr, 0600);
}

std::vector<std::string> Keychain::discardUnfinishedWrites() {
  const std::string folder = deletingLastPathComponent(storePath_);
  const std::string storeName = lastPathComponent(storePath_);
  const auto leftovers = [&] {
    std::vector<std::string> found;
    for (const std::string& name :
         files_.contentsOfDirectory(folder).value_or(std::vector<std::string>{})) {
      const auto attributes = files_.attributesOfItem(appendingPathComponent(folder, name));
      if (atomicWriteTarget(name) == storeName && attributes &&
          attributes->type == FileType::regular) {
        found.push_back(name);
      }
    }
    return found;
  };
  // Looked at first without the lock, so that a start with nothing left makes nothing.
  if (leftovers().empty()) {
    return {};
  }
  std::vector<std::string> removed;
  std::lock_guard lock(mutex_);
  FileLock fileLock(files_, storePath_);
  for (const std::string& name : leftovers()) {
    if (files_.removeItemBelow(folder, appendingPathComponent(folder, name))) {
      removed.push_back(name);
    }
  }
  return removed;
}

// The group and class are checked whatever the query says, so an empty query matches every generic
// password of this group. Every other key must be present and equal: for {"acct": "bob", "r_Data":
// true} only "acct" is compared.
bool Keychain::matches(const Dictionary& item, const Dictionary& query, bool compareSecrets) const {
  const Value* group = plist::find(item, sec::kAttrAccessGroup);
  if (group == nullptr || !group->isString() || *group->string() != accessGroup_) {
    return false;
  }
  const Value* itemClass = plist::find(item, sec::kClass);
  if (itemClass == nullptr || !itemClass->isString() ||
      *itemClass->string() != sec::kClassGenericPassword) {
    return false;
  }
  for (const auto& [key, wanted] : query) {
    if (isControlKey(key) || (!compareSecrets && isSecretOrDate(key))) {
      continue;
    }
    const Value* have = plist::find(item, key);
    if (have == nullptr || !(*have == wanted)) {
      return false;
    }
  }
  return true;
}

namespace {

bool isGenericPasswordQuery(const Dictionary& query) {
  auto itemClass = plist::stringFor(query, sec::kClass);
  return itemClass && *itemClass == sec::kClassGenericPassword;
}

}  // namespace

sec::OSStatus Keychain::copyMatching(const Dictionary& query, std::optional<Value>* result) {
  if (!isGenericPasswordQuery(query)) {
    return sec::errSecParam;
  }
  const auto flag = [&](const char* key) {
    const Value* v = plist::find(query, key);
    return v != nullptr && v->boolValue();
  };
  const bool wantAttributes = flag(sec::kReturnAttributes);
  const bool wantData = flag(sec::kReturnData);
  auto limit = plist::stringFor(query, sec::kMatchLimit);
  const bool all = limit && *limit == sec::kMatchLimitAll;

  std::lock_guard lock(mutex_);
  plist::Array found;
  {
    FileLock fileLock(files_, storePath_);
    for (const Value& entry : load()) {
      const Dictionary* item = entry.dictionary();
      // Secrets and dates in the query do narrow a look-up, unlike in deleteItems.
      if (item == nullptr || !matches(*item, query, true)) {
        continue;
      }
      if (wantAttributes) {
        Dictionary out = *item;
        if (!wantData) {
          out.erase(sec::kValueData);
        }
        found.emplace_back(std::move(out));
      } else if (wantData) {
        const Value* data = plist::find(*item, sec::kValueData);
        found.push_back(data != nullptr ? *data : Value(plist::Data{}));
      } else {
        // A placeholder that records the match when neither attributes nor data were asked for; it
        // never reaches the result.
        found.emplace_back(Dictionary{});
      }
      if (!all) {
        break;
      }
    }
  }
  if (found.empty()) {
    return sec::errSecItemNotFound;
  }
  if (result != nullptr && (wantAttributes || wantData)) {
    *result = all ? Value(std::move(found)) : std::move(found.front());
  }
  return sec::errSecSuccess;
}

sec::OSStatus Keychain::add(const Dictionary& attributes) {
  if (!isGenericPasswordQuery(attributes)) {
    return sec::errSecParam;
  }
  Dictionary item;
  for (const auto& [key, value] : attributes) {
    if (!hasPrefix(key, "r_") && !hasPrefix(key, "m_")) {
      item.insert_or_assign(key, value);
    }
  }
  auto group = plist::stringFor(item, sec::kAttrAccessGroup);
  if (group && *group != accessGroup_) {
    return sec::errSecMissingEntitlement;
  }
  item.insert_or_assign(sec::kAttrAccessGroup, accessGroup_);
  // As on the device, an account or service not given is stored as the empty string: every
  // item has the whole primary key, so a query that names all of it finds that item alone.
  item.emplace(sec::kAttrAccount, std::string());
  item.emplace(sec::kAttrService, std::string());
  const Value now(plist::Date{clock_.now()});
  item.emplace(sec::kAttrCreationDate, now);
  item.emplace(sec::kAttrModificationDate, now);
  item.emplace(sec::kAttrAccessible, sec::kAttrAccessibleWhenUnlocked);

  std::lock_guard lock(mutex_);
  FileLock fileLock(files_, storePath_);
  plist::Array items = load();
  for (const Value& entry : items) {
    const Dictionary* other = entry.dictionary();
    if (other == nullptr || !matches(*other, {}, false)) {
      continue;
    }
    // What identifies a generic password, the access group being the same already.
    static constexpr std::array<const char*, 3> kPrimaryKey = {sec::kAttrAccount, sec::kAttrService,
                                                               sec::kAttrSynchronizable};
    const bool samePrimaryKey =
        std::all_of(kPrimaryKey.begin(), kPrimaryKey.end(),
                    [&](const char* key) { return sameValue(item, key, *other); });
    if (samePrimaryKey) {
      return sec::errSecDuplicateItem;
    }
  }
  items.emplace_back(std::move(item));
  return store(items) ? sec::errSecSuccess : sec::errSecIO;
}

sec::OSStatus Keychain::deleteItems(const Dictionary& query) {
  if (!isGenericPasswordQuery(query)) {
    return sec::errSecParam;
  }
  std::lock_guard lock(mutex_);
  FileLock fileLock(files_, storePath_);
  plist::Array items = load();
  const auto removedFrom = std::remove_if(items.begin(), items.end(), [&](const Value& entry) {
    const Dictionary* item = entry.dictionary();
    return item != nullptr && matches(*item, query, false);
  });
  // Returns before store(), so a delete that matches nothing leaves the file as it was, even a
  // damaged one.
  if (removedFrom == items.end()) {
    return sec::errSecItemNotFound;
  }
  items.erase(removedFrom, items.end());
  return store(items) ? sec::errSecSuccess : sec::errSecIO;
}

}  // namespace tarsek::platform
