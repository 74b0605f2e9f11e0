#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/uikit/label.h"
#include "platform/uikit/progress_view.h"
#include "platform/uikit/view.h"

namespace tarsek::ui {

namespace uikit = platform::uikit;

// The panel a screen lays over its content while a backup, a restore or an upload runs: title,
// status line, progress bar, detail line and spinner, laid out for the width of its frame.
// Made with `std::make_shared<ProgressView>(frame)` on the main thread. Setters may be called
// from any thread: each queues work on the main queue that keeps the panel alive until it has
// run, and returns; they apply in call order. Accessors and the view tree are main thread only.
class ProgressView : public uikit::UIView {
 public:
  explicit ProgressView(const uikit::CGRect& frame);

  std::string className() const override { return "ProgressView"; }

  void setTitle(const std::string& title);
  void setStatus(const std::string& status);
  // Moves the bar to `progress` (0 to 1) with animation and writes the percentage,
  // "%.0f%%" of `progress` × 100, into the detail line.
  void setProgress(float progress);
  // Replaces the detail line, the percentage of `setProgress` included.
  void setDetail(const std::string& detail);
  // Starts (true) or stops the spinner; a stopped spinner is hidden.
  void showSpinner(bool show);
  // Empties the three texts, puts the bar at 0 without animation and stops the spinner.
  void reset();

  // The five parts, never null. Main thread.
  uikit::UILabel* titleLabel() const { return titleLabel_.get(); }
  uikit::UILabel* statusLabel() const { return statusLabel_.get(); }
  uikit::UIProgressView* progressBar() const { return progressBar_.get(); }
  uikit::UILabel* detailLabel() const { return detailLabel_.get(); }
  uikit::UIActivityIndicatorView* spinner() const { return spinner_.get(); }

 private:
  // Queues `work` on the main queue with the panel kept alive.
  void onMain(std::function<void(ProgressView&)> work);

  std::shared_ptr<uikit::UILabel> titleLabel_;
  std::shared_ptr<uikit::UILabel> statusLabel_;
  std::shared_ptr<uikit::UIProgressView> progressBar_;
  std::shared_ptr<uikit::UILabel> detailLabel_;
  std::shared_ptr<uikit::UIActivityIndicatorView> spinner_;
};

}  // namespace tarsek::ui
