// The main screen's cloud restore browser: the application folders of the cloud, the backups
// in one, and the download and import of the backup chosen.
#include <string_view>
#include <vector>

#include "overlays/progress_view.h"
#include "platform/uikit/color.h"
#include "ui/backup_view_controller.h"
#include "ui/backup_view_shared.h"

namespace tarsek::ui {

using uikit::CGRect;
using uikit::UIAlertAction;
using uikit::UIAlertActionStyle;
using uikit::UIAlertControllerStyle;
using uikit::UIColor;

using namespace backup_screen;

namespace {

constexpr const char* kCloudSetupMessage = "Vui lòng cấu hình lưu trữ đám mây trước";
constexpr const char* kSetupAction = "Cài đặt";
constexpr const char* kListErrorTitle = "Lỗi";
constexpr const char* kFoldersFailed = "Không tải được danh sách Bundle ID";
constexpr const char* kNoFoldersTitle = "Không có sao lưu";
constexpr const char* kNoFolders = "Không có Bundle ID nào trên Cloud";
constexpr const char* kFoldersTitle = "Chọn Bundle ID";
constexpr const char* kFoldersMessage = "Xem các bản sao lưu theo Bundle ID";
constexpr const char* kOwnFolderMark = " ✓";
constexpr const char* kBackupsFailed = "Không tải được danh sách sao lưu";
constexpr const char* kNoBackupsTitle = "Không có bản sao lưu";
constexpr const char* kNoBackupsPrefix = "Không có sao lưu nào cho ";
constexpr const char* kBackupsTitlePrefix = "📦 ";
constexpr const char* kBackupsTitleWithoutFolder = "Sao lưu từ Cloud";
constexpr const char* kBackupsMessage = "Chọn bản sao lưu để nhập";
constexpr const char* kBackAction = "⬅️ Quay lại";
constexpr const char* kDownloadingTitle = "Đang tải từ Cloud";
constexpr const char* kConnecting = "Kết nối...";
constexpr const char* kDownloadFailedStatus = "Tải xuống thất bại";
constexpr const char* kDownloadFailedTitle = "Tải xuống không thành công";
constexpr const char* kImportingDownload = "Đang nhập sao lưu...";
constexpr const char* kCloudImportDoneStatus = "Nhập thành công";
constexpr const char* kCloudImportSucceededTitle = "Nhập thành công";
constexpr const char* kCloudImportSucceeded = "Đã nhập bản sao lưu từ Cloud thành công";
constexpr const char* kCloudImportFailedStatus = "Nhập thất bại";
constexpr const char* kCloudImportFailedTitle = "Nhập không thành công";
constexpr const char* kBackupExtension = ".tarsekbackup";

UIColor ownFolderColor() {
  return UIColor::colorWithRed(0, 1.0, 0.3, 1);
}

}  // namespace

// ---- The cloud restore browser -------------------------------------------------------------

void BackupViewController::importFromCloud() {
  if (!manager_->isCloudConfigured()) {
    auto alert =
        makeAlert(kCloudNotConfiguredTitle, kCloudSetupMessage, UIAlertControllerStyle::alert);
    alert->addAction(
        UIAlertAction::actionWithTitle(kSetupAction, UIAlertActionStyle::defaultStyle,
                                       whileAlive(&BackupViewController::openCloudConfig)));
    alert->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
    present(alert);
    return;
  }
  if (!canStartFlow()) {
    return;
  }
  beginFlow();
  showCloudActivity();
  auto weak = weakSelf();
  manager_->listCloudBundleFolders(
      [weak](const std::optional<std::vector<CloudFolderEntry>>& entries,
             const std::optional<Error>& error) {
        auto self = weak.lock();
        if (self == nullptr) {
          return;
        }
        self->hideCloudActivity();
        self->endFlow();
        if (error || !entries) {
          self->showAlert(kListErrorTitle, kFoldersFailed);
        } else if (entries->empty()) {
          self->showAlert(kNoFoldersTitle, kNoFolders);
        } else {
          self->showBundleFoldersList(*entries);
        }
      });
}

void BackupViewController::showBundleFoldersList(const std::vector<CloudFolderEntry>& folders) {
  auto sheet = makeAlert(kFoldersTitle, kFoldersMessage, UIAlertControllerStyle::actionSheet);
  const std::string& ownBundle = manager_->host().bundleIdentifier();
  for (const CloudFolderEntry& entry : folders) {
    const auto name = entry.find("name");
    const auto id = entry.find("id");
    const std::string folderName = name == entry.end() ? std::string() : name->second;
    const std::string folderID = id == entry.end() ? std::string() : id->second;
    const bool own = folderName == ownBundle;
    auto action = UIAlertAction::actionWithTitle(
        own ? folderName + kOwnFolderMark : folderName, UIAlertActionStyle::defaultStyle,
        whileAlive([folderName, folderID](BackupViewController& self) {
          self.currentBundleID_ = folderName;
          self.currentFolderID_ = folderID;
          self.showBackupsInBundle(folderName, folderID);
        }));
    if (own) {
      action->titleTextColor = ownFolderColor();
    }
    sheet->addAction(action);
  }
  sheet->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  anchorAtCentre(sheet->popoverPresentationController());
  present(sheet);
}

void BackupViewController::showBackupsInBundle(const std::string& bundleID,
                                               const std::string& folderID) {
  if (!canStartFlow()) {
    return;
  }
  beginFlow();
  showCloudActivity();
  auto weak = weakSelf();
  manager_->listCloudBackupsInBundleFolder(
      folderID, [weak, bundleID](const std::optional<std::vector<BackupItem>>& backups,
                                 const std::optional<Error>& error) {
        auto self = weak.lock();
        if (self == nullptr) {
          return;
        }
        self->hideCloudActivity();
        self->endFlow();
        if (error || !backups) {
          self->showAlert(kListErrorTitle, kBackupsFailed);
        } else if (backups->empty()) {
          self->showAlert(kNoBackupsTitle, kNoBackupsPrefix + bundleID);
        } else {
          self->showCloudBackupsList(*backups);
        }
      });
}

void BackupViewController::showCloudBackupsList(const std::vector<BackupItem>& backups) {
  auto sheet = makeAlert(currentBundleID_.empty() ? std::string(kBackupsTitleWithoutFolder)
                                                  : kBackupsTitlePrefix + currentBundleID_,
                         kBackupsMessage, UIAlertControllerStyle::actionSheet);
  for (const BackupItem& backup : backups) {
    std::string title = formatBackupNameForDisplay(backup.backupName);
    if (backup.size > 0) {
      title += " (" + formatFileSize(backup.size) + ")";
    }
    sheet->addAction(UIAlertAction::actionWithTitle(
        title, UIAlertActionStyle::defaultStyle,
        whileAlive([backup](BackupViewController& self) { self.downloadCloudBackup(backup); })));
  }
  if (!currentBundleID_.empty()) {
    sheet->addAction(
        UIAlertAction::actionWithTitle(kBackAction, UIAlertActionStyle::defaultStyle,
                                       whileAlive(&BackupViewController::importFromCloud)));
  }
  sheet->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  anchorAtCentre(sheet->popoverPresentationController());
  present(sheet);
}

void BackupViewController::downloadCloudBackup(const BackupItem& backup) {
  if (!canStartFlow()) {
    return;
  }
  beginPanelFlow(kDownloadingTitle);
  progressView_->setStatus(kConnecting);
  progressView_->setProgress(0.1f);
  auto weak = weakSelf();
  BackupManager* manager = manager_;
  manager_->downloadBackupFromCloud(
      backup, panelReporter(0.9f),
      [weak, manager](const std::optional<platform::Url>& file, const std::optional<Error>& error) {
        auto self = weak.lock();
        if (self == nullptr) {
          // The screen closed meanwhile: nobody imports the download, which goes (the manager
          // outlives the screen).
          if (file) {
            manager->removeDownloadedBackup(*file);
          }
          return;
        }
        if (!file) {
          const std::string description = error ? describe(*error) : std::string(kUnknownError);
          self->endPanelFlow(
              PanelEnd::failed(kDownloadFailedStatus, [description](BackupViewController& me) {
                me.showAlert(kDownloadFailedTitle, description);
              }).withDetail(description));
          return;
        }
        self->progressView_->showSpinner(false);
        self->progressView_->setStatus(kImportingDownload);
        self->progressView_->setProgress(0.95f);
        // The import copies and unpacks the whole backup: it runs off the main thread, and
        // the downloaded file goes right after the attempt, whatever came of it.
        const platform::Url downloaded = *file;
        self->inBackground<Outcome>(
            [manager, downloaded] {
              Outcome outcome;
              outcome.ok = manager->importBackupFromURL(downloaded, &outcome.error);
              manager->removeDownloadedBackup(downloaded);
              return outcome;
            },
            [](BackupViewController& me, Outcome outcome) {
              me.finishCloudImport(outcome.ok,
                                   outcome.ok ? std::string() : describe(outcome.error));
            });
      });
}

void BackupViewController::finishCloudImport(bool imported, const std::string& description) {
  if (imported) {
    endPanelFlow(PanelEnd::succeeded([](BackupViewController& me) {
                   me.showAlert(kCloudImportSucceededTitle, kCloudImportSucceeded);
                   me.reloadBackups();
                 }).transferred(kUploadDoneTitle, kCloudImportDoneStatus));
    return;
  }
  endPanelFlow(PanelEnd::failed(kCloudImportFailedStatus, [description](BackupViewController& me) {
                 me.showAlert(kCloudImportFailedTitle, description);
               }).withDetail(description));
}

void BackupViewController::showCloudActivity() {
  hideCloudActivity();
  cloudActivity_ =
      std::make_shared<uikit::UIActivityIndicatorView>(uikit::UIActivityIndicatorViewStyle::large);
  const CGRect bounds = view()->bounds();
  cloudActivity_->setCenter({bounds.midX(), bounds.midY()});
  view()->addSubview(cloudActivity_);
  cloudActivity_->startAnimating();
}

void BackupViewController::hideCloudActivity() {
  if (cloudActivity_ != nullptr) {
    cloudActivity_->stopAnimating();
    cloudActivity_->removeFromSuperview();
    cloudActivity_.reset();
  }
}

std::string BackupViewController::formatBackupNameForDisplay(const std::string& backupName) {
  std::string name = backupName;
  if (name.ends_with(kBackupExtension)) {
    name.erase(name.size() - std::string_view(kBackupExtension).size());
  }
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t end = name.find('_', start);
    parts.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  if (parts.size() < 3) {
    return name;
  }
  const std::string& date = parts[parts.size() - 3];
  const std::string& hour = parts[parts.size() - 2];
  const std::string& minute = parts[parts.size() - 1];
  if (date.find('-') == std::string::npos || date.size() != 10 || hour.size() != 2 ||
      minute.size() != 2) {
    return name;
  }
  const std::string tail = date + "_" + hour + "_" + minute;
  if (name.starts_with("Auto_") || name.starts_with("Manual_")) {
    return parts.front() + "_" + tail;
  }
  return tail;
}

}  // namespace tarsek::ui
