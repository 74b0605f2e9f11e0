#include "platform/host.h"

#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/file_manager.h"
#include "platform/text.h"

namespace tarsek::platform {
namespace {

constexpr const char* kHostDomain = "TarsekHost";
// printf patterns: the path concerned.
constexpr ErrorKind kNoInfoPlist{kHostDomain, 404, "Host folder %s has no Bundle/Info.plist"};
constexpr ErrorKind kInfoNotADictionary{kHostDomain, 400, "%s is not a property-list dictionary"};
constexpr ErrorKind kNoBundleIdentifier{kHostDomain, 400, "%s has no CFBundleIdentifier"};
// printf patterns: the path of Info.plist, the identifier.
constexpr ErrorKind kBadBundleIdentifier{
    kHostDomain, 400,
    "%s has CFBundleIdentifier \"%s\", which is not a single file name (empty, \".\", \"..\", or "
    "with \"/\" or a NUL)"};
constexpr ErrorKind kNoHost{kHostDomain, 404,
                            "No host application: set TARSEK_HOST to a host folder"};

// Guards currentHost. current() holds it even while opening the host, so two threads asking for
// the first time cannot both build one.
std::mutex currentMutex;
std::unique_ptr<Host> currentHost;

// The folder as an absolute path without "." or ".." components or links, so that every path
// built from it is absolute: the checks that keep unpacked entries inside the container compare
// absolute paths. A folder given relative to the working directory is taken from it once, here.
std::string absoluteFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::weakly_canonical(folder, error);
  if (error) {
    absolute = std::filesystem::absolute(folder, error).lexically_normal();
    if (error) {
      return folder;
    }
  }
  std::string path = absolute.string();
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace

std::optional<Host> Host::open(const std::string& givenFolder, Error* error,
                               MissingFolders missing) {
  const std::string folder = absoluteFolder(givenFolder);
  FileManager& files = PosixFileManager::shared();
  const std::string infoPath = appendingPathComponent(folder, "Bundle/Info.plist");
  if (!files.fileExists(infoPath)) {
    setError(error, kNoInfoPlist.error(format(kNoInfoPlist.description, folder.c_str())));
    return std::nullopt;
  }
  auto info = plist::readDictionary(files, infoPath);
  if (!info) {
    setError(error,
             kInfoNotADictionary.error(format(kInfoNotADictionary.description, infoPath.c_str())));
    return std::nullopt;
  }
  auto identifier = plist::stringFor(*info, "CFBundleIdentifier");
  if (!identifier || identifier->empty()) {
    setError(error,
             kNoBundleIdentifier.error(format(kNoBundleIdentifier.description, infoPath.c_str())));
    return std::nullopt;
  }
  // The identifier names the preferences file and every backup file; checked before anything
  // is created so that a crafted one writes nothing anywhere.
  if (!isPlainNameComponent(*identifier)) {
    setError(error, kBadBundleIdentifier.error(format(kBadBundleIdentifier.description,
                                                      infoPath.c_str(), identifier->c_str())));
    return std::nullopt;
  }
  Host host;
  host.folder_ = folder;
  host.bundleIdentifier_ = *identifier;
  host.info_ = std::move(*info);
  for (const std::string& path : {host.documentsPath(), host.temporaryDirectory()}) {
    if (missing == MissingFolders::create && !files.createDirectory(path, true, error)) {
      return std::nullopt;
    }
  }
  return host;
}

// The Host stays owned by this file, and the pointer is good until setCurrent() puts another in
// its place. A failure is not remembered: the next call reads the variable and tries again. An
// empty variable counts as unset.
const Host* Host::current(Error* error) {
  std::lock_guard lock(currentMutex);
  if (!currentHost) {
    const char* folder = std::getenv("TARSEK_HOST");
    if (folder == nullptr || *folder == '\0') {
      setError(error, kNoHost);
      return nullptr;
    }
    auto host = open(folder, error);
    if (!host) {
      return nullptr;
    }
    currentHost = std::make_unique<Host>(std::move(*host));
  }
  return currentHost.get();
}

void Host::setCurrent(Host host) {
  std::lock_guard lock(currentMutex);
  currentHost = std::make_unique<Host>(std::move(host));
}

std::string Host::displayName() const {
  if (auto name = plist::stringFor(info_, "CFBundleDisplayName")) {
    return *name;
  }
  if (auto name = plist::stringFor(info_, "CFBundleName")) {
    return *name;
  }
  // The last resort always has text, because open() refuses an empty identifier.
  return bundleIdentifier_;
}

std::optional<std::string> Host::shortVersion() const {
  return plist::stringFor(info_, "CFBundleShortVersionString");
}

std::string Host::dataPath() const {
  return appendingPathComponent(folder_, "Data");
}
std::string Host::documentsPath() const {
  return appendingPathComponent(dataPath(), "Documents");
}
std::string Host::temporaryDirectory() const {
  return appendingPathComponent(dataPath(), "tmp");
}
std::string Host::preferencesPath() const {
  // For the identifier com.example.app this ends in
  // Data/Library/Preferences/com.example.app.plist. It stays in that folder because open() rejects
  // identifiers containing a slash.
  return appendingPathComponent(dataPath(), "Library/Preferences/" + bundleIdentifier_ + ".plist");
}
std::string Host::keychainFolder() const {
  return appendingPathComponent(folder_, "Keychain");
}

std::string Host::deviceModel() {
  struct utsname name {};
  if (uname(&name) != 0) {
    return {};
  }
  return name.machine;
}

unsigned Host::activeProcessorCount() {
  // The mask, not the machine: a process held to two cores that starts a worker per core of
  // the machine only makes them wait for each other.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
  }
  // Reached when the mask cannot be read or is empty. hardware_concurrency() may return 0 when it
  // does not know, so the result is raised to at least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// This is the kernel's release string, not the version of a distribution, and it is empty if uname
// fails.
std::string Host::systemVersion() {
  struct utsname name {};
  if (uname(&name) != 0) {
    return {};
  }
  return name.release;
}

}  // namespace tarsek::platform
