#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/notifications.h"
#include "platform/uikit/button.h"
#include "platform/uikit/color.h"
#include "platform/uikit/label.h"
#include "platform/uikit/progress_view.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/view_controller.h"
#include "tarsek/backup_manager.h"

namespace tarsek::ui {

// The cleanup screen: scans the backup root for leftovers as soon as it opens, lists them
// (largest first) with their sizes and reasons, lets the user tick rows and delete them after
// a confirmation, and, while earlier forced deletions left folders pending, shows a card that
// retries them. Scans and deletions run on the global queue; every view change happens on the
// main queue. Rotating rebuilds the screen with its state. Main thread only.
class CleanupViewController : public platform::uikit::UIViewController,
                              public platform::uikit::UITableViewDataSource,
                              public platform::uikit::UITableViewDelegate {
 public:
  // Works on `BackupManager::sharedManager()`: inside a host process only.
  CleanupViewController();
  // Works on `manager`, which must outlive the screen and every scan and deletion it started.
  explicit CleanupViewController(BackupManager& manager);
  ~CleanupViewController() override;

  std::string className() const override { return "CleanupViewController"; }
  bool shouldAutorotate() const override { return true; }
  unsigned long supportedInterfaceOrientations() const override;

  // Starts a scan: empties the list and the ticks, shows the spinner and "Đang quét...", and
  // shows what was found when the scan ends.
  void scanForOrphanedFiles();
  // With rows ticked, asks to confirm the deletion of those rows' items; without, nothing.
  void cleanupSelectedItems();
  // Deletes the items at `paths` on the global queue, one at a time, shows the counts of
  // successes and failures (an item a running backup, restore or import works on is refused
  // and counts as a failure), clears the ticks and scans again 1.5 seconds later.
  void performCleanup(std::vector<std::string> paths);
  // Retries the pending folders under a waiting alert, then reports the outcome, removes the
  // pending card when nothing is left pending, and scans again.
  void forceCleanupPending();
  // Builds the views again with the state they showed (status, spinner, buttons, list, ticks).
  void rebuildUIAfterPendingCleanup();
  // Rebuilds the screen, on the main queue, when its view's size changed since it was laid out.
  void handleOrientationChange();
  // Closes the screen, animated.
  void goBack();

  // The paths of the ticked rows' items, in row order.
  std::vector<std::string> selectedPaths() const;

  // ---- State, for the screen's tests ----------------------------------------------------------
  const std::vector<JunkItem>& orphanedItems() const { return orphanedItems_; }
  const std::set<platform::uikit::NSIndexPath>& selectedIndexPaths() const { return selected_; }
  platform::uikit::UITableView* tableView() const { return tableView_.get(); }
  platform::uikit::UILabel* statusLabel() const { return statusLabel_.get(); }
  platform::uikit::UILabel* emptyStateLabel() const { return emptyStateLabel_.get(); }
  platform::uikit::UIActivityIndicatorView* spinner() const { return spinner_.get(); }
  platform::uikit::UIButton* scanButton() const { return scanButton_.get(); }
  platform::uikit::UIButton* cleanButton() const { return cleanButton_.get(); }
  // Null while the pending card is not shown.
  platform::uikit::UIView* pendingSection() const { return pendingSection_.get(); }
  platform::uikit::UILabel* pendingLabel() const { return pendingLabel_.get(); }
  platform::uikit::UIButton* retryCleanupButton() const { return retryCleanupButton_.get(); }

  // ---- Table ---------------------------------------------------------------------------------
  long numberOfRowsInSection(platform::uikit::UITableView& table, long section) override;
  std::shared_ptr<platform::uikit::UITableViewCell> cellForRowAtIndexPath(
      platform::uikit::UITableView& table, platform::uikit::NSIndexPath indexPath) override;
  platform::uikit::CGFloat heightForRowAtIndexPath(platform::uikit::UITableView& table,
                                                   platform::uikit::NSIndexPath indexPath) override;
  // Toggles the row's tick.
  void didSelectRowAtIndexPath(platform::uikit::UITableView& table,
                               platform::uikit::NSIndexPath indexPath) override;
  // A tap on a row the table shows as selected (after a rebuild) toggles its tick too.
  void didDeselectRowAtIndexPath(platform::uikit::UITableView& table,
                                 platform::uikit::NSIndexPath indexPath) override;

 protected:
  void viewDidLoad() override;

 private:
  // Builds the content for the view's size, top to bottom: the description, then the parts
  // below, each laid out from `y` inside the safe area (`left`, `width`) and returning where
  // the next begins.
  void setupUI();
  // The section of folders a cleanup left behind, when there are any.
  platform::uikit::CGFloat addPendingSection(platform::uikit::CGFloat left,
                                             platform::uikit::CGFloat y,
                                             platform::uikit::CGFloat width);
  // The status line and its spinner.
  platform::uikit::CGFloat addStatusLine(platform::uikit::CGFloat left, platform::uikit::CGFloat y,
                                         platform::uikit::CGFloat width);
  // The scan and clean buttons.
  platform::uikit::CGFloat addButtons(platform::uikit::CGFloat left, platform::uikit::CGFloat y,
                                      platform::uikit::CGFloat width);
  // The list down to `bottom`, and its empty-state text.
  void addList(platform::uikit::CGFloat left, platform::uikit::CGFloat y,
               platform::uikit::CGFloat width, platform::uikit::CGFloat bottom);
  void toggleRow(platform::uikit::NSIndexPath indexPath);
  void updateCleanButton();
  void setStatus(const std::string& text, const platform::uikit::UIColor& colour);
  // After a retry of the pending folders: the result alert, the card's update or fade, a scan.
  // `ran` is false when the pass was refused because another operation holds the host.
  void showPendingRetryResult(bool ran);
  // Fades the pending card out, removes it and rebuilds the screen without it.
  void fadeOutPendingSection();
  // Who presents and closes for this screen: its navigation container, else itself.
  platform::uikit::UIViewController& presentationContext();

  BackupManager* manager_;
  std::vector<JunkItem> orphanedItems_;
  std::set<platform::uikit::NSIndexPath> selected_;
  std::shared_ptr<platform::uikit::UITableView> tableView_;
  std::shared_ptr<platform::uikit::UILabel> emptyStateLabel_;
  std::shared_ptr<platform::uikit::UIActivityIndicatorView> spinner_;
  std::shared_ptr<platform::uikit::UIButton> scanButton_;
  std::shared_ptr<platform::uikit::UIButton> cleanButton_;
  std::shared_ptr<platform::uikit::UILabel> statusLabel_;
  std::shared_ptr<platform::uikit::UIView> pendingSection_;
  std::shared_ptr<platform::uikit::UILabel> pendingLabel_;
  std::shared_ptr<platform::uikit::UIButton> retryCleanupButton_;
  // True from the start of a deletion until its result shows.
  bool deleting_ = false;
  // The view's size the views were laid out for.
  platform::uikit::CGSize laidOutSize_{0, 0};
  std::optional<platform::NotificationCenter::Token> orientationObserver_;
};

// Presents a new cleanup screen over `presenter` (which must be on screen), full screen in a
// navigation container of its own, dark, animated. Returns the screen. Main thread.
std::shared_ptr<CleanupViewController> presentCleanupViewController(
    platform::uikit::UIViewController& presenter, BackupManager& manager);

}  // namespace tarsek::ui
