#include "ui/backup_view_controller.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "autobackup/auto_backup.h"
#include "layout/backup_layout.h"
#include "logging/log_view_controller.h"
#include "platform/date_format.h"
#include "platform/settings.h"
#include "platform/uikit/activity_view_controller.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/application.h"
#include "platform/uikit/color.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"
#include "tarsek/errors.h"
#include "tarsek/notification_names.h"
#include "tarsek/settings_keys.h"
#include "ui/cleanup_view_controller.h"
#include "ui/cloud_config_view_controller.h"
#include "ui/log_view_controller.h"
#include "ui/overlays/alert_over_host.h"
#include "ui/overlays/floating_backup_indicator.h"
#include "ui/overlays/progress_view.h"
#include "ui/screen_chrome.h"

namespace tarsek::ui {

using uikit::CGFloat;
using uikit::CGRect;
using uikit::CGRectMake;
using uikit::UIAlertAction;
using uikit::UIAlertActionStyle;
using uikit::UIAlertController;
using uikit::UIAlertControllerStyle;
using uikit::UIButton;
using uikit::UIColor;
using uikit::UIFont;
using uikit::UILabel;
using uikit::UIView;

namespace {

// ---- The screen's texts --------------------------------------------------------------------

constexpr const char* kScreenTitle = "Tarsek Backup";
constexpr const char* kLogsButton = "📋 Logs";
constexpr const char* kCloseButton = "X";
constexpr const char* kInfoText =
    "Các bản sao lưu được lưu trong Files (ứng dụng Tệp) Nếu bạn bật tính năng chia sẻ tệp khi "
    "ký (sign)";
constexpr const char* kAutoBackupTitle = "Tự động sao lưu";
constexpr const char* kAutoBackupSubtitle =
    "Tự động tạo bản sao lưu khi mở ứng dụng lần đầu tiên trong ngày";
constexpr const char* kAutoDeleteTitle = "Xóa sao lưu tự động cũ";
constexpr const char* kAutoDeleteSubtitle =
    "Xóa tất cả các bản sao lưu tự động cũ chỉ giữ lại 1 bản mới nhất để tiết kiệm dung lượng";
constexpr const char* kUploadTitle = "Upload lên Cloud";
constexpr const char* kUploadSubtitle = "Tự động upload bản sao lưu lên Google Drive hoặc Dropbox";
constexpr const char* kConfigureButton = "⚙️ Cấu hình";
constexpr const char* kTestAutoBackupButton =
    "🧪 Test tự động sao lưu (xem thông báo nổi)";
constexpr const char* kDonateButton = "☕ Donate - Mời tôi ly cafe hoặc lon bia? 🍺";
constexpr const char* kCreateButton = "Tạo Mới";
constexpr const char* kImportButton = "Nhập";
constexpr const char* kExportButton = "Xuất";
constexpr const char* kListHeader = "📦 Danh sách sao lưu";
constexpr const char* kCleanupButton = "🧹 Dọn dẹp";
// The quoted words 'Tạo Mới' repeat kCreateButton, so a change to that button's title has to be
// made here too, or the hint names a button that is not on the screen.
constexpr const char* kEmptyState = "Chưa có sao lưu\n\nBấm 'Tạo Mới' để tạo sao lưu đầu tiên";
constexpr const char* kCreditPrefix = "👨💻 Phát triển bởi ";
constexpr const char* kProductLine = "⚡ Một sản phẩm thuộc iOS Tarsek";
constexpr const char* kVersionLine = "Phiên bản: 1.0";

constexpr const char* kSuccessTitle = "Thành công";
constexpr const char* kFailureTitle = "Thất bại";
constexpr const char* kOK = "OK";
constexpr const char* kCancel = "Hủy";
constexpr const char* kPleaseWait = "Vui lòng đợi";
constexpr const char* kUnknownError = "Lỗi không xác định";
// Shared by the flows that end badly: it replaces the title of the progress panel, or the status
// of the floating indicator, for the three seconds before the final alert.
constexpr const char* kErrorTitle = "Lỗi!";

constexpr const char* kCloudNotConfiguredTitle = "Cloud chưa được cấu hình";
constexpr const char* kCloudNotConfiguredForSwitch =
    "Vui lòng cấu hình Google Drive hoặc Dropbox trước khi bật tính năng này";
constexpr const char* kCloudNotConfiguredForUpload =
    "Vui lòng cấu hình Google Drive hoặc Dropbox trước";
constexpr const char* kConfigureAction = "Cấu hình";
constexpr const char* kDonateFailed = "Không thể mở link donate!";
constexpr const char* kBusy =
    "Đang có thao tác sao lưu, khôi phục hoặc nhập khác đang chạy. "
    "Vui lòng đợi!";
constexpr const char* kBackupGone = "Bản sao lưu này không còn tồn tại!";

constexpr const char* kRowMenuMessage = "Chọn hành động";
// Used twice: as the entry of the row's menu and as the confirming button in confirmRestore.
// kRowDelete serves confirmDelete in the same way.
constexpr const char* kRowRestore = "Khôi phục";
constexpr const char* kRowUpload = "☁️ Upload lên Cloud";
constexpr const char* kRowDelete = "Xóa";

constexpr const char* kCreateTitle = "Tạo Sao lưu";
constexpr const char* kCreateMessage = "Nhập tên cho bản sao lưu";
constexpr const char* kCreatePlaceholder = "Nhập tên...";
// Also the title of the button in testAutoBackup that agrees to a second automatic backup on the
// same day, so a new wording must suit both alerts.
constexpr const char* kCreateAction = "Tạo";
constexpr const char* kBackingUp = "Đang sao lưu";
constexpr const char* kBackupSucceeded = "Sao lưu thành công! ✓";
constexpr const char* kBackupFailedStatus = "Sao lưu thất bại";
// A prefix, not a whole message: the error's description is appended, and the trailing line break
// puts it on a line of its own. kRestoreFailed works alike, while kExportFailed and kImportFailed
// end in a space to keep the description on the same line.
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

constexpr const char* kCloudSetupMessage = "Vui lòng cấu hình lưu trữ đám mây trước";
constexpr const char* kSetupAction = "Cài đặt";
constexpr const char* kListErrorTitle = "Lỗi";
constexpr const char* kFoldersFailed = "Không tải được danh sách Bundle ID";
constexpr const char* kNoFoldersTitle = "Không có sao lưu";
constexpr const char* kNoFolders = "Không có Bundle ID nào trên Cloud";
constexpr const char* kFoldersTitle = "Chọn Bundle ID";
constexpr const char* kFoldersMessage = "Xem các bản sao lưu theo Bundle ID";
// Appended to the shown title only. The folder name handed on to the next step is kept without it,
// so the mark cannot get into currentBundleID_ or a later message.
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
// Cut from the end of a name by formatBackupNameForDisplay before the name is split. The item
// handed to the download keeps its full name.
constexpr const char* kBackupExtension = ".tarsekbackup";

constexpr const char* kUploading = "Đang Upload";
constexpr const char* kUploadPreparing = "Chuẩn bị...";
// Shared with finishCloudImport, which shows it as the panel's title after a successful import
// from the cloud, so the wording must not speak of uploading.
constexpr const char* kUploadDoneTitle = "Hoàn thành!";
constexpr const char* kUploadDoneStatus = "Upload thành công";
constexpr const char* kUploadSucceeded = "Upload thành công!";
constexpr const char* kUploadFailedStatus = "Upload thất bại";
constexpr const char* kUploadFailed = "Upload thất bại! Vui lòng kiểm tra log";

constexpr const char* kAutoBackupOff = "Vui lòng bật tự động sao lưu trước!";
constexpr const char* kAutoBackupRunning = "Tự động sao lưu đang chạy rồi!";
constexpr const char* kTodayExistsTitle = "Đã có bản sao lưu tự động hôm nay";
// Quotes the title of the second switch, kAutoDeleteTitle, and the two have to stay in step for
// the user to find the switch.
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

// ---- Geometry and colours ------------------------------------------------------------------

constexpr CGFloat kMargin = 16;
constexpr CGFloat kSpacing = 14;
constexpr CGFloat kRowHeight = 60;
constexpr size_t kRowsShownWithoutScrolling = 5;
constexpr CGFloat kEmptyListHeight = 100;
constexpr CGFloat kSettingsRowHeight = 74;
constexpr CGFloat kConfigureRowExtra = 26;
constexpr CGFloat kActionButtonHeight = 50;
constexpr CGFloat kPanelHeight = 130;
constexpr CGFloat kPanelDepth = 1000;
// Marks the labels that cellForRowAtIndexPath puts into a cell, so that it can find and remove
// them when the cell is used again. A view in the cell that must survive reuse may not carry this
// tag.
constexpr long kCellContentTag = 4100;

UIColor cardColor() {
  return UIColor::colorWithWhite(0.11, 1);
}
UIColor subtitleColor() {
  return UIColor::colorWithWhite(0.6, 1);
}
UIColor sizeColor() {
  return UIColor::colorWithRed(0.45, 0.75, 1, 1);
}
UIColor donateColor() {
  return UIColor::colorWithRed(1, 0.8, 0.2, 1);
}
UIColor ownFolderColor() {
  return UIColor::colorWithRed(0, 1.0, 0.3, 1);
}

// Gives the user something to read when an error carries no description: the flows that call it
// then show kUnknownError instead of a blank line.
std::string describe(const Error& error) {
  return error.localizedDescription.empty() ? std::string(kUnknownError)
                                            : error.localizedDescription;
}

std::shared_ptr<UILabel> makeLabel(const CGRect& frame, const std::string& text, const UIFont& font,
                                   const UIColor& color) {
  auto label = std::make_shared<UILabel>(frame);
  label->text = text;
  label->font = font;
  label->textColor = color;
  return label;
}

// The dark style is set on the alert itself, so it does not depend on the controller that presents
// it. The activity sheet and the document picker are not built here and set the same style
// themselves.
std::shared_ptr<UIAlertController> makeAlert(const std::string& title, const std::string& message,
                                             UIAlertControllerStyle style) {
  auto alert = UIAlertController::alertControllerWithTitle(title, message, style);
  alert->overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
  return alert;
}

// The progress callback a flow installs: a type of its own, so that a flow can tell at its end
// whether the manager still holds its callback or a later flow's.
struct FlowCallback {
  // Made anew at both places that install a callback, and shared by the copies of that callback,
  // since copying the struct copies the pointer and not the int.
  std::shared_ptr<const int> owner;
  // Must hold a callable before the struct is installed: calling an empty std::function throws
  // std::bad_function_call.
  std::function<void(const std::string&, float, const std::string&)> forward;
  void operator()(const std::string& status, float progress, const std::string& detail) const {
    forward(status, progress, detail);
  }
};

// Presents an alert with "OK" over whatever the key window shows on top, once an alert
// going away there has gone.
void presentOnTop(const std::string& title, const std::string& message) {
  auto alert = makeAlert(title, message, UIAlertControllerStyle::alert);
  alert->addAction(UIAlertAction::actionWithTitle(kOK, UIAlertActionStyle::defaultStyle, nullptr));
  presentOverHost(alert);
}

// What a piece of background work hands back to the main thread. It is filled on the worker and
// travels by value, so the two threads never share it while it is written. The ID is set by
// performManualAutoBackup alone, and error is meant to be read only when ok is false.
struct Outcome {
  bool ok = false;
  Error error;
  std::string backupID;  // of the backup a creation made
};

}  // namespace

// ---- Making and closing the screen ---------------------------------------------------------

BackupViewController::BackupViewController()
    : BackupViewController(*BackupManager::sharedManager(), autobackup::AutoBackup::shared()) {}

// Keeps only the addresses of both objects, so they must outlive the screen. The manager must also
// outlive work still running after the screen has closed, because the background closures carry
// its plain pointer. The default constructor passes the shared instances to this one.
BackupViewController::BackupViewController(BackupManager& manager,
                                           autobackup::AutoBackup& autoBackup)
    : manager_(&manager), autoBackup_(&autoBackup) {}

// Zero means that viewDidLoad never registered the observer, which happens when the screen is
// destroyed before its view loads. Each token goes back to the centre that issued it: the list's
// to the manager's centre, the orientation's to the toolkit's.
BackupViewController::~BackupViewController() {
  if (listObserver_ != 0) {
    manager_->notificationCenter().removeObserver(listObserver_);
  }
  if (orientationObserver_ != 0) {
    uikit::toolkitNotificationCenter().removeObserver(orientationObserver_);
  }
}

// Handlers kept by the views, alerts and queues capture this pointer. With a strong one, the
// screen would own a button whose handler owns the screen, and neither would be freed. The object
// must already belong to a shared_ptr, so this cannot be called from the constructor:
// shared_from_this() would throw std::bad_weak_ptr there.
std::weak_ptr<BackupViewController> BackupViewController::weakSelf() {
  return std::static_pointer_cast<BackupViewController>(shared_from_this());
}

unsigned long BackupViewController::supportedInterfaceOrientations() const {
  return uikit::UIInterfaceOrientationMaskAll;
}

// Loads the data, builds the content and then starts listening, in that order. The screen works
// with or without a navigation container: the styling of the bar is skipped when there is none,
// and closeButtonTapped copes with both cases.
void BackupViewController::viewDidLoad() {
  setTitle(kScreenTitle);
  overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
  view()->setBackgroundColor(UIColor::blackColor());
  auto weak = weakSelf();
  navigationItem().leftBarButtonItem = std::make_shared<uikit::UIBarButtonItem>(
      kLogsButton, uikit::UIBarButtonItemStyle::plain, [weak](uikit::UIBarButtonItem&) {
        if (auto self = weak.lock()) {
          self->showLogs();
        }
      });
  navigationItem().setRightBarButtonItem(std::make_shared<uikit::UIBarButtonItem>(
      kCloseButton, uikit::UIBarButtonItemStyle::done, [weak](uikit::UIBarButtonItem&) {
        if (auto self = weak.lock()) {
          self->closeButtonTapped();
        }
      }));
  // The screen and its container follow the size of the window they fill when the device
  // turns: the content is then built again for the new size.
  view()->autoresizingMask =
      uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;
  if (auto* navigation = navigationController(); navigation != nullptr) {
    navigation->view()->autoresizingMask =
        uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;
    navigation->overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
    auto* bar = navigation->navigationBar();
    bar->barTintColor = UIColor::blackColor();
    bar->tintColor = UIColor::whiteColor();
    bar->refresh();
    bar->titleLabel()->textColor = UIColor::whiteColor();
    bar->titleLabel()->font = UIFont::boldSystemFontOfSize(17);
  }

  // Filled before setupUI, which sizes the table from the number of backups. With an empty list
  // here, the first layout would show the empty text and a short table until the next reload.
  backups_ = manager_->getAllBackups();
  setupUI();

  // The list hears the manager's centre; the turning of the device comes from the toolkit's.
  listObserver_ = manager_->notificationCenter().addObserver(notifications::kBackupListDidChange,
                                                             [weak](const platform::Notification&) {
                                                               if (auto self = weak.lock()) {
                                                                 self->reloadBackups();
                                                               }
                                                             });
  orientationObserver_ = uikit::toolkitNotificationCenter().addObserver(
      uikit::UIDeviceOrientationDidChangeNotification, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) {
          self->handleOrientationChange();
        }
      });
}

