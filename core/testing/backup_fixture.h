#pragma once

#include <filesystem>

#include "core/testing/manager_fixture.h"
#include "platform/keychain.h"

namespace tarsek::testing {

// A host whose container holds what a real application keeps: preferences, caches, a trash
// path, documents (one whose name contains ".meta", an empty one, a nested folder), system
// data and two keychain items.
class BackupFixture : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    defaults.setString("dark", "theme");
    writeFile(data("Library/Application Support/db.sqlite"), std::string(5000, 'd'));
    writeFile(data("Library/Caches/thumbs/1.png"), "cached");
    writeFile(data("Library/Cookies/.Trash/old"), "trashed");
    writeFile(documents("notes.txt"), "my notes");
    writeFile(documents("notes.metadata"), "metadata of the notes");
    writeFile(documents("empty.txt"), "");
    writeFile(documents("Projects/2024/plan.md"), "# plan");
    writeFile(documents("Projects/big.bin"), std::string(1500000, 'p'));
    writeFile(data("SystemData/com.apple.state"), "system");
    addKeychainItem("alice", "secret-1");
    addKeychainItem("bob", "secret-2");
  }

  void addKeychainItem(const std::string& account, const std::string& secret) {
    namespace sec = platform::sec;
    ASSERT_EQ(keychain.add({{sec::kClass, sec::kClassGenericPassword},
                            {sec::kAttrAccount, account},
                            {sec::kAttrService, "com.example.notes.sync"},
                            {sec::kValueData, platform::plist::Data{secret}}}),
              sec::errSecSuccess);
  }

  std::string keychainSecret(const std::string& account) {
    namespace sec = platform::sec;
    std::optional<platform::plist::Value> result;
    if (keychain.copyMatching({{sec::kClass, sec::kClassGenericPassword},
                               {sec::kAttrAccount, account},
                               {sec::kReturnData, true}},
                              &result) != sec::errSecSuccess) {
      return "<none>";
    }
    return result->data()->bytes;
  }

  // Names in the backup root, hidden ones included.
  std::vector<std::string> rootNames() { return *posix.contentsOfDirectory(documents()); }
  std::vector<std::string> rootNamesEndingWith(const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& name : rootNames()) {
      if (platform::hasSuffix(name, suffix)) {
        out.push_back(name);
      }
    }
    return out;
  }
};

}  // namespace tarsek::testing
