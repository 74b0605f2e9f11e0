#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/plist.h"

namespace tarsek::platform {

// The running host application, read from a host folder:
//   <folder>/Bundle/Info.plist   bundle identifier, names, version
//   <folder>/Data/               the data container (Documents, Library, SystemData, tmp)
//   <folder>/Keychain/           the device keychain, outside the container
class Host {
 public:
  // What `open` does about a container without its Documents or tmp folder.
  enum class MissingFolders {
    create,  // as a device always has them
    leave,   // for a caller that only reads: nothing is written
  };

  // Reads the host folder. Fails, naming what is missing, when Bundle/Info.plist is absent or
  // not a property-list dictionary, or has no CFBundleIdentifier; fails too, writing nothing,
  // when the identifier is not one plain name component (it names files). Creates the
  // container's Documents and tmp folders when they are missing, unless told to leave them.
  // A relative folder is taken from the working directory: the host's paths are absolute.
  [[nodiscard]] static std::optional<Host> open(const std::string& folder, Error* error = nullptr,
                                                MissingFolders missing = MissingFolders::create);

  // The host this process runs in: the one set with `setCurrent`, else the folder in TARSEK_HOST.
  // Null, with an error saying why, when there is none or it cannot be opened (a later call
  // tries again). It stays valid for the process's life unless `setCurrent` replaces it.
  static const Host* current(Error* error = nullptr);
  static void setCurrent(Host host);

  const std::string& folder() const { return folder_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  // "CFBundleDisplayName", else "CFBundleName", else the bundle identifier.
  std::string displayName() const;
  // "CFBundleShortVersionString" when present.
  std::optional<std::string> shortVersion() const;
  const plist::Dictionary& infoDictionary() const { return info_; }

  std::string dataPath() const;
  std::string documentsPath() const;       // first user-domain document directory
  std::string temporaryDirectory() const;  // NSTemporaryDirectory
  std::string preferencesPath() const;     // Data/Library/Preferences/<bundle id>.plist
  std::string keychainFolder() const;

  // The kernel's machine identifier (uname's `machine`).
  static std::string deviceModel();
  // The operating system's version string.
  static std::string systemVersion();
  // The processors this process may run on: those of the calling thread's CPU affinity mask
  // (as `taskset` or a container sets it), else every online one; at least 1. Callable from
  // any thread; a thread that changed its own mask sees its own.
  static unsigned activeProcessorCount();

 private:
  std::string folder_;
  std::string bundleIdentifier_;
  plist::Dictionary info_;
};

}  // namespace tarsek::platform
