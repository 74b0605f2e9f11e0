#include "ui/log_list_view_controller.h"

#include <string_view>
#include <vector>

#include "platform/file_manager.h"
#include "platform/text.h"
#include "platform/uikit/activity_view_controller.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/color.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/text_view.h"
#include "platform/url.h"
#include "ui/screen_chrome.h"

namespace tarsek::ui {

namespace uikit = platform::uikit;
using platform::format;

namespace {

// ---- The screen's texts --------------------------------------------------------------------

constexpr const char* kTitle = "Logs";
constexpr const char* kCloseButton = "Đóng";
constexpr const char* kClearAllButton = "Xóa tất cả";
constexpr const char* kCountFormat = "%lu bản ghi";
constexpr const char* kSizeFormat = "%.1f KB";
constexpr const char* kAccessory = "›";
constexpr const char* kDeleteConfirmation = "Xóa";
constexpr const char* kClearAllTitle = "Xóa tất cả log";
constexpr const char* kClearAllMessage = "Bạn có chắc muốn xóa %lu bản ghi?";
constexpr const char* kCancel = "Hủy";
constexpr const char* kDelete = "Xóa";
constexpr const char* kDetailTitle = "Chi tiết log";
constexpr const char* kDetailBackButton = "← Quay lại";
constexpr const char* kDetailShareButton = "Share";
constexpr const char* kUnreadableLog = "Không thể đọc file log";

constexpr const char* kCellIdentifier = "LogCell";
constexpr uikit::CGFloat kRowHeight = 60;
constexpr uikit::CGFloat kCountHeight = 30;
constexpr uikit::CGFloat kTextInset = 10;

// The pieces of `text` between the occurrences of `separator`, empty ones included, as the
// platform's string splitting gives them.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A file whose bytes are not UTF-8 cannot be shown as text, as the platform's UTF-8 reading
// refuses it.
bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) {
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3F);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The screen that shows one log file's text, with the buttons that close and share it.
class LogDetailViewController : public uikit::UIViewController {
 public:
  LogDetailViewController(std::string text, std::function<void()> onBack,
                          std::function<void()> onShare)
      : text_(std::move(text)), onBack_(std::move(onBack)), onShare_(std::move(onShare)) {}
  std::string className() const override { return "LogDetailViewController"; }

 protected:
  void viewDidLoad() override {
    setTitle(kDetailTitle);
    auto back = std::make_shared<uikit::UIBarButtonItem>(
        kDetailBackButton, uikit::UIBarButtonItemStyle::plain,
        [onBack = onBack_](uikit::UIBarButtonItem&) { onBack(); });
    navigationItem().leftBarButtonItem = back;
    auto share = std::make_shared<uikit::UIBarButtonItem>(
        kDetailShareButton, uikit::UIBarButtonItemStyle::plain,
        [onShare = onShare_](uikit::UIBarButtonItem&) { onShare(); });
    navigationItem().setRightBarButtonItem(share);
    applyDarkScreenStyle(*this);

    const uikit::CGRect bounds = view()->bounds();
    auto textView =
        std::make_shared<uikit::UITextView>(uikit::CGRectInset(bounds, kTextInset, kTextInset));
    textView->editable = false;
    textView->setBackgroundColor(uikit::UIColor::colorWithWhite(0.05, 1));
    textView->textColor = uikit::UIColor::colorWithWhite(0.8, 1);
    textView->font =
        uikit::UIFont::fontWithName("Menlo", 11).value_or(uikit::UIFont::systemFontOfSize(11));
    textView->autoresizingMask =
        uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;
    textView->text = text_;
    view()->addSubview(textView);
  }

 private:
  std::string text_;
  std::function<void()> onBack_;
  std::function<void()> onShare_;
};

}  // namespace

