// The main screen's local flows: create, restore, delete, export, import from a file, and the
// test of the automatic backup.
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "autobackup/auto_backup.h"
#include "layout/backup_layout.h"
#include "logging/log_view_controller.h"
#include "overlays/alert_over_host.h"
#include "overlays/floating_backup_indicator.h"
#include "platform/date_format.h"
#include "platform/settings.h"
#include "platform/uikit/activity_view_controller.h"
#include "platform/uikit/application.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/window.h"
#include "tarsek/errors.h"
#include "tarsek/settings_keys.h"
#include "ui/backup_view_controller.h"
#include "ui/backup_view_shared.h"

namespace tarsek::ui {

using uikit::UIAlertAction;
using uikit::UIAlertActionStyle;
using uikit::UIAlertController;
using uikit::UIAlertControllerStyle;

using namespace backup_screen;

namespace {

constexpr const char* kCreateTitle = "Tạo Sao lưu";
constexpr const char* kCreateMessage = "Nhập tên cho bản sao lưu";
constexpr const char* kCreatePlaceholder = "Nhập tên...";
constexpr const char* kCreateAction = "Tạo";
constexpr const char* kBackingUp = "Đang sao lưu";
constexpr const char* kBackupSucceeded = "Sao lưu thành công! ✓";
constexpr const char* kBackupFailedStatus = "Sao lưu thất bại";
constexpr const char* kBackupFailed = "Sao lưu thất bại!\n";

constexpr const char* kConfirmTitle = "Xác nhận";
constexpr const char* kConfirmRestore = "Dữ liệu hiện tại sẽ bị ghi đè. Tiếp tục?";
constexpr const char* kRestoring = "Đang khôi phục";
constexpr const char* kRestoreSucceededTitle = "Khôi phục thành công!";
constexpr const char* kRestoreSucceededMessage =
    "Bạn cần khởi động lại ứng dụng để áp dụng thay đổi.\n\nBạn có thể xem log chi tiết trước "
    "khi khởi động lại.";
constexpr const char* kShowLogsAction = "📋 Xem Logs";
constexpr const char* kRestartAction = "🔄 Khởi động lại";
constexpr const char* kLaterAction = "Để sau";
constexpr const char* kRestoreFailedStatus = "Khôi phục thất bại";
constexpr const char* kRestoreFailed = "Khôi phục thất bại!\n";

constexpr const char* kConfirmDeleteTitle = "Xác nhận xóa";
constexpr const char* kConfirmDelete = "Bạn có chắc muốn xóa bản sao lưu này?";
constexpr const char* kDeleting = "Đang xóa...";
constexpr const char* kDeleteSucceeded = "Xóa thành công!";
constexpr const char* kDeleteFailed = "Xóa thất bại!";

constexpr const char* kNothingToExport = "Không có bản sao lưu nào để xuất!";
constexpr const char* kExportTitle = "Xuất sao lưu";
constexpr const char* kExportMessage = "Chọn sao lưu để xuất";
constexpr const char* kPreparing = "Đang chuẩn bị...";
constexpr const char* kExportFailed = "Xuất sao lưu thất bại! ";

constexpr const char* kImportTitle = "Nhập sao lưu";
constexpr const char* kImportMessage = "Chọn nguồn nhập";
constexpr const char* kFromFile = "📁 Từ Tệp";
constexpr const char* kFromCloud = "☁️ Từ Cloud";
constexpr const char* kImporting = "Đang nhập...";
constexpr const char* kImportSucceeded = "Nhập sao lưu thành công!";
constexpr const char* kImportFailed = "Nhập sao lưu thất bại! ";

constexpr const char* kAutoBackupOff = "Vui lòng bật tự động sao lưu trước!";
constexpr const char* kAutoBackupRunning = "Tự động sao lưu đang chạy rồi!";
constexpr const char* kTodayExistsTitle = "Đã có bản sao lưu tự động hôm nay";
constexpr const char* kTodayExistsMessage =
    "Hôm nay đã có bản sao lưu tự động rồi. Bạn có muốn tạo thêm một bản sao lưu tự động nữa "
    "không?\n\n(Sao lưu cũ sẽ bị xóa nếu bật tính năng 'Xóa sao lưu tự động cũ')";
constexpr const char* kAutoBackupStarted =
    "Đã chạy sao lưu tự động! Xem thông báo nổi ở góc phải màn hình.";
constexpr const char* kManualAutoTitle = "Tự động sao lưu (Kiểm tra thủ công)";
constexpr const char* kManualAutoAlertTitle = "Tự động sao lưu";
constexpr const char* kManualAutoAlertMessage =
    "Tự động sao lưu đang được thực hiện (Kiểm tra thủ công)";
constexpr const char* kManualAutoDone = "Hoàn thành";
constexpr const char* kManualAutoSucceeded = "Kiểm tra tự động sao lưu hoàn thành!";
constexpr const char* kManualAutoFailed = "Kiểm tra thất bại: ";

// Presents an alert with "OK" over whatever the key window shows on top, once an alert
// going away there has gone.
void presentOnTop(const std::string& title, const std::string& message) {
  auto alert = makeAlert(title, message, UIAlertControllerStyle::alert);
  alert->addAction(UIAlertAction::actionWithTitle(kOK, UIAlertActionStyle::defaultStyle, nullptr));
  presentOverHost(alert);
}

// True while `screen` is open in a window.
bool isOnScreen(BackupViewController* screen) {
  return screen != nullptr && screen->viewIfLoaded() != nullptr &&
         screen->view()->window() != nullptr;
}

// Installs a flow's callback that passes each report to `indicator`; returns the block that
// puts back the callback it replaced, unless a later flow has installed its own since.
std::function<void()> lendCallbackToIndicator(BackupManager& manager,
                                              FloatingBackupIndicator* indicator) {
  const auto forward = std::make_shared<const FlowCallback::Forward>(
      [indicator](const std::string& status, float progress, const std::string&) {
        indicator->updateStatus(status, progress);
      });
  const ProgressCallback previous = manager.progressCallback();
  manager.setProgressCallback(FlowCallback{forward});
  return [&manager, forward, previous] {
    const ProgressCallback current = manager.progressCallback();
    const auto* flow = current.target<FlowCallback>();
    if (flow != nullptr && flow->forward == forward) {
      manager.setProgressCallback(previous);
    }
  };
}

}  // namespace

// ---- Create --------------------------------------------------------------------------------

void BackupViewController::createBackup() {
  if (!canStartFlow()) {
    return;
  }
  auto alert = makeAlert(kCreateTitle, kCreateMessage, UIAlertControllerStyle::alert);
  const std::string suggested = layout::defaultBackupName(manager_->host().bundleIdentifier(),
                                                          manager_->runtime().clock().now());
  alert->addTextFieldWithConfigurationHandler([&suggested](uikit::UITextField& field) {
    field.text = suggested;
    field.placeholder = kCreatePlaceholder;
  });
  std::weak_ptr<UIAlertController> weakAlert = alert;
  alert->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  alert->addAction(UIAlertAction::actionWithTitle(
      kCreateAction, UIAlertActionStyle::defaultStyle,
      whileAlive([weakAlert](BackupViewController& self) {
        auto shown = weakAlert.lock();
        if (shown && !shown->textFields().empty()) {
          self.performBackupWithName(shown->textFields().front()->text);
        }
      })));
  present(alert);
}

void BackupViewController::performBackupWithName(const std::string& name) {
  if (!canStartFlow()) {
    return;
  }
  runBehindPanel(
      kBackingUp,
      [name](BackupManager& manager, Error* error) {
        return manager.createBackupWithName(name, error);
      },
      [](BackupViewController& self, bool ok, const Error& error) {
        if (ok) {
          self.reloadBackups();
          return PanelEnd::succeeded(
              [](BackupViewController& me) { me.showMessage(kBackupSucceeded, true); });
        }
        const std::string description = describe(error);
        return PanelEnd::failed(kBackupFailedStatus,
                                [description](BackupViewController& me) {
                                  me.showMessage(kBackupFailed + description, false);
                                })
            .withDetail(description);
      });
}

// ---- Restore -------------------------------------------------------------------------------

void BackupViewController::confirmRestore(const std::string& backupID) {
  confirmThen(kConfirmTitle, kConfirmRestore, kRowRestore, backupID,
              &BackupViewController::performRestoreWithBackup);
}

void BackupViewController::confirmThen(const std::string& title, const std::string& message,
                                       const std::string& action, const std::string& backupID,
                                       void (BackupViewController::*perform)(const std::string&)) {
  auto alert = makeAlert(title, message, UIAlertControllerStyle::alert);
  alert->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  alert->addAction(UIAlertAction::actionWithTitle(
      action, UIAlertActionStyle::destructive,
      whileAlive([backupID, perform](BackupViewController& self) { (self.*perform)(backupID); })));
  present(alert);
}

void BackupViewController::performRestoreWithBackup(const std::string& backupID) {
  if (!canStartFlow() || !currentBackup(backupID)) {
    return;
  }
  runBehindPanel(
      kRestoring,
      [backupID](BackupManager& manager, Error* error) {
        return manager.restoreBackupWithID(backupID, error);
      },
      [](BackupViewController&, bool ok, const Error& error) {
        if (ok) {
          return PanelEnd::succeeded(&BackupViewController::showRestartOffer);
        }
        const std::string description = describe(error);
        return PanelEnd::failed(kRestoreFailedStatus,
                                [description](BackupViewController& me) {
                                  me.showMessage(kRestoreFailed + description, false);
                                })
            .withDetail(description);
      });
}

void BackupViewController::showRestartOffer() {
  auto alert =
      makeAlert(kRestoreSucceededTitle, kRestoreSucceededMessage, UIAlertControllerStyle::alert);
  alert->addAction(UIAlertAction::actionWithTitle(kShowLogsAction, UIAlertActionStyle::defaultStyle,
                                                  whileAlive(&BackupViewController::showLogs)));
  alert->addAction(
      UIAlertAction::actionWithTitle(kRestartAction, UIAlertActionStyle::defaultStyle,
                                     whileAlive(&BackupViewController::restartApplication)));
  alert->addAction(
      UIAlertAction::actionWithTitle(kLaterAction, UIAlertActionStyle::cancel, nullptr));
  present(alert);
}

void BackupViewController::restartApplication() {
  // Whatever the restore and this session wrote reaches storage before the process goes: the
  // process ends without running anything else that could write it later.
  (void)manager_->defaults().synchronize();
  manager_->logger().synchronize();
  std::fflush(nullptr);
  if (terminate_) {
    terminate_(0);
    return;
  }
  ::_exit(0);
}

// ---- Delete --------------------------------------------------------------------------------

void BackupViewController::confirmDelete(const std::string& backupID) {
  confirmThen(kConfirmDeleteTitle, kConfirmDelete, kRowDelete, backupID,
              &BackupViewController::performDeleteWithBackup);
}

void BackupViewController::performDeleteWithBackup(const std::string& backupID) {
  if (!canStartFlow() || !currentBackup(backupID)) {
    return;
  }
  BackupManager* manager = manager_;
  behindWaitingAlert<Outcome>(
      kDeleting,
      [manager, backupID] {
        Outcome outcome;
        outcome.ok = manager->deleteBackupWithID(backupID, &outcome.error);
        return outcome;
      },
      [](BackupViewController& me, Outcome outcome) {
        const bool refused =
            outcome.error.domain == errors::kDomain && outcome.error.code == errors::kLocked;
        me.showMessage(outcome.ok ? kDeleteSucceeded : refused ? kBusy : kDeleteFailed, outcome.ok);
        me.reloadBackups();
      });
}

// ---- Export --------------------------------------------------------------------------------

void BackupViewController::exportBackup() {
  if (!canStartFlow()) {
    return;
  }
  if (backups_.empty()) {
    showMessage(kNothingToExport, false);
    return;
  }
  auto sheet = makeAlert(kExportTitle, kExportMessage, UIAlertControllerStyle::actionSheet);
  for (const BackupItem& item : backups_) {
    sheet->addAction(UIAlertAction::actionWithTitle(
        item.backupName, UIAlertActionStyle::defaultStyle,
        whileAlive([backupID = item.backupID](BackupViewController& self) {
          self.performExportForBackup(backupID);
        })));
  }
  sheet->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  anchorAtCentre(sheet->popoverPresentationController());
  present(sheet);
}

void BackupViewController::performExportForBackup(const std::string& backupID) {
  if (!canStartFlow()) {
    return;
  }
  const auto item = currentBackup(backupID);
  if (!item) {
    return;
  }
  struct Prepared {
    std::optional<platform::Url> url;
    Error error;
  };
  BackupManager* manager = manager_;
  behindWaitingAlert<Prepared>(
      kPreparing,
      [manager, backupID, name = item->backupName] {
        Prepared prepared;
        prepared.url = manager->prepareBackupForExport(backupID, name, &prepared.error);
        return prepared;
      },
      [name = item->backupName](BackupViewController& me, Prepared prepared) {
        if (prepared.url) {
          me.showActivityViewControllerWithURL(*prepared.url, name);
        } else {
          me.showMessage(kExportFailed + prepared.error.localizedDescription, false);
        }
      });
}

void BackupViewController::showActivityViewControllerWithURL(const platform::Url& url,
                                                             const std::string& backupName) {
  (void)backupName;  // the sheet names the file itself
  auto sheet = std::make_shared<uikit::UIActivityViewController>(
      std::vector<uikit::ActivityItem>{uikit::ActivityItem(url)});
  sheet->overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
  anchorAtCentre(sheet->popoverPresentationController());
  present(sheet);
}

// ---- Import --------------------------------------------------------------------------------

void BackupViewController::importFromFile() {
  auto picker = std::make_shared<uikit::UIDocumentPickerViewController>(
      std::vector<std::string>{"public.data"}, uikit::UIDocumentPickerMode::import);
  picker->delegate = this;
  picker->allowsMultipleSelection = false;
  picker->overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
  present(picker);
}

void BackupViewController::documentPickerDidPickDocumentsAtURLs(
    uikit::UIDocumentPickerViewController&, const std::vector<platform::Url>& urls) {
  if (urls.empty()) {
    return;
  }
  importBackupFromURL(urls.front());
}

void BackupViewController::documentPickerWasCancelled(uikit::UIDocumentPickerViewController&) {}

void BackupViewController::importBackup() {
  if (!canStartFlow()) {
    return;
  }
  if (!manager_->isCloudConfigured()) {
    importFromFile();
    return;
  }
  auto sheet = makeAlert(kImportTitle, kImportMessage, UIAlertControllerStyle::actionSheet);
  sheet->addAction(
      UIAlertAction::actionWithTitle(kFromFile, UIAlertActionStyle::defaultStyle,
                                     whileAlive(&BackupViewController::importFromFile)));
  sheet->addAction(
      UIAlertAction::actionWithTitle(kFromCloud, UIAlertActionStyle::defaultStyle,
                                     whileAlive(&BackupViewController::importFromCloud)));
  sheet->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  anchorAtCentre(sheet->popoverPresentationController());
  present(sheet);
}

void BackupViewController::importBackupFromURL(const platform::Url& url) {
  if (!canStartFlow()) {
    return;
  }
  BackupManager* manager = manager_;
  behindWaitingAlert<Outcome>(
      kImporting,
      [manager, url] {
        Outcome outcome;
        outcome.ok = manager->importBackupFromURL(url, &outcome.error);
        return outcome;
      },
      [](BackupViewController& me, Outcome outcome) {
        if (outcome.ok) {
          me.showMessage(kImportSucceeded, true);
          me.reloadBackups();
        } else {
          me.showMessage(kImportFailed + outcome.error.localizedDescription, false);
        }
      });
}

// ---- The test of the automatic backup ------------------------------------------------------

void BackupViewController::testAutoBackup() {
  if (!autoBackup_->isAutoBackupEnabled()) {
    showMessage(kAutoBackupOff, false);
    return;
  }
  if (autoBackup_->isAutoBackupRunning()) {
    showMessage(kAutoBackupRunning, false);
    return;
  }
  if (!canStartFlow()) {
    return;
  }
  if (autoBackup_->hasAutoBackupForToday()) {
    auto alert = makeAlert(kTodayExistsTitle, kTodayExistsMessage, UIAlertControllerStyle::alert);
    alert->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
    alert->addAction(
        UIAlertAction::actionWithTitle(kCreateAction, UIAlertActionStyle::defaultStyle,
                                       whileAlive(&BackupViewController::performManualAutoBackup)));
    present(alert);
    return;
  }
  autoBackup_->performAutoBackupInBackground();
  showMessage(kAutoBackupStarted, true);
  updateActionAvailability();
}

void BackupViewController::performManualAutoBackup() {
  if (!canStartFlow()) {
    return;
  }
  const std::string name =
      "Auto " + manager_->host().bundleIdentifier() + " " +
      platform::formatDate(manager_->runtime().clock().now(), "yyyy-MM-dd HH:mm:ss");
  FloatingBackupIndicator& indicator =
      indicator_ != nullptr ? *indicator_ : FloatingBackupIndicator::sharedIndicator();
  beginFlow();
  indicator.showWithTitle(kManualAutoTitle);
  auto weak = weakSelf();
  // The run and its indicator outlive the screen: a tap, the end on the indicator and the
  // callback's return happen whether or not the screen is still open.
  indicator.setTapHandler([weak] {
    if (auto self = weak.lock(); isOnScreen(self.get())) {
      self->showAlert(kManualAutoAlertTitle, kManualAutoAlertMessage);
      return;
    }
    presentOnTop(kManualAutoAlertTitle, kManualAutoAlertMessage);
  });
  FloatingBackupIndicator* shown = &indicator;
  auto giveBackCallback = lendCallbackToIndicator(*manager_, shown);
  BackupManager* manager = manager_;
  autobackup::AutoBackup* autoBackup = autoBackup_;
  auto& runtime = manager_->runtime();
  runtime.globalQueue().async([&runtime, manager, autoBackup, name, shown, weak, giveBackCallback] {
    Outcome outcome;
    BackupReport report;
    outcome.ok = manager->createBackupWithName(name, &outcome.error, &report);
    outcome.backupID = report.backupID;
    runtime.mainQueue().async([&runtime, manager, autoBackup, shown, weak, giveBackCallback,
                               outcome = std::move(outcome)] {
      if (outcome.ok && manager->defaults().boolForKey(keys::kAutoDeleteOldBackups)) {
        // The backup just made is the one kept, whatever the other sidecars say.
        autoBackup->deleteOldAutoBackups(outcome.backupID);
      }
      const std::string message = outcome.ok
                                      ? std::string(kManualAutoSucceeded)
                                      : std::string(kManualAutoFailed) + describe(outcome.error);
      shown->updateStatus(outcome.ok ? kManualAutoDone : kErrorTitle, outcome.ok ? 1.0f : 0.0f);
      runtime.after(platform::seconds(outcome.ok ? 2 : 3), runtime.mainQueue(),
                    [shown, weak, giveBackCallback, ok = outcome.ok, message] {
                      shown->hide();
                      giveBackCallback();
                      auto self = weak.lock();
                      if (!isOnScreen(self.get())) {
                        // The screen was closed during the run: the end is told over the host.
                        presentOnTop(ok ? kSuccessTitle : kFailureTitle, message);
                        return;
                      }
                      self->endFlow();
                      self->showMessage(message, ok);
                      if (ok) {
                        self->reloadBackups();
                      }
                    });
    });
  });
}

}  // namespace tarsek::ui
