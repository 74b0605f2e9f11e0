// The library's constructor: inside a host application it starts the library there; in a
// tool that links the same library (the `tarsek` command line) it does nothing at all.
#include <cstdio>
#include <memory>

#include "autobackup/auto_backup.h"
#include "platform/uikit/application.h"
#include "platform/uikit/toolkit.h"
#include "startup/startup.h"
#include "tarsek/backup_manager.h"
#include "ui/backup_view_controller.h"

namespace tarsek::startup {
namespace {

void startInHost() {
  if (!uikit::UIApplication::isHostingApplication()) {
    return;
  }
  Error error;
  BackupManager* manager = BackupManager::sharedManager(&error);
  if (manager == nullptr) {
    std::fprintf(stderr, "[TarsekBackup] ❌ Not started, the host has no data container: %s\n",
                 error.localizedDescription.c_str());
    return;
  }
  Startup::Environment environment;
  environment.manager = manager;
  environment.autoBackup = &autobackup::AutoBackup::shared();
  environment.runtime = &uikit::toolkitRuntime();
  environment.notifications = &uikit::toolkitNotificationCenter();
  environment.makeScreen = [](std::function<void()> onDismiss) {
    auto screen = std::make_shared<ui::BackupViewController>();
    screen->setOnDismiss(std::move(onDismiss));
    return std::shared_ptr<uikit::UIViewController>(std::move(screen));
  };
  static Startup* startup = new Startup(std::move(environment));  // lives as long as the host
  startup->start();
}

// A static initializer rather than a constructor function: it runs after the initializers of
// the objects it uses, which the loader has run for the libraries below this one.
[[maybe_unused]] const bool kStarted = (startInHost(), true);

}  // namespace
}  // namespace tarsek::startup
