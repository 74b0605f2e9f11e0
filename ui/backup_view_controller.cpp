#include "ui/backup_view_controller.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "autobackup/auto_backup.h"
#include "overlays/progress_view.h"
#include "platform/date_format.h"
#include "platform/settings.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/application.h"
#include "platform/uikit/color.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"
#include "tarsek/notification_names.h"
#include "tarsek/settings_keys.h"
#include "ui/backup_view_shared.h"
#include "ui/cleanup_view_controller.h"
#include "ui/cloud_config_view_controller.h"
#include "ui/log_list_view_controller.h"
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

using namespace backup_screen;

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
constexpr const char* kEmptyState = "Chưa có sao lưu\n\nBấm 'Tạo Mới' để tạo sao lưu đầu tiên";
constexpr const char* kCreditPrefix = "👨💻 Phát triển bởi ";
constexpr const char* kProductLine = "⚡ Một sản phẩm thuộc iOS Tarsek";
constexpr const char* kVersionLine = "Phiên bản: 1.0";

constexpr const char* kPleaseWait = "Vui lòng đợi";

constexpr const char* kCloudNotConfiguredForSwitch =
    "Vui lòng cấu hình Google Drive hoặc Dropbox trước khi bật tính năng này";
constexpr const char* kConfigureAction = "Cấu hình";
constexpr const char* kDonateFailed = "Không thể mở link donate!";
constexpr const char* kBackupGone = "Bản sao lưu này không còn tồn tại!";

constexpr const char* kRowMenuMessage = "Chọn hành động";
constexpr const char* kRowUpload = "☁️ Upload lên Cloud";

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

std::shared_ptr<UILabel> makeLabel(const CGRect& frame, const std::string& text, const UIFont& font,
                                   const UIColor& color) {
  auto label = std::make_shared<UILabel>(frame);
  label->text = text;
  label->font = font;
  label->textColor = color;
  return label;
}

}  // namespace

// ---- Making and closing the screen ---------------------------------------------------------

BackupViewController::BackupViewController()
    : BackupViewController(*BackupManager::sharedManager(), autobackup::AutoBackup::shared()) {}

BackupViewController::BackupViewController(BackupManager& manager,
                                           autobackup::AutoBackup& autoBackup)
    : manager_(&manager), autoBackup_(&autoBackup) {}

BackupViewController::~BackupViewController() {
  if (listObserver_ != 0) {
    manager_->notificationCenter().removeObserver(listObserver_);
  }
  if (orientationObserver_ != 0) {
    uikit::toolkitNotificationCenter().removeObserver(orientationObserver_);
  }
}

std::weak_ptr<BackupViewController> BackupViewController::weakSelf() {
  return std::static_pointer_cast<BackupViewController>(shared_from_this());
}

unsigned long BackupViewController::supportedInterfaceOrientations() const {
  return uikit::UIInterfaceOrientationMaskAll;
}

void BackupViewController::viewDidLoad() {
  setTitle(kScreenTitle);
  overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
  view()->setBackgroundColor(UIColor::blackColor());
  navigationItem().leftBarButtonItem = std::make_shared<uikit::UIBarButtonItem>(
      kLogsButton, uikit::UIBarButtonItemStyle::plain, whileAlive(&BackupViewController::showLogs));
  navigationItem().setRightBarButtonItem(std::make_shared<uikit::UIBarButtonItem>(
      kCloseButton, uikit::UIBarButtonItemStyle::done,
      whileAlive(&BackupViewController::closeButtonTapped)));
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

  backups_ = manager_->getAllBackups();
  setupUI();

  // The list hears the manager's centre; the turning of the device comes from the toolkit's.
  listObserver_ = manager_->notificationCenter().addObserver(
      notifications::kBackupListDidChange, whileAlive(&BackupViewController::reloadBackups));
  orientationObserver_ = uikit::toolkitNotificationCenter().addObserver(
      uikit::UIDeviceOrientationDidChangeNotification,
      whileAlive(&BackupViewController::handleOrientationChange));
}

void BackupViewController::viewWillAppear(bool animated) {
  UIViewController::viewWillAppear(animated);
  // The container decides the view's frame (below its bar); the content follows that size.
  if (view()->bounds().size != builtForSize_) {
    setupUI();
  }
  reloadBackups();
}

void BackupViewController::handleOrientationChange() {
  manager_->runtime().mainQueue().async(whileAlive([](BackupViewController& self) {
    self.setupUI();
    self.reloadBackups();
  }));
}

