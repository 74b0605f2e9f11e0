#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/view_controller.h"
#include "platform/url.h"

namespace tarsek::platform::uikit {

class UIButton;
class UIDocumentPickerViewController;

// What the document picker tells its delegate once it has gone. Main thread.
class UIDocumentPickerDelegate {
 public:
  virtual ~UIDocumentPickerDelegate() = default;
  // The copies of the picked files, in the host's temporary folder.
  virtual void documentPickerDidPickDocumentsAtURLs(UIDocumentPickerViewController& picker,
                                                    const std::vector<Url>& urls) {
    (void)picker, (void)urls;
  }
  virtual void documentPickerWasCancelled(UIDocumentPickerViewController& picker) { (void)picker; }
};

enum class UIDocumentPickerMode { import = 0, open = 1, exportToService = 2, moveToService = 3 };

// The system document picker in import mode. Presented with `presentViewController`, it lists
// the files of the device's Files folder that conform to one of its document types
// ("public.data" and "public.item" take every file; "public.zip-archive",
// "com.pkware.zip-archive", "public.json", "public.plain-text" and "public.text" take their
// extensions; other types take nothing). While it is on screen it is the pending
// document-picker request of `SystemServices`, which the device (or a test) answers; a tap on
// a file's row or on "Cancel" answers it the same way. A pick copies the file into a folder of
// its own under the host's temporary folder; the picker dismisses itself, and once it has
// gone the delegate hears of the copy's URL, or of the cancel. Dismissed by its presenter, it
// counts as cancelled. Main thread only.
class UIDocumentPickerViewController : public UIViewController {
 public:
  UIDocumentPickerViewController(std::vector<std::string> documentTypes, UIDocumentPickerMode mode);
  ~UIDocumentPickerViewController() override;
  std::string className() const override { return "UIDocumentPickerViewController"; }

  const std::vector<std::string>& documentTypes() const { return documentTypes_; }
  UIDocumentPickerMode mode() const { return mode_; }
  // Not kept alive; may be null.
  UIDocumentPickerDelegate* delegate = nullptr;
  bool allowsMultipleSelection = false;

  // The names of the Files folder's files this picker offers, in name order (hidden files
  // left out); empty without a Files folder.
  std::vector<std::string> offeredFiles() const;
  // True when `name` conforms to one of the document types.
  bool accepts(const std::string& name) const;
  // The row of the file `name`; null before the view loads or when it lists no such file.
  std::shared_ptr<UIButton> buttonForFile(const std::string& name) const;
  // The "Cancel" button; null before the view loads.
  std::shared_ptr<UIButton> cancelButton() const { return cancel_; }

  // For `SystemServices`: ends the picker with the copies `urls`, or as cancelled (nullopt).
  void finish(std::optional<std::vector<Url>> urls);
  bool isAnswered() const { return answered_; }

 protected:
  void loadView() override;
  void viewWillAppear(bool animated) override;
  void viewDidDisappear(bool animated) override;

 private:
  std::vector<std::string> documentTypes_;
  UIDocumentPickerMode mode_;
  std::vector<std::pair<std::string, std::shared_ptr<UIButton>>> buttons_;
  std::shared_ptr<UIButton> cancel_;
  bool answered_ = false;
  bool finished_ = false;
};

}  // namespace tarsek::platform::uikit
