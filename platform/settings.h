#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_manager.h"
#include "platform/plist.h"

namespace tarsek::platform {

// The host's user-defaults store: one dictionary in memory, persisted to the host's
// preferences property list by `synchronize`. Thread-safe.
//
// `synchronize` writes only the keys set or removed since the last read or write: it reads the
// file again, puts those keys over it and replaces it atomically, under a lock on the file's
// folder that every store takes, in any process. So no store writes a stale copy of a key it
// did not change over another store's or a restore's value. A missing or non-dictionary file
// reads as empty.
class Settings {
 public:
  // `bundleIdentifier` names the store for `preferencesAppSynchronize`.
  Settings(FileManager& files, std::string path, std::string bundleIdentifier = {});
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The standard store of the current host (see Host::current); null, with the host's error,
  // when the process has no host.
  static Settings* standard(Error* error = nullptr);

  bool boolForKey(const std::string& key) const;        // absent: false
  int64_t integerForKey(const std::string& key) const;  // absent: 0
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<plist::Array> arrayForKey(const std::string& key) const;
  std::optional<plist::Value> objectForKey(const std::string& key) const;

  // Each change shows at once in this store and reaches the file with the next `synchronize`.
  void setBool(bool value, const std::string& key);
  void setInteger(int64_t value, const std::string& key);
  void setString(const std::string& value, const std::string& key);
  void setObject(plist::Value value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  // Reads the file again and puts this store's changes over it: the file is written when that
  // changes it, and the store then holds what the file holds. False, with the file manager's
  // error, when the write failed; the changes stay in memory, to be written by the next call.
  [[nodiscard]] bool synchronize(Error* error = nullptr);

  // Reads the file again without writing it, for after someone else replaced it (a restore
  // puts back the preferences of a backup): the store holds the file's values with its own
  // unsaved changes over them, and those changes stay unsaved.
  void reload();

  const std::string& path() const { return path_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }

 private:
  class FolderLock;
  // The file's dictionary with the unsaved changes over it. Called with `mutex_` held.
  plist::Dictionary readWithChanges(bool* changesAnything = nullptr) const;

  FileManager& files_;
  const std::string path_;
  const std::string bundleIdentifier_;
  mutable std::mutex mutex_;
  plist::Dictionary values_;
  // Keys set (a value) or removed (nothing) since the file was last read or written.
  std::map<std::string, std::optional<plist::Value>> changes_;
};

// Forces the preferences of the application `bundleIdentifier` to disk
// (`CFPreferencesAppSynchronize`). True when every open store of that application was
// written (or had nothing to write).
[[nodiscard]] bool preferencesAppSynchronize(const std::string& bundleIdentifier);

}  // namespace tarsek::platform