// Reloads the screen's table when the logger rebuilt its list.
class LogListViewController::ListReloader : public ::tarsek::LogListView {
 public:
  explicit ListReloader(LogListViewController& owner) : owner_(owner) {}
  void reloadData() override {
    if (owner_.tableView_ != nullptr) {
      owner_.tableView_->reloadData();
    }
    owner_.refreshCountLabel();
  }

 private:
  LogListViewController& owner_;
};

LogListViewController::LogListViewController()
    : LogListViewController(*BackupManager::sharedManager()) {}

LogListViewController::LogListViewController(BackupManager& manager)
    : manager_(&manager), logger_(manager.logger()) {}

LogListViewController::~LogListViewController() {
  if (reloader_ != nullptr && logger_.tableView() == reloader_.get()) {
    logger_.setTableView(nullptr);
  }
}

std::string LogListViewController::displayNameForLogFile(const std::string& fileName) {
  const std::vector<std::string> parts = split(fileName, '_');
  if (parts.size() >= 3) {
    const std::vector<std::string> date = split(parts[1], '-');
    if (date.size() == 3) {
      const std::string time = replaceAll(replaceAll(parts[2], ".log", ""), "-", ":");
      return date[2] + "/" + date[1] + "/" + date[0] + " " + time;
    }
  }
  return fileName;
}

void LogListViewController::viewDidLoad() {
  setTitle(kTitle);
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  navigationItem().leftBarButtonItem = std::make_shared<uikit::UIBarButtonItem>(
      kCloseButton, uikit::UIBarButtonItemStyle::plain, [weakSelf](uikit::UIBarButtonItem&) {
        if (auto self = weakSelf.lock()) {
          static_cast<LogListViewController&>(*self).dismissSelf();
        }
      });
  auto clearAll = std::make_shared<uikit::UIBarButtonItem>(
      kClearAllButton, uikit::UIBarButtonItemStyle::plain, [weakSelf](uikit::UIBarButtonItem&) {
        if (auto self = weakSelf.lock()) {
          static_cast<LogListViewController&>(*self).clearAllLogs();
        }
      });
  clearAll->tintColor = uikit::UIColor::redColor();
  navigationItem().setRightBarButtonItem(clearAll);
  applyDarkScreenStyle(*this);
  setupTableView();
  reloader_ = std::make_unique<ListReloader>(*this);
  logger_.setTableView(reloader_.get());
  logger_.loadLogFiles();
}

void LogListViewController::setupTableView() {
  const uikit::CGRect bounds = view()->bounds();
  countLabel_ = std::make_shared<uikit::UILabel>(
      uikit::CGRectMake(0, kTextInset, bounds.size.width, kCountHeight));
  countLabel_->tag = kLogCountLabelTag;
  countLabel_->textAlignment = uikit::NSTextAlignment::center;
  countLabel_->textColor = uikit::UIColor::grayColor();
  countLabel_->font = uikit::UIFont::systemFontOfSize(14);
  countLabel_->autoresizingMask = uikit::UIViewAutoresizingFlexibleWidth;
  view()->addSubview(countLabel_);

  const uikit::CGFloat top = kTextInset + kCountHeight + kTextInset;
  tableView_ = std::make_shared<uikit::UITableView>(
      uikit::CGRectMake(0, top, bounds.size.width, bounds.size.height - top));
  applyDarkListStyle(*tableView_);
  tableView_->rowHeight = kRowHeight;
  tableView_->autoresizingMask =
      uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;
  tableView_->dataSource = this;
  tableView_->tableDelegate = this;
  view()->addSubview(tableView_);
  refreshCountLabel();
}

void LogListViewController::viewWillAppear(bool animated) {
  UIViewController::viewWillAppear(animated);
  logger_.loadLogFiles();
  // The logger's reload comes later on the main queue; the rows must match the list now.
  tableView_->reloadData();
  refreshCountLabel();
}

void LogListViewController::refreshCountLabel() {
  if (countLabel_ != nullptr) {
    countLabel_->text = format(kCountFormat, static_cast<unsigned long>(logger_.logItems().size()));
  }
}