// Rebuilds only when the size differs from the one the content was built for, since viewDidLoad
// may have run before the container gave the view its final frame. The list is read again on every
// appearance, because backups can change while another screen covers this one.
void BackupViewController::viewWillAppear(bool animated) {
  UIViewController::viewWillAppear(animated);
  // The container decides the view's frame (below its bar); the content follows that size.
  if (view()->bounds().size != builtForSize_) {
    setupUI();
  }
  reloadBackups();
}

// The rebuild is queued instead of being run inside the notification, so it starts after the
// current main-queue work has finished. It does not compare sizes, unlike viewWillAppear, and it
// reloads the list afterwards because the table is a new object.
void BackupViewController::handleOrientationChange() {
  auto weak = weakSelf();
  manager_->runtime().mainQueue().async([weak] {
    if (auto self = weak.lock()) {
      self->setupUI();
      self->reloadBackups();
    }
  });
}

// Whatever lies over the screen goes first and without animation, so that the dismissal that
// follows takes away the screen itself and not the alert or sheet on top of it.
void BackupViewController::closeButtonTapped() {
  if (presentedViewController() != nullptr) {
    dismissViewControllerAnimated(false, nullptr);
  }
  // The presenter may drop its last reference in onDismiss: the screen stays alive until the
  // callback has returned.
  auto self = shared_from_this();
  // Inside a navigation container it is the container that was presented, so the container has to
  // be dismissed. Without one the screen dismisses itself.
  UIViewController* target = navigationController() != nullptr
                                 ? static_cast<UIViewController*>(navigationController())
                                 : this;
  target->dismissViewControllerAnimated(true, [self, this] {
    if (onDismiss_) {
      // Called through a copy: if the presenter clears or replaces onDismiss_ from within the
      // callback, the function being run stays alive until it returns.
      auto onDismiss = onDismiss_;
      onDismiss();
    }
  });
}

// ---- Layout --------------------------------------------------------------------------------

std::shared_ptr<UIButton> BackupViewController::createButtonWithTitle(
    const std::string& title, const CGRect& frame,
    std::function<void(BackupViewController&)> action) {
  auto button = std::make_shared<UIButton>(frame, uikit::UIButtonType::custom);
  button->setTitle(title, uikit::UIControlStateNormal);
  button->setTitleColor(UIColor::whiteColor(), uikit::UIControlStateNormal);
  // The faded title shows when updateActionAvailability disables the button. Without a colour for
  // that state there would be no sign in the title that a tap has no effect.
  button->setTitleColor(UIColor::colorWithWhite(1, 0.4), uikit::UIControlStateDisabled);
  button->titleLabel()->font = UIFont::boldSystemFontOfSize(16);
  button->layer().cornerRadius = 10;
  auto weak = weakSelf();
  // The handler locks the weak pointer for the length of the call, so the screen cannot be
  // destroyed in the middle of the action, even if the action drops other references to it.
  button->addTarget(
      [weak, action = std::move(action)](uikit::UIControl&) {
        if (auto self = weak.lock()) {
          action(*self);
        }
      },
      uikit::UIControlEventTouchUpInside);
  return button;
}

