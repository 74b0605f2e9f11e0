// The main screen's upload of a local backup to the configured cloud.
#include "overlays/progress_view.h"
#include "platform/settings.h"
#include "tarsek/settings_keys.h"
#include "ui/backup_view_controller.h"
#include "ui/backup_view_shared.h"

namespace tarsek::ui {

using namespace backup_screen;

namespace {

constexpr const char* kCloudNotConfiguredForUpload =
    "Vui lòng cấu hình Google Drive hoặc Dropbox trước";

constexpr const char* kUploading = "Đang Upload";
constexpr const char* kUploadPreparing = "Chuẩn bị...";
constexpr const char* kUploadDoneStatus = "Upload thành công";
constexpr const char* kUploadSucceeded = "Upload thành công!";
constexpr const char* kUploadFailedStatus = "Upload thất bại";
constexpr const char* kUploadFailed = "Upload thất bại! Vui lòng kiểm tra log";

}  // namespace

// ---- Upload --------------------------------------------------------------------------------

void BackupViewController::uploadBackupToCloud(const std::string& backupID) {
  if (!manager_->defaults().boolForKey(keys::kCloudBackupConfigured)) {
    offerCloudConfiguration(kCloudNotConfiguredForUpload);
    return;
  }
  if (!canStartFlow()) {
    return;
  }
  const auto item = currentBackup(backupID);
  if (!item) {
    return;
  }
  beginPanelFlow(kUploading);
  progressView_->setStatus(kUploadPreparing);
  progressView_->setProgress(0.1f);
  installPanelCallback(0.95f);
  // The completion comes on the main queue, after this call has returned.
  manager_->uploadBackupToCloud(*item, [weak = weakSelf()](bool success) {
    auto me = weak.lock();
    if (me == nullptr) {
      return;
    }
    const auto tell = [success](BackupViewController& again) {
      again.showMessage(success ? kUploadSucceeded : kUploadFailed, success);
    };
    me->endPanelFlow(
        success ? PanelEnd::succeeded(tell).transferred(kUploadDoneTitle, kUploadDoneStatus)
                : PanelEnd::failed(kUploadFailedStatus, tell).atProgress(0.0f));
  });
}

}  // namespace tarsek::ui