std::optional<LogItem> LogListViewController::itemAt(uikit::NSIndexPath indexPath) const {
  const std::vector<LogItem> items = logger_.logItems();
  if (indexPath.section != 0 || indexPath.row < 0 ||
      static_cast<size_t>(indexPath.row) >= items.size()) {
    return std::nullopt;
  }
  return items[static_cast<size_t>(indexPath.row)];
}

long LogListViewController::numberOfRowsInSection(uikit::UITableView&, long) {
  return static_cast<long>(logger_.logItems().size());
}

std::shared_ptr<uikit::UITableViewCell> LogListViewController::cellForRowAtIndexPath(
    uikit::UITableView& table, uikit::NSIndexPath indexPath) {
  auto cell = table.dequeueReusableCellWithIdentifier(kCellIdentifier);
  if (cell == nullptr) {
    cell = std::make_shared<uikit::UITableViewCell>(uikit::UITableViewCellStyle::subtitle,
                                                    kCellIdentifier);
    cell->selectionStyle = uikit::UITableViewCellSelectionStyle::none;
    cell->textLabel()->textColor = uikit::UIColor::whiteColor();
    cell->textLabel()->font = uikit::UIFont::systemFontOfSize(15);
    cell->detailTextLabel()->textColor = uikit::UIColor::grayColor();
    cell->detailTextLabel()->font = uikit::UIFont::systemFontOfSize(13);
    auto accessory = std::make_shared<uikit::UILabel>(uikit::CGRectMake(0, 0, 20, 20));
    accessory->text = kAccessory;
    accessory->textColor = uikit::UIColor::grayColor();
    cell->setAccessoryView(accessory);
  }
  cell->setBackgroundColor(uikit::UIColor::clearColor());
  const std::optional<LogItem> item = itemAt(indexPath);
  cell->textLabel()->text = item ? displayNameForLogFile(item->fileName) : "";
  cell->detailTextLabel()->text =
      item ? format(kSizeFormat, static_cast<double>(item->fileSize) / 1024.0) : "";
  return cell;
}

uikit::CGFloat LogListViewController::heightForRowAtIndexPath(uikit::UITableView&,
                                                              uikit::NSIndexPath) {
  return kRowHeight;
}

void LogListViewController::didSelectRowAtIndexPath(uikit::UITableView& table,
                                                    uikit::NSIndexPath indexPath) {
  table.deselectRowAtIndexPath(indexPath, false);
  if (auto item = itemAt(indexPath)) {
    showLogDetail(*item);
  }
}

bool LogListViewController::canEditRowAtIndexPath(uikit::UITableView&, uikit::NSIndexPath) {
  return true;
}

std::string LogListViewController::titleForDeleteConfirmationButtonForRowAtIndexPath(
    uikit::UITableView&, uikit::NSIndexPath) {
  return kDeleteConfirmation;
}

void LogListViewController::commitEditingStyle(uikit::UITableView& table,
                                               uikit::UITableViewCellEditingStyle style,
                                               uikit::NSIndexPath indexPath) {
  if (style != uikit::UITableViewCellEditingStyle::deleteStyle) {
    return;
  }
  const std::optional<LogItem> item = itemAt(indexPath);
  if (!item) {
    return;
  }
  // A file that cannot be removed still leaves the list, as a deletion that is shown must.
  (void)manager_->fileManager().removeItem(item->filePath);
  if (logger_.removeLogItem(item->filePath)) {
    table.deleteRowsAtIndexPaths({indexPath}, uikit::UITableViewRowAnimation::fade);
  } else {
    table.reloadData();
  }
  refreshCountLabel();
}