// Builds the card from a table with one entry for each switch and returns the y just below it,
// which the caller uses to place the next view. The switches start from the stored settings, so a
// rebuild shows what is saved and needs nothing from the old switches.
CGFloat BackupViewController::addSettingsCard(CGFloat y, CGFloat width) {
  struct Row {
    const char* title;
    const char* subtitle;
    // Points at the member that will hold the new switch. Writing through it replaces the switch
    // of the previous build.
    std::shared_ptr<uikit::UISwitch>* control;
    bool on;
    void (BackupViewController::*action)(uikit::UISwitch&);
  };
  const Row rows[] = {
      {kAutoBackupTitle, kAutoBackupSubtitle, &autoBackupSwitch_,
       autoBackup_->isAutoBackupEnabled(), &BackupViewController::autoBackupToggled},
      {kAutoDeleteTitle, kAutoDeleteSubtitle, &autoDeleteSwitch_,
       manager_->defaults().boolForKey(keys::kAutoDeleteOldBackups),
       &BackupViewController::autoDeleteToggled},
      {kUploadTitle, kUploadSubtitle, &uploadToCloudSwitch_,
       manager_->defaults().boolForKey(keys::kUploadToCloud),
       &BackupViewController::uploadToCloudToggled},
  };
  // Three rows of 74 and the extra 26 give 248. A fourth entry in the table would need this 3
  // changed, along with the tests for index 2 that give the last row its extra height and its
  // button.
  const CGFloat cardHeight = 3 * kSettingsRowHeight + kConfigureRowExtra;
  auto card = std::make_shared<UIView>(CGRectMake(kMargin, y, width, cardHeight));
  card->setBackgroundColor(cardColor());
  card->layer().cornerRadius = 12;
  scrollView_->addSubview(card);

  constexpr CGFloat kSwitchWidth = 51;
  constexpr CGFloat kSwitchHeight = 31;
  // Leaves the text clear of the switch. With a width of 358 the text is 267 wide and ends at 282,
  // while the switch starts at 358 - 51 - 15 = 292, so 10 points stay free between them.
  const CGFloat textWidth = width - 15 - kSwitchWidth - 25;
  CGFloat rowTop = 0;
  auto weak = weakSelf();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const CGFloat height = kSettingsRowHeight + (i == 2 ? kConfigureRowExtra : 0);
    card->addSubview(makeLabel(CGRectMake(15, rowTop + 12, textWidth, 20), row.title,
                               UIFont::boldSystemFontOfSize(16), UIColor::whiteColor()));
    auto subtitle = makeLabel(CGRectMake(15, rowTop + 34, textWidth, 32), row.subtitle,
                              UIFont::systemFontOfSize(12), subtitleColor());
    subtitle->numberOfLines = 2;
    card->addSubview(subtitle);
    // Only the origin counts here, as the size is passed as zero. The vertical offset uses the
    // plain row height of 74 for the last row too: (74 - 31) / 2 = 21.5 below the row's top, so
    // the three switches line up with their texts in the same way.
    auto control = std::make_shared<uikit::UISwitch>(CGRectMake(
        width - kSwitchWidth - 15, rowTop + (kSettingsRowHeight - kSwitchHeight) / 2, 0, 0));
    // Set before the handler is attached, so that giving the switch its first value cannot run the
    // toggle method and write the setting back.
    control->setOn(row.on);
    control->addTarget(
        [weak, action = row.action](uikit::UIControl& sender) {
          if (auto self = weak.lock()) {
            ((*self).*action)(static_cast<uikit::UISwitch&>(sender));
          }
        },
        uikit::UIControlEventValueChanged);
    card->addSubview(control);
    *row.control = control;
    // The button fits into the extra height of this row. The row starts at 148, so the button runs
    // from 218 to 242, below the subtitle's end at 214 and inside the card's 248.
    if (i == 2) {
      auto configure = UIButton::buttonWithType(uikit::UIButtonType::system);
      configure->setFrame(CGRectMake(15, rowTop + 70, 110, 24));
      configure->setTitle(kConfigureButton, uikit::UIControlStateNormal);
      configure->titleLabel()->font = UIFont::systemFontOfSize(14);
      configure->addTarget(
          [weak](uikit::UIControl&) {
            if (auto self = weak.lock()) {
              self->openCloudConfig();
            }
          },
          uikit::UIControlEventTouchUpInside);
      card->addSubview(configure);
    }
    // Lines are drawn between rows, not below the last one. They lie in the last half point of
    // their row, at 73.5 and 147.5 from the card's top.
    if (i + 1 < std::size(rows)) {
      auto separator =
          std::make_shared<UIView>(CGRectMake(15, rowTop + height - 0.5, width - 15, 0.5));
      separator->setBackgroundColor(UIColor::colorWithWhite(1, 0.12));
      card->addSubview(separator);
    }
    rowTop += height;
  }
  return y + cardHeight;
}

void BackupViewController::setupUI() {
  auto root = view();
  for (auto subviews = root->subviews(); const auto& subview : subviews) {
    subview->removeFromSuperview();
  }
  actionButtons_.clear();
  belowList_.clear();
  builtForSize_ = root->bounds().size;

  // The container fills the view, which its navigation container keeps below the bars; the
  // sides and the bottom keep out of the screen's sensor housing and home indicator.
  const uikit::UIEdgeInsets insets = uikit::UIScreen::mainScreen().safeAreaInsets();
  const CGRect bounds = root->bounds();
  scrollView_ = std::make_shared<uikit::UIScrollView>(
      CGRectMake(insets.left, 0, bounds.size.width - insets.left - insets.right,
                 std::max<CGFloat>(0, bounds.size.height - insets.bottom)));
  scrollView_->setBackgroundColor(UIColor::blackColor());
  root->addSubview(scrollView_);
  const CGFloat width = scrollView_->bounds().size.width - 2 * kMargin;
  auto weak = weakSelf();

  CGFloat y = 12;
  auto info = makeLabel(CGRectMake(kMargin, y, width, 0), kInfoText, UIFont::systemFontOfSize(12),
                        subtitleColor());
  info->numberOfLines = 0;
  info->textAlignment = uikit::NSTextAlignment::center;
  info->setFrame(CGRectMake(kMargin, y, width, info->sizeThatFits({width, 0}).height));
  scrollView_->addSubview(info);
  y = info->frame().maxY() + kSpacing;

  y = addSettingsCard(y, width) + kSpacing;

  auto test = UIButton::buttonWithType(uikit::UIButtonType::system);
  test->setFrame(CGRectMake(kMargin, y, width, 36));
  test->setTitle(kTestAutoBackupButton, uikit::UIControlStateNormal);
  test->tintColor = UIColor::systemOrangeColor();
  test->titleLabel()->font = UIFont::systemFontOfSize(15);
  test->addTarget(
      [weak](uikit::UIControl&) {
        if (auto self = weak.lock()) {
          self->testAutoBackup();
        }
      },
      uikit::UIControlEventTouchUpInside);
  scrollView_->addSubview(test);
  actionButtons_.push_back(test);
  y = test->frame().maxY() + 8;

  auto donate = std::make_shared<UIButton>(CGRectMake(kMargin, y, width, 44));
  donate->setTitle(kDonateButton, uikit::UIControlStateNormal);
  donate->setTitleColor(donateColor(), uikit::UIControlStateNormal);
  donate->titleLabel()->font = UIFont::boldSystemFontOfSize(15);
  // The title keeps clear of the rounded border, shrinking when the room is short.
  donate->contentEdgeInsets = uikit::UIEdgeInsetsMake(0, 8, 0, 8);
  donate->titleLabel()->adjustsFontSizeToFitWidth = true;
  donate->titleLabel()->minimumScaleFactor = 0.5;
  donate->layer().borderWidth = 1;
  donate->layer().borderColor = donateColor();
  donate->layer().cornerRadius = 10;
  donate->addTarget(
      [weak](uikit::UIControl&) {
        if (auto self = weak.lock()) {
          self->openDonateLink();
        }
      },
      uikit::UIControlEventTouchUpInside);
  scrollView_->addSubview(donate);
  y = donate->frame().maxY() + kSpacing;

  struct Action {
    const char* title;
    UIColor color;
    void (BackupViewController::*run)();
  };
  const Action actions[] = {
      {kCreateButton, UIColor::systemGreenColor(), &BackupViewController::createBackup},
      {kImportButton, UIColor::systemBlueColor(), &BackupViewController::importBackup},
      {kExportButton, UIColor::systemOrangeColor(), &BackupViewController::exportBackup},
  };
  constexpr CGFloat kGap = 10;
  const CGFloat buttonWidth = (width - 2 * kGap) / 3;
  for (size_t i = 0; i < std::size(actions); ++i) {
    auto button = createButtonWithTitle(
        actions[i].title,
        CGRectMake(kMargin + static_cast<CGFloat>(i) * (buttonWidth + kGap), y, buttonWidth,
                   kActionButtonHeight),
        [run = actions[i].run](BackupViewController& self) { (self.*run)(); });
    button->setBackgroundColor(actions[i].color);
    scrollView_->addSubview(button);
    actionButtons_.push_back(button);
  }
  y += kActionButtonHeight + kSpacing + 6;

  scrollView_->addSubview(makeLabel(CGRectMake(kMargin, y, width - 110, 30), kListHeader,
                                    UIFont::boldSystemFontOfSize(18), UIColor::whiteColor()));
  auto cleanup = std::make_shared<UIButton>(CGRectMake(kMargin + width - 100, y, 100, 30));
  cleanup->setTitle(kCleanupButton, uikit::UIControlStateNormal);
  cleanup->titleLabel()->font = UIFont::systemFontOfSize(14);
  cleanup->setBackgroundColor(cardColor());
  cleanup->layer().cornerRadius = 8;
  cleanup->addTarget(
      [weak](uikit::UIControl&) {
        if (auto self = weak.lock()) {
          self->openCleanupView();
        }
      },
      uikit::UIControlEventTouchUpInside);
  scrollView_->addSubview(cleanup);
  y += 30 + 8;

  tableView_ = std::make_shared<uikit::UITableView>(CGRectMake(kMargin, y, width, listHeight()));
  applyDarkListStyle(*tableView_);
  tableView_->dataSource = this;
  tableView_->tableDelegate = this;
  tableView_->rowHeight = kRowHeight;
  tableView_->registerCellFactory(
      [] {
        return std::make_shared<uikit::UITableViewCell>(uikit::UITableViewCellStyle::defaultStyle,
                                                        "BackupCell");
      },
      "BackupCell");
  scrollView_->addSubview(tableView_);

  emptyStateLabel_ = makeLabel(tableView_->frame(), kEmptyState, UIFont::systemFontOfSize(15),
                               UIColor::grayColor());
  emptyStateLabel_->numberOfLines = 0;
  emptyStateLabel_->textAlignment = uikit::NSTextAlignment::center;
  scrollView_->addSubview(emptyStateLabel_);

  const std::string footerLines[] = {std::string(kCreditPrefix) + TARSEK_DEVELOPER_CREDIT,
                                     kProductLine, kVersionLine};
  for (const std::string& line : footerLines) {
    auto label =
        makeLabel(uikit::CGRectZero, line, UIFont::systemFontOfSize(12), UIColor::grayColor());
    label->textAlignment = uikit::NSTextAlignment::center;
    scrollView_->addSubview(label);
    belowList_.push_back(label);
  }

  // The panel lies over the whole screen's content, centred, whatever is scrolled: the last
  // subview of the view, above the container. A running flow's panel comes through a rebuild
  // with what it shows.
  const std::shared_ptr<ProgressView> previousPanel = progressView_;
  progressView_ = std::make_shared<ProgressView>(
      CGRectMake(bounds.size.width / 2 - (bounds.size.width - 40) / 2,
                 bounds.size.height / 2 - kPanelHeight / 2, bounds.size.width - 40, kPanelHeight));
  progressView_->setHidden(true);
  // Above whatever the screen adds after it, such as the cloud activity spinner.
  progressView_->layer().zPosition = kPanelDepth;
  if (previousPanel != nullptr && !previousPanel->isHidden()) {
    progressView_->setHidden(false);
    progressView_->setTitle(previousPanel->titleLabel()->text);
    progressView_->setStatus(previousPanel->statusLabel()->text);
    progressView_->setProgress(previousPanel->progressBar()->progress());
    progressView_->setDetail(previousPanel->detailLabel()->text);
    progressView_->showSpinner(previousPanel->spinner()->isAnimating());
  }
  root->addSubview(progressView_);

  layoutList();
  updateActionAvailability();
}

