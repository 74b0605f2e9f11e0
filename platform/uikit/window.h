#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "platform/uikit/event.h"
#include "platform/uikit/view.h"
#include "platform/uikit/view_controller.h"

namespace tarsek::platform::uikit {

class UIViewController;

using UIWindowLevel = double;
inline constexpr UIWindowLevel UIWindowLevelNormal = 0;
inline constexpr UIWindowLevel UIWindowLevelStatusBar = 1000;
inline constexpr UIWindowLevel UIWindowLevelAlert = 2000;

// A window: the root of a view tree on the screen, at a level (higher levels lie above), at
// most one of them key. A window starts hidden; the application lists it from creation to
// destruction. Events reach its views through `sendEvent:`, which goes through the method
// table (class "UIWindow", selector "sendEvent:") so that a replacement sees every event.
// Main thread only.
class UIWindow : public UIView {
 public:
  // A window with `frame` (screen points); the main screen's bounds when none is given.
  explicit UIWindow(std::optional<CGRect> frame = std::nullopt);
  ~UIWindow() override;

  std::string className() const override { return "UIWindow"; }

  UIWindowLevel windowLevel = UIWindowLevelNormal;

  bool isKeyWindow() const;
  // Makes this the key window (the previous key window resigns).
  void makeKeyWindow();
  // Shows the window and makes it key.
  void makeKeyAndVisible();
  // Hiding the key window resigns its key status.
  void setHidden(bool hidden) override;

  // The controller whose view fills the window; null until one is set. Setting one puts its
  // view into the window, at the back, sized to the window and following its size; the old
  // root's view leaves. While the window shows, the old root disappears and the new one
  // appears; a hidden window's root appears when the window is shown.
  std::shared_ptr<UIViewController> rootViewController() const { return root_; }
  void setRootViewController(std::shared_ptr<UIViewController> controller);

  // The view of this window that takes the keyboard's input; null when none.
  UIView* firstResponder() const;

  // The screen's safe-area insets; the window covers the whole screen.
  UIEdgeInsets safeAreaInsets() const;

  // Delivers `event` to this window's views: calls the method table's current
  // implementation of "sendEvent:".
  void sendEvent(UIEvent& event);

  // The original implementation of "sendEvent:": binds each beginning touch of the window to
  // the view the hit test finds (touches that hit nothing are dropped), lets the gesture
  // recognisers of that view and its ancestors see the touches first, then sends the touches
  // to the bound views, unless a recogniser that recognised took them.
  void sendEventOriginal(UIEvent& event);

  using SendEventImp = runtime::Imp<void(UIWindow&, UIEvent&)>;
  // The method table's entry; registered when the toolkit is loaded.
  static runtime::Method<void(UIWindow&, UIEvent&)>& sendEventMethod();

 private:
  friend class UIView;
  // The steps of sendEventOriginal. The window's touches of `event`, each beginning one bound
  // to its view and that view's recognisers.
  TouchSet bindTouches(UIEvent& event);
  // The recognisers bound to `mine`, each once, in the order the touches name them.
  static std::vector<std::shared_ptr<UIGestureRecognizer>> recognizersOf(const TouchSet& mine);
  static void sendToRecognizers(
      const std::vector<std::shared_ptr<UIGestureRecognizer>>& recognizers, const TouchSet& mine,
      UIEvent& event);
  static void sendToViews(const TouchSet& mine, UIEvent& event);
  std::shared_ptr<UIViewController> root_;
  std::weak_ptr<UIView> firstResponder_;
};

}  // namespace tarsek::platform::uikit
