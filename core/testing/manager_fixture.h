#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cloud/testing/retry_waits.h"
#include "logging/log_view_controller.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/keychain.h"
#include "platform/notifications.h"
#include "platform/settings.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/text.h"
#include "tarsek/backup_manager.h"
#include "tests/support/test_support.h"

namespace tarsek::testing {

// A manager over a temporary host, a fault-injecting file manager and a virtual clock that
// starts at 2024-01-15 10:30:00 UTC.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_unique<BackupManager>(environment());
    testing::passRetryWaitsAtOnce(manager->cloudContext(), clock);
    runtime.mainQueue().drain();  // the log list's first reload
  }
  void TearDown() override {
    manager.reset();
    runtime.mainQueue().drain();
  }

  BackupManager::Environment environment() {
    BackupManager::Environment env;
    env.host = testHost.host();
    env.files = &files;
    env.defaults = &defaults;
    env.runtime = &runtime;
    env.notifications = &notifications;
    env.keychain = &keychain;
    env.logger = &logger;
    return env;
  }

  // Moves virtual time on, running what falls due and the main queue.
  void runFor(double secs) { platform::dispatch::runFor(runtime, clock, platform::seconds(secs)); }

  std::string documents(const std::string& relative = {}) const {
    return testHost.documents(relative);
  }
  std::string data(const std::string& relative = {}) const { return testHost.data(relative); }

  TestHost testHost;
  platform::FileManager& posix = platform::PosixFileManager::shared();
  platform::FaultInjectingFileManager files{posix};
  platform::VirtualClock clock{platform::fromSecondsSince1970(1705314600)};
  platform::dispatch::Runtime runtime{clock};
  platform::NotificationCenter notifications{runtime.mainQueue()};
  platform::Settings defaults{files, testHost.host().preferencesPath(),
                              testHost.host().bundleIdentifier()};
  platform::Keychain keychain{files, clock, testHost.folder() + "/Keychain/keychain.plist",
                              testHost.host().bundleIdentifier()};
  LogViewController logger{files, clock, runtime.mainQueue(), testHost.host().documentsPath()};
  std::unique_ptr<BackupManager> manager;
};

}  // namespace tarsek::testing
