#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_manager.h"
#include "platform/plist.h"

namespace tarsek::platform {

// The host's standard user-defaults store: one dictionary, kept in memory and persisted
// atomically to the host's preferences property list by `synchronize`. Thread-safe.
// A preferences file that is missing or not a property-list dictionary reads as empty.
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

  void setBool(bool value, const std::string& key);
  void setInteger(int64_t value, const std::string& key);
  void setString(const std::string& value, const std::string& key);
  void setObject(plist::Value value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  // Writes the store to its file when it changed since the last write. False, with the
  // file manager's error, when the write failed; the changes stay in memory.
  [[nodiscard]] bool synchronize(Error* error = nullptr);

  const std::string& path() const { return path_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }

 private:
  FileManager& files_;
  const std::string path_;
  const std::string bundleIdentifier_;
  mutable std::mutex mutex_;
  plist::Dictionary values_;
  bool dirty_ = false;
};

// Forces the preferences of the application `bundleIdentifier` to disk
// (`CFPreferencesAppSynchronize`). True when every open store of that application was
// written (or had nothing to write).
[[nodiscard]] bool preferencesAppSynchronize(const std::string& bundleIdentifier);

}  // namespace tarsek::platform