// With rows of 60, three backups give 180 and eight give 300, as the count stops at five. An empty
// list gets a fixed 100, so that the text of the empty state has room.
CGFloat BackupViewController::listHeight() const {
  if (backups_.empty()) {
    return kEmptyListHeight;
  }
  return std::min(backups_.size(), kRowsShownWithoutScrolling) * kRowHeight;
}

// Adjusts everything that depends on the number of backups without building any view. It returns
// early when setupUI has not run, because reloadBackups may be called before then.
void BackupViewController::layoutList() {
  if (tableView_ == nullptr) {
    return;
  }
  CGRect frame = tableView_->frame();
  frame.size.height = listHeight();
  tableView_->setFrame(frame);
  // The table scrolls only when some rows do not fit. Otherwise a drag that starts on the list is
  // left to the surrounding scroll view.
  tableView_->scrollEnabled = backups_.size() > kRowsShownWithoutScrolling;
  emptyStateLabel_->setFrame(frame);
  emptyStateLabel_->setHidden(!backups_.empty());
  CGFloat y = frame.maxY() + 24;
  for (const auto& line : belowList_) {
    line->setFrame(CGRectMake(kMargin, y, frame.size.width, 18));
    y += 20;
  }
  // Takes off the 2 points left free after the last line. With the list ending at 1000, the three
  // labels start at 1024, 1044 and 1064, y ends at 1084, and the content height is 1082, the lower
  // edge of the last label.
  scrollView_->setContentSize({scrollView_->bounds().size.width, y - 2});
}

// The data is replaced first, then the frames, then the rows, because layoutList and the table's
// data source both read backups_. Calling reloadData before the new list is stored would show the
// old rows.
void BackupViewController::reloadBackups() {
  backups_ = manager_->getAllBackups();
  layoutList();
  if (tableView_ != nullptr) {
    tableView_->reloadData();
  }
  updateActionAvailability();
}

// ---- The list ------------------------------------------------------------------------------

long BackupViewController::numberOfRowsInSection(uikit::UITableView&, long) {
  return static_cast<long>(backups_.size());
}

CGFloat BackupViewController::heightForRowAtIndexPath(uikit::UITableView&, uikit::NSIndexPath) {
  return kRowHeight;
}

std::shared_ptr<uikit::UITableViewCell> BackupViewController::cellForRowAtIndexPath(
    uikit::UITableView& table, uikit::NSIndexPath indexPath) {
  auto cell = table.dequeueReusableCellWithIdentifier("BackupCell");
  for (UIView* old = cell->viewWithTag(kCellContentTag); old != nullptr;
       old = cell->viewWithTag(kCellContentTag)) {
    old->removeFromSuperview();
  }
  cell->setBackgroundColor(UIColor::clearColor());
  const BackupItem& item = backups_.at(static_cast<size_t>(indexPath.row));
  const CGFloat width = table.bounds().size.width;
  constexpr CGFloat kSizeWidth = 100;
  auto name = makeLabel(CGRectMake(15, 10, width - 30 - kSizeWidth - 8, 22), item.backupName,
                        UIFont::boldSystemFontOfSize(16), UIColor::whiteColor());
  // Names made on the same day differ at their end (the default ones by their minute), so a
  // long one loses its middle rather than its end.
  name->lineBreakMode = uikit::NSLineBreakMode::byTruncatingMiddle;
  auto date = makeLabel(CGRectMake(15, 34, width - 30 - kSizeWidth - 8, 18),
                        platform::formatDate(item.createdDate, "dd/MM/yyyy HH:mm"),
                        UIFont::systemFontOfSize(13), UIColor::grayColor());
  auto size = makeLabel(CGRectMake(width - 15 - kSizeWidth, 0, kSizeWidth, kRowHeight),
                        formatFileSize(item.size), UIFont::boldSystemFontOfSize(14), sizeColor());
  size->textAlignment = uikit::NSTextAlignment::right;
  for (const auto& label : {name, date, size}) {
    label->tag = kCellContentTag;
    cell->addSubview(label);
  }
  return cell;
}

// Opens the menu of one backup. The guard covers a tap that arrives after actions were switched
// off or after the list became shorter, when the row may no longer exist.
void BackupViewController::didSelectRowAtIndexPath(uikit::UITableView& table,
                                                   uikit::NSIndexPath indexPath) {
  table.deselectRowAtIndexPath(indexPath, true);
  if (!actionsEnabled_ || indexPath.row < 0 ||
      static_cast<size_t>(indexPath.row) >= backups_.size()) {
    return;
  }
  // The menu and its confirmations act on this backup by its ID, whatever the list holds by
  // the time the user answers.
  const BackupItem item = backups_[static_cast<size_t>(indexPath.row)];
  const std::string backupID = item.backupID;
  auto sheet = makeAlert(item.backupName, kRowMenuMessage, UIAlertControllerStyle::actionSheet);
  auto weak = weakSelf();
  sheet->addAction(UIAlertAction::actionWithTitle(kRowRestore, UIAlertActionStyle::defaultStyle,
                                                  [weak, backupID](UIAlertAction&) {
                                                    if (auto self = weak.lock()) {
                                                      self->confirmRestore(backupID);
                                                    }
                                                  }));
  sheet->addAction(UIAlertAction::actionWithTitle(kRowUpload, UIAlertActionStyle::defaultStyle,
                                                  [weak, backupID](UIAlertAction&) {
                                                    if (auto self = weak.lock()) {
                                                      self->uploadBackupToCloud(backupID);
                                                    }
                                                  }));
  sheet->addAction(UIAlertAction::actionWithTitle(kRowDelete, UIAlertActionStyle::destructive,
                                                  [weak, backupID](UIAlertAction&) {
                                                    if (auto self = weak.lock()) {
                                                      self->confirmDelete(backupID);
                                                    }
                                                  }));
  sheet->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  // A popover controller is there when the sheet is shown as a popover, as on an iPad, and it then
  // needs a view to point at. The table stands in when the row has no cell on screen.
  if (auto* popover = sheet->popoverPresentationController(); popover != nullptr) {
    if (auto cell = table.cellForRowAtIndexPath(indexPath); cell != nullptr) {
      popover->sourceView = cell.get();
      popover->sourceRect = cell->bounds();
    } else {
      popover->sourceView = &table;
      popover->sourceRect = table.bounds();
    }
  }
  present(sheet);
}

