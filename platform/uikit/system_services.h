#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/uikit/activity_view_controller.h"
#include "platform/uikit/document_picker_view_controller.h"
#include "platform/uikit/pasteboard.h"

namespace tarsek::platform::uikit {

// The failures of answering the system sheets, in the domain "SystemServices".
namespace system_errors {
inline constexpr ErrorKind kNoRequest{"SystemServices", 1, "No such request is pending"};
inline constexpr ErrorKind kUnknownActivity{"SystemServices", 2,
                                            "The share sheet does not offer this activity"};
inline constexpr ErrorKind kBadName{"SystemServices", 3,
                                    "A file name must be one plain path component"};
inline constexpr ErrorKind kNoSuchFile{"SystemServices", 4,
                                       "The document picker does not offer this file"};
inline constexpr ErrorKind kCopyFailed{"SystemServices", 5, "The file could not be copied"};
}  // namespace system_errors

// The device's side of the system sheets: where "Save to Files" writes and what the document
// picker lists, the share sheet and document picker waiting for an answer, and the answers.
// The simulated device answers from its page; tests answer through the test API. One per
// process. Main thread only.
class SystemServices {
 public:
  static SystemServices& shared();

  // The device's Files folder; empty: the device has none (no "Save to Files", an empty
  // picker).
  void setFilesFolder(std::string path) { filesFolder_ = std::move(path); }
  const std::string& filesFolder() const { return filesFolder_; }
  // Where picked files are copied to: this folder when set, else the current host's
  // temporary folder; empty when there is neither.
  void setTemporaryFolder(std::string path) { temporaryFolder_ = std::move(path); }
  std::string temporaryFolder() const;

  // The share sheet on screen that waits for an answer.
  struct ShareRequest {
    struct Item {
      std::string kind;  // "file" or "text"
      std::string name;  // the file's name, or the text
    };
    std::vector<Item> items;
    std::vector<std::string> activities;  // the shown names, "Save to Files" and/or "Copy"
  };
  std::optional<ShareRequest> pendingShare() const;
  // The document picker on screen that waits for an answer.
  struct DocumentPickerRequest {
    std::vector<std::string> documentTypes;
    std::vector<std::string> files;  // the names it offers
    bool allowsMultipleSelection = false;
  };
  std::optional<DocumentPickerRequest> pendingDocumentPicker() const;

  // Answers the pending share sheet with one of its activities, or "" for cancel. False, with
  // `error` and nothing changed, when no share sheet waits or it does not offer `activity`.
  bool answerShare(const std::string& activity, Error* error = nullptr);
  // Answers the pending document picker with the file `fileName` of the Files folder, or
  // cancels it (nullopt). False, with `error` and nothing changed, when no picker waits, the
  // name is not one plain component (empty, ".", "..", a "/" or a NUL in it), the picker
  // does not offer it, or it cannot be copied (no temporary folder, a copy that fails).
  bool answerDocumentPicker(const std::optional<std::string>& fileName, Error* error = nullptr);
  // The same answer given to `picker` itself (its own rows and its "Cancel" button), whether
  // it is the pending one or not.
  bool answerDocumentPicker(UIDocumentPickerViewController& picker,
                            const std::optional<std::string>& fileName, Error* error = nullptr);

  // The "system" object of the screen snapshot: "openedURLs", "pasteboard", "share",
  // "documentPicker" and "keyboard" (`Keyboard::snapshot`), each left out when there is
  // nothing to show.
  nlohmann::ordered_json snapshot() const;

  // For the sheets: they are pending while on screen and unanswered.
  void setPendingShare(UIActivityViewController* sheet);
  void clearPendingShare(const UIActivityViewController* sheet);
  void setPendingDocumentPicker(UIDocumentPickerViewController* picker);
  void clearPendingDocumentPicker(const UIDocumentPickerViewController* picker);
  UIActivityViewController* pendingShareSheet() const { return share_; }
  UIDocumentPickerViewController* pendingPicker() const { return picker_; }

  // Forgets the folders, the pending sheets (their handlers do not run) and the addresses
  // opened, puts the keyboard down and empties the pasteboard: a device as it starts. For test
  // set-up and tear-down.
  void reset();

 private:
  SystemServices() = default;

  std::string filesFolder_;
  std::string temporaryFolder_;
  UIActivityViewController* share_ = nullptr;
  UIDocumentPickerViewController* picker_ = nullptr;
};

// True when `name` is one plain path component: not empty, not "." or "..", without "/" or
// NUL.
bool isSingleComponent(const std::string& name);
// `name` with " <n>" before its extension (the part from its last "." that is not its first
// character): "a.zip" with 2 is "a 2.zip", "notes" is "notes 2".
std::string numberedName(const std::string& name, int number);

}  // namespace tarsek::platform::uikit
