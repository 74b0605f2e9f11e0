#include "platform/uikit/system_services.h"

#include <algorithm>

#include "platform/file_manager.h"
#include "platform/host.h"
#include "platform/uikit/application.h"
#include "platform/uikit/keyboard.h"

namespace tarsek::platform::uikit {

namespace {
using json = nlohmann::ordered_json;
constexpr char kInboxFolder[] = "Inbox";
}  // namespace

bool isSingleComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string numberedName(const std::string& name, int number) {
  const auto dot = name.rfind('.');
  const std::string suffix = " " + std::to_string(number);
  if (dot == std::string::npos || dot == 0) {
    return name + suffix;
  }
  return name.substr(0, dot) + suffix + name.substr(dot);
}

SystemServices& SystemServices::shared() {
  static SystemServices* services = new SystemServices;  // process lifetime
  return *services;
}

std::string SystemServices::temporaryFolder() const {
  if (!temporaryFolder_.empty()) {
    return temporaryFolder_;
  }
  const Host* host = Host::current();
  return host != nullptr ? host->temporaryDirectory() : "";
}

void SystemServices::setPendingShare(UIActivityViewController* sheet) {
  share_ = sheet;
}

void SystemServices::clearPendingShare(const UIActivityViewController* sheet) {
  if (share_ == sheet) {
    share_ = nullptr;
  }
}

void SystemServices::setPendingDocumentPicker(UIDocumentPickerViewController* picker) {
  picker_ = picker;
}

void SystemServices::clearPendingDocumentPicker(const UIDocumentPickerViewController* picker) {
  if (picker_ == picker) {
    picker_ = nullptr;
  }
}

void SystemServices::reset() {
  filesFolder_.clear();
  temporaryFolder_.clear();
  share_ = nullptr;
  picker_ = nullptr;
  UIApplication::sharedApplication().forgetOpenedURLs();
  Keyboard::shared().reset();
  if (UIPasteboard::generalPasteboard().hasStrings()) {
    UIPasteboard::generalPasteboard().clear();
  }
}

std::optional<SystemServices::ShareRequest> SystemServices::pendingShare() const {
  if (share_ == nullptr) {
    return std::nullopt;
  }
  ShareRequest request;
  for (const auto& item : share_->activityItems()) {
    request.items.push_back({item.isFile() ? "file" : "text", item.displayName()});
  }
  request.activities = share_->offeredActivities();
  return request;
}

std::optional<SystemServices::DocumentPickerRequest> SystemServices::pendingDocumentPicker() const {
  if (picker_ == nullptr) {
    return std::nullopt;
  }
  return DocumentPickerRequest{picker_->documentTypes(), picker_->offeredFiles(),
                               picker_->allowsMultipleSelection};
}

bool SystemServices::answerShare(const std::string& activity, Error* error) {
  if (share_ == nullptr) {
    setError(error, system_errors::kNoRequest.error("No share sheet is waiting for an answer"));
    return false;
  }
  if (!activity.empty()) {
    const auto offered = share_->offeredActivities();
    if (std::find(offered.begin(), offered.end(), activity) == offered.end()) {
      setError(error, system_errors::kUnknownActivity.error("The share sheet does not offer \"" +
                                                            activity + "\""));
      return false;
    }
  }
  share_->perform(activity);
  return true;
}

bool SystemServices::answerDocumentPicker(const std::optional<std::string>& fileName,
                                          Error* error) {
  if (picker_ == nullptr) {
    setError(error, system_errors::kNoRequest.error("No document picker is waiting for an answer"));
    return false;
  }
  return answerDocumentPicker(*picker_, fileName, error);
}

bool SystemServices::answerDocumentPicker(UIDocumentPickerViewController& picker,
                                          const std::optional<std::string>& fileName,
                                          Error* error) {
  if (picker.isAnswered()) {
    setError(error, system_errors::kNoRequest.error("The document picker was answered already"));
    return false;
  }
  if (!fileName.has_value()) {
    picker.finish(std::nullopt);
    return true;
  }
  const std::string& name = *fileName;
  if (!isSingleComponent(name)) {
    setError(error, system_errors::kBadName);
    return false;
  }
  const auto offered = picker.offeredFiles();
  if (std::find(offered.begin(), offered.end(), name) == offered.end()) {
    setError(error, system_errors::kNoSuchFile.error("The document picker does not offer \"" +
                                                     name + "\""));
    return false;
  }
  const std::string temporary = temporaryFolder();
  if (temporary.empty()) {
    setError(error, system_errors::kCopyFailed.error("There is no temporary folder to copy to"));
    return false;
  }
  // Each pick gets a folder of its own, so that two picks of one name never meet.
  auto& files = PosixFileManager::shared();
  const std::string inbox = temporary + "/" + kInboxFolder;
  Error failure;
  if (!files.createDirectory(inbox, true, &failure)) {
    setError(error, system_errors::kCopyFailed.error(failure.localizedDescription));
    return false;
  }
  std::string folder;
  for (int number = 1;; ++number) {
    folder = inbox + "/" + std::to_string(number);
    if (!files.attributesOfItem(folder).has_value()) {
      break;
    }
  }
  const std::string copy = folder + "/" + name;
  if (!files.createDirectory(folder, false, &failure) ||
      !files.copyItem(filesFolder_ + "/" + name, copy, &failure)) {
    files.discardItem(folder);
    setError(error, system_errors::kCopyFailed.error(failure.localizedDescription));
    return false;
  }
  picker.finish(std::vector<Url>{Url::fileUrlWithPath(copy)});
  return true;
}

json SystemServices::snapshot() const {
  json system = json::object();
  const auto& opened = UIApplication::sharedApplication().openedURLs();
  if (!opened.empty()) {
    json urls = json::array();
    for (const auto& url : opened) {
      urls.push_back(url.absoluteString());
    }
    system["openedURLs"] = std::move(urls);
  }
  auto& pasteboard = UIPasteboard::generalPasteboard();
  if (pasteboard.hasStrings()) {
    system["pasteboard"] = pasteboard.string();
  }
  if (auto share = pendingShare(); share.has_value()) {
    json items = json::array();
    for (const auto& item : share->items) {
      items.push_back({{"kind", item.kind}, {"name", item.name}});
    }
    system["share"] = {{"items", std::move(items)}, {"activities", share->activities}};
  }
  if (auto picker = pendingDocumentPicker(); picker.has_value()) {
    json entry = {{"types", picker->documentTypes}, {"files", picker->files}};
    if (picker->allowsMultipleSelection) {
      entry["multiple"] = true;
    }
    system["documentPicker"] = std::move(entry);
  }
  if (auto keyboard = Keyboard::shared().snapshot(); !keyboard.is_null()) {
    system["keyboard"] = std::move(keyboard);
  }
  return system;
}

}  // namespace tarsek::platform::uikit