std::string BackupViewController::formatFileSize(uint64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  } else if (bytes < 1048576) {
    std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes < 1073741824) {
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1048576.0);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  }
  return text;
}

// ---- Switches and buttons ------------------------------------------------------------------

void BackupViewController::autoBackupToggled(uikit::UISwitch& sender) {
  autoBackup_->setAutoBackupEnabled(sender.isOn());
}

void BackupViewController::autoDeleteToggled(uikit::UISwitch& sender) {
  // The key is the one that performManualAutoBackup reads after a successful backup, so a change
  // here already counts for a run that has not finished yet.
  manager_->defaults().setBool(sender.isOn(), keys::kAutoDeleteOldBackups);
  (void)manager_->defaults().synchronize();
}

// Turning the switch on needs a configured cloud, while turning it off is always accepted. When it
// is refused the method returns before the setting is written, so the stored value stays as it was
// and the next rebuild shows it.
void BackupViewController::uploadToCloudToggled(uikit::UISwitch& sender) {
  if (sender.isOn() && !manager_->defaults().boolForKey(keys::kCloudBackupConfigured)) {
    // Puts the switch back before the alert appears, since the toolkit has already moved it by the
    // time this handler runs.
    sender.setOn(false, true);
    auto alert = makeAlert(kCloudNotConfiguredTitle, kCloudNotConfiguredForSwitch,
                           UIAlertControllerStyle::alert);
    alert->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
    auto weak = weakSelf();
    alert->addAction(UIAlertAction::actionWithTitle(
        kConfigureAction, UIAlertActionStyle::defaultStyle, [weak](UIAlertAction&) {
          if (auto self = weak.lock()) {
            self->openCloudConfig();
          }
        }));
    present(alert);
    return;
  }
  manager_->defaults().setBool(sender.isOn(), keys::kUploadToCloud);
  (void)manager_->defaults().synchronize();
}

void BackupViewController::openCloudConfig() {
  CloudConfigViewController::presentFrom(*this, manager_);
}

void BackupViewController::openCleanupView() {
  presentCleanupViewController(*this, *manager_);
}

void BackupViewController::showLogs() {
  presentLogViewController(*this, *manager_);
}

void BackupViewController::dismissLogs() {
  dismissViewControllerAnimated(true, nullptr);
}

void BackupViewController::openDonateLink() {
  auto& application = uikit::UIApplication::sharedApplication();
  const auto url = platform::Url::fromString(TARSEK_DONATION_PAGE_URL);
  // An address that cannot be parsed and one that no app can open end in the same message, as both
  // fall through to the end of the method.
  if (url && application.canOpenURL(*url)) {
    application.openURL(*url, {}, nullptr);
    return;
  }
  showMessage(kDonateFailed, false);
}

// ---- Messages and presentation -------------------------------------------------------------

void BackupViewController::present(const std::shared_ptr<uikit::UIViewController>& controller) {
  // An alert that comes while another is still on screen (the waiting alert going away) goes
  // over the topmost one.
  UIViewController* presenter = this;
  while (presenter->presentedViewController() != nullptr &&
         !presenter->presentedViewController()->isBeingDismissed()) {
    presenter = presenter->presentedViewController().get();
  }
  presenter->presentViewController(controller, true, nullptr);
}

void BackupViewController::showMessage(const std::string& message, bool success) {
  showAlert(success ? kSuccessTitle : kFailureTitle, message);
}

void BackupViewController::showAlert(const std::string& title, const std::string& message) {
  auto alert = makeAlert(title, message, UIAlertControllerStyle::alert);
  alert->addAction(UIAlertAction::actionWithTitle(kOK, UIAlertActionStyle::defaultStyle, nullptr));
  present(alert);
}

// Has no button, so the user cannot close it. The caller keeps the returned alert and has to
// dismiss it, as behindWaitingAlert does in every case in which the screen still exists.
std::shared_ptr<UIAlertController> BackupViewController::presentWaitingAlert(
    const std::string& title) {
  auto alert = makeAlert(title, kPleaseWait, UIAlertControllerStyle::alert);
  present(alert);
  return alert;
}

void BackupViewController::afterDelay(double seconds,
                                      std::function<void(BackupViewController&)> block) {
  // The block gets the screen only if it still exists when the time is up; otherwise nothing runs.
  // Callers must therefore not rely on the block for cleaning up anything that outlives the
  // screen.
  auto weak = weakSelf();
  manager_->runtime().after(platform::seconds(seconds), manager_->runtime().mainQueue(),
                            [weak, block = std::move(block)] {
                              if (auto self = weak.lock()) {
                                block(*self);
                              }
                            });
}

// Runs work on the global queue and hands its result to done on the main queue. Work must not
// touch the screen or its views and should capture plain values and the manager's pointer. If the
// screen has gone by the end, the work has still been done, but its result is dropped and done is
// not called.
template <class Result>
void BackupViewController::inBackground(std::function<Result()> work,
                                        std::function<void(BackupViewController&, Result)> done) {
  auto weak = weakSelf();
  auto& runtime = manager_->runtime();
  // The runtime is captured by reference, so it has to live until the work has finished, even when
  // the screen does not.
  runtime.globalQueue().async(
      [&runtime, weak, work = std::move(work), done = std::move(done)]() mutable {
        // Held through a shared_ptr so the closure stays copyable, as std::function requires,
        // while the result itself is moved into done and not copied again.
        auto result = std::make_shared<Result>(work());
        runtime.mainQueue().async([weak, result, done = std::move(done)] {
          if (auto self = weak.lock()) {
            done(*self, std::move(*result));
          }
        });
      });
}

// The frame for short jobs that have no progress to show: it begins the flow, puts up a waiting
// alert, works in the background, takes the alert down, ends the flow and passes the result on.
// Callers check actionsEnabled_ themselves before they call it.
template <class Result>
void BackupViewController::behindWaitingAlert(
    const std::string& title, std::function<Result()> work,
    std::function<void(BackupViewController&, Result)> then) {
  beginFlow();
  auto waiting = presentWaitingAlert(title);
  inBackground<Result>(std::move(work), [waiting, then = std::move(then)](
                                            BackupViewController& self, Result result) {
    auto weak = self.weakSelf();
    // The result is passed on only from the completion of the dismissal. An alert shown by then
    // therefore appears when the waiting one has left, instead of competing with it.
    waiting->dismissViewControllerAnimated(true, [weak, result = std::move(result), then] {
      auto me = weak.lock();
      if (me == nullptr) {
        return;
      }
      // Ended before then runs, so the buttons are available again when the result is shown, and a
      // flow started from there is not turned away as busy.
      me->endFlow();
      then(*me, result);
    });
  });
}

// ---- Flows: who owns the progress callback, and what may start -----------------------------

void BackupViewController::beginFlow() {
  // The caller has checked actionsEnabled_, so no flow of this screen is running. That matters
  // because previousCallback_ has room for one callback: a nested call would overwrite it with the
  // callback of the outer flow. It must also come before a new callback is installed, or the flow
  // would save its own as the previous one.
  flowRunning_ = true;
  previousCallback_ = manager_->progressCallback();
  updateActionAvailability();
}

void BackupViewController::endFlow() {
  // The callback goes back only while it is still this screen's: a flow that started later
  // (the automatic backup's indicator) keeps its own.
  const auto current = manager_->progressCallback();
  // target<FlowCallback>() is non-null only when the std::function holds exactly this type. A
  // callback of another type was installed by someone else in the meantime and stays. Flows that
  // install none of their own pass through here without changing anything.
  if (current && current.target<FlowCallback>() != nullptr) {
    manager_->setProgressCallback(previousCallback_);
  }
  // Lets go of the saved callback and whatever it captured, now that it has been put back or is no
  // longer wanted.
  previousCallback_ = nullptr;
  // Cleared before the availability is worked out, since updateActionAvailability reads this flag.
  // In the other order the buttons would stay disabled after the flow.
  flowRunning_ = false;
  updateActionAvailability();
}

// The one place that sets actionsEnabled_, which the buttons, the list and the checks at the start
// of the flows all follow. It depends on this screen's own flow, the manager's operation and the
// automatic backup, so it has to be called after any step that may change one of them.
void BackupViewController::updateActionAvailability() {
  const bool othersBusy = manager_->isOperationInProgress() || autoBackup_->isAutoBackupRunning();
  actionsEnabled_ = !flowRunning_ && !othersBusy;
  for (const auto& button : actionButtons_) {
    button->setEnabled(actionsEnabled_);
  }
  if (tableView_ != nullptr) {
    tableView_->allowsSelection = actionsEnabled_;
  }
  // What another process or the automatic backup holds ends without telling this screen.
  if (othersBusy && !availabilityCheckPending_) {
    availabilityCheckPending_ = true;
    afterDelay(1, [](BackupViewController& self) {
      // Lowered before the call, so that the call may schedule the next check if the work is still
      // running.
      self.availabilityCheckPending_ = false;
      self.updateActionAvailability();
    });
  }
}

