#pragma once

#include <memory>
#include <string>

#include "platform/uikit/view.h"

namespace tarsek::platform::uikit {

class UIScrollView;
class UIPanGestureRecognizer;

// Told when a scroll view's offset changes and when a drag of it begins and ends. Main
// thread; not kept alive by the view.
class UIScrollViewDelegate {
 public:
  virtual ~UIScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(UIScrollView& view) { (void)view; }
  virtual void scrollViewWillBeginDragging(UIScrollView& view) { (void)view; }
  // The content stops where the finger left it: `decelerate` is always false.
  virtual void scrollViewDidEndDragging(UIScrollView& view, bool decelerate) {
    (void)view, (void)decelerate;
  }
};

// What a drag of a scroll view does to the keyboard, with the platform's values: `onDrag`
// ends the editing in its window when a drag begins (interactive is taken as on drag).
enum class UIScrollViewKeyboardDismissMode { none = 0, onDrag = 1, interactive = 2 };

// A view whose content is larger than its bounds: `contentOffset` is the bounds' origin, the
// point of the content at the top left corner. Clips its content. One finger dragging over it
// (its own pan recogniser, which sees the touches of its subviews first) moves the content
// with the finger, clamped to the content (between zero and `maximumContentOffset`), and
// stops where the finger lifts. The drag begins once the finger has moved 10 points, along an
// axis the content can scroll in (mostly sideways over content that is not wider than the
// view, as a swipe over a table's row, is left to the views); the views under the finger
// are then told their touches were cancelled, so a button or row that the drag began on does
// not fire. Main thread only.
class UIScrollView : public UIView {
 public:
  explicit UIScrollView(const CGRect& frame = CGRectZero);
  std::string className() const override { return "UIScrollView"; }

  CGSize contentSize() const { return contentSize_; }
  void setContentSize(CGSize size);
  CGPoint contentOffset() const { return bounds().origin; }
  // Any offset is taken as given (as on the platform); `animated` moves the bounds over a
  // third of a second, the model value changing at once.
  void setContentOffset(CGPoint offset, bool animated = false);
  // The largest offset that still shows content: the content size less the bounds' size,
  // and never below zero.
  CGPoint maximumContentOffset() const;
  // Scrolls as little as needed (clamped to the content) for `rect` (content coordinates)
  // to show.
  void scrollRectToVisible(const CGRect& rect, bool animated);

  // False: dragging does not scroll (the touches go to the views).
  bool scrollEnabled = true;
  UIScrollViewDelegate* delegate = nullptr;  // may be null
  UIScrollViewKeyboardDismissMode keyboardDismissMode = UIScrollViewKeyboardDismissMode::none;
  // The recogniser that drags the content.
  UIPanGestureRecognizer& panGestureRecognizer() const { return *pan_; }
  // True from the start of a drag until the finger lifts.
  bool isDragging() const { return dragging_; }

  void addSnapshotFields(nlohmann::ordered_json& entry) const override;

 protected:
  // Called after the offset changed (the subclass lays out what now shows).
  virtual void didScroll() {}

 private:
  void handlePan();

  CGSize contentSize_{0, 0};
  std::shared_ptr<UIPanGestureRecognizer> pan_;
  CGPoint dragStart_;
  bool dragging_ = false;
};

}  // namespace tarsek::platform::uikit