void BackupViewController::closeButtonTapped() {
  if (presentedViewController() != nullptr) {
    dismissViewControllerAnimated(false, nullptr);
  }
  // The presenter may drop its last reference in onDismiss: the screen stays alive until the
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

// ---- Layout --------------------------------------------------------------------------------

std::shared_ptr<UIButton> BackupViewController::createButtonWithTitle(
    const std::string& title, const CGRect& frame,
    std::function<void(BackupViewController&)> action) {
  auto button = std::make_shared<UIButton>(frame, uikit::UIButtonType::custom);
  button->setTitle(title, uikit::UIControlStateNormal);
  button->setTitleColor(UIColor::whiteColor(), uikit::UIControlStateNormal);
  button->setTitleColor(UIColor::colorWithWhite(1, 0.4), uikit::UIControlStateDisabled);
  button->titleLabel()->font = UIFont::boldSystemFontOfSize(16);
  button->layer().cornerRadius = 10;
  button->addTarget(whileAlive(std::move(action)), uikit::UIControlEventTouchUpInside);
  return button;
}

CGFloat BackupViewController::addSettingsCard(CGFloat y, CGFloat width) {
  struct Row {
    const char* title;
    const char* subtitle;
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
  const CGFloat cardHeight = 3 * kSettingsRowHeight + kConfigureRowExtra;
  auto card = std::make_shared<UIView>(CGRectMake(kMargin, y, width, cardHeight));
  card->setBackgroundColor(cardColor());
  card->layer().cornerRadius = 12;
  scrollView_->addSubview(card);

  constexpr CGFloat kSwitchWidth = 51;
  constexpr CGFloat kSwitchHeight = 31;
  const CGFloat textWidth = width - 15 - kSwitchWidth - 25;
  CGFloat rowTop = 0;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const CGFloat height = kSettingsRowHeight + (i == 2 ? kConfigureRowExtra : 0);
    card->addSubview(makeLabel(CGRectMake(15, rowTop + 12, textWidth, 20), row.title,
                               UIFont::boldSystemFontOfSize(16), UIColor::whiteColor()));
    auto subtitle = makeLabel(CGRectMake(15, rowTop + 34, textWidth, 32), row.subtitle,
                              UIFont::systemFontOfSize(12), subtitleColor());
    subtitle->numberOfLines = 2;
    card->addSubview(subtitle);
    auto control = std::make_shared<uikit::UISwitch>(CGRectMake(
        width - kSwitchWidth - 15, rowTop + (kSettingsRowHeight - kSwitchHeight) / 2, 0, 0));
    control->setOn(row.on);
    control->addTarget(
        [weak = weakSelf(), action = row.action](uikit::UIControl& sender) {
          if (auto self = weak.lock()) {
            ((*self).*action)(static_cast<uikit::UISwitch&>(sender));
          }
        },
        uikit::UIControlEventValueChanged);
    card->addSubview(control);
    *row.control = control;
    if (i == 2) {
      auto configure = UIButton::buttonWithType(uikit::UIButtonType::system);
      configure->setFrame(CGRectMake(15, rowTop + 70, 110, 24));
      configure->setTitle(kConfigureButton, uikit::UIControlStateNormal);
      configure->titleLabel()->font = UIFont::systemFontOfSize(14);
      configure->addTarget(whileAlive(&BackupViewController::openCloudConfig),
                           uikit::UIControlEventTouchUpInside);
      card->addSubview(configure);
    }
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

  CGFloat y = addInfoLabel(12, width) + kSpacing;
  y = addSettingsCard(y, width) + kSpacing;
  y = addTestAndDonateButtons(y, width) + kSpacing;
  y = addActionButtons(y, width) + kSpacing + 6;
  y = addListHeader(y, width) + 8;
  addListAndFooter(y, width);
  addProgressPanel(bounds);

  layoutList();
  updateActionAvailability();
}

CGFloat BackupViewController::addInfoLabel(CGFloat y, CGFloat width) {
  auto info = makeLabel(CGRectMake(kMargin, y, width, 0), kInfoText, UIFont::systemFontOfSize(12),
                        subtitleColor());
  info->numberOfLines = 0;
  info->textAlignment = uikit::NSTextAlignment::center;
  info->setFrame(CGRectMake(kMargin, y, width, info->sizeThatFits({width, 0}).height));
  scrollView_->addSubview(info);
  return info->frame().maxY();
}

CGFloat BackupViewController::addTestAndDonateButtons(CGFloat y, CGFloat width) {
  auto test = UIButton::buttonWithType(uikit::UIButtonType::system);
  test->setFrame(CGRectMake(kMargin, y, width, 36));
  test->setTitle(kTestAutoBackupButton, uikit::UIControlStateNormal);
  test->tintColor = UIColor::systemOrangeColor();
  test->titleLabel()->font = UIFont::systemFontOfSize(15);
  test->addTarget(whileAlive(&BackupViewController::testAutoBackup),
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
  donate->addTarget(whileAlive(&BackupViewController::openDonateLink),
                    uikit::UIControlEventTouchUpInside);
  scrollView_->addSubview(donate);
  return donate->frame().maxY();
}

CGFloat BackupViewController::addActionButtons(CGFloat y, CGFloat width) {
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
  return y + kActionButtonHeight;
}

CGFloat BackupViewController::addListHeader(CGFloat y, CGFloat width) {
  scrollView_->addSubview(makeLabel(CGRectMake(kMargin, y, width - 110, 30), kListHeader,
                                    UIFont::boldSystemFontOfSize(18), UIColor::whiteColor()));
  auto cleanup = std::make_shared<UIButton>(CGRectMake(kMargin + width - 100, y, 100, 30));
  cleanup->setTitle(kCleanupButton, uikit::UIControlStateNormal);
  cleanup->titleLabel()->font = UIFont::systemFontOfSize(14);
  cleanup->setBackgroundColor(cardColor());
  cleanup->layer().cornerRadius = 8;
  cleanup->addTarget(whileAlive(&BackupViewController::openCleanupView),
                     uikit::UIControlEventTouchUpInside);
  scrollView_->addSubview(cleanup);
  return y + 30;
}

void BackupViewController::addListAndFooter(CGFloat y, CGFloat width) {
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
}

void BackupViewController::addProgressPanel(const CGRect& bounds) {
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
  view()->addSubview(progressView_);
}

CGFloat BackupViewController::listHeight() const {
  if (backups_.empty()) {
    return kEmptyListHeight;
  }
  return std::min(backups_.size(), kRowsShownWithoutScrolling) * kRowHeight;
}

void BackupViewController::layoutList() {
  if (tableView_ == nullptr) {
    return;
  }
  CGRect frame = tableView_->frame();
  frame.size.height = listHeight();
  tableView_->setFrame(frame);
  tableView_->scrollEnabled = backups_.size() > kRowsShownWithoutScrolling;
  emptyStateLabel_->setFrame(frame);
  emptyStateLabel_->setHidden(!backups_.empty());
  CGFloat y = frame.maxY() + 24;
  for (const auto& line : belowList_) {
    line->setFrame(CGRectMake(kMargin, y, frame.size.width, 18));
    y += 20;
  }
  scrollView_->setContentSize({scrollView_->bounds().size.width, y - 2});
}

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
  sheet->addAction(UIAlertAction::actionWithTitle(
      kRowRestore, UIAlertActionStyle::defaultStyle,
      whileAlive([backupID](BackupViewController& self) { self.confirmRestore(backupID); })));
  sheet->addAction(UIAlertAction::actionWithTitle(
      kRowUpload, UIAlertActionStyle::defaultStyle,
      whileAlive([backupID](BackupViewController& self) { self.uploadBackupToCloud(backupID); })));
  sheet->addAction(UIAlertAction::actionWithTitle(
      kRowDelete, UIAlertActionStyle::destructive,
      whileAlive([backupID](BackupViewController& self) { self.confirmDelete(backupID); })));
  sheet->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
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
  manager_->defaults().setBool(sender.isOn(), keys::kAutoDeleteOldBackups);
  (void)manager_->defaults().synchronize();
}

void BackupViewController::uploadToCloudToggled(uikit::UISwitch& sender) {
  if (sender.isOn() && !manager_->defaults().boolForKey(keys::kCloudBackupConfigured)) {
    sender.setOn(false, true);
    offerCloudConfiguration(kCloudNotConfiguredForSwitch);
    return;
  }
  manager_->defaults().setBool(sender.isOn(), keys::kUploadToCloud);
  (void)manager_->defaults().synchronize();
}

void BackupViewController::offerCloudConfiguration(const std::string& message) {
  auto alert = makeAlert(kCloudNotConfiguredTitle, message, UIAlertControllerStyle::alert);
  alert->addAction(UIAlertAction::actionWithTitle(kCancel, UIAlertActionStyle::cancel, nullptr));
  alert->addAction(
      UIAlertAction::actionWithTitle(kConfigureAction, UIAlertActionStyle::defaultStyle,
                                     whileAlive(&BackupViewController::openCloudConfig)));
  present(alert);
}

void BackupViewController::openCloudConfig() {
  CloudConfigViewController::presentFrom(*this, manager_);
}

void BackupViewController::openCleanupView() {
  presentCleanupViewController(*this, *manager_);
}

void BackupViewController::showLogs() {
  presentLogListViewController(*this, *manager_);
}

void BackupViewController::dismissLogs() {
  dismissViewControllerAnimated(true, nullptr);
}

void BackupViewController::openDonateLink() {
  auto& application = uikit::UIApplication::sharedApplication();
  const auto url = platform::Url::fromString(TARSEK_DONATION_PAGE_URL);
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

std::shared_ptr<UIAlertController> BackupViewController::presentWaitingAlert(
    const std::string& title) {
  auto alert = makeAlert(title, kPleaseWait, UIAlertControllerStyle::alert);
  present(alert);
  return alert;
}

void BackupViewController::afterDelay(double seconds,
                                      std::function<void(BackupViewController&)> block) {
  manager_->runtime().after(platform::seconds(seconds), manager_->runtime().mainQueue(),
                            whileAlive(std::move(block)));
}

// ---- Flows: who owns the progress callback, and what may start -----------------------------

bool BackupViewController::canStartFlow() {
  if (!actionsEnabled_) {
    showMessage(kBusy, false);
  }
  return actionsEnabled_;
}

void BackupViewController::beginFlow() {
  flowRunning_ = true;
  previousCallback_ = manager_->progressCallback();
  updateActionAvailability();
}

void BackupViewController::endFlow() {
  // The callback goes back only while it is still this screen's: a flow that started later
  // (the automatic backup's indicator) keeps its own.
  const auto current = manager_->progressCallback();
  if (current && current.target<FlowCallback>() != nullptr) {
    manager_->setProgressCallback(previousCallback_);
  }
  previousCallback_ = nullptr;
  flowRunning_ = false;
  updateActionAvailability();
}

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
      self.availabilityCheckPending_ = false;
      self.updateActionAvailability();
    });
  }
}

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

