#include "ui/backup_view_controller.h"

#include "platform/uikit/color.h"
#include "platform/uikit/navigation_controller.h"

namespace tarsek::ui {

namespace uikit = platform::uikit;

namespace {

// ---- The screen's texts --------------------------------------------------------------------

constexpr const char* kScreenTitle = "Tarsek Backup";
constexpr const char* kLogsButton = "📋 Logs";
constexpr const char* kCloseButton = "X";

}  // namespace

BackupViewController::BackupViewController()
    : manager_(BackupManager::sharedManager()), autoBackup_(nullptr) {}

BackupViewController::BackupViewController(BackupManager& manager,
                                           autobackup::AutoBackup& autoBackup)
    : manager_(&manager), autoBackup_(&autoBackup) {}

BackupViewController::~BackupViewController() = default;

void BackupViewController::viewDidLoad() {
  setTitle(kScreenTitle);
  overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
  view()->setBackgroundColor(uikit::UIColor::blackColor());
  if (auto* navigation = navigationController(); navigation != nullptr) {
    navigation->overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
    auto* bar = navigation->navigationBar();
    bar->barTintColor = uikit::UIColor::blackColor();
    bar->tintColor = uikit::UIColor::whiteColor();
    bar->titleLabel()->textColor = uikit::UIColor::whiteColor();
    bar->titleLabel()->font = uikit::UIFont::boldSystemFontOfSize(17);
  }
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  navigationItem().leftBarButtonItem = std::make_shared<uikit::UIBarButtonItem>(
      kLogsButton, uikit::UIBarButtonItemStyle::plain, [](uikit::UIBarButtonItem&) {});
  navigationItem().setRightBarButtonItem(std::make_shared<uikit::UIBarButtonItem>(
      kCloseButton, uikit::UIBarButtonItemStyle::done, [weakSelf](uikit::UIBarButtonItem&) {
        if (auto self = weakSelf.lock()) {
          static_cast<BackupViewController&>(*self).closeButtonTapped();
        }
      }));
  if (auto* navigation = navigationController(); navigation != nullptr) {
    navigation->navigationBar()->refresh();
  }
}

void BackupViewController::closeButtonTapped() {
  if (presentedViewController() != nullptr) {
    dismissViewControllerAnimated(false, nullptr);
  }
  // The presenter may drop its last reference in onDismiss: keep the screen alive until the
  // callback has returned.
  auto self = shared_from_this();
  UIViewController* target = navigationController() != nullptr
                                 ? static_cast<UIViewController*>(navigationController())
                                 : this;
  target->dismissViewControllerAnimated(true, [self, this] {
    if (onDismiss_) {
      auto onDismiss = onDismiss_;
      onDismiss();
    }
  });
}

}  // namespace tarsek::ui
