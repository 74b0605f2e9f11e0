#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/popover_presentation_controller.h"
#include "platform/uikit/view_controller.h"
#include "platform/url.h"

namespace tarsek::platform::uikit {

class UIButton;

// The activity types the share sheet reports, as the platform spells them.
inline constexpr char kActivityTypeSaveToFiles[] = "com.apple.DocumentManagerUICore.SaveToFiles";
inline constexpr char UIActivityTypeCopyToPasteboard[] =
    "com.apple.UIKit.activity.CopyToPasteboard";

// The names of the activities as the share sheet shows them, and as the device answers it.
inline constexpr char kActivitySaveToFiles[] = "Save to Files";
inline constexpr char kActivityCopy[] = "Copy";

// One thing to share: a file (a file URL) or a text. Converts from either.
class ActivityItem {
 public:
  ActivityItem(Url url) : isFile_(true), url_(std::move(url)) {}  // NOLINT: converts
  ActivityItem(std::string text) : text_(std::move(text)) {}      // NOLINT: converts
  ActivityItem(const char* text) : text_(text) {}                 // NOLINT: converts

  bool isFile() const { return isFile_; }
  // The file's URL; only for a file.
  const Url& url() const { return url_; }
  // The text; only for a text.
  const std::string& text() const { return text_; }
  // What the sheet shows for the item: a file's last path component, or the text.
  std::string displayName() const;

 private:
  bool isFile_ = false;
  Url url_ = Url::fileUrlWithPath("/");
  std::string text_;
};

// The system share sheet. Presented with `presentViewController`, it offers "Save to Files"
// (when some item is a file and the device has a Files folder: each file is copied there, a
// name already taken getting " 2", " 3", ... before its extension) and "Copy" (the texts, or
// else the files' URLs, one a line, onto the general pasteboard). While it is on screen it is
// the pending share request of `SystemServices`, which the device (or a test) answers; a tap
// on one of its buttons answers it the same way. Once answered, the sheet dismisses itself
// and then the completion handler runs on the main queue with the activity type
// (`kActivityTypeSaveToFiles`, `UIActivityTypeCopyToPasteboard`, or empty when cancelled)
// and whether the activity completed. A sheet dismissed by its presenter counts as
// cancelled. On a tablet it shows as a popover and must be given an anchor
// (`popoverPresentationController()->sourceView` or `barButtonItem`): without one it is not
// presented, as the platform refuses it. Main thread only.
class UIActivityViewController : public UIViewController {
 public:
  using CompletionHandler = std::function<void(const std::string& activityType, bool completed)>;

  explicit UIActivityViewController(std::vector<ActivityItem> items);
  ~UIActivityViewController() override;
  std::string className() const override { return "UIActivityViewController"; }

  const std::vector<ActivityItem>& activityItems() const { return items_; }
  // May be null.
  void setCompletionWithItemsHandler(CompletionHandler handler) { handler_ = std::move(handler); }
  // The activities this sheet offers now, by their shown names, in the order shown.
  std::vector<std::string> offeredActivities() const;
  // The anchor on a tablet; null on a phone.
  UIPopoverPresentationController* popoverPresentationController();

  // The button that offers `activity` (a shown name, or "Cancel"); null before the view loads.
  std::shared_ptr<UIButton> buttonForActivity(const std::string& activity) const;

  // For `SystemServices`: carries out `activity` (a shown name already checked to be
  // offered, or "" for cancel) and ends the sheet. An activity that could not be finished (a
  // file that could not be copied; what was copied stays) completes with false.
  void perform(const std::string& activity);
  bool isAnswered() const { return answered_; }

 protected:
  void loadView() override;
  bool canBePresented() const override;
  void viewWillAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;

 private:
  void finish(const std::string& activityType, bool completed);

  std::vector<ActivityItem> items_;
  CompletionHandler handler_;
  UIPopoverPresentationController popover_;
  std::vector<std::pair<std::string, std::shared_ptr<UIButton>>> buttons_;
  bool answered_ = false;
  bool finished_ = false;
};

}  // namespace tarsek::platform::uikit
