/*
 * Builds the picker's screen from the Files folder and turns the first answer it gets into one
 * report to the delegate. loadView lists offeredFiles once and gives each row a tap handler that
 * goes through SystemServices, which holds this picker as its pending request between
 * viewWillAppear and the answer. The answer comes back through finish, which sets the flags,
 * withdraws the request and dismisses the picker. A picker that disappears unanswered reports a
 * cancel from viewDidDisappear instead, and the shared flags keep the two routes from both
 * reporting.
 */
#include "platform/uikit/document_picker_view_controller.h"

#include <algorithm>
#include <cctype>

#include "platform/file_manager.h"
#include "platform/uikit/button.h"
#include "platform/uikit/label.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/system_services.h"
#include "platform/uikit/toolkit.h"

namespace tarsek::platform::uikit {

namespace {

constexpr CGFloat kBarHeight = 56;
constexpr CGFloat kRowHeight = 44;
constexpr char kCancel[] = "Cancel";

// Takes what follows the last dot, so "Backup.tar.ZIP" gives "zip". A name with no dot, with its
// last dot in front (".zip") or with a dot at the end ("a.") gives an empty string.
std::string lowercaseExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return "";
  }
  std::string extension = name.substr(dot + 1);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes of non-ASCII names.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// The extension a document type stands for; "*" for the types every file conforms to, ""
// for types this picker does not know.
std::string extensionOfType(const std::string& type) {
  if (type == "public.data" || type == "public.item" || type == "public.content") {
    return "*";
  }
  if (type == "public.zip-archive" || type == "com.pkware.zip-archive") {
    return "zip";
  }
  if (type == "public.json") {
    return "json";
  }
  if (type == "public.plain-text" || type == "public.text") {
    return "txt";
  }
  return "";
}

}  // namespace

UIDocumentPickerViewController::UIDocumentPickerViewController(
    std::vector<std::string> documentTypes, UIDocumentPickerMode mode)
    : documentTypes_(std::move(documentTypes)), mode_(mode) {}

// SystemServices was handed a raw this, so the request has to be withdrawn before the object goes.
UIDocumentPickerViewController::~UIDocumentPickerViewController() {
  SystemServices::shared().clearPendingDocumentPicker(this);
}

// One matching type is enough, and an empty type list accepts nothing.
bool UIDocumentPickerViewController::accepts(const std::string& name) const {
  const std::string extension = lowercaseExtension(name);
  return std::any_of(documentTypes_.begin(), documentTypes_.end(), [&](const auto& type) {
    const std::string wanted = extensionOfType(type);
    // The empty check matters: an unknown type and a file without an extension both yield "", and
    // comparing them alone would offer that file.
    return wanted == "*" || (!wanted.empty() && wanted == extension);
  });
}

std::vector<std::string> UIDocumentPickerViewController::offeredFiles() const {
  const std::string& folder = SystemServices::shared().filesFolder();
  if (folder.empty()) {
    return {};
  }
  auto& files = PosixFileManager::shared();
  std::vector<std::string> offered;
  // A folder that cannot be listed counts as an empty one.
  for (const auto& name : files.contentsOfDirectory(folder).value_or(std::vector<std::string>{})) {
    if (name.empty() || name.front() == '.' || !accepts(name)) {
      continue;
    }
    // The name alone does not tell a file from a folder, so a directory called "old.zip" passes
    // accepts and is dropped here. An entry whose attributes cannot be read is dropped too.
    const auto attributes = files.attributesOfItem(folder + "/" + name);
    if (attributes.has_value() && attributes->type == FileType::regular) {
      offered.push_back(name);
    }
  }
  return offered;
}

std::shared_ptr<UIButton> UIDocumentPickerViewController::buttonForFile(
    const std::string& name) const {
  for (const auto& [shown, button] : buttons_) {
    if (shown == name) {
      return button;
    }
  }
  return nullptr;
}

void UIDocumentPickerViewController::viewWillAppear(bool animated) {
  UIViewController::viewWillAppear(animated);
  // A picker that has its answer does not become the pending request again if its view reappears.
  if (!answered_) {
    SystemServices::shared().setPendingDocumentPicker(this);
  }
}

void UIDocumentPickerViewController::viewDidDisappear(bool animated) {
  UIViewController::viewDidDisappear(animated);
  SystemServices::shared().clearPendingDocumentPicker(this);
  if (!finished_) {
    // Taken off the screen by its presenter: as a cancel.
    answered_ = finished_ = true;
    // The strong reference keeps the picker alive until the queued block runs, since its presenter
    // may have let go of it by then. The delegate is read inside the block, so one cleared in the
    // meantime is not called.
    auto self = std::static_pointer_cast<UIDocumentPickerViewController>(shared_from_this());
    toolkitRuntime().mainQueue().async([self] {
      if (self->delegate != nullptr) {
        self->delegate->documentPickerWasCancelled(*self);
      }
    });
  }
}