void BackupViewController::showProgressPanel(const std::string& title) {
  progressView_->setHidden(false);
  progressView_->reset();
  progressView_->setTitle(title);
  progressView_->showSpinner(true);
}

void BackupViewController::beginPanelFlow(const std::string& title) {
  beginFlow();
  showProgressPanel(title);
}

void BackupViewController::endPanelFlow(PanelEnd end) {
  ProgressView& panel = *progressView_;
  panel.showSpinner(false);
  if (!end.ok) {
    panel.setTitle(kErrorTitle);
  } else if (end.title) {
    panel.setTitle(*end.title);
  }
  if (end.status) {
    panel.setStatus(*end.status);
  }
  if (end.progress) {
    panel.setProgress(*end.progress);
  }
  if (end.detail) {
    panel.setDetail(*end.detail);
  }
  afterDelay(end.ok ? 2 : 3, [then = std::move(end.then)](BackupViewController& self) {
    self.progressView_->setHidden(true);
    self.endFlow();
    then(self);
  });
}

void BackupViewController::runBehindPanel(
    const std::string& title, std::function<bool(BackupManager&, Error*)> operation,
    std::function<PanelEnd(BackupViewController&, bool ok, const Error& error)> conclude) {
  beginPanelFlow(title);
  installPanelCallback(1.0f);
  BackupManager* manager = manager_;
  inBackground<Outcome>(
      [manager, operation = std::move(operation)] {
        Outcome outcome;
        outcome.ok = operation(*manager, &outcome.error);
        return outcome;
      },
      [conclude = std::move(conclude)](BackupViewController& self, Outcome outcome) {
        self.endPanelFlow(conclude(self, outcome.ok, outcome.error));
      });
}

void BackupViewController::installPanelCallback(float spinnerStopsAt) {
  manager_->setProgressCallback(
      FlowCallback{std::make_shared<const FlowCallback::Forward>(panelReporter(spinnerStopsAt))});
}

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
        if (progress >= spinnerStopsAt) {
          panel.showSpinner(false);
        }
      };
}

void BackupViewController::anchorAtCentre(uikit::UIPopoverPresentationController* popover) {
  if (popover != nullptr) {
    const CGRect bounds = view()->bounds();
    popover->sourceView = view().get();
    popover->sourceRect = CGRectMake(bounds.midX(), bounds.midY(), 0, 0);
  }
}

}  // namespace tarsek::ui
