#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/uikit/image.h"
#include "platform/uikit/image_view.h"
#include "platform/uikit/label.h"
#include "platform/uikit/layer.h"
#include "platform/uikit/view.h"
#include "platform/uikit/window.h"

namespace tarsek::ui {

namespace uikit = platform::uikit;

// A window that lets every touch through to the windows below it except those on the views
// it holds above its root view: the hit test answers nothing where it would answer the window
// itself or its root controller's view. Main thread only.
class PassThroughWindow : public uikit::UIWindow {
 public:
  using UIWindow::UIWindow;

  std::string className() const override { return "PassThroughWindow"; }

  std::shared_ptr<uikit::UIView> hitTest(uikit::CGPoint point, uikit::UIEvent* event) override;

  // The view the window is there for; held weakly and not consulted by the hit test.
  std::weak_ptr<uikit::UIView> targetView;
};

// The round indicator that floats above the host's interface while an automatic backup runs:
// a ring and a percentage, in a backup look (archive box on dark blue, orange ring) or an
// upload look (cloud on purple, green ring). It lives in a `PassThroughWindow` of its own above
// the alert level, can be dragged (let go in an outer third, it snaps to that side) and
// answers a tap.
//
// Any thread: each call queues one task on the main queue and returns; changes apply there
// in call order. Showing makes its window key for 0.1 seconds, then the window that had key
// status gets it back, so the host keeps its keyboard focus. Mode, ring value, label, place
// and tap handler stay from one show to the next.
class FloatingBackupIndicator : public uikit::UIView {
 public:
  // The side of the indicator, in points.
  static constexpr uikit::CGFloat kSize = 70;

  // A hidden indicator with its look and gestures. The process uses `sharedIndicator`; tests
  // make their own with `std::make_shared`. Main thread.
  FloatingBackupIndicator();
  ~FloatingBackupIndicator() override;

  // The one indicator of the process, made on first use (thread-safe); it lives as long as
  // the process.
  static FloatingBackupIndicator& sharedIndicator();

  std::string className() const override { return "FloatingBackupIndicator"; }

  // Shows the indicator (fading in over 0.3 seconds), the first time near the top right
  // corner of the screen, later where it was left. `title` is not displayed.
  void showWithTitle(const std::string& title);
  // Fades the indicator out over 0.3 seconds, then hides it and its window.
  void hide();
  // With `progress` in [0, 1]: moves the ring to it in 0.3 seconds and shows the rounded
  // percentage. Outside that range: shows `status` instead and leaves the ring as it is.
  void updateStatus(const std::string& status, float progress);
  // The upload look, turning the icon with a flip from the left.
  void switchToUploadMode();
  // The backup look, turning the icon with a flip from the right.
  void switchToBackupMode();
  // What a tap calls on the main thread; copied; may be null (a tap then only shrinks and
  // grows the indicator).
  void setTapHandler(std::function<void()> handler);

  // The parts, for the snapshot and tests. Main thread.
  uikit::UIView* containerView() const { return containerView_.get(); }
  uikit::CAShapeLayer* backgroundRingLayer() const { return backgroundRingLayer_.get(); }
  uikit::CAShapeLayer* progressRingLayer() const { return progressRingLayer_.get(); }
  uikit::UIImageView* iconView() const { return iconView_.get(); }
  uikit::UILabel* progressLabel() const { return progressLabel_.get(); }
  const std::shared_ptr<uikit::UIImage>& backupIcon() const { return backupIcon_; }
  const std::shared_ptr<uikit::UIImage>& uploadIcon() const { return uploadIcon_; }
  // Null until the first show.
  PassThroughWindow* indicatorWindow() const { return indicatorWindow_.get(); }

 private:
  void setupUI();
  void setupGestures();
  void handlePan(uikit::UIGestureRecognizer& recognizer);
  void handleTap(uikit::UIGestureRecognizer& recognizer);
  // Queues `work` on the main queue with the indicator kept alive.
  void onMain(std::function<void(FloatingBackupIndicator&)> work);
  void showOnMain();
  void switchMode(bool upload);

  std::shared_ptr<uikit::UIView> containerView_;
  std::shared_ptr<uikit::CAShapeLayer> backgroundRingLayer_;
  std::shared_ptr<uikit::CAShapeLayer> progressRingLayer_;
  std::shared_ptr<uikit::UIImageView> iconView_;
  std::shared_ptr<uikit::UILabel> progressLabel_;
  std::shared_ptr<uikit::UIImage> backupIcon_;
  std::shared_ptr<uikit::UIImage> uploadIcon_;
  std::shared_ptr<PassThroughWindow> indicatorWindow_;
  std::function<void()> tapHandler_;
  uikit::CGPoint initialCenter_;
  // The window that was key when the indicator's window took key status; it gets it back.
  std::weak_ptr<uikit::UIWindow> previousKeyWindow_;
};

}  // namespace tarsek::ui