void UIDocumentPickerViewController::finish(std::optional<std::vector<Url>> urls) {
  // The first answer wins; a later one, or one that arrives after the picker was taken off the
  // screen, is dropped.
  if (answered_) {
    return;
  }
  // Set before the dismissal below, because that leads to viewDidDisappear, which would otherwise
  // report a cancel as well.
  answered_ = finished_ = true;
  SystemServices::shared().clearPendingDocumentPicker(this);
  auto self = std::static_pointer_cast<UIDocumentPickerViewController>(shared_from_this());
  // The delegate hears once the picker has gone, so that it can present what comes next.
  const bool picked = urls.has_value();
  // Once value_or has run, a cancel and a pick of no files are both an empty vector, so picked
  // carries the difference.
  auto report = [self, picked, picks = std::move(urls).value_or(std::vector<Url>{})] {
    if (self->delegate == nullptr) {
      return;
    }
    if (picked) {
      self->delegate->documentPickerDidPickDocumentsAtURLs(*self, picks);
    } else {
      self->delegate->documentPickerWasCancelled(*self);
    }
  };
  // With no presenter there is nothing to dismiss. The report is queued, so the delegate is still
  // not called from inside finish.
  if (presentingViewController() == nullptr) {
    toolkitRuntime().mainQueue().async(std::move(report));
    return;
  }
  dismissViewControllerAnimated(true, std::move(report));
}

void UIDocumentPickerViewController::loadView() {
  const CGRect screen = UIScreen::mainScreen().bounds();
  auto root = std::make_shared<UIView>(screen);
  root->setBackgroundColor(UIColor::whiteColor());
  root->accessibilityIdentifier = "documentPicker";
  root->autoresizingMask = UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;
  setView(root);
  const CGFloat width = screen.size.width;

  // The picker owns the buttons and they hold these handlers, so a strong capture would form a
  // cycle that keeps the picker alive. shared_from_this also requires that a shared_ptr already
  // owns the picker.
  std::weak_ptr<UIDocumentPickerViewController> weak =
      std::static_pointer_cast<UIDocumentPickerViewController>(shared_from_this());
  auto title = std::make_shared<UILabel>(CGRectMake(80, 0, width - 160, kBarHeight));
  title->text = "Browse";
  title->font = UIFont::boldSystemFontOfSize(17);
  title->textAlignment = NSTextAlignment::center;
  title->autoresizingMask = UIViewAutoresizingFlexibleWidth;
  root->addSubview(title);

  auto cancel = UIButton::buttonWithType(UIButtonType::system);
  cancel->setTitle(std::string(kCancel), UIControlStateNormal);
  cancel->accessibilityIdentifier = "documentPicker.cancel";
  cancel->setFrame(CGRectMake(8, 6, 72, kBarHeight - 12));
  cancel->addTarget(
      [weak](UIControl&) {
        // The buttons can still be tapped while the dismissal animates, hence the check for an
        // earlier answer.
        if (auto picker = weak.lock(); picker != nullptr && !picker->isAnswered()) {
          SystemServices::shared().answerDocumentPicker(*picker, std::nullopt);
        }
      },
      UIControlEventTouchUpInside);
  root->addSubview(cancel);
  cancel_ = cancel;

  CGFloat y = kBarHeight;
  const auto files = offeredFiles();
  if (files.empty()) {
    auto none = std::make_shared<UILabel>(CGRectMake(0, y + 40, width, 24));
    none->text = "No Items";
    none->textColor = UIColor::grayColor();
    none->textAlignment = NSTextAlignment::center;
    none->autoresizingMask = UIViewAutoresizingFlexibleWidth;
    root->addSubview(none);
  }
  for (const auto& name : files) {
    auto row = UIButton::buttonWithType(UIButtonType::system);
    row->setTitle(name, UIControlStateNormal);
    row->setTitleColor(UIColor::blackColor(), UIControlStateNormal);
    row->accessibilityIdentifier = "documentPicker.file." + name;
    // Rows start below the bar and step by 44 points: the first at y 56, the second at 100. Each
    // is 43 high, which leaves a one-point gap.
    row->setFrame(CGRectMake(0, y, width, kRowHeight - 1));
    row->autoresizingMask = UIViewAutoresizingFlexibleWidth;
    row->addTarget(
        [weak, name](UIControl&) {
          if (auto picker = weak.lock(); picker != nullptr && !picker->isAnswered()) {
            SystemServices::shared().answerDocumentPicker(*picker, name);
          }
        },
        UIControlEventTouchUpInside);
    root->addSubview(row);
    buttons_.emplace_back(name, row);
    y += kRowHeight;
  }
}

}  // namespace tarsek::platform::uikit