// Asks the manager again instead of searching backups_, because the backup may have been removed
// while a menu or a confirmation was open. When it is missing, this method tells the user and
// refreshes the list itself, so callers simply return on an empty result.
std::optional<BackupItem> BackupViewController::currentBackup(const std::string& backupID) {
  for (BackupItem& item : manager_->getAllBackups()) {
    if (item.backupID == backupID) {
      return std::move(item);
    }
  }
  showMessage(kBackupGone, false);
  reloadBackups();
  return std::nullopt;
}

// Needs the panel that setupUI creates. A flow that wants a first status or progress value sets it
// after this call, as the upload and the download do, because the panel is reset here.
void BackupViewController::showProgressPanel(const std::string& title) {
  progressView_->setHidden(false);
  progressView_->reset();
  progressView_->setTitle(title);
  progressView_->showSpinner(true);
}

// To be called after beginFlow, which saves the callback replaced here. The wrapping in
// FlowCallback is what lets endFlow recognise it and put the earlier one back.
void BackupViewController::installPanelCallback(float spinnerStopsAt) {
  manager_->setProgressCallback(
      FlowCallback{std::make_shared<const int>(0), panelReporter(spinnerStopsAt)});
}

// Builds a reporter that writes to whichever panel the screen has at that moment. Flows with
// manager progress install it through installPanelCallback, while the cloud download hands it
// straight to the manager's download call.
TransferProgressBlock BackupViewController::panelReporter(float spinnerStopsAt) {
  // The panel is looked up at each report: a rebuild of the screen replaces it.
  auto weak = weakSelf();
  return
      [weak, spinnerStopsAt](const std::string& status, float progress, const std::string& detail) {
        auto self = weak.lock();
        if (self == nullptr || self->progressView_ == nullptr) {
          return;
        }
        ProgressView& panel = *self->progressView_;
        panel.setStatus(status);
        panel.setProgress(progress);
        panel.setDetail(detail);
        // Only ever stops the spinner. With a limit of 0.9 a report of 0.85 leaves it turning and
        // 0.92 stops it, and a later, smaller value does not start it again.
        if (progress >= spinnerStopsAt) {
          panel.showSpinner(false);
        }
      };
}

// For sheets that belong to no particular row. The rectangle has no size, so the popover points at
// the middle of the view. A null pointer means that the sheet is not shown as a popover and needs
// no anchor.
void BackupViewController::anchorAtCentre(uikit::UIPopoverPresentationController* popover) {
  if (popover != nullptr) {
    const CGRect bounds = view()->bounds();
    popover->sourceView = view().get();
    popover->sourceRect = CGRectMake(bounds.midX(), bounds.midY(), 0, 0);
  }
}

// ---- Create --------------------------------------------------------------------------------

void BackupViewController::createBackup() {
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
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
  auto weak = weakSelf();
  alert->addAction(UIAlertAction::actionWithTitle(
      kCreateAction, UIAlertActionStyle::defaultStyle, [weak, weakAlert](UIAlertAction&) {
        auto self = weak.lock();
        auto shown = weakAlert.lock();
        if (self && shown && !shown->textFields().empty()) {
          self->performBackupWithName(shown->textFields().front()->text);
        }
      }));
  present(alert);
}

void BackupViewController::performBackupWithName(const std::string& name) {
  // Checked a second time, because the alert for the name may have stood open while another
  // operation or the automatic backup began.
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
    return;
  }
  beginFlow();
  showProgressPanel(kBackingUp);
  installPanelCallback(1.0f);
  // The worker gets the manager's pointer as a plain value and so never needs the screen, which
  // may close while the backup is being written.
  BackupManager* manager = manager_;
  inBackground<Outcome>(
      [manager, name] {
        Outcome outcome;
        outcome.ok = manager->createBackupWithName(name, &outcome.error);
        return outcome;
      },
      [](BackupViewController& self, Outcome outcome) {
        auto view = self.progressView_;
        view->showSpinner(false);
        if (outcome.ok) {
          self.reloadBackups();
          // Leaves the finished panel visible for two seconds. The flow stays open for that time,
          // so no other action can start and reuse the panel. The block reads progressView_ from
          // the screen again, as a rebuild during the wait replaces the panel held in view.
          self.afterDelay(2, [](BackupViewController& me) {
            me.progressView_->setHidden(true);
            me.endFlow();
            me.showMessage(kBackupSucceeded, true);
          });
          return;
        }
        const std::string description = describe(outcome.error);
        view->setTitle(kErrorTitle);
        view->setStatus(kBackupFailedStatus);
        view->setDetail(description);
        // A failure stays for three seconds, one more than a success, and its description is shown
        // again in the alert that follows.
        self.afterDelay(3, [description](BackupViewController& me) {
          me.progressView_->setHidden(true);
          me.endFlow();
          me.showMessage(kBackupFailed + description, false);
        });
      });
}

// ---- Restore -------------------------------------------------------------------------------

void BackupViewController::confirmRestore(const std::string& backupID) {
  confirmThen(kConfirmTitle, kConfirmRestore, kRowRestore, backupID,
              &BackupViewController::performRestoreWithBackup);
}

// The common confirmation for restoring and deleting. Only the ID is kept while the question is
// open, and the method given as perform has to check the availability and the backup's existence
// again, as both of the present ones do.
void BackupViewController::confirmThen(const std::string& title, const std::string& message,
                                       const std::string& action, const std::string& backupID,
                                       void (BackupViewController::*perform)(const std::string&)) {
  auto alert = makeAlert(title, message, UIAlertControllerStyle::alert);
  alert->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  auto weak = weakSelf();
  alert->addAction(UIAlertAction::actionWithTitle(action, UIAlertActionStyle::destructive,
                                                  [weak, backupID, perform](UIAlertAction&) {
                                                    if (auto self = weak.lock()) {
                                                      (self.get()->*perform)(backupID);
                                                    }
                                                  }));
  present(alert);
}

void BackupViewController::performRestoreWithBackup(const std::string& backupID) {
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
    return;
  }
  // Checked before beginFlow: returning here later would leave the flow open and the buttons
  // disabled.
  if (!currentBackup(backupID)) {
    return;
  }
  beginFlow();
  showProgressPanel(kRestoring);
  installPanelCallback(1.0f);
  BackupManager* manager = manager_;
  inBackground<Outcome>(
      [manager, backupID] {
        Outcome outcome;
        outcome.ok = manager->restoreBackupWithID(backupID, &outcome.error);
        return outcome;
      },
      [](BackupViewController& self, Outcome outcome) {
        auto view = self.progressView_;
        view->showSpinner(false);
        // The list is not reloaded after a success. The next step is the offer to restart, since
        // the restored data takes effect with a new start of the app.
        if (outcome.ok) {
          self.afterDelay(2, [](BackupViewController& me) {
            me.progressView_->setHidden(true);
            me.endFlow();
            me.showRestartOffer();
          });
          return;
        }
        const std::string description = describe(outcome.error);
        view->setTitle(kErrorTitle);
        view->setStatus(kRestoreFailedStatus);
        view->setDetail(description);
        self.afterDelay(3, [description](BackupViewController& me) {
          me.progressView_->setHidden(true);
          me.endFlow();
          me.showMessage(kRestoreFailed + description, false);
        });
      });
}

// Comes after endFlow, so the user may put the restart off and go on using the screen. Nothing
// here forces a restart.
void BackupViewController::showRestartOffer() {
  auto alert =
      makeAlert(kRestoreSucceededTitle, kRestoreSucceededMessage, UIAlertControllerStyle::alert);
  auto weak = weakSelf();
  alert->addAction(UIAlertAction::actionWithTitle(kShowLogsAction, UIAlertActionStyle::defaultStyle,
                                                  [weak](UIAlertAction&) {
                                                    if (auto self = weak.lock()) {
                                                      self->showLogs();
                                                    }
                                                  }));
  alert->addAction(UIAlertAction::actionWithTitle(kRestartAction, UIAlertActionStyle::defaultStyle,
                                                  [weak](UIAlertAction&) {
                                                    if (auto self = weak.lock()) {
                                                      self->restartApplication();
                                                    }
                                                  }));
  alert->addAction(
      UIAlertAction::actionWithTitle(kLaterAction, UIAlertActionStyle::cancel, nullptr));
  present(alert);
}