void LogListViewController::showLogDetail(const LogItem& item) {
  std::string text = kUnreadableLog;
  if (auto contents = manager_->fileManager().contentsAtPath(item.filePath);
      contents && isValidUtf8(*contents)) {
    text = std::move(*contents);
  }
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  auto detail = std::make_shared<LogDetailViewController>(
      std::move(text),
      [weakSelf] {
        if (auto self = weakSelf.lock()) {
          static_cast<LogListViewController&>(*self).dismissDetail();
        }
      },
      // The item goes with the button, so the sheet shares the file the screen shows.
      [weakSelf, item] {
        if (auto self = weakSelf.lock()) {
          static_cast<LogListViewController&>(*self).shareDetailLog(item);
        }
      });
  detail_ = presentInDarkNavigation(presentationContext(), detail);
}

void LogListViewController::dismissDetail() {
  uikit::UIViewController& context = presentationContext();
  if (auto detail = detail_.lock();
      detail != nullptr && context.presentedViewController() == detail) {
    context.dismissViewControllerAnimated(true, nullptr);
  }
}

void LogListViewController::shareDetailLog(const LogItem& item) {
  auto container = detail_.lock();
  if (container == nullptr || presentationContext().presentedViewController() != container ||
      item.filePath.empty()) {
    return;
  }
  auto* navigation = static_cast<uikit::UINavigationController*>(container.get());
  auto sheet = std::make_shared<uikit::UIActivityViewController>(
      std::vector<uikit::ActivityItem>{platform::Url::fileUrlWithPath(item.filePath)});
  if (auto* popover = sheet->popoverPresentationController(); popover != nullptr) {
    if (uikit::UIViewController* detail = navigation->topViewController(); detail != nullptr) {
      popover->barButtonItem = detail->navigationItem().rightBarButtonItem();
    }
  }
  // Presented by the detail screen's container, so that closing the detail screen takes the
  // sheet with it.
  navigation->presentViewController(sheet, true, nullptr);
}

void LogListViewController::clearAllLogs() {
  const std::vector<LogItem> items = logger_.logItems();
  if (items.empty()) {
    return;
  }
  auto alert = uikit::UIAlertController::alertControllerWithTitle(
      kClearAllTitle, format(kClearAllMessage, static_cast<unsigned long>(items.size())),
      uikit::UIAlertControllerStyle::alert);
  alert->addAction(
      uikit::UIAlertAction::actionWithTitle(kCancel, uikit::UIAlertActionStyle::cancel, nullptr));
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  alert->addAction(uikit::UIAlertAction::actionWithTitle(
      kDelete, uikit::UIAlertActionStyle::destructive, [weakSelf, items](uikit::UIAlertAction&) {
        auto self = weakSelf.lock();
        if (self == nullptr) {
          return;
        }
        auto& screen = static_cast<LogListViewController&>(*self);
        // The files listed when the user was asked; the current operation log among them.
        for (const LogItem& item : items) {
          (void)screen.manager_->fileManager().removeItem(item.filePath);
        }
        screen.logger_.removeAllLogItems();
        screen.tableView_->reloadData();
        screen.refreshCountLabel();
      }));
  presentationContext().presentViewController(alert, true, nullptr);
}

void LogListViewController::dismissSelf() {
  auto context = presentationContext().shared_from_this();
  if (context->presentedViewController() == nullptr) {
    context->dismissViewControllerAnimated(true, nullptr);
    return;
  }
  context->dismissViewControllerAnimated(
      false, [context] { context->dismissViewControllerAnimated(true, nullptr); });
}

uikit::UIViewController& LogListViewController::presentationContext() {
  if (auto* navigation = navigationController(); navigation != nullptr) {
    return *navigation;
  }
  return *this;
}

std::shared_ptr<LogListViewController> presentLogListViewController(
    uikit::UIViewController& presenter, BackupManager& manager) {
  manager.logger().loadLogFiles();
  auto screen = std::make_shared<LogListViewController>(manager);
  presentInDarkNavigation(presenter, screen);
  return screen;
}

}  // namespace tarsek::ui
