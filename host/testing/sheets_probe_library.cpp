// A library for the device's browser tests, inserted into the host as libraries are: it opens
// the system sheets when asked by notification, as an application inside a host would, and
// writes one "sheets: ..." line on stderr for each answer the sheets give, so that a test
// driving the device's page reads what the application received.
//
//   TarsekSheetsProbeOpenDocumentPicker   presents the document picker (any file)
//   TarsekSheetsProbeShare                presents the share sheet with a text and a file of
//                                         the host's temporary folder, "shared.txt"
//   TarsekSheetsProbeOpenURL              asks the device to open kOpenedAddress
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/uikit/activity_view_controller.h"
#include "platform/uikit/application.h"
#include "platform/uikit/document_picker_view_controller.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"

namespace {

namespace uikit = tarsek::platform::uikit;

// A loopback address where nothing answers, so that following it reaches no network.
constexpr char kOpenedAddress[] = "http://127.0.0.1:9/opened-by-the-application?from=probe";

void report(const std::string& line) {
  std::fprintf(stderr, "sheets: %s\n", line.c_str());
  std::fflush(stderr);
}

// Presents `sheet` over the controller on top of the key window. A sheet that is still going
// away there (one answered a moment ago) is waited for: a controller being dismissed presents
// nothing.
void presentOnTop(const std::shared_ptr<uikit::UIViewController>& sheet) {
  auto window = uikit::UIApplication::sharedApplication().keyWindow();
  if (window == nullptr || window->rootViewController() == nullptr) {
    report("no controller to present from");
    return;
  }
  uikit::UIViewController* top = window->rootViewController().get();
  while (top->presentedViewController() != nullptr &&
         !top->presentedViewController()->isBeingDismissed()) {
    top = top->presentedViewController().get();
  }
  if (top->presentedViewController() != nullptr) {
    auto& runtime = uikit::toolkitRuntime();
    runtime.after(tarsek::platform::seconds(0.1), runtime.mainQueue(),
                  [sheet] { presentOnTop(sheet); });
    return;
  }
  top->presentViewController(sheet, true, nullptr);
}

class PickerDelegate : public uikit::UIDocumentPickerDelegate {
 public:
  void documentPickerDidPickDocumentsAtURLs(
      uikit::UIDocumentPickerViewController&,
      const std::vector<tarsek::platform::Url>& urls) override {
    for (const auto& url : urls) {
      std::ifstream file(url.path(), std::ios::binary);
      const std::string content{std::istreambuf_iterator<char>(file), {}};
      const std::string path = url.path();
      report("picked " + path.substr(path.rfind('/') + 1) + " " + content);
    }
  }
  void documentPickerWasCancelled(uikit::UIDocumentPickerViewController&) override {
    report("picker cancelled");
  }
};

PickerDelegate pickerDelegate;

void openPicker() {
  auto picker = std::make_shared<uikit::UIDocumentPickerViewController>(
      std::vector<std::string>{"public.data"}, uikit::UIDocumentPickerMode::import);
  picker->delegate = &pickerDelegate;
  presentOnTop(picker);
}

void share() {
  const auto* host = tarsek::platform::Host::current();
  if (host == nullptr) {
    report("no controller to present from");
    return;
  }
  std::filesystem::create_directories(host->temporaryDirectory());
  const std::string path = host->temporaryDirectory() + "/shared.txt";
  std::ofstream(path) << "shared by the application";
  auto sheet = std::make_shared<uikit::UIActivityViewController>(std::vector<uikit::ActivityItem>{
      uikit::ActivityItem("Lời nhắn"),
      uikit::ActivityItem(tarsek::platform::Url::fileUrlWithPath(path))});
  sheet->setCompletionWithItemsHandler([](const std::string& activityType, bool completed) {
    report("shared " + (activityType.empty() ? std::string("(cancelled)") : activityType) +
           (completed ? " completed" : " not completed"));
  });
  presentOnTop(sheet);
}

void sheetsProbeLoaded() {
  auto& center = uikit::toolkitNotificationCenter();
  center.addObserver("TarsekSheetsProbeOpenDocumentPicker", [](const auto&) { openPicker(); });
  center.addObserver("TarsekSheetsProbeShare", [](const auto&) { share(); });
  center.addObserver("TarsekSheetsProbeOpenURL", [](const auto&) {
    uikit::UIApplication::sharedApplication().openURL(
        *tarsek::platform::Url::fromString(kOpenedAddress), {},
        [](bool opened) { report(std::string("opened ") + (opened ? "yes" : "no")); });
  });
  report("loaded");
}

[[maybe_unused]] const bool kLoaded = (sheetsProbeLoaded(), true);

}  // namespace
