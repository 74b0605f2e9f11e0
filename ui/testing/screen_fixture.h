#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "cloud/testing/retry_waits.h"
#include "logging/log_view_controller.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/keychain.h"
#include "platform/notifications.h"
#include "platform/settings.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/system_services.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"
#include "tarsek/backup_manager.h"
#include "tests/support/test_support.h"

namespace tarsek::ui::testing {

// Holds the first removal of a path that contains a chosen part until the test lets it go, so
// a test can act on the screen while a background deletion is under way. The hold is a
// dispatch wait, which the virtual clock's runner counts as idle.
class HoldingFileManager final : public platform::FileManagerWrapper {
 public:
  HoldingFileManager(platform::FileManager& target, platform::Clock& clock)
      : FileManagerWrapper(target), released_(0, clock) {}

  // The next removal of a path containing `pathPart` waits for `release`.
  void holdRemovalOf(std::string pathPart) {
    pathPart_ = std::move(pathPart);
    armed_ = true;
  }
  bool isHolding() const { return holding_; }
  void release() { released_.signal(); }

  [[nodiscard]] bool removeItem(const std::string& path, Error* error) override {
    if (!pathPart_.empty() && path.find(pathPart_) != std::string::npos && armed_.exchange(false)) {
      holding_ = true;
      released_.wait();
      holding_ = false;
    }
    return FileManagerWrapper::removeItem(path, error);
  }

 private:
  std::string pathPart_;  // set before the removal starts
  std::atomic<bool> armed_ = false;
  std::atomic<bool> holding_ = false;
  platform::dispatch::Semaphore released_;
};

// A manager over a temporary host on a virtual clock that starts at 2024-01-15 10:30:00 UTC,
// with the toolkit on the same runtime: a phone in portrait (or a tablet) with a window whose
// root screen presents the screen under test. Files go through a fault-injecting file manager
// over a holding one. The manager's own pending-cleanup pass has run when a test starts.
class ScreenTest : public ::testing::Test {
 protected:
  explicit ScreenTest(
      platform::uikit::UIUserInterfaceIdiom idiom = platform::uikit::UIUserInterfaceIdiom::phone) {
    platform::uikit::setToolkitRuntime(&runtime, &notifications);
    platform::uikit::UIDevice::currentDevice().setUserInterfaceIdiom(idiom);
    platform::uikit::SystemServices::shared().reset();
    BackupManager::Environment env;
    env.host = testHost.host();
    env.files = &files;
    env.defaults = &defaults;
    env.runtime = &runtime;
    env.notifications = &notifications;
    env.keychain = &keychain;
    env.logger = &logger;
    manager = std::make_unique<BackupManager>(std::move(env));
    tarsek::testing::passRetryWaitsAtOnce(manager->cloudContext(), clock);
    window = std::make_shared<platform::uikit::UIWindow>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    pump(2.1);
  }
  ~ScreenTest() override {
    window->setRootViewController(nullptr);
    window.reset();
    root.reset();
    platform::dispatch::runUntilIdle(runtime, clock);
    manager.reset();
    platform::dispatch::runUntilIdle(runtime, clock);
    platform::uikit::SystemServices::shared().reset();
    platform::uikit::UIDevice::currentDevice().setUserInterfaceIdiom(
        platform::uikit::UIUserInterfaceIdiom::phone);
    platform::uikit::setToolkitRuntime(nullptr, nullptr);
  }

  void pump(double seconds = 0) { tester.pump(seconds); }
  std::string documents(const std::string& relative = {}) const {
    return testHost.documents(relative);
  }

  tarsek::testing::TestHost testHost;
  platform::VirtualClock clock{platform::fromSecondsSince1970(1705314600)};
  platform::FileManager& posix = platform::PosixFileManager::shared();
  HoldingFileManager holding{posix, clock};
  platform::FaultInjectingFileManager files{holding};
  platform::dispatch::Runtime runtime{clock};
  platform::NotificationCenter notifications{runtime.mainQueue()};
  platform::Settings defaults{files, testHost.host().preferencesPath(),
                              testHost.host().bundleIdentifier()};
  platform::Keychain keychain{files, clock, testHost.folder() + "/Keychain/keychain.plist",
                              testHost.host().bundleIdentifier()};
  ::tarsek::LogViewController logger{files, clock, runtime.mainQueue(),
                                     testHost.host().documentsPath()};
  std::unique_ptr<BackupManager> manager;
  std::shared_ptr<platform::uikit::UIViewController> root =
      std::make_shared<platform::uikit::UIViewController>();
  std::shared_ptr<platform::uikit::UIWindow> window;
  platform::uikit::testing::UiTester tester{clock, runtime};
};

}  // namespace tarsek::ui::testing
