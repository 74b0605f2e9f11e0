#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/event.h"
#include "platform/uikit/geometry.h"

namespace tarsek::platform::uikit {

class UIView;

enum class UIGestureRecognizerState { possible, began, changed, ended, cancelled, failed };
inline constexpr UIGestureRecognizerState UIGestureRecognizerStateRecognized =
    UIGestureRecognizerState::ended;

// Watches the touches of its view (and of the view's subviews) before the views get them, and
// calls its actions as its state changes: a discrete recogniser once, at recognized; a
// continuous one at began, every changed, and at ended or cancelled. Once a recogniser has
// recognised, with `cancelsTouchesInView` the view the touches are bound to is told they were
// cancelled and gets no more of them. A recogniser is back at possible once all its touches
// have lifted. Main thread only.
class UIGestureRecognizer : public std::enable_shared_from_this<UIGestureRecognizer> {
 public:
  using Action = std::function<void(UIGestureRecognizer&)>;

  explicit UIGestureRecognizer(Action action = {});
  virtual ~UIGestureRecognizer() = default;
  UIGestureRecognizer(const UIGestureRecognizer&) = delete;
  UIGestureRecognizer& operator=(const UIGestureRecognizer&) = delete;

  virtual std::string className() const { return "UIGestureRecognizer"; }

  void addTarget(Action action);
  UIGestureRecognizerState state() const { return state_; }
  UIView* view() const { return view_; }
  bool enabled = true;
  bool cancelsTouchesInView = true;
  // Asked when a continuous recogniser is about to begin (as the platform's delegate is
  // asked `gestureRecognizerShouldBegin:`); false makes it fail, so the touches stay with the
  // views. May be null: it begins.
  std::function<bool(UIGestureRecognizer&)> shouldBegin;
  size_t numberOfTouches() const { return touches_.size(); }
  // The centre of its touches in `view`'s coordinates (null: the window's).
  CGPoint locationInView(const UIView* view) const;

  // Called by the window with the touches of an event that concern this recogniser.
  void handleTouches(const TouchSet& touches, UITouchPhase phase, UIEvent& event);
  // Back to possible when it has finished and none of its touches is down. Called by the
  // window after each event.
  void resetIfIdle();

 protected:
  virtual void touchesBegan(const TouchSet& touches, UIEvent& event) = 0;
  virtual void touchesMoved(const TouchSet& touches, UIEvent& event) = 0;
  virtual void touchesEnded(const TouchSet& touches, UIEvent& event) = 0;
  virtual void touchesCancelled(const TouchSet& touches, UIEvent& event);
  virtual void reset() {}
  // Moves to `state` and calls the actions when the platform would.
  void setState(UIGestureRecognizerState state);
  // The touches it follows, down now.
  const TouchSet& touches() const { return touches_; }
  // The centre of the touches it follows, in window coordinates.
  CGPoint centroidInWindow() const;

 private:
  friend class UIView;
  UIView* view_ = nullptr;
  UIGestureRecognizerState state_ = UIGestureRecognizerState::possible;
  std::vector<Action> actions_;
  TouchSet touches_;
};

// Recognises a tap: the required number of fingers down and up again without moving more
// than 10 points. Discrete.
class UITapGestureRecognizer final : public UIGestureRecognizer {
 public:
  using UIGestureRecognizer::UIGestureRecognizer;
  std::string className() const override { return "UITapGestureRecognizer"; }
  size_t numberOfTouchesRequired = 1;

 protected:
  void touchesBegan(const TouchSet& touches, UIEvent& event) override;
  void touchesMoved(const TouchSet& touches, UIEvent& event) override;
  void touchesEnded(const TouchSet& touches, UIEvent& event) override;
  void reset() override { downCount_ = 0; }

 private:
  CGPoint start_;
  size_t downCount_ = 0;
};

// Recognises a drag: began once the touches' centre has moved 10 points from where they went
// down, changed on every move after, ended when they lift. The translation counts from where
// the touches went down. Continuous.
class UIPanGestureRecognizer final : public UIGestureRecognizer {
 public:
  using UIGestureRecognizer::UIGestureRecognizer;
  std::string className() const override { return "UIPanGestureRecognizer"; }
  size_t minimumNumberOfTouches = 1;

  // How far the touches' centre has moved, in `view`'s coordinates (null: the window's).
  CGPoint translationInView(const UIView* view) const;
  // Makes the translation read `translation` from here on.
  void setTranslation(CGPoint translation, const UIView* view);

 protected:
  void touchesBegan(const TouchSet& touches, UIEvent& event) override;
  void touchesMoved(const TouchSet& touches, UIEvent& event) override;
  void touchesEnded(const TouchSet& touches, UIEvent& event) override;
  void reset() override { startSet_ = false; }

 private:
  CGPoint start_;  // window coordinates
  bool startSet_ = false;
};

}  // namespace tarsek::platform::uikit
