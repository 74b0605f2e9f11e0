#include "ui/cleanup_view_controller.h"

#include <algorithm>
#include <utility>

#include "platform/file_manager.h"
#include "platform/text.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/toolkit.h"
#include "tarsek/errors.h"
#include "ui/screen_chrome.h"

namespace tarsek::ui {

namespace uikit = platform::uikit;
using platform::format;
using uikit::CGFloat;
using uikit::CGRectMake;
using uikit::UIColor;

namespace {

// ---- The screen's texts --------------------------------------------------------------------

constexpr const char* kTitle = "🧹 Dọn dẹp file rác";
constexpr const char* kCloseButton = "Đóng";
constexpr const char* kDescription = "Tìm và xóa các file/thư mục backup chưa hoàn thiện";
constexpr const char* kPendingIcon = "⚠️";
constexpr const char* kPendingFormat =
    "%lu thư mục không xóa được\nCác thư mục này bị \"stuck\" trong hệ thống";
constexpr const char* kPendingStillFormat = "%lu thư mục vẫn không xóa được\nThử khởi động lại app";
constexpr const char* kRetryButton = "🔄 Thử xóa lại các thư mục này";
constexpr const char* kScanning = "Đang quét...";
constexpr const char* kScanDone = "Hoàn tất quét";
constexpr const char* kFoundFormat = "Tìm thấy %lu file/thư mục rác • Tổng: %s";
constexpr const char* kScanButton = "🔍 Quét lại";
constexpr const char* kCleanButton = "🗑️ Xóa đã chọn";
constexpr const char* kCleanCountFormat = "🗑️ Xóa (%lu)";
constexpr const char* kEmptyState = "✨ Không tìm thấy file rác\n\nTất cả đều sạch sẽ!";
constexpr const char* kConfirmTitle = "Xác nhận xóa";
constexpr const char* kConfirmFormat = "Bạn có chắc chắn muốn xóa %lu file/thư mục đã chọn?";
constexpr const char* kCancel = "Hủy";
constexpr const char* kDelete = "Xóa";
constexpr const char* kDeleting = "Đang xóa...";
constexpr const char* kDeletedFormat = "✅ Đã xóa %ld file/thư mục";
constexpr const char* kPartlyDeletedFormat = "⚠️ Xóa %ld thành công, %ld thất bại";
// What the backup screen says when another operation holds the host.
constexpr const char* kBusy =
    "Đang có thao tác sao lưu, khôi phục hoặc nhập khác đang chạy. "
    "Vui lòng đợi!";
constexpr const char* kWaitTitle = "Đang xóa...";
constexpr const char* kWaitMessage = "Vui lòng đợi";
constexpr const char* kRetryDoneTitle = "✅ Thành công";
constexpr const char* kRetryDoneMessage = "Đã xóa tất cả thư mục pending!";
constexpr const char* kRetryPartTitle = "⚠️ Một phần thành công";
constexpr const char* kRetryPartFormat =
    "Còn %lu thư mục không xóa được.\n\nHãy khởi động lại app và thử lại sau.";
constexpr const char* kOk = "OK";
constexpr const char* kFolderNameFormat = "📁 %s";
constexpr const char* kFileNameFormat = "%s %s";
constexpr const char* kSizeFormat = "📦 %s";
constexpr const char* kReasonFormat = "💡 %s";

// ---- Looks ---------------------------------------------------------------------------------

const UIColor kWorkingColour = UIColor::colorWithRed(1, 0.8, 0, 1);
const UIColor kCleanColour = UIColor::colorWithRed(0.2, 0.8, 0.4, 1);
const UIColor kFoundColour = UIColor::colorWithRed(1, 0.5, 0, 1);
const UIColor kCleanButtonIdle = UIColor::darkGrayColor();
const UIColor kCleanButtonArmed = UIColor::redColor();

constexpr CGFloat kMargin = 20;
// The heights follow the frames set in JunkCell::show: the reason label ends at 52 + 30 = 82, the
// size label at 32 + 18 = 50. Change them together, or rows get clipped or gappy.
constexpr CGFloat kRowWithReason = 85;
constexpr CGFloat kRowWithoutReason = 60;
// The cell's constructor and the dequeue call must use the same identifier, or cells are not found
// for reuse.
constexpr const char* kCellIdentifier = "JunkCell";
// The delays and the fade are in seconds. The first leaves the outcome of a deletion readable
// before the next scan overwrites the status line.
constexpr double kRescanDelay = 1.5;
constexpr double kRetryDelay = 0.5;
constexpr double kFadeSeconds = 0.3;

// Only the end of the name counts, so "a.meta.tmp" gets the icon for ".tmp", not the one for
// ".meta". Names with none of these endings get the plain page.
std::string fileIcon(const std::string& name) {
  if (platform::hasSuffix(name, ".tarsekbackup")) {
    return "⚠️";
  }
  if (platform::hasSuffix(name, ".meta")) {
    return "📋";
  }
  if (platform::hasSuffix(name, ".tmp") || platform::hasSuffix(name, ".temp")) {
    return "🗑";
  }
  return "📄";
}

// A missing key reads as an empty string, so callers treat "no reason" and "empty reason" alike,
// and the lookup adds nothing to the item.
std::string value(const JunkItem& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() ? it->second : std::string();
}

// A row of the list: the name, the size and the reason, each a label of its own.
class JunkCell : public uikit::UITableViewCell {
 public:
  JunkCell() : UITableViewCell(uikit::UITableViewCellStyle::defaultStyle, kCellIdentifier) {
    nameLabel = std::make_shared<uikit::UILabel>();
    nameLabel->font = uikit::UIFont::boldSystemFontOfSize(15);
    nameLabel->textColor = UIColor::whiteColor();
    sizeLabel = std::make_shared<uikit::UILabel>();
    sizeLabel->font = uikit::UIFont::systemFontOfSize(13);
    sizeLabel->textColor = UIColor::lightGrayColor();
    reasonLabel = std::make_shared<uikit::UILabel>();
    reasonLabel->font = uikit::UIFont::systemFontOfSize(12);
    reasonLabel->textColor = UIColor::grayColor();
    reasonLabel->numberOfLines = 2;
    for (const auto& label : {nameLabel, sizeLabel, reasonLabel}) {
      addSubview(label);
    }
  }
  std::string className() const override { return "JunkCell"; }

