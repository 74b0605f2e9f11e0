#pragma once

// What the main screen's files share: the texts that more than one of its flows shows, the
// types of the flow skeleton, and the templates that run work off the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/uikit/alert_controller.h"
#include "tarsek/errors.h"
#include "ui/backup_view_controller.h"

namespace tarsek::ui {

namespace backup_screen {

inline constexpr const char* kSuccessTitle = "Thành công";
inline constexpr const char* kFailureTitle = "Thất bại";
inline constexpr const char* kOK = "OK";
inline constexpr const char* kCancel = "Hủy";
inline constexpr const char* kUnknownError = "Lỗi không xác định";
inline constexpr const char* kErrorTitle = "Lỗi!";

inline constexpr const char* kCloudNotConfiguredTitle = "Cloud chưa được cấu hình";
inline constexpr const char* kBusy =
    "Đang có thao tác sao lưu, khôi phục hoặc nhập khác đang chạy. "
    "Vui lòng đợi!";

inline constexpr const char* kRowRestore = "Khôi phục";
inline constexpr const char* kRowDelete = "Xóa";

inline constexpr const char* kUploadDoneTitle = "Hoàn thành!";

// The error's own description, else "Lỗi không xác định".
inline std::string describe(const Error& error) {
  return error.localizedDescription.empty() ? std::string(kUnknownError)
                                            : error.localizedDescription;
}

// An alert or action sheet in the dark appearance.
inline std::shared_ptr<platform::uikit::UIAlertController> makeAlert(
    const std::string& title, const std::string& message,
    platform::uikit::UIAlertControllerStyle style) {
  auto alert = platform::uikit::UIAlertController::alertControllerWithTitle(title, message, style);
  alert->overrideUserInterfaceStyle = platform::uikit::UIUserInterfaceStyle::dark;
  return alert;
}

// The progress callback a flow installs: a type of its own, so that a flow can tell at its end
// whether the manager still holds a flow's callback, and whose: the block it forwards to is
// shared, and its address names the flow.
struct FlowCallback {
  using Forward = std::function<void(const std::string&, float, const std::string&)>;
  std::shared_ptr<const Forward> forward;
  void operator()(const std::string& status, float progress, const std::string& detail) const {
    (*forward)(status, progress, detail);
  }
};

// What an engine call of a flow gave back.
struct Outcome {
  bool ok = false;
  Error error;
  std::string backupID;  // of the backup a creation made
};

}  // namespace backup_screen

// How a flow behind the progress panel ends: what the panel shows for 2 seconds after a
// success or 3 after a failure (always titled "Lỗi!"), and what follows once it has gone.
struct BackupViewController::PanelEnd {
  using Then = std::function<void(BackupViewController&)>;

  static PanelEnd succeeded(Then then) {
    PanelEnd end;
    end.ok = true;
    end.then = std::move(then);
    return end;
  }
  static PanelEnd failed(std::string status, Then then) {
    PanelEnd end;
    end.status = std::move(status);
    end.then = std::move(then);
    return end;
  }
  // A transfer that has come through: its title and status over a full bar.
  PanelEnd transferred(std::string doneTitle, std::string doneStatus) && {
    title = std::move(doneTitle);
    status = std::move(doneStatus);
    progress = 1.0f;
    return std::move(*this);
  }
  PanelEnd withDetail(std::string text) && {
    detail = std::move(text);
    return std::move(*this);
  }
  PanelEnd atProgress(float value) && {
    progress = value;
    return std::move(*this);
  }

  bool ok = false;
  // Each one absent leaves the panel's own.
  std::optional<std::string> title;
  std::optional<std::string> status;
  std::optional<float> progress;
  std::optional<std::string> detail;
  Then then;
};

template <class Result>
void BackupViewController::inBackground(std::function<Result()> work,
                                        std::function<void(BackupViewController&, Result)> done) {
  auto weak = weakSelf();
  auto& runtime = manager_->runtime();
  runtime.globalQueue().async(
      [&runtime, weak, work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<Result>(work());
        runtime.mainQueue().async([weak, result, done = std::move(done)] {
          if (auto self = weak.lock()) {
            done(*self, std::move(*result));
          }
        });
      });
}

template <class Result>
void BackupViewController::behindWaitingAlert(
    const std::string& title, std::function<Result()> work,
    std::function<void(BackupViewController&, Result)> then) {
  beginFlow();
  auto waiting = presentWaitingAlert(title);
  inBackground<Result>(std::move(work), [waiting, then = std::move(then)](
                                            BackupViewController& self, Result result) {
    waiting->dismissViewControllerAnimated(
        true, self.whileAlive([result = std::move(result), then](BackupViewController& me) {
          me.endFlow();
          then(me, result);
        }));
  });
}

}  // namespace tarsek::ui
