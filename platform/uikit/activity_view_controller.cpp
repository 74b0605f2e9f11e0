#include "platform/uikit/activity_view_controller.h"

#include <algorithm>

#include "platform/file_manager.h"
#include "platform/uikit/button.h"
#include "platform/uikit/label.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/system_services.h"
#include "platform/uikit/toolkit.h"

namespace tarsek::platform::uikit {

namespace {

constexpr CGFloat kRowHeight = 52;
constexpr CGFloat kPopoverWidth = 320;
constexpr CGFloat kMargin = 16;
constexpr char kCancel[] = "Cancel";

bool onTablet() {
  return UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiom::pad;
}

// The colours of the sheet in one interface style, as the platform draws its share sheet: a
// grouped background with the rows on it, the header in the label colour, the activities in
// the tint colour.
struct SheetPalette {
  UIColor box;
  UIColor row;
  UIColor header;
  UIColor tint;
};

SheetPalette sheetPaletteFor(UIUserInterfaceStyle style) {
  if (style == UIUserInterfaceStyle::dark) {
    return {UIColor::colorWithRed(28.0 / 255, 28.0 / 255, 30.0 / 255, 1),
            UIColor::colorWithRed(44.0 / 255, 44.0 / 255, 46.0 / 255, 1), UIColor::whiteColor(),
            UIColor::colorWithRed(10.0 / 255, 132.0 / 255, 1, 1)};
  }
  return {UIColor::colorWithWhite(0.97, 1), UIColor::whiteColor(), UIColor::blackColor(),
          UIColor::systemBlueColor()};
}

// Trailing slashes go first, so "/a/b/" gives "b"; "/" alone gives an empty string.
std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Anything unmatched gets the cancel identifier, so a new activity needs its own branch here.
std::string testIdOf(const std::string& activity) {
  if (activity == kActivitySaveToFiles) {
    return "share.saveToFiles";
  }
  if (activity == kActivityCopy) {
    return "share.copy";
  }
  return "share.cancel";
}

// Copies the file at `from` into `folder` under its own name, or the first numbered one that
// is free; the copy never replaces what is there, and is readable by this user alone (the
// Files folder holds backups).
bool copyIntoFolder(const std::string& from, const std::string& folder) {
  const std::string name = lastComponent(from);
  if (!isSingleComponent(name)) {
    return false;
  }
  auto& files = PosixFileManager::shared();
  for (int number = 1; number < 10000; ++number) {
    const std::string target = folder + "/" + (number == 1 ? name : numberedName(name, number));
    // A name is taken by anything there, a dangling link too.
    if (files.attributesOfItem(target).has_value()) {
      continue;
    }
    return files.copyItem(from, target, nullptr, 0600);
  }
  return false;
}

}  // namespace

std::string ActivityItem::displayName() const {
  return isFile_ ? lastComponent(url_.path()) : text_;
}

UIActivityViewController::UIActivityViewController(std::vector<ActivityItem> items)
    : items_(std::move(items)) {
  // The sheet lies over the presenter, which stays on screen behind it.
  modalPresentationStyle = UIModalPresentationStyle::overFullScreen;
}

UIActivityViewController::~UIActivityViewController() {
  // `viewWillAppear` registers a raw `this`, which must not outlive the sheet.
  SystemServices::shared().clearPendingShare(this);
}

// Worked out afresh on each call, while the buttons keep what was offered when the view loaded.
std::vector<std::string> UIActivityViewController::offeredActivities() const {
  std::vector<std::string> offered;
  const bool anyFile =
      std::any_of(items_.begin(), items_.end(), [](const auto& item) { return item.isFile(); });
  if (anyFile && !SystemServices::shared().filesFolder().empty()) {
    offered.emplace_back(kActivitySaveToFiles);
  }
  if (!items_.empty()) {
    offered.emplace_back(kActivityCopy);
  }
  return offered;
}

UIPopoverPresentationController* UIActivityViewController::popoverPresentationController() {
  return onTablet() ? &popover_ : nullptr;
}

bool UIActivityViewController::canBePresented() const {
  return !onTablet() || popover_.hasAnchor();
}

// Looks up by row title, so cancel is "Cancel" here, though `perform` takes it as "".
std::shared_ptr<UIButton> UIActivityViewController::buttonForActivity(
    const std::string& activity) const {
  for (const auto& [shown, button] : buttons_) {
    if (shown == activity) {
      return button;
    }
  }
  return nullptr;
}

void UIActivityViewController::viewWillAppear(bool animated) {
  UIViewController::viewWillAppear(animated);
  if (!answered_) {
    SystemServices::shared().setPendingShare(this);
  }
}

void UIActivityViewController::viewDidDisappear(bool animated) {
  UIViewController::viewDidDisappear(animated);
  SystemServices::shared().clearPendingShare(this);
  // `finish` sets this flag before it starts the dismissal, so the sheet's own disappearance does
  // not report a second time.
  if (!finished_) {
    // Taken off the screen by its presenter: as a cancel.
    answered_ = finished_ = true;
    if (handler_) {
      // The handler is captured by copy, so this report does not need the sheet to stay alive.
      toolkitRuntime().mainQueue().async([handler = handler_] { handler("", false); });
    }
  }
}

void UIActivityViewController::perform(const std::string& activity) {
  // The first answer wins; without this, a second tap during the dismissal could copy the files
  // again.
  if (answered_) {
    return;
  }
  answered_ = true;
  SystemServices::shared().clearPendingShare(this);
  if (activity == kActivitySaveToFiles) {
    const std::string folder = SystemServices::shared().filesFolder();
    bool all = true;
    for (const auto& item : items_) {
      if (item.isFile()) {
        // The copy stands left of `&&` so that every file is attempted even after a failure: true,
        // false, true makes three attempts and yields false.
        all = copyIntoFolder(item.url().path(), folder) && all;
      }
    }
    finish(kActivityTypeSaveToFiles, all);
  } else if (activity == kActivityCopy) {
    // Texts when there are any; a sheet of files copies where they are.
    std::string texts;
    std::string urls;
    for (const auto& item : items_) {
      std::string& into = item.isFile() ? urls : texts;
      // The newline goes in only after existing content: "a" and "b" give "a\nb".
      if (!into.empty()) {
        into += "\n";
      }
      into += item.isFile() ? item.url().absoluteString() : item.text();
    }
    // Asks the items, not whether `texts` is empty, so a lone empty text still counts as text.
    bool anyText =
        std::any_of(items_.begin(), items_.end(), [](const auto& item) { return !item.isFile(); });
    UIPasteboard::generalPasteboard().setString(anyText ? texts : urls);
    finish(UIActivityTypeCopyToPasteboard, true);
  } else {
    finish("", false);
  }
}

void UIActivityViewController::finish(const std::string& activityType, bool completed) {
  finished_ = true;
  // The strong reference keeps the sheet alive until the report has run; the sheet must therefore
  // be owned by a `shared_ptr`.
  auto self = std::static_pointer_cast<UIActivityViewController>(shared_from_this());
  auto report = [self, activityType, completed] {
    if (self->handler_) {
      self->handler_(activityType, completed);
    }
  };
  // With no presenter there is no dismissal to wait for, so the report is queued directly.
  if (presentingViewController() == nullptr) {
    toolkitRuntime().mainQueue().async(std::move(report));
    return;
  }
  dismissViewControllerAnimated(true, std::move(report));
}

void UIActivityViewController::loadView() {
  const CGRect screen = UIScreen::mainScreen().bounds();
  const UIEdgeInsets safe = UIScreen::mainScreen().safeAreaInsets();
  const bool popover = popoverPresentationController() != nullptr;
  auto backdrop = std::make_shared<UIView>(screen);
  backdrop->setBackgroundColor(popover ? UIColor::clearColor() : UIColor::colorWithWhite(0, 0.2));
  setView(backdrop);
  // In the style it resolves to, its own or its presenter's (known by now: the view loads as
  // the sheet is presented).
  const SheetPalette palette = sheetPaletteFor(userInterfaceStyle());

  const CGFloat width = popover ? kPopoverWidth : screen.size.width - 16;
  auto box = std::make_shared<UIView>(CGRectMake(0, 0, width, 0));
  box->accessibilityIdentifier = "share.sheet";
  box->setBackgroundColor(palette.box);
  box->layer().cornerRadius = 14;
  box->setClipsToBounds(true);
  backdrop->addSubview(box);

  // What is shared, as the sheet's header names it.
  CGFloat y = 12;
  std::string header =
      items_.size() == 1 ? items_.front().displayName() : std::to_string(items_.size()) + " items";
  auto label = std::make_shared<UILabel>(CGRectMake(kMargin, y, width - 2 * kMargin, 0));
  label->text = header;
  label->font = UIFont::boldSystemFontOfSize(15);
  label->textColor = palette.header;
  label->textAlignment = NSTextAlignment::center;
  label->accessibilityIdentifier = "share.header";
  label->setFrame(CGRectMake(kMargin, y, width - 2 * kMargin, label->sizeThatFits({0, 0}).height));
  box->addSubview(label);
  y += label->frame().size.height + 12;

  std::weak_ptr<UIActivityViewController> weak =
      std::static_pointer_cast<UIActivityViewController>(shared_from_this());
  auto rows = offeredActivities();
  rows.emplace_back(kCancel);
  for (const auto& activity : rows) {
    auto button = UIButton::buttonWithType(UIButtonType::system);
    button->setTitle(activity, UIControlStateNormal);
    button->accessibilityIdentifier = testIdOf(activity);
    button->titleLabel()->font =
        activity == kCancel ? UIFont::boldSystemFontOfSize(17) : UIFont::systemFontOfSize(17);
    button->tintColor = palette.tint;
    button->setBackgroundColor(palette.row);
    button->setFrame(CGRectMake(0, y, width, kRowHeight - 1));
    const std::string answer = activity == kCancel ? "" : activity;
    button->addTarget(
        [weak, answer](UIControl&) {
          if (auto sheet = weak.lock(); sheet != nullptr) {
            sheet->perform(answer);
          }
        },
        UIControlEventTouchUpInside);
    box->addSubview(button);
    buttons_.emplace_back(activity, button);
    y += kRowHeight;
  }

  CGRect frame = CGRectMake(8, screen.size.height - safe.bottom - 8 - y, width, y);
  if (popover) {
    frame = popover_.placeBox({width, y});
  }
  box->setFrame(frame);
}

}  // namespace tarsek::platform::uikit