  void show(const JunkItem& item, bool ticked, CGFloat width) {
    const std::string name = value(item, "name");
    nameLabel->text = value(item, "type") == "folder"
                          ? format(kFolderNameFormat, name.c_str())
                          : format(kFileNameFormat, fileIcon(name).c_str(), name.c_str());
    sizeLabel->text = format(kSizeFormat, value(item, "size").c_str());
    const std::string reason = value(item, "reason");
    reasonLabel->text = reason.empty() ? "" : format(kReasonFormat, reason.c_str());
    reasonLabel->setHidden(reason.empty());
    accessoryType = ticked ? uikit::UITableViewCellAccessoryType::checkmark
                           : uikit::UITableViewCellAccessoryType::none;
    setBackgroundColor(UIColor::clearColor());
    layoutLabels(width);
  }

  std::shared_ptr<uikit::UILabel> nameLabel;
  std::shared_ptr<uikit::UILabel> sizeLabel;
  std::shared_ptr<uikit::UILabel> reasonLabel;

 protected:
  // The list sets a cell's frame after the cell was filled in: the labels follow the width
  // the row ends up with, never the one it was filled in at.
  void layoutSubviewsForSizeChange(uikit::CGSize oldSize) override {
    uikit::UITableViewCell::layoutSubviewsForSizeChange(oldSize);
    layoutLabels(bounds().size.width);
  }