void BackupViewController::restartApplication() {
  // Whatever the restore and this session wrote reaches storage before the process goes: the
  // process ends without running anything else that could write it later.
  (void)manager_->defaults().synchronize();
  manager_->logger().synchronize();
  // A null argument flushes all open output streams. It is needed because _exit ends the process
  // without flushing them and without running atexit handlers.
  std::fflush(nullptr);
  // When it is set, this function takes the place of ending the process, and control comes back
  // here if it returns. The return then keeps _exit from being reached.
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
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
    return;
  }
  if (!currentBackup(backupID)) {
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

// ---- Upload --------------------------------------------------------------------------------

void BackupViewController::uploadBackupToCloud(const std::string& backupID) {
  // Asked before the busy check, so a user without a configured cloud is sent to the configuration
  // at once, even while another operation is running.
  if (!manager_->defaults().boolForKey(keys::kCloudBackupConfigured)) {
    auto alert = makeAlert(kCloudNotConfiguredTitle, kCloudNotConfiguredForUpload,
                           UIAlertControllerStyle::alert);
    alert->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
    auto weak = weakSelf();
    alert->addAction(UIAlertAction::actionWithTitle(
        kConfigureAction, UIAlertActionStyle::defaultStyle, [weak](UIAlertAction&) {
          if (auto self = weak.lock()) {
            self->openCloudConfig();
          }
        }));
    present(alert);
    return;
  }
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
    return;
  }
  const auto item = currentBackup(backupID);
  if (!item) {
    return;
  }
  beginFlow();
  showProgressPanel(kUploading);
  // First values for the time before the manager reports anything. They have to follow
  // showProgressPanel, which resets the panel.
  progressView_->setStatus(kUploadPreparing);
  progressView_->setProgress(0.1f);
  // The spinner stops at 0.95 here, so it is already still while the last part of the bar waits
  // for the completion.
  installPanelCallback(0.95f);
  auto weak = weakSelf();
  manager_->uploadBackupToCloud(*item, [weak](bool success) {
    // The completion may come at once on this thread (missing credentials): the end goes
    // through the main queue either way, after the flow has set itself up.
    auto self = weak.lock();
    if (self == nullptr) {
      return;
    }
    // The panel is changed, and the end of the flow planned, on the main queue only. The screen is
    // locked again there, as it may have closed between the two steps.
    self->manager_->runtime().mainQueue().async([weak, success] {
      auto me = weak.lock();
      if (me == nullptr) {
        return;
      }
      auto view = me->progressView_;
      view->showSpinner(false);
      if (success) {
        view->setTitle(kUploadDoneTitle);
        view->setStatus(kUploadDoneStatus);
        view->setProgress(1.0f);
      } else {
        view->setTitle(kErrorTitle);
        view->setStatus(kUploadFailedStatus);
        view->setProgress(0.0f);
      }
      // Success stays for two seconds and failure for three, as in the other flows, and only then
      // does the flow end and the message appear.
      me->afterDelay(success ? 2 : 3, [success](BackupViewController& again) {
        again.progressView_->setHidden(true);
        again.endFlow();
        again.showMessage(success ? kUploadSucceeded : kUploadFailed, success);
      });
    });
  });
}

// ---- Export --------------------------------------------------------------------------------

void BackupViewController::exportBackup() {
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
    return;
  }
  if (backups_.empty()) {
    showMessage(kNothingToExport, false);
    return;
  }
  auto sheet = makeAlert(kExportTitle, kExportMessage, UIAlertControllerStyle::actionSheet);
  auto weak = weakSelf();
  // One entry for each backup the screen holds. Names need not differ from one another, so the
  // handler carries the ID and not the name.
  for (const BackupItem& item : backups_) {
    sheet->addAction(
        UIAlertAction::actionWithTitle(item.backupName, UIAlertActionStyle::defaultStyle,
                                       [weak, backupID = item.backupID](UIAlertAction&) {
                                         if (auto self = weak.lock()) {
                                           self->performExportForBackup(backupID);
                                         }
                                       }));
  }
  sheet->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  anchorAtCentre(sheet->popoverPresentationController());
  present(sheet);
}

void BackupViewController::performExportForBackup(const std::string& backupID) {
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
    return;
  }
  // Fetched anew for its current name, which is passed on for the exported file. The ID alone
  // would not give it.
  const auto item = currentBackup(backupID);
  if (!item) {
    return;
  }
  // The URL is the sign of success: it is present when the file is ready to share, and otherwise
  // error says what went wrong.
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
          // Runs after the waiting alert has gone and the flow has ended, so sharing does not
          // block the other actions for as long as the sheet is open.
          me.showActivityViewControllerWithURL(*prepared.url, name);
        } else {
          me.showMessage(kExportFailed + prepared.error.localizedDescription, false);
        }
      });
}

void BackupViewController::showActivityViewControllerWithURL(const platform::Url& url,
                                                             const std::string& backupName) {
  (void)backupName;  // the sheet names the file itself
  // Given the URL of the prepared file, so the receiving app gets the file itself. The popover is
  // anchored at the centre, because the row or button it came from is not known here.
  auto sheet = std::make_shared<uikit::UIActivityViewController>(
      std::vector<uikit::ActivityItem>{uikit::ActivityItem(url)});
  sheet->overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
  anchorAtCentre(sheet->popoverPresentationController());
  present(sheet);
}

// ---- Import --------------------------------------------------------------------------------

void BackupViewController::importFromFile() {
  // The type public.data covers files in general, so the picker does not filter by the backup's
  // extension, and telling whether the file is a usable backup is left to the import itself.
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
  // Only the first file is taken, which matches the picker's single selection. importBackupFromURL
  // checks the availability again, since the picker may have been open for a long time.
  importBackupFromURL(urls.front());
}

// Nothing to undo: no flow is begun until a file has been chosen.
void BackupViewController::documentPickerWasCancelled(uikit::UIDocumentPickerViewController&) {}

void BackupViewController::importBackup() {
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
    return;
  }
  // Without a cloud there is only one source, so the question is skipped and the file picker opens
  // directly.
  if (!manager_->isCloudConfigured()) {
    importFromFile();
    return;
  }
  auto sheet = makeAlert(kImportTitle, kImportMessage, UIAlertControllerStyle::actionSheet);
  auto weak = weakSelf();
  sheet->addAction(UIAlertAction::actionWithTitle(kFromFile, UIAlertActionStyle::defaultStyle,
                                                  [weak](UIAlertAction&) {
                                                    if (auto self = weak.lock()) {
                                                      self->importFromFile();
                                                    }
                                                  }));
  sheet->addAction(UIAlertAction::actionWithTitle(kFromCloud, UIAlertActionStyle::defaultStyle,
                                                  [weak](UIAlertAction&) {
                                                    if (auto self = weak.lock()) {
                                                      self->importFromCloud();
                                                    }
                                                  }));
  sheet->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  anchorAtCentre(sheet->popoverPresentationController());
  present(sheet);
}

// ---- The cloud restore browser -------------------------------------------------------------

void BackupViewController::importFromCloud() {
  // Asked here again because this method is also reached by the back entry of the backup list, not
  // only from the import sheet.
  if (!manager_->isCloudConfigured()) {
    auto alert =
        makeAlert(kCloudNotConfiguredTitle, kCloudSetupMessage, UIAlertControllerStyle::alert);
    auto weak = weakSelf();
    alert->addAction(UIAlertAction::actionWithTitle(kSetupAction, UIAlertActionStyle::defaultStyle,
                                                    [weak](UIAlertAction&) {
                                                      if (auto self = weak.lock()) {
                                                        self->openCloudConfig();
                                                      }
                                                    }));
    alert->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
    present(alert);
    return;
  }
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
    return;
  }
  // No progress callback is installed for a listing. The flow is there to keep the other actions
  // disabled while the spinner is shown.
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
        // Spinner and flow are finished before the result is looked at, so all three outcomes
        // leave the screen usable. The folder list in particular needs it, because choosing a
        // folder starts a flow of its own. The views are changed directly here, so the manager has
        // to deliver this completion on the main thread.
        self->hideCloudActivity();
        self->endFlow();
        // A missing list counts as a failure even when no error came with it, which also protects
        // the dereferences in the branches below.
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
  auto weak = weakSelf();
  for (const CloudFolderEntry& entry : folders) {
    const auto name = entry.find("name");
    const auto id = entry.find("id");
    // A key that is absent gives an empty string, so an incomplete entry is still listed and end()
    // is never dereferenced.
    const std::string folderName = name == entry.end() ? std::string() : name->second;
    const std::string folderID = id == entry.end() ? std::string() : id->second;
    // The folder whose name equals this app's bundle identifier is set apart with a mark and a
    // colour, so the user can tell his own backups from those of other apps.
    const bool own = folderName == ownBundle;
    auto action = UIAlertAction::actionWithTitle(
        own ? folderName + kOwnFolderMark : folderName, UIAlertActionStyle::defaultStyle,
        [weak, folderName, folderID](UIAlertAction&) {
          if (auto self = weak.lock()) {
            // Stored before the next request, because showCloudBackupsList takes its title from
            // currentBundleID_ and offers the way back only when that is not empty.
            self->currentBundleID_ = folderName;
            self->currentFolderID_ = folderID;
            self->showBackupsInBundle(folderName, folderID);
          }
        });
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
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
    return;
  }
  // The second request of the browser has a flow of its own. The one of the folder list ended
  // before the sheet appeared, so nothing was blocked while the user was choosing.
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
        // The same order of tests as for the folders: first a failure or a missing list, then an
        // empty list, and only then the sheet.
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
  auto weak = weakSelf();
  for (const BackupItem& backup : backups) {
    std::string title = formatBackupNameForDisplay(backup.backupName);
    // A size of 0 is left out instead of being shown as "0 B". A known size gives, for example,
    // "Auto_2024-05-01_09_30 (1.50 MB)".
    if (backup.size > 0) {
      title += " (" + formatFileSize(backup.size) + ")";
    }
    // The whole item is captured by value, since the vector it comes from need not exist any more
    // when the user picks an entry.
    sheet->addAction(UIAlertAction::actionWithTitle(title, UIAlertActionStyle::defaultStyle,
                                                    [weak, backup](UIAlertAction&) {
                                                      if (auto self = weak.lock()) {
                                                        self->downloadCloudBackup(backup);
                                                      }
                                                    }));
  }
  // Going back calls importFromCloud, which asks the cloud for the folders again, so the list
  // shown then is a fresh one.
  if (!currentBundleID_.empty()) {
    sheet->addAction(UIAlertAction::actionWithTitle(kBackAction, UIAlertActionStyle::defaultStyle,
                                                    [weak](UIAlertAction&) {
                                                      if (auto self = weak.lock()) {
                                                        self->importFromCloud();
                                                      }
                                                    }));
  }
  sheet->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  anchorAtCentre(sheet->popoverPresentationController());
  present(sheet);
}

