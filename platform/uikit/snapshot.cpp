#include "platform/uikit/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/uikit/application.h"
#include "platform/uikit/font.h"
#include "platform/uikit/layer.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/system_services.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/view.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {

namespace {

using json = nlohmann::ordered_json;

double fixed(double value, double scale) {
  const double rounded = std::round(value * scale) / scale;
  return rounded == 0 ? 0 : rounded;  // no "-0"
}
double points(double value) {
  return fixed(value, 100);
}
double fraction(double value) {
  return fixed(value, 1000);
}

json rect(const CGRect& r) {
  return json::array(
      {points(r.origin.x), points(r.origin.y), points(r.size.width), points(r.size.height)});
}

json color(const UIColor& c) {
  return json::array({fraction(c.red), fraction(c.green), fraction(c.blue), fraction(c.alpha)});
}

json transform(const CGAffineTransform& t) {
  return json::array(
      {fraction(t.a), fraction(t.b), fraction(t.c), fraction(t.d), points(t.tx), points(t.ty)});
}

std::string orientationName(UIDeviceOrientation orientation) {
  switch (orientation) {
    case UIDeviceOrientation::portrait:
      return "portrait";
    case UIDeviceOrientation::portraitUpsideDown:
      return "portraitUpsideDown";
    case UIDeviceOrientation::landscapeLeft:
      return "landscapeLeft";
    case UIDeviceOrientation::landscapeRight:
      return "landscapeRight";
    case UIDeviceOrientation::faceUp:
      return "faceUp";
    case UIDeviceOrientation::faceDown:
      return "faceDown";
    case UIDeviceOrientation::unknown:
      break;
  }
  return "unknown";
}

std::string presentationName(UIModalPresentationStyle style) {
  switch (style) {
    case UIModalPresentationStyle::fullScreen:
      return "fullScreen";
    case UIModalPresentationStyle::pageSheet:
      return "pageSheet";
    case UIModalPresentationStyle::formSheet:
      return "formSheet";
    case UIModalPresentationStyle::currentContext:
      return "currentContext";
    case UIModalPresentationStyle::custom:
      return "custom";
    case UIModalPresentationStyle::overFullScreen:
      return "overFullScreen";
    case UIModalPresentationStyle::overCurrentContext:
      return "overCurrentContext";
    case UIModalPresentationStyle::popover:
      return "popover";
    case UIModalPresentationStyle::none:
      return "none";
    case UIModalPresentationStyle::automatic:
      break;
  }
  return "automatic";
}

// The map from a layer's own coordinates (presentation values) to its parent's.
CGAffineTransform toParent(CALayer& layer) {
  const CGRect b = layer.presentationBounds();
  const CGPoint c = layer.presentationPosition();
  CGAffineTransform t = CGAffineTransformMakeTranslation(-b.origin.x - b.size.width / 2,
                                                         -b.origin.y - b.size.height / 2);
  t = CGAffineTransformConcat(t, layer.presentationTransform());
  return CGAffineTransformConcat(t, CGAffineTransformMakeTranslation(c.x, c.y));
}

CGRect boxOf(const CGRect& bounds, const CGAffineTransform& t) {
  const CGPoint corners[] = {{bounds.minX(), bounds.minY()},
                             {bounds.maxX(), bounds.minY()},
                             {bounds.maxX(), bounds.maxY()},
                             {bounds.minX(), bounds.maxY()}};
  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  for (auto corner : corners) {
    const CGPoint p = CGPointApplyAffineTransform(corner, t);
    minX = std::fmin(minX, p.x);
    maxX = std::fmax(maxX, p.x);
    minY = std::fmin(minY, p.y);
    maxY = std::fmax(maxY, p.y);
  }
  return CGRectMake(minX, minY, maxX - minX, maxY - minY);
}

void addLayerFields(CALayer& layer, json& entry, bool isView) {
  const double alpha = layer.presentationOpacity();
  if (fraction(alpha) != 1) {
    entry["alpha"] = fraction(alpha);
  }
  if (layer.isHidden()) {
    entry["hidden"] = true;
  }
  const auto background = std::get<UIColor>(layer.presentationValue("backgroundColor"));
  if (layer.backgroundColor().has_value() || background != UIColor::clearColor()) {
    entry["background"] = color(background);
  }
  const CGAffineTransform t = layer.presentationTransform();
  if (!CGAffineTransformIsIdentity(t)) {
    entry["transform"] = transform(t);
  }
  if (layer.cornerRadius != 0) {
    entry["cornerRadius"] = points(layer.cornerRadius);
  }
  if (layer.masksToBounds) {
    entry["clips"] = true;
  }
  if (layer.borderWidth != 0) {
    entry["border"] = {{"width", points(layer.borderWidth)}, {"color", color(layer.borderColor)}};
  }
  if (layer.shadowOpacity != 0) {
    entry["shadow"] = {{"color", color(layer.shadowColor)},
                       {"opacity", fraction(layer.shadowOpacity)},
                       {"offset", json::array({points(layer.shadowOffset.width),
                                               points(layer.shadowOffset.height)})},
                       {"radius", points(layer.shadowRadius)}};
  }
  if (auto* shape = dynamic_cast<CAShapeLayer*>(&layer); shape != nullptr && !isView) {
    if (shape->path.has_value()) {
      entry["path"] = shape->path->svgPathData();
    }
    if (shape->fillColor.has_value()) {
      entry["fill"] = color(*shape->fillColor);
    }
    if (shape->strokeColor.has_value()) {
      entry["stroke"] = color(*shape->strokeColor);
    }
    if (shape->lineWidth != 1) {
      entry["lineWidth"] = points(shape->lineWidth);
    }
    if (shape->lineCap != kCALineCapButt) {
      entry["lineCap"] = shape->lineCap;
    }
    if (shape->strokeStart != 0) {
      entry["strokeStart"] = fraction(shape->strokeStart);
    }
    const double end = shape->presentationStrokeEnd();
    if (fraction(end) != 1) {
      entry["strokeEnd"] = fraction(end);
    }
  }
}

void addAnimations(CALayer& layer, json& entry, SteadyTime now) {
  const auto keys = layer.animationKeys();
  if (keys.empty()) {
    return;
  }
  json animations = json::array();
  for (const auto& key : keys) {
    const LayerAnimation* animation = layer.animationForKey(key);
    json item;
    item["key"] = key;
    item["progress"] = fraction(animation->timeFraction(now));
    if (!animation->transition.empty()) {
      item["transition"] = animation->transition;
    }
    if (std::isinf(animation->repeatCount)) {
      item["repeat"] = "forever";
    } else if (animation->repeatCount > 1) {
      item["repeat"] = animation->repeatCount;
    }
    animations.push_back(std::move(item));
  }
  entry["animations"] = std::move(animations);
}

// The entry of `layer` (a view's, or a plain one) whose parent maps to window points by
// `parentToWindow`.
// A window's own coordinates are the window points (`isWindow`).
json describe(CALayer& layer, const std::string& path, const CGAffineTransform& parentToWindow,
              SteadyTime now, bool isWindow = false) {
  UIView* view = layer.delegate();
  const CGAffineTransform toWindow = isWindow
                                         ? CGAffineTransformIdentity
                                         : CGAffineTransformConcat(toParent(layer), parentToWindow);
  json entry;
  entry["id"] = view != nullptr && !view->accessibilityIdentifier.empty()
                    ? view->accessibilityIdentifier
                    : path;
  entry["kind"] = view != nullptr ? view->className() : layer.className();
  entry["frame"] = rect(boxOf(layer.presentationBounds(), toWindow));
  addLayerFields(layer, entry, view != nullptr);
  if (view != nullptr) {
    if (view->tag != 0) {
      entry["tag"] = view->tag;
    }
    if (!view->userInteractionEnabled) {
      entry["interaction"] = false;
    }
    view->addSnapshotFields(entry);
    // The root view of a controller says whose it is, how it was presented and its style.
    if (auto* controller = dynamic_cast<UIViewController*>(view->nextResponder());
        controller != nullptr && controller->viewIfLoaded().get() == view) {
      entry["controller"] = controller->className();
      if (!controller->title().empty()) {
        entry["controllerTitle"] = controller->title();
      }
      if (controller->presentingViewController() != nullptr) {
        entry["presentation"] = presentationName(controller->effectivePresentationStyle());
      }
      if (controller->userInterfaceStyle() == UIUserInterfaceStyle::dark) {
        entry["interfaceStyle"] = "dark";
      }
    }
  }
  addAnimations(layer, entry, now);
  if (layer.zPosition != 0) {
    entry["zPosition"] = points(layer.zPosition);
  }
  // Back to front, as the page draws them; each keeps the path of its place in the list.
  json children = json::array();
  const auto& listed = layer.sublayers();
  for (const auto& sublayer : layer.sublayersInDrawingOrder()) {
    const auto index =
        static_cast<size_t>(std::find(listed.begin(), listed.end(), sublayer) - listed.begin());
    children.push_back(describe(*sublayer, path + "/" + std::to_string(index), toWindow, now));
  }
  if (!children.empty()) {
    entry["children"] = std::move(children);
  }
  return entry;
}

}  // namespace