 private:
  // The same width whether the row is ticked or not, with room at the right for the check
  // mark: a name too long for it ends in "…" either way.
  void layoutLabels(CGFloat width) {
    const CGFloat textWidth = std::max<CGFloat>(0, width - 2 * 15 - 30);
    nameLabel->setFrame(CGRectMake(15, 8, textWidth, 22));
    sizeLabel->setFrame(CGRectMake(15, 32, textWidth, 18));
    reasonLabel->setFrame(CGRectMake(15, 52, textWidth, 30));
  }
};

// The caller still has to set the frame and add the target.
std::shared_ptr<uikit::UIButton> makeButton(const std::string& title, const UIColor& background) {
  auto button = uikit::UIButton::buttonWithType(uikit::UIButtonType::custom);
  button->setTitle(title, uikit::UIControlStateNormal);
  button->setTitleColor(UIColor::whiteColor(), uikit::UIControlStateNormal);
  button->titleLabel()->font = uikit::UIFont::boldSystemFontOfSize(15);
  button->setBackgroundColor(background);
  button->layer().cornerRadius = 10;
  return button;
}

}  // namespace

CleanupViewController::CleanupViewController()
    : CleanupViewController(*BackupManager::sharedManager()) {}

// The manager is not owned. It must outlive the screen and also the queued work, which goes on
// using the pointer after the screen has closed.
CleanupViewController::CleanupViewController(BackupManager& manager) : manager_(&manager) {}

// The observer exists only once viewDidLoad has run, so a screen that was never shown has nothing
// to remove.
CleanupViewController::~CleanupViewController() {
  if (orientationObserver_) {
    uikit::toolkitNotificationCenter().removeObserver(*orientationObserver_);
  }
}

// The frames are computed from the width at build time, so a turn of the screen relies on
// handleOrientationChange to lay it out again.
unsigned long CleanupViewController::supportedInterfaceOrientations() const {
  return uikit::UIInterfaceOrientationMaskAll;
}

void CleanupViewController::viewDidLoad() {
  setTitle(kTitle);
  // Handlers get a weak pointer: a strong one stored in the screen's own bar button would keep the
  // screen alive in a cycle. weak_from_this works only when a shared_ptr owns the screen, as
  // presentCleanupViewController arranges.
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  navigationItem().leftBarButtonItem = std::make_shared<uikit::UIBarButtonItem>(
      kCloseButton, uikit::UIBarButtonItemStyle::plain, [weakSelf](uikit::UIBarButtonItem&) {
        if (auto self = weakSelf.lock()) {
          static_cast<CleanupViewController&>(*self).goBack();
        }
      });
  applyDarkScreenStyle(*this);
  // The widgets must exist before the scan starts, because the scan changes them straight away.
  setupUI();
  scanForOrphanedFiles();
  orientationObserver_ = uikit::toolkitNotificationCenter().addObserver(
      uikit::UIDeviceOrientationDidChangeNotification, [weakSelf](const platform::Notification&) {
        if (auto self = weakSelf.lock()) {
          static_cast<CleanupViewController&>(*self).handleOrientationChange();
        }
      });
}

void CleanupViewController::setupUI() {
  const uikit::CGRect bounds = view()->bounds();
  laidOutSize_ = bounds.size;
  // Everything lies inside the screen's safe area: clear of the sensor housing of a phone
  // turned sideways and of the home indicator.
  const uikit::UIEdgeInsets insets = uikit::UIScreen::mainScreen().safeAreaInsets();
  const CGFloat left = insets.left;
  const CGFloat width = std::max<CGFloat>(0, bounds.size.width - insets.left - insets.right);
  CGFloat y = 10;

  auto description =
      std::make_shared<uikit::UILabel>(CGRectMake(left + kMargin, y, width - 2 * kMargin, 40));
  description->text = kDescription;
  description->textColor = UIColor::grayColor();
  description->font = uikit::UIFont::systemFontOfSize(14);
  description->textAlignment = uikit::NSTextAlignment::center;
  description->numberOfLines = 2;
  view()->addSubview(description);
  y += 50;

  y = addPendingSection(left, y, width);
  y = addStatusLine(left, y, width);
  y = addButtons(left, y, width);
  addList(left, y, width, bounds.size.height - insets.bottom);
}

CGFloat CleanupViewController::addPendingSection(CGFloat left, CGFloat y, CGFloat width) {
  pendingSection_.reset();
  pendingLabel_.reset();
  retryCleanupButton_.reset();
  if (const auto pending = manager_->pendingCleanupFolders(); !pending.empty()) {
    pendingSection_ =
        std::make_shared<uikit::UIView>(CGRectMake(left + kMargin, y, width - 2 * kMargin, 110));
    pendingSection_->setBackgroundColor(kFoundColour.colorWithAlphaComponent(0.12));
    pendingSection_->layer().borderWidth = 1;
    pendingSection_->layer().borderColor = kFoundColour;
    pendingSection_->layer().cornerRadius = 12;
    const CGFloat inner = pendingSection_->bounds().size.width;
    auto icon = std::make_shared<uikit::UILabel>(CGRectMake(12, 12, 32, 32));
    icon->text = kPendingIcon;
    icon->font = uikit::UIFont::systemFontOfSize(24);
    pendingSection_->addSubview(icon);
    pendingLabel_ = std::make_shared<uikit::UILabel>(CGRectMake(52, 8, inner - 64, 44));
    pendingLabel_->text = format(kPendingFormat, static_cast<unsigned long>(pending.size()));
    pendingLabel_->textColor = UIColor::whiteColor();
    pendingLabel_->font = uikit::UIFont::systemFontOfSize(13);
    pendingLabel_->numberOfLines = 2;
    pendingSection_->addSubview(pendingLabel_);
    retryCleanupButton_ = makeButton(kRetryButton, kFoundColour);
    retryCleanupButton_->setFrame(CGRectMake(12, 60, inner - 24, 38));
    std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
    retryCleanupButton_->addTarget(
        [weakSelf](uikit::UIControl&) {
          if (auto self = weakSelf.lock()) {
            static_cast<CleanupViewController&>(*self).forceCleanupPending();
          }
        },
        uikit::UIControlEventTouchUpInside);
    pendingSection_->addSubview(retryCleanupButton_);
    view()->addSubview(pendingSection_);
    y += 120;
  }

  return y;
}

CGFloat CleanupViewController::addStatusLine(CGFloat left, CGFloat y, CGFloat width) {
  statusLabel_ =
      std::make_shared<uikit::UILabel>(CGRectMake(left + kMargin, y, width - 2 * kMargin, 30));
  statusLabel_->textAlignment = uikit::NSTextAlignment::center;
  statusLabel_->font = uikit::UIFont::systemFontOfSize(14);
  statusLabel_->text = kScanning;
  statusLabel_->textColor = kWorkingColour;
  statusLabel_->adjustsFontSizeToFitWidth = true;
  statusLabel_->minimumScaleFactor = 0.7;
  view()->addSubview(statusLabel_);
  spinner_ = std::make_shared<uikit::UIActivityIndicatorView>();
  spinner_->color = UIColor::whiteColor();
  spinner_->setFrame(CGRectMake(left + width - kMargin - 20, y + 5, 20, 20));
  spinner_->startAnimating();
  view()->addSubview(spinner_);
  y += 40;
  return y;
}

CGFloat CleanupViewController::addButtons(CGFloat left, CGFloat y, CGFloat width) {
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  const CGFloat half = (width - 3 * kMargin / 2 - kMargin) / 2;
  scanButton_ = makeButton(kScanButton, UIColor::systemBlueColor());
  scanButton_->setFrame(CGRectMake(left + kMargin, y, half, 44));
  scanButton_->addTarget(
      [weakSelf](uikit::UIControl&) {
        if (auto self = weakSelf.lock()) {
          static_cast<CleanupViewController&>(*self).scanForOrphanedFiles();
        }
      },
      uikit::UIControlEventTouchUpInside);
  view()->addSubview(scanButton_);
  cleanButton_ = makeButton(kCleanButton, kCleanButtonIdle);
  cleanButton_->setFrame(CGRectMake(left + width - kMargin - half, y, half, 44));
  cleanButton_->setEnabled(false);
  cleanButton_->addTarget(
      [weakSelf](uikit::UIControl&) {
        if (auto self = weakSelf.lock()) {
          static_cast<CleanupViewController&>(*self).cleanupSelectedItems();
        }
      },
      uikit::UIControlEventTouchUpInside);
  view()->addSubview(cleanButton_);
  y += 54;
  return y;
}

void CleanupViewController::addList(CGFloat left, CGFloat y, CGFloat width, CGFloat bottom) {
  const uikit::CGRect listFrame = CGRectMake(left, y, width, std::max<CGFloat>(0, bottom - y));
  tableView_ = std::make_shared<uikit::UITableView>(listFrame);
  applyDarkListStyle(*tableView_);
  tableView_->allowsMultipleSelection = true;
  tableView_->autoresizingMask =
      uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;
  tableView_->dataSource = this;
  tableView_->tableDelegate = this;
  view()->addSubview(tableView_);

  emptyStateLabel_ = std::make_shared<uikit::UILabel>(CGRectMake(
      left + kMargin, y, width - 2 * kMargin, std::min<CGFloat>(listFrame.size.height, 160)));
  emptyStateLabel_->text = kEmptyState;
  emptyStateLabel_->textColor = UIColor::lightGrayColor();
  emptyStateLabel_->font = uikit::UIFont::systemFontOfSize(16);
  emptyStateLabel_->textAlignment = uikit::NSTextAlignment::center;
  emptyStateLabel_->numberOfLines = 0;
  emptyStateLabel_->setHidden(true);
  view()->addSubview(emptyStateLabel_);
}

void CleanupViewController::setStatus(const std::string& text, const UIColor& colour) {
  statusLabel_->text = text;
  statusLabel_->textColor = colour;
}

// Call on the main thread after setupUI. The old rows and ticks go at once, then the search and
// the adding up of sizes run in the background, and the result is applied back on the main queue.
// The table is reloaded right after the clear so that it does not ask for rows that are gone.
void CleanupViewController::scanForOrphanedFiles() {
  orphanedItems_.clear();
  selected_.clear();
  updateCleanButton();
  // The button is hidden for the length of the scan and returns with the results, so a second tap
  // cannot start another scan meanwhile.
  scanButton_->setHidden(true);
  cleanButton_->setHidden(false);
  tableView_->reloadData();
  tableView_->setHidden(true);
  emptyStateLabel_->setHidden(true);
  spinner_->startAnimating();
  setStatus(kScanning, kWorkingColour);

  // Copied to a local so that the background lambda does not capture this, which may be gone by
  // the time it runs.
  BackupManager* manager = manager_;
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  uikit::toolkitRuntime().globalQueue().async([manager, weakSelf] {
    std::vector<JunkItem> items = manager->findOrphanedBackupFiles();
    uint64_t total = 0;
    for (const JunkItem& item : items) {
      const std::string path = value(item, "path");
      if (value(item, "type") == "folder") {
        total += manager->getDirectorySize(path);
      } else if (auto attributes = manager->fileManager().attributesOfItem(path)) {
        total += attributes->size;
      }
    }
    const std::string totalText = BackupManager::formatFileSize(total);
    uikit::toolkitRuntime().mainQueue().async(
        [weakSelf, items = std::move(items), totalText]() mutable {
          auto self = weakSelf.lock();
          if (self == nullptr) {
            return;
          }
          auto& screen = static_cast<CleanupViewController&>(*self);
          screen.spinner_->stopAnimating();
          screen.orphanedItems_ = std::move(items);
          // A scan replaces the rows: ticks of the rows it replaced mean nothing any more.
          screen.selected_.clear();
          screen.updateCleanButton();
          // The table was hidden when the scan began and stays so here; the message takes its
          // place.
          if (screen.orphanedItems_.empty()) {
            screen.setStatus(kScanDone, kCleanColour);
            screen.emptyStateLabel_->setHidden(false);
            screen.scanButton_->setHidden(false);
            screen.tableView_->reloadData();
            return;
          }
          screen.setStatus(
              format(kFoundFormat, static_cast<unsigned long>(screen.orphanedItems_.size()),
                     totalText.c_str()),
              kFoundColour);
          screen.tableView_->setHidden(false);
          screen.scanButton_->setHidden(false);
          screen.cleanButton_->setHidden(false);
          screen.tableView_->reloadData();
        });
  });
}

// Turns row positions into paths, which stay meaningful after a rescan has renumbered the rows. A
// position outside the current list is skipped.
std::vector<std::string> CleanupViewController::selectedPaths() const {
  std::vector<std::string> paths;
  for (const uikit::NSIndexPath& path : selected_) {
    if (path.row >= 0 && static_cast<size_t>(path.row) < orphanedItems_.size()) {
      paths.push_back(value(orphanedItems_[static_cast<size_t>(path.row)], "path"));
    }
  }
  return paths;
}

// Only asks; the deletion starts from the alert's delete action, and cancelling leaves the ticks
// as they are.
void CleanupViewController::cleanupSelectedItems() {
  if (selected_.empty()) {
    return;
  }
  // What the user confirms is what was ticked when asked: a rescan that lands while the
  // question shows changes neither the question nor the deletion.
  std::vector<std::string> paths = selectedPaths();
  auto alert = uikit::UIAlertController::alertControllerWithTitle(
      kConfirmTitle, format(kConfirmFormat, static_cast<unsigned long>(selected_.size())),
      uikit::UIAlertControllerStyle::alert);
  alert->addAction(
      uikit::UIAlertAction::actionWithTitle(kCancel, uikit::UIAlertActionStyle::cancel, nullptr));
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  alert->addAction(uikit::UIAlertAction::actionWithTitle(
      kDelete, uikit::UIAlertActionStyle::destructive,
      [weakSelf, paths = std::move(paths)](uikit::UIAlertAction&) {
        if (auto self = weakSelf.lock()) {
          static_cast<CleanupViewController&>(*self).performCleanup(paths);
        }
      }));
  presentationContext().presentViewController(alert, true, nullptr);
}

void CleanupViewController::performCleanup(std::vector<std::string> paths) {
  deleting_ = true;
  cleanButton_->setEnabled(false);
  setStatus(kDeleting, kWorkingColour);
  BackupManager* manager = manager_;
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  // The paths were taken on the main thread: the background work reads nothing of the screen.
  uikit::toolkitRuntime().globalQueue().async([manager, weakSelf, paths = std::move(paths)] {
    long succeeded = 0;
    long failed = 0;
    // Items kept because a backup, restore or import holds the host.
    long refused = 0;
    for (const std::string& path : paths) {
      Error error;
      if (manager->deleteOrphanedItem(path, &error)) {
        ++succeeded;
      } else if (error.domain == errors::kDomain && error.code == errors::kLocked) {
        ++refused;
      } else {
        ++failed;
      }
    }
    uikit::toolkitRuntime().mainQueue().async([weakSelf, succeeded, failed, refused] {
      auto self = weakSelf.lock();
      if (self == nullptr) {
        return;
      }
      auto& screen = static_cast<CleanupViewController&>(*self);
      screen.deleting_ = false;
      if (refused > 0) {
        screen.setStatus(kBusy, kFoundColour);
      } else if (failed == 0) {
        screen.setStatus(format(kDeletedFormat, succeeded), kCleanColour);
      } else {
        screen.setStatus(format(kPartlyDeletedFormat, succeeded, failed), kFoundColour);
      }
      screen.selected_.clear();
      screen.updateCleanButton();
      // The check marks go with the ticks.
      screen.tableView_->reloadData();
      platform::dispatch::Runtime& runtime = uikit::toolkitRuntime();
      runtime.after(platform::seconds(kRescanDelay), runtime.mainQueue(), [weakSelf] {
        if (auto again = weakSelf.lock()) {
          static_cast<CleanupViewController&>(*again).scanForOrphanedFiles();
        }
      });
    });
  });
}

void CleanupViewController::forceCleanupPending() {
  auto waiting = uikit::UIAlertController::alertControllerWithTitle(
      kWaitTitle, kWaitMessage, uikit::UIAlertControllerStyle::alert);
  presentationContext().presentViewController(waiting, true, nullptr);
  if (retryCleanupButton_ != nullptr) {
    retryCleanupButton_->setEnabled(false);
    retryCleanupButton_->setAlpha(0.5);
  }
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  platform::dispatch::Runtime& runtime = uikit::toolkitRuntime();
  runtime.after(platform::seconds(kRetryDelay), runtime.mainQueue(), [weakSelf, waiting] {
    auto self = weakSelf.lock();
    if (self == nullptr) {
      return;
    }
    // On the main queue, under the waiting alert: the user asked for it and waits. The pass
    // takes the host's lock without waiting for it.
    const bool ran = static_cast<CleanupViewController&>(*self).manager_->cleanupPendingFolders();
    waiting->dismissViewControllerAnimated(true, [weakSelf, ran] {
      if (auto again = weakSelf.lock()) {
        static_cast<CleanupViewController&>(*again).showPendingRetryResult(ran);
      }
    });
  });
}

void CleanupViewController::showPendingRetryResult(bool ran) {
  const size_t left = manager_->pendingCleanupFolders().size();
  std::string title;
  std::string message;
  if (left == 0) {
    title = kRetryDoneTitle;
    message = kRetryDoneMessage;
    fadeOutPendingSection();
  } else {
    title = kRetryPartTitle;
    message = ran ? format(kRetryPartFormat, static_cast<unsigned long>(left)) : kBusy;
    if (pendingLabel_ != nullptr) {
      pendingLabel_->text = format(kPendingStillFormat, static_cast<unsigned long>(left));
    }
    if (retryCleanupButton_ != nullptr) {
      retryCleanupButton_->setEnabled(true);
      retryCleanupButton_->setAlpha(1);
    }
  }
  auto result = uikit::UIAlertController::alertControllerWithTitle(
      title, message, uikit::UIAlertControllerStyle::alert);
  result->addAction(
      uikit::UIAlertAction::actionWithTitle(kOk, uikit::UIAlertActionStyle::defaultStyle, nullptr));
  presentationContext().presentViewController(result, true, nullptr);
  scanForOrphanedFiles();
}

void CleanupViewController::fadeOutPendingSection() {
  // The local copy keeps the card alive through the animation even if a rebuild resets the member
  // meanwhile.
  auto card = pendingSection_;
  if (card == nullptr) {
    return;
  }
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  uikit::UIView::animateWithDuration(
      kFadeSeconds, [card] { card->setAlpha(0); },
      [weakSelf, card](bool) {
        card->removeFromSuperview();
        auto self = weakSelf.lock();
        if (self == nullptr) {
          return;
        }
        auto& screen = static_cast<CleanupViewController&>(*self);
        // A rebuild during the fade may have put another card, or none, in the member; only the
        // faded card's pointers are cleared.
        if (screen.pendingSection_ == card) {
          screen.pendingSection_.reset();
          screen.pendingLabel_.reset();
          screen.retryCleanupButton_.reset();
        }
        // The widgets below the card have fixed frames, so a new layout is needed to move them up
        // into the 120 points it leaves.
        screen.rebuildUIAfterPendingCleanup();
      });
}

// Alerts and the dismissal go through the navigation controller when the screen is inside one,
// otherwise through the screen itself.
uikit::UIViewController& CleanupViewController::presentationContext() {
  if (auto* navigation = navigationController(); navigation != nullptr) {
    return *navigation;
  }
  return *this;
}

// Lays the screen out again for the current size and pending folders, for a rotation as well as
// after the fade. The state that lives only in widgets is read before setupUI replaces them; rows,
// ticks and deleting_ are members and survive by themselves.
void CleanupViewController::rebuildUIAfterPendingCleanup() {
  const bool spinning = spinner_->isAnimating();
  const std::string status = statusLabel_->text;
  const UIColor statusColour = statusLabel_->textColor;
  const bool scanHidden = scanButton_->isHidden();
  // Each removal changes the list of subviews, so the last one is fetched anew each time instead
  // of looping over the list.
  while (!view()->subviews().empty()) {
    view()->subviews().back()->removeFromSuperview();
  }
  setupUI();
  // setupUI starts the spinner, so it is stopped again unless a scan was running.
  if (!spinning) {
    spinner_->stopAnimating();
  }
  setStatus(status, statusColour);
  scanButton_->setHidden(scanHidden);
  const bool hasItems = !orphanedItems_.empty();
  tableView_->setHidden(!hasItems);
  if (hasItems) {
    cleanButton_->setHidden(false);
  }
  tableView_->reloadData();
  // Done after the reload, which drops the table's own selection. These rows now count as selected
  // in the table, so the next tap on one arrives as a deselect.
  for (const uikit::NSIndexPath& path : selected_) {
    tableView_->selectRowAtIndexPath(path, false);
  }
  updateCleanButton();
  // While a scan runs there are no items yet, and no verdict to show.
  emptyStateLabel_->setHidden(hasItems || spinning);
}

// The check is queued rather than done inside the notification, so it reads the bounds a little
// later. A turn from 390 x 844 to 844 x 390 rebuilds the screen; laying the device flat changes
// the orientation but not the size, and nothing happens.
void CleanupViewController::handleOrientationChange() {
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  uikit::toolkitRuntime().mainQueue().async([weakSelf] {
    auto self = weakSelf.lock();
    if (self == nullptr || !self->isViewLoaded()) {
      return;
    }
    auto& screen = static_cast<CleanupViewController&>(*self);
    const uikit::CGSize size = screen.view()->bounds().size;
    if (size.width != screen.laidOutSize_.width || size.height != screen.laidOutSize_.height) {
      screen.rebuildUIAfterPendingCleanup();
    }
  });
}

void CleanupViewController::goBack() {
  presentationContext().dismissViewControllerAnimated(true, nullptr);
}

// Derives the button's title, colour and enabled state from selected_ and deleting_. Call it after
// changing the ticks, or the count on the button goes stale.
void CleanupViewController::updateCleanButton() {
  if (selected_.empty()) {
    cleanButton_->setEnabled(false);
    cleanButton_->setTitle(kCleanButton, uikit::UIControlStateNormal);
    cleanButton_->setBackgroundColor(kCleanButtonIdle);
    return;
  }
  // Rows ticked while a deletion runs wait for it: one deletion at a time.
  cleanButton_->setEnabled(!deleting_);
  cleanButton_->setTitle(format(kCleanCountFormat, static_cast<unsigned long>(selected_.size())),
                         uikit::UIControlStateNormal);
  cleanButton_->setBackgroundColor(kCleanButtonArmed);
}

// selected_ is the record of ticks, not the table's selection, which is dropped here at once so
// that no highlight stays. Tapping row 2 twice first inserts it and shows "🗑️ Xóa (1)", then
// erases it and returns the button to idle.
void CleanupViewController::toggleRow(uikit::NSIndexPath indexPath) {
  tableView_->deselectRowAtIndexPath(indexPath, true);
  if (indexPath.row < 0 || static_cast<size_t>(indexPath.row) >= orphanedItems_.size()) {
    return;
  }
  if (!selected_.erase(indexPath)) {
    selected_.insert(indexPath);
  }
  // Redraws the row so that JunkCell::show sets or removes its check mark.
  tableView_->reloadRowsAtIndexPaths({indexPath}, uikit::UITableViewRowAnimation::none);
  updateCleanButton();
}

void CleanupViewController::didSelectRowAtIndexPath(uikit::UITableView&,
                                                    uikit::NSIndexPath indexPath) {
  toggleRow(indexPath);
}

// Toggles just like a select: after a rebuild a ticked row is selected in the table, and its next
// tap comes in here.
void CleanupViewController::didDeselectRowAtIndexPath(uikit::UITableView&,
                                                      uikit::NSIndexPath indexPath) {
  toggleRow(indexPath);
}

// Row i shows orphanedItems_[i], so a change to the items has to be followed by a reload.
long CleanupViewController::numberOfRowsInSection(uikit::UITableView&, long) {
  return static_cast<long>(orphanedItems_.size());
}

std::shared_ptr<uikit::UITableViewCell> CleanupViewController::cellForRowAtIndexPath(
    uikit::UITableView& table, uikit::NSIndexPath indexPath) {
  auto cell =
      std::dynamic_pointer_cast<JunkCell>(table.dequeueReusableCellWithIdentifier(kCellIdentifier));
  // Null when no cell is free for reuse, or when the one returned is of another type.
  if (cell == nullptr) {
    cell = std::make_shared<JunkCell>();
  }
  // A row outside the list still gets a cell, since the table needs one back; its content is just
  // not filled in.
  if (indexPath.row >= 0 && static_cast<size_t>(indexPath.row) < orphanedItems_.size()) {
    cell->show(orphanedItems_[static_cast<size_t>(indexPath.row)], selected_.contains(indexPath),
               table.bounds().size.width);
  }
  return cell;
}

// Uses the same test for an empty reason as JunkCell::show, so the taller row goes with a visible
// reason label.
CGFloat CleanupViewController::heightForRowAtIndexPath(uikit::UITableView&,
                                                       uikit::NSIndexPath indexPath) {
  if (indexPath.row < 0 || static_cast<size_t>(indexPath.row) >= orphanedItems_.size()) {
    return kRowWithoutReason;
  }
  return value(orphanedItems_[static_cast<size_t>(indexPath.row)], "reason").empty()
             ? kRowWithoutReason
             : kRowWithReason;
}

// Creates the screen through make_shared, which the weak pointers in its handlers depend on. The
// manager is kept by address, so the reference must stay valid as long as the screen and its
// queued work.
std::shared_ptr<CleanupViewController> presentCleanupViewController(
    uikit::UIViewController& presenter, BackupManager& manager) {
  auto screen = std::make_shared<CleanupViewController>(manager);
  presentInDarkNavigation(presenter, screen);
  return screen;
}

}  // namespace tarsek::ui
