#pragma once

#include <memory>

#include "platform/uikit/geometry.h"

namespace tarsek::platform::uikit {

class UIView;
class UIBarButtonItem;

// The sides an arrow of a popover may point from, a set of flags with the platform's values;
// none (0) puts the popover over the centre of its anchor, with no arrow.
enum UIPopoverArrowDirection : unsigned long {
  UIPopoverArrowDirectionUp = 1 << 0,
  UIPopoverArrowDirectionDown = 1 << 1,
  UIPopoverArrowDirectionLeft = 1 << 2,
  UIPopoverArrowDirectionRight = 1 << 3,
  UIPopoverArrowDirectionAny = 0xF,
};

// Where a popover points on a tablet: a rectangle of a view, or a bar button item's button.
// Main thread only.
struct UIPopoverPresentationController {
  UIView* sourceView = nullptr;  // not kept alive; may be null
  CGRect sourceRect = CGRectZero;
  // Takes the place of `sourceView` and `sourceRect` when set: the popover points at the
  // button that shows the item in its bar. Not kept alive.
  std::weak_ptr<UIBarButtonItem> barButtonItem;
  unsigned long permittedArrowDirections = UIPopoverArrowDirectionAny;

  // The arrow's side: the popover goes below its anchor when there is room, else above. Only
  // meaningful once `placeBox` has run with arrows permitted.
  bool pointsUp() const { return pointsUp_; }
  // Whether the popover shows an arrow at all (some direction is permitted).
  bool hasArrow() const { return permittedArrowDirections != 0; }
  // True when it has somewhere to point: a source view, or a bar button item on screen.
  bool hasAnchor() const;

  // The frame, in screen points, of a box of `size` shown as this popover: below the anchor
  // when it fits, else above (recording which in `pointsUp`), kept on the screen sideways;
  // centred on the anchor when no arrow is permitted. Needs an anchor in a window; with none,
  // the box is centred on the screen.
  CGRect placeBox(CGSize size);

 private:
  bool pointsUp_ = true;
};

}  // namespace tarsek::platform::uikit
