#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/notifications.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/button.h"
#include "platform/uikit/document_picker_view_controller.h"
#include "platform/uikit/label.h"
#include "platform/uikit/progress_view.h"
#include "platform/uikit/scroll_view.h"
#include "platform/uikit/switch.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/view_controller.h"
#include "platform/url.h"
#include "tarsek/backup_manager.h"
#include "tarsek/cloud_types.h"

namespace tarsek::autobackup {
class AutoBackup;
}

namespace tarsek::ui {

class FloatingBackupIndicator;
class ProgressView;

// The main screen: the switches of the backup policy, the list of local backups and the
// buttons of every user action (create, restore, delete, export, import, upload, the test of
// the automatic backup), shown over the host in a navigation container. Made with
// `std::make_shared<BackupViewController>()`; the presenter sets `onDismiss`, which runs once
// the screen has gone.
//
// Engine work runs on the global queue; everything else, and every call below, on the main
// thread. Blocks that outlive a step hold the screen weakly: a screen closed meanwhile gets no
// more updates. While a backup, restore or import holds the engine's operation lock (in this
// process or another), while the automatic backup runs, and while one of this screen's flows
// runs, the action buttons and the rows are disabled.
class BackupViewController : public platform::uikit::UIViewController,
                             public platform::uikit::UITableViewDataSource,
                             public platform::uikit::UITableViewDelegate,
                             public platform::uikit::UIDocumentPickerDelegate {
 public:
  // Works on `BackupManager::sharedManager()` and `AutoBackup::shared()`: inside a host
  // process only (where the shared manager exists).
  BackupViewController();
  // Works on `manager` and `autoBackup`, which must outlive the screen.
  BackupViewController(BackupManager& manager, autobackup::AutoBackup& autoBackup);
  ~BackupViewController() override;

  std::string className() const override { return "BackupViewController"; }

  // Runs on the main queue once the screen has been dismissed by its close button. May be
  // null.
  void setOnDismiss(std::function<void()> onDismiss) { onDismiss_ = std::move(onDismiss); }

  // What "🔄 Khởi động lại" calls after it has written the settings and the logs to storage:
  // ends the process with the status given (0) unless replaced. For tests.
  void setTerminateProcess(std::function<void(int status)> terminate) {
    terminate_ = std::move(terminate);
  }
  // The indicator of the manual automatic backup: `sharedIndicator()` unless replaced (tests
  // make their own). Must outlive the screen.
  void setIndicator(FloatingBackupIndicator& indicator) { indicator_ = &indicator; }

  // ---- Screen life -----------------------------------------------------------------------

  // Builds the whole content for the view's current size.
  void setupUI();
  // Reads the catalogue again and lays the list out for it. Also the handler of
  // "BackupListDidChange".
  void reloadBackups();
  // Rebuilds the content on the main queue (the device turned).
  void handleOrientationChange();
  // Dismisses what this screen presents at once, then this screen (animated), then runs
  // `onDismiss`.
  void closeButtonTapped();

  // ---- Switches and buttons --------------------------------------------------------------

  void autoBackupToggled(platform::uikit::UISwitch& sender);
  void autoDeleteToggled(platform::uikit::UISwitch& sender);
  // Refuses to switch on before a cloud is configured (the switch goes back off and the
  // user is offered the configuration).
  void uploadToCloudToggled(platform::uikit::UISwitch& sender);
  // The cloud configuration, the cleanup and the log screens. Until those screens exist in
  // the library each tells the user so.
  void openCloudConfig();
  void openCleanupView();
  void showLogs();
  void dismissLogs();
  // Opens the donation page with the application's URL opener.
  void openDonateLink();

  // ---- Action flows ------------------------------------------------------------------------

  // Asks for a name (pre-filled with the bundle identifier and the minute), then makes the
  // backup in the background with the progress panel.
  void createBackup();
  void performBackupWithName(const std::string& name);
  // Restores the backup with `backupID` (checked to still be listed) with the progress
  // panel, and offers to restart the application.
  void performRestoreWithBackup(const std::string& backupID);
  // Sends the backup with `backupID` to the configured cloud with the progress panel; without
  // a configured cloud offers the configuration instead.
  void uploadBackupToCloud(const std::string& backupID);
  // Lets the user choose a backup, then hands its file to the share sheet.
  void exportBackup();
  void performExportForBackup(const std::string& backupID);
  void showActivityViewControllerWithURL(const platform::Url& url, const std::string& backupName);
  // From a file (the document picker) or, with a cloud configured, from the cloud.
  void importBackup();
  void importFromFile();
  // The cloud restore browser. Without a configured cloud offers the configuration and sends
  // no request; else lists the application folders of the cloud (a spinning indicator in the
  // middle of the view meanwhile) and offers them. Every failure ends in one alert.
  void importFromCloud();
  // Offers `folders` (entries with "id" and "name") in an action sheet, the running host's
  // own marked "✓" in green. A choice stores the folder and lists its backups.
  void showBundleFoldersList(const std::vector<CloudFolderEntry>& folders);
  // Lists the backups in the folder `folderID` (named `bundleID`) and offers them.
  void showBackupsInBundle(const std::string& bundleID, const std::string& folderID);
  // Offers the cloud backups `backups` in an action sheet, with "⬅️ Quay lại" to the folders
  // once a folder is stored. A choice downloads that backup.
  void showCloudBackupsList(const std::vector<BackupItem>& backups);
  // Downloads the cloud backup `backup` with the progress panel, imports it, and removes the
  // downloaded file after the import attempt, whatever its result.
  void downloadCloudBackup(const BackupItem& backup);
  // The name a cloud backup is offered under: without ".tarsekbackup", and a name that ends
  // in date, hour and minute keeps only those (after its "Auto" or "Manual" kind). Any
  // thread.
  static std::string formatBackupNameForDisplay(const std::string& backupName);
  // The picker's answer: the first file picked is imported; a cancel does nothing.
  void documentPickerDidPickDocumentsAtURLs(platform::uikit::UIDocumentPickerViewController& picker,
                                            const std::vector<platform::Url>& urls) override;
  void documentPickerWasCancelled(platform::uikit::UIDocumentPickerViewController& picker) override;
  // Takes the backup file at `url` into the backup root.
  void importBackupFromURL(const platform::Url& url);
  // Starts the automatic backup now (asking first when today's exists).
  void testAutoBackup();
  // An automatic backup made now with the floating indicator, whatever the day's state.
  void performManualAutoBackup();

  // ---- Messages ------------------------------------------------------------------------

  // An alert titled "Thành công" (`success`) or "Thất bại" with `message` and "OK".
  void showMessage(const std::string& message, bool success);
  void showAlert(const std::string& title, const std::string& message);

  // The size text of the list: "1023 B", "1.50 KB", "2.00 MB", "3.00 GB".
  static std::string formatFileSize(uint64_t bytes);

  // ---- The list --------------------------------------------------------------------------

  long numberOfRowsInSection(platform::uikit::UITableView& table, long section) override;
  std::shared_ptr<platform::uikit::UITableViewCell> cellForRowAtIndexPath(
      platform::uikit::UITableView& table, platform::uikit::NSIndexPath indexPath) override;
  platform::uikit::CGFloat heightForRowAtIndexPath(platform::uikit::UITableView& table,
                                                   platform::uikit::NSIndexPath indexPath) override;
  // Shows the row menu of the backup in the row: restore, upload, delete.
  void didSelectRowAtIndexPath(platform::uikit::UITableView& table,
                               platform::uikit::NSIndexPath indexPath) override;

  unsigned long supportedInterfaceOrientations() const override;
  bool shouldAutorotate() const override { return true; }

  // ---- The parts, for tests; null before the content is built --------------------------

  const std::vector<BackupItem>& backups() const { return backups_; }
  platform::uikit::UITableView* tableView() const { return tableView_.get(); }
  platform::uikit::UIScrollView* scrollView() const { return scrollView_.get(); }
  platform::uikit::UILabel* emptyStateLabel() const { return emptyStateLabel_.get(); }
  ProgressView* progressView() const { return progressView_.get(); }
  platform::uikit::UISwitch* autoBackupSwitch() const { return autoBackupSwitch_.get(); }
  platform::uikit::UISwitch* autoDeleteSwitch() const { return autoDeleteSwitch_.get(); }
  platform::uikit::UISwitch* uploadToCloudSwitch() const { return uploadToCloudSwitch_.get(); }
  // True while the action buttons and the rows take input.
  bool actionsEnabled() const { return actionsEnabled_; }
  // The cloud folder chosen last in the restore browser ("name" and "id"); empty before.
  const std::string& currentBundleID() const { return currentBundleID_; }
  const std::string& currentFolderID() const { return currentFolderID_; }
  // The indicator shown while a cloud list is fetched; null otherwise.
  platform::uikit::UIActivityIndicatorView* cloudActivityIndicator() const {
    return cloudActivity_.get();
  }

 protected:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;

 private:
  // How a flow behind the progress panel ends (defined in ui/backup_view_shared.h).
  struct PanelEnd;

  // True when an action may start now; otherwise tells the user that another runs.
  bool canStartFlow();
  // A flow of this screen runs: it owns the progress callback until `endFlow`.
  void beginFlow();
  void endFlow();
  // The skeleton of the flows behind the progress panel: `beginPanelFlow` starts the flow
  // with the panel titled `title`; `endPanelFlow` stops the spinner, shows `end`, and after
  // the delay hides the panel, ends the flow and runs what follows.
  void beginPanelFlow(const std::string& title);
  void endPanelFlow(PanelEnd end);
  // The whole flow for an engine operation: `operation` runs on the global queue with the
  // panel taking the manager's reports; `conclude` turns its result into the flow's end.
  void runBehindPanel(
      const std::string& title, std::function<bool(BackupManager&, Error*)> operation,
      std::function<PanelEnd(BackupViewController&, bool ok, const Error& error)> conclude);
  // Offers the cloud configuration in an alert with `message`, "Hủy" and "Cấu hình".
  void offerCloudConfiguration(const std::string& message);
  // A handler for any toolkit callback (its arguments unused) that runs `block` (a member
  // function or a block taking the screen) while the screen is still there.
  template <class Block>
  auto whileAlive(Block block) {
    return [weak = weakSelf(), block = std::move(block)](auto&&...) {
      if (auto self = weak.lock()) {
        std::invoke(block, *self);
      }
    };
  }
  // Enables or disables the actions for what runs now; while something else holds the
  // operation lock, looks again a second later.
  void updateActionAvailability();
  // The backup listed now under `backupID`; none (and a message) when it has gone.
  std::optional<BackupItem> currentBackup(const std::string& backupID);
  void confirmRestore(const std::string& backupID);
  void confirmDelete(const std::string& backupID);
  // An alert of `title` and `message` with "Hủy" and the destructive `action`, which calls
  // `perform` with `backupID` while the screen is still there.
  void confirmThen(const std::string& title, const std::string& message, const std::string& action,
                   const std::string& backupID,
                   void (BackupViewController::*perform)(const std::string&));
  void performDeleteWithBackup(const std::string& backupID);
  void showRestartOffer();
  void restartApplication();
  // The panel of the flows: shown, emptied, titled, spinning.
  void showProgressPanel(const std::string& title);
  // Installs a callback that passes every report to the panel and stops its spinner at a
  // progress of `spinnerStopsAt` or more.
  void installPanelCallback(float spinnerStopsAt);
  // The same as a block, holding the screen weakly, for operations that take their own.
  TransferProgressBlock panelReporter(float spinnerStopsAt);
  // Anchors a sheet's `popover` at the centre of the view; a sheet without one (not on a
  // tablet) gives null, which is left alone.
  void anchorAtCentre(platform::uikit::UIPopoverPresentationController* popover);
  // The spinning indicator in the middle of the view while a cloud list is fetched.
  void showCloudActivity();
  void hideCloudActivity();
  // The end of a cloud download: on the panel, then (after the delay) in an alert.
  void finishCloudImport(bool imported, const std::string& description);
  // A modal alert with `title`, "Vui lòng đợi" and no buttons, presented at once.
  std::shared_ptr<platform::uikit::UIAlertController> presentWaitingAlert(const std::string& title);
  // Presents `controller` over this screen (or over what it already presents).
  void present(const std::shared_ptr<platform::uikit::UIViewController>& controller);
  // Runs `block` with the screen on the main queue after `seconds`, unless it has gone.
  void afterDelay(double seconds, std::function<void(BackupViewController&)> block);
  // Runs `work` on the global queue, then `done` with the screen on the main queue unless
  // the screen has gone.
  template <class Result>
  void inBackground(std::function<Result()> work,
                    std::function<void(BackupViewController&, Result)> done);
  // Begins a flow behind a waiting alert titled `title`: `work` on the global queue; once the
  // alert has gone the flow ends and `then` gets the result, unless the screen has gone.
  template <class Result>
  void behindWaitingAlert(const std::string& title, std::function<Result()> work,
                          std::function<void(BackupViewController&, Result)> then);
  std::weak_ptr<BackupViewController> weakSelf();
  platform::uikit::CGFloat listHeight() const;
  void layoutList();
  std::shared_ptr<platform::uikit::UIButton> createButtonWithTitle(
      const std::string& title, const platform::uikit::CGRect& frame,
      std::function<void(BackupViewController&)> action);
  // The parts of the content, top to bottom: each lays itself out from `y` across `width`
  // and returns its bottom edge.
  platform::uikit::CGFloat addInfoLabel(platform::uikit::CGFloat y, platform::uikit::CGFloat width);
  platform::uikit::CGFloat addSettingsCard(platform::uikit::CGFloat y,
                                           platform::uikit::CGFloat width);
  platform::uikit::CGFloat addTestAndDonateButtons(platform::uikit::CGFloat y,
                                                   platform::uikit::CGFloat width);
  platform::uikit::CGFloat addActionButtons(platform::uikit::CGFloat y,
                                            platform::uikit::CGFloat width);
  platform::uikit::CGFloat addListHeader(platform::uikit::CGFloat y,
                                         platform::uikit::CGFloat width);
  // The list, its empty-state text and the footer lines (which `layoutList` places).
  void addListAndFooter(platform::uikit::CGFloat y, platform::uikit::CGFloat width);
  // The progress panel over the view's `bounds`, taking over what a running flow's shows.
  void addProgressPanel(const platform::uikit::CGRect& bounds);

  BackupManager* manager_;
  autobackup::AutoBackup* autoBackup_;
  FloatingBackupIndicator* indicator_ = nullptr;
  std::function<void()> onDismiss_;
  std::function<void(int)> terminate_;

  std::vector<BackupItem> backups_;
  std::shared_ptr<platform::uikit::UIScrollView> scrollView_;
  std::shared_ptr<platform::uikit::UITableView> tableView_;
  std::shared_ptr<platform::uikit::UILabel> emptyStateLabel_;
  std::shared_ptr<ProgressView> progressView_;
  std::shared_ptr<platform::uikit::UISwitch> autoBackupSwitch_;
  std::shared_ptr<platform::uikit::UISwitch> autoDeleteSwitch_;
  std::shared_ptr<platform::uikit::UISwitch> uploadToCloudSwitch_;
  std::vector<std::shared_ptr<platform::uikit::UIButton>> actionButtons_;
  std::vector<std::shared_ptr<platform::uikit::UIView>> belowList_;
  platform::uikit::CGSize builtForSize_{0, 0};

  // The state of the cloud restore browser.
  std::string currentBundleID_;
  std::string currentFolderID_;
  std::shared_ptr<platform::uikit::UIActivityIndicatorView> cloudActivity_;

  bool flowRunning_ = false;
  bool actionsEnabled_ = true;
  bool availabilityCheckPending_ = false;
  // The callback that was installed when the running flow began; put back at its end.
  ProgressCallback previousCallback_;

  platform::NotificationCenter::Token listObserver_{};
  platform::NotificationCenter::Token orientationObserver_{};
};

}  // namespace tarsek::ui
