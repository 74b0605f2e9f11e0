#pragma once

#include <memory>
#include <optional>
#include <string>

#include "logging/log_view_controller.h"
#include "platform/uikit/label.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/view_controller.h"
#include "tarsek/backup_manager.h"

namespace tarsek::ui {

// The log screen: the files of the log folder (operation logs and lifecycle logs), newest
// first, with a count label (tag `kLogCountLabelTag`); a tap opens a file's text in a detail
// screen that can share it; a swipe deletes one file, "Xóa tất cả" every listed file after a
// confirmation. The rows are the `logItems` of the manager's logger, which this screen
// reloads when it loads and each time it appears; deletions go through the logger too, so the
// writer and the screen see one list. Main thread only.
class LogListViewController : public platform::uikit::UIViewController,
                              public platform::uikit::UITableViewDataSource,
                              public platform::uikit::UITableViewDelegate {
 public:
  static constexpr long kLogCountLabelTag = 999;

  // Works on `BackupManager::sharedManager()`: inside a host process only.
  LogListViewController();
  // Works on `manager` (and its logger), which must outlive the screen.
  explicit LogListViewController(BackupManager& manager);
  ~LogListViewController() override;

  // The controller name that snapshots of this screen report to the device.
  std::string className() const override { return "LogViewController"; }

  // The readable time of a log file's name: "backup_2024-01-15_10-30-00.log" gives
  // "15/01/2024 10:30:00"; a name of another form (a lifecycle log's) is returned as it is.
  static std::string displayNameForLogFile(const std::string& fileName);

  // The list; null until the view is loaded.
  platform::uikit::UITableView* tableView() const { return tableView_.get(); }

  // Presents the text of `item`'s file in a new screen (full screen, in its own navigation
  // container, dark, animated) with a "Share" button.
  void showLogDetail(const LogItem& item);
  // Closes the detail screen, if one shows.
  void dismissDetail();
  // Presents the share sheet with `item`'s file over the detail screen (anchored at its
  // "Share" button on a tablet). Nothing happens when no detail screen shows.
  void shareDetailLog(const LogItem& item);
  // With rows, asks to confirm and then deletes every listed file (errors ignored) and
  // empties the list; without rows nothing happens.
  void clearAllLogs();
  // Closes the screen: what it presents goes first, without animation; then the screen,
  // animated when nothing was presented.
  void dismissSelf();

  // ---- Table ---------------------------------------------------------------------------------
  long numberOfRowsInSection(platform::uikit::UITableView& table, long section) override;
  std::shared_ptr<platform::uikit::UITableViewCell> cellForRowAtIndexPath(
      platform::uikit::UITableView& table, platform::uikit::NSIndexPath indexPath) override;
  bool canEditRowAtIndexPath(platform::uikit::UITableView& table,
                             platform::uikit::NSIndexPath indexPath) override;
  // Deletes the row's file (errors ignored), drops it from the list and the table (fading),
  // and refreshes the count.
  void commitEditingStyle(platform::uikit::UITableView& table,
                          platform::uikit::UITableViewCellEditingStyle style,
                          platform::uikit::NSIndexPath indexPath) override;
  platform::uikit::CGFloat heightForRowAtIndexPath(platform::uikit::UITableView& table,
                                                   platform::uikit::NSIndexPath indexPath) override;
  void didSelectRowAtIndexPath(platform::uikit::UITableView& table,
                               platform::uikit::NSIndexPath indexPath) override;
  std::string titleForDeleteConfirmationButtonForRowAtIndexPath(
      platform::uikit::UITableView& table, platform::uikit::NSIndexPath indexPath) override;

 protected:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;

 private:
  class ListReloader;

  void setupTableView();
  void refreshCountLabel();
  std::optional<LogItem> itemAt(platform::uikit::NSIndexPath indexPath) const;
  // Who presents for this screen: its navigation container, so that closing the container
  // takes what it presents along; itself when it is in none.
  platform::uikit::UIViewController& presentationContext();

  BackupManager* manager_;
  ::tarsek::LogViewController& logger_;
  std::shared_ptr<platform::uikit::UITableView> tableView_;
  std::shared_ptr<platform::uikit::UILabel> countLabel_;
  std::unique_ptr<ListReloader> reloader_;
  // The detail screen's container while it is presented.
  std::weak_ptr<platform::uikit::UINavigationController> detail_;
};

// Reloads the log list and presents a new log screen over `presenter` (which must be on
// screen), full screen in a navigation container of its own, dark, animated. Returns the
// screen. Main thread.
std::shared_ptr<LogListViewController> presentLogListViewController(
    platform::uikit::UIViewController& presenter, BackupManager& manager);

}  // namespace tarsek::ui
