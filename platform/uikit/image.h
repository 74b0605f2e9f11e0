#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/uikit/bezier_path.h"
#include "platform/uikit/color.h"
#include "platform/uikit/geometry.h"

namespace tarsek::platform::uikit {

// One fill or stroke of a path, in image points, as recorded by a renderer.
struct DrawingOperation {
  enum class Mode { fill, stroke };
  Mode mode = Mode::fill;
  UIBezierPath path;  // with its line width, cap and join
  UIColor color;
  friend bool operator==(const DrawingOperation&, const DrawingOperation&) = default;
};

// An image: a size in points and the drawing that makes it, kept as vector paths so that the
// device's page can draw it at any scale and tests can read what was drawn. Immutable; shared
// by pointer as the platform shares images.
class UIImage {
 public:
  UIImage(CGSize size, std::vector<DrawingOperation> operations)
      : size_(size), operations_(std::move(operations)) {}

  CGSize size() const { return size_; }
  const std::vector<DrawingOperation>& operations() const { return operations_; }

 private:
  CGSize size_;
  std::vector<DrawingOperation> operations_;
};

// The drawing state while a renderer's actions run: the current fill and stroke colours (set
// by `setFill` and `setStroke`) and what was drawn so far. Main thread, inside the actions.
class UIGraphicsImageRendererContext {
 public:
  // The context of the actions running on this thread; null outside them.
  static UIGraphicsImageRendererContext* current();

  void setFill(const UIColor& color) { fill_ = color; }
  void setStroke(const UIColor& color) { stroke_ = color; }
  // Fills `rect` with the fill colour.
  void fillRect(const CGRect& rect);
  void record(const UIBezierPath& path, DrawingOperation::Mode mode);

 private:
  friend class UIGraphicsImageRenderer;
  UIColor fill_ = UIColor::blackColor();
  UIColor stroke_ = UIColor::blackColor();
  std::vector<DrawingOperation> operations_;
};

// Draws an image of a fixed size: the actions fill and stroke paths (`UIBezierPath::fill`,
// `stroke`, `fillRect`) in colours set with `setFill` and `setStroke`, as with the platform's
// renderer; each is recorded in order. Main thread.
class UIGraphicsImageRenderer {
 public:
  explicit UIGraphicsImageRenderer(CGSize size) : size_(size) {}

  std::shared_ptr<UIImage> imageWithActions(
      const std::function<void(UIGraphicsImageRendererContext&)>& actions) const;

 private:
  CGSize size_;
};

}  // namespace tarsek::platform::uikit
