#pragma once

#include <string>

#include "platform/uikit/view.h"

namespace tarsek::platform::uikit {

class UIScrollView;

// Told when a scroll view's offset changes. Main thread; not kept alive by the view.
class UIScrollViewDelegate {
 public:
  virtual ~UIScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(UIScrollView& view) { (void)view; }
};

// A view whose content is larger than its bounds: `contentOffset` is the bounds' origin, the
// point of the content at the top left corner. Clips its content. Main thread only.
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

  bool scrollEnabled = true;
  UIScrollViewDelegate* delegate = nullptr;  // may be null

  void addSnapshotFields(nlohmann::ordered_json& entry) const override;

 protected:
  // Called after the offset changed (the subclass lays out what now shows).
  virtual void didScroll() {}

 private:
  CGSize contentSize_{0, 0};
};

}  // namespace tarsek::platform::uikit
