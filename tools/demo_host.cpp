#include "tools/demo_host.h"

#include "platform/clock.h"
#include "platform/file_manager.h"
#include "platform/keychain.h"
#include "platform/plist.h"
#include "platform/text.h"

namespace tarsek::tools {

namespace plist = platform::plist;
namespace sec = platform::sec;
using platform::appendingPathComponent;

bool makeDemoHost(const std::string& folder, const std::string& bundleIdentifier,
                  const std::string& displayName, Error* error) {
  platform::FileManager& files = platform::PosixFileManager::shared();
  if (auto existing = files.contentsOfDirectory(folder); existing && !existing->empty()) {
    setError(error, Error("TarsekHost", 409, folder + " exists and is not empty"));
    return false;
  }
  const auto write = [&](const std::string& relative, const std::string& content) {
    const std::string path = appendingPathComponent(folder, relative);
    return files.createDirectory(platform::deletingLastPathComponent(path), true, error) &&
           files.writeAtomically(path, content, error);
  };
  const plist::Dictionary info{
      {"CFBundleIdentifier", bundleIdentifier},
      {"CFBundleName", displayName},
      {"CFBundleDisplayName", displayName},
      {"CFBundleShortVersionString", "1.0"},
  };
  const plist::Dictionary preferences{{"theme", "dark"}, {"launchCount", 12}};
  const bool ok =
      write("Bundle/Info.plist", plist::toXml(plist::Value(info))) &&
      write("Data/Library/Preferences/" + bundleIdentifier + ".plist",
            plist::toXml(plist::Value(preferences))) &&
      write("Data/Library/Application Support/notes.sqlite", std::string(200000, 'n')) &&
      write("Data/Library/Caches/thumbnails/1.png", "cached thumbnail") &&
      write("Data/Documents/Ghi chú.txt", "Mua sữa, gọi mẹ.\n") &&
      write("Data/Documents/Projects/plan.md", "# Plan\n\n- back up\n- restore\n") &&
      write("Data/Documents/Projects/photo.raw", std::string(3 << 20, 'p')) &&
      write("Data/SystemData/com.apple.state", "state");
  if (!ok) {
    return false;
  }
  platform::Keychain keychain(files, platform::RealClock::shared(),
                              appendingPathComponent(folder, "Keychain/keychain.plist"),
                              bundleIdentifier);
  for (const auto& [account, secret] :
       {std::pair<const char*, const char*>{"alice", "s3cret"}, {"sync-token", "token-value"}}) {
    keychain.add({{sec::kClass, sec::kClassGenericPassword},
                  {sec::kAttrAccount, account},
                  {sec::kAttrService, bundleIdentifier + ".login"},
                  {sec::kValueData, plist::Data{secret}}});
  }
  return true;
}

}  // namespace tarsek::tools
