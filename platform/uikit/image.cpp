/*
 * Records drawing instead of painting pixels: imageWithActions makes a context current for the
 * thread, runs the caller's actions on it and moves the operations they recorded into a new image.
 * Outside such a call, current() is null.
 */
#include "platform/uikit/image.h"

namespace tarsek::platform::uikit {

namespace {
// Renderers may nest (an image drawn while drawing another); each restores the outer one.
thread_local UIGraphicsImageRendererContext* currentContext = nullptr;
}  // namespace

UIGraphicsImageRendererContext* UIGraphicsImageRendererContext::current() {
  return currentContext;
}

void UIGraphicsImageRendererContext::fillRect(const CGRect& rect) {
  record(UIBezierPath::bezierPathWithRect(rect), DrawingOperation::Mode::fill);
}

void UIGraphicsImageRendererContext::record(const UIBezierPath& path, DrawingOperation::Mode mode) {
  // Operations are appended in call order, each with fill_ or stroke_ chosen by its mode.
  operations_.push_back({mode, path, mode == DrawingOperation::Mode::fill ? fill_ : stroke_});
}

std::shared_ptr<UIImage> UIGraphicsImageRenderer::imageWithActions(
    const std::function<void(UIGraphicsImageRendererContext&)>& actions) const {
  UIGraphicsImageRendererContext context;
  UIGraphicsImageRendererContext* outer = currentContext;
  currentContext = &context;
  // The destructor restores the outer context even if an action throws, so currentContext never
  // points at a destroyed context.
  struct Restore {
    UIGraphicsImageRendererContext* outer;
    ~Restore() { currentContext = outer; }
  } restore{outer};
  actions(context);
  return std::make_shared<UIImage>(size_, std::move(context.operations_));
}

}  // namespace tarsek::platform::uikit