double snapshotPoints(double value) {
  return points(value);
}
double snapshotFraction(double value) {
  return fraction(value);
}
json snapshotColor(const UIColor& c) {
  return color(c);
}
json snapshotFont(const UIFont& font) {
  return {{"name", font.fontName}, {"size", points(font.pointSize)}};
}

json screenSnapshot() {
  const SteadyTime now = toolkitRuntime().clock().uptime();
  const auto& screen = UIScreen::mainScreen();
  const auto& device = UIDevice::currentDevice();
  const UIEdgeInsets safe = screen.safeAreaInsets();
  json snapshot;
  snapshot["time"] = fraction(std::chrono::duration<double>(now.time_since_epoch()).count());
  snapshot["screen"] = {
      {"width", points(screen.bounds().size.width)},
      {"height", points(screen.bounds().size.height)},
      {"scale", screen.scale()},
      {"idiom", device.userInterfaceIdiom() == UIUserInterfaceIdiom::pad ? "pad" : "phone"},
      {"orientation", orientationName(device.orientation())},
      {"safeArea", json::array({points(safe.top), points(safe.left), points(safe.bottom),
                                points(safe.right)})}};
  json windows = json::array();
  size_t index = 0;
  for (const auto& window : UIApplication::sharedApplication().windows()) {
    const std::string path = "w" + std::to_string(index++);
    json entry;
    if (window->isHidden()) {
      entry["id"] =
          window->accessibilityIdentifier.empty() ? path : window->accessibilityIdentifier;
      entry["kind"] = window->className();
      entry["hidden"] = true;
    } else {
      // A window's frame is on the screen; its content is in its own points.
      entry = describe(window->layer(), path, CGAffineTransformIdentity, now, true);
      entry["frame"] = rect(window->frame());
    }
    // Level and key status before the content, so that they read with the window's frame.
    json children;
    if (entry.contains("children")) {
      children = std::move(entry["children"]);
      entry.erase("children");
    }
    if (window->windowLevel != UIWindowLevelNormal) {
      entry["level"] = window->windowLevel;
    }
    if (window->isKeyWindow()) {
      entry["key"] = true;
    }
    if (!children.is_null()) {
      entry["children"] = std::move(children);
    }
    windows.push_back(std::move(entry));
  }
  snapshot["windows"] = std::move(windows);
  snapshot["system"] = SystemServices::shared().snapshot();
  return snapshot;
}

std::string snapshotText(const nlohmann::ordered_json& document, int indent) {
  return document.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string snapshotText(const nlohmann::json& document, int indent) {
  return document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarsek::platform::uikit
