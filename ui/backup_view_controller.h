#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/uikit/view_controller.h"
#include "tarsek/backup_manager.h"

namespace tarsek::autobackup {
class AutoBackup;
}

namespace tarsek::ui {

// The main screen: the switches of the backup policy, the list of local backups and the
// buttons of every user action, shown over the host in a navigation container. Made with
// `std::make_shared<BackupViewController>()`; the presenter sets `onDismiss`, which runs once
// the screen has gone. Main thread only.
class BackupViewController : public platform::uikit::UIViewController {
 public:
  // Works on `BackupManager::sharedManager()` and `AutoBackup::shared()`: inside a host
  // process only.
  BackupViewController();
  // Works on `manager` and `autoBackup`, which must outlive the screen.
  BackupViewController(BackupManager& manager, autobackup::AutoBackup& autoBackup);
  ~BackupViewController() override;

  std::string className() const override { return "BackupViewController"; }

  // Runs on the main queue once the screen has been dismissed by its close button. May be
  // null.
  void setOnDismiss(std::function<void()> onDismiss) { onDismiss_ = std::move(onDismiss); }

  // Dismisses what this screen presents at once, then this screen (animated), then runs
  // `onDismiss`.
  void closeButtonTapped();

 protected:
  void viewDidLoad() override;

 private:
  BackupManager* manager_;
  autobackup::AutoBackup* autoBackup_;
  std::function<void()> onDismiss_;
};

}  // namespace tarsek::ui