// Downloads one backup and imports it as a single flow that ends in finishCloudImport, or in the
// delayed block when the download fails. Progress goes to the panel through the reporter given to
// the call, so the manager's own progress callback is left alone.
void BackupViewController::downloadCloudBackup(const BackupItem& backup) {
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
    return;
  }
  beginFlow();
  showProgressPanel(kDownloadingTitle);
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
        auto view = self->progressView_;
        view->showSpinner(false);
        // The missing file decides, not the error: a failure without an error still gets the text
        // for an unknown cause.
        if (!file) {
          const std::string description = error ? describe(*error) : std::string(kUnknownError);
          view->setTitle(kErrorTitle);
          view->setStatus(kDownloadFailedStatus);
          view->setDetail(description);
          self->afterDelay(3, [description](BackupViewController& me) {
            me.progressView_->setHidden(true);
            me.endFlow();
            me.showAlert(kDownloadFailedTitle, description);
          });
          return;
        }
        view->setStatus(kImportingDownload);
        view->setProgress(0.95f);
        // The import copies and unpacks the whole backup: it runs off the main thread, and
        // the downloaded file goes right after the attempt, whatever came of it.
        const platform::Url downloaded = *file;
        self->inBackground<Outcome>(
            [manager, downloaded] {
              Outcome outcome;
              outcome.ok = manager->importBackupFromURL(downloaded, &outcome.error);
              // Done in the background work itself and not in the block that follows, since that
              // block is skipped when the screen has closed in the meantime, and the file would
              // then stay behind.
              manager->removeDownloadedBackup(downloaded);
              return outcome;
            },
            [](BackupViewController& me, Outcome outcome) {
              me.finishCloudImport(outcome.ok,
                                   outcome.ok ? std::string() : describe(outcome.error));
            });
      });
}

// Runs on the main queue after the import and shows the result on the panel. Both branches keep
// the flow open until their delay is over and close it there. The list is reloaded only after a
// success, as a failure is reported without expecting a new backup.
void BackupViewController::finishCloudImport(bool imported, const std::string& description) {
  auto view = progressView_;
  if (imported) {
    view->setTitle(kUploadDoneTitle);
    view->setStatus(kCloudImportDoneStatus);
    view->setProgress(1.0f);
    afterDelay(2, [](BackupViewController& me) {
      me.progressView_->setHidden(true);
      me.endFlow();
      me.showAlert(kCloudImportSucceededTitle, kCloudImportSucceeded);
      me.reloadBackups();
    });
    return;
  }
  view->setTitle(kErrorTitle);
  view->setStatus(kCloudImportFailedStatus);
  view->setDetail(description);
  afterDelay(3, [description](BackupViewController& me) {
    me.progressView_->setHidden(true);
    me.endFlow();
    me.showAlert(kCloudImportFailedTitle, description);
  });
}

// Calls hideCloudActivity first, so there is never more than one indicator, even if a listing
// starts while the last one is still shown.
void BackupViewController::showCloudActivity() {
  hideCloudActivity();
  cloudActivity_ =
      std::make_shared<uikit::UIActivityIndicatorView>(uikit::UIActivityIndicatorViewStyle::large);
  const CGRect bounds = view()->bounds();
  cloudActivity_->setCenter({bounds.midX(), bounds.midY()});
  view()->addSubview(cloudActivity_);
  cloudActivity_->startAnimating();
}

// May be called when nothing is shown. Resetting the pointer is what makes a second call do
// nothing.
void BackupViewController::hideCloudActivity() {
  if (cloudActivity_ != nullptr) {
    cloudActivity_->stopAnimating();
    cloudActivity_->removeFromSuperview();
    cloudActivity_.reset();
  }
}

// Shortens a cloud name to its kind and time. "Auto_com.example.app_2024-05-01_09_30.tarsekbackup"
// becomes "Auto_2024-05-01_09_30", and the same name without a leading "Auto_" or "Manual_"
// becomes "2024-05-01_09_30". A name that does not end in a date, hour and minute comes back
// whole, apart from its extension.
std::string BackupViewController::formatBackupNameForDisplay(const std::string& backupName) {
  std::string name = backupName;
  if (name.ends_with(kBackupExtension)) {
    name.erase(name.size() - std::string_view(kBackupExtension).size());
  }
  std::vector<std::string> parts;
  // Splits at each underscore and keeps empty parts, so "a__b" gives "a", "" and "b". There is
  // always at least one part, even for an empty name, which is why parts.front() below is valid.
  for (size_t start = 0;;) {
    const size_t end = name.find('_', start);
    parts.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  // The three parts at the end are read by counting back from the size. With fewer of them, the
  // unsigned subtraction would wrap round to a huge index.
  if (parts.size() < 3) {
    return name;
  }
  // Counted from the end because the middle of the name may contain underscores of its own:
  // "Auto_my_app_2024-05-01_09_30" has six parts, and the date is still the third from the end.
  const std::string& date = parts[parts.size() - 3];
  const std::string& hour = parts[parts.size() - 2];
  const std::string& minute = parts[parts.size() - 1];
  // Tests the shape and not the digits: ten characters with a hyphen among them, then two and two.
  if (date.find('-') == std::string::npos || date.size() != 10 || hour.size() != 2 ||
      minute.size() != 2) {
    return name;
  }
  const std::string tail = date + "_" + hour + "_" + minute;
  // The underscore in the test guarantees that the first part is exactly "Auto" or "Manual", so a
  // name such as "Automatic_..." does not count as either.
  if (name.starts_with("Auto_") || name.starts_with("Manual_")) {
    return parts.front() + "_" + tail;
  }
  return tail;
}

// Imports a file the user has picked, behind the waiting alert. Cloud downloads do not come
// through here: they call the manager directly, because their flow is already running and this
// method would refuse them as busy.
void BackupViewController::importBackupFromURL(const platform::Url& url) {
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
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
  // The special cases come before the general one. A running automatic backup also clears
  // actionsEnabled_, so with the order reversed the user would get the general busy message
  // instead of the precise one.
  if (!autoBackup_->isAutoBackupEnabled()) {
    showMessage(kAutoBackupOff, false);
    return;
  }
  if (autoBackup_->isAutoBackupRunning()) {
    showMessage(kAutoBackupRunning, false);
    return;
  }
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
    return;
  }
  // With a backup already made today, the user is asked first, and agreeing leads to
  // performManualAutoBackup. Otherwise the automatic backup's own background run is started below.
  if (autoBackup_->hasAutoBackupForToday()) {
    auto alert = makeAlert(kTodayExistsTitle, kTodayExistsMessage, UIAlertControllerStyle::alert);
    alert->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
    auto weak = weakSelf();
    alert->addAction(UIAlertAction::actionWithTitle(kCreateAction, UIAlertActionStyle::defaultStyle,
                                                    [weak](UIAlertAction&) {
                                                      if (auto self = weak.lock()) {
                                                        self->performManualAutoBackup();
                                                      }
                                                    }));
    present(alert);
    return;
  }
  autoBackup_->performAutoBackupInBackground();
  showMessage(kAutoBackupStarted, true);
  // This path does not call beginFlow, as the run belongs to the automatic backup. Looking at the
  // availability at once disables the buttons if it is already running, and starts the checks that
  // enable them later.
  updateActionAvailability();
}

void BackupViewController::performManualAutoBackup() {
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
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
    if (auto self = weak.lock();
        self != nullptr && self->viewIfLoaded() != nullptr && self->view()->window() != nullptr) {
      self->showAlert(kManualAutoAlertTitle, kManualAutoAlertMessage);
      return;
    }
    presentOnTop(kManualAutoAlertTitle, kManualAutoAlertMessage);
  });
  FloatingBackupIndicator* shown = &indicator;
  auto owner = std::make_shared<const int>(0);
  const ProgressCallback previous = manager_->progressCallback();
  manager_->setProgressCallback(
      FlowCallback{owner, [shown](const std::string& status, float progress, const std::string&) {
                     shown->updateStatus(status, progress);
                   }});
  BackupManager* manager = manager_;
  autobackup::AutoBackup* autoBackup = autoBackup_;
  // Puts back the callback that was there before the run, unless a later flow installed its
  // own since.
  auto giveBackCallback = [manager, owner, previous] {
    const ProgressCallback current = manager->progressCallback();
    const auto* flow = current.target<FlowCallback>();
    if (flow != nullptr && flow->owner == owner) {
      manager->setProgressCallback(previous);
    }
  };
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
                      if (self == nullptr || self->viewIfLoaded() == nullptr ||
                          self->view()->window() == nullptr) {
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
