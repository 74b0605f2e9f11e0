#include "overlays/floating_backup_indicator.h"

#include <algorithm>
#include <cstdio>
#include <numbers>

#include "platform/uikit/animation.h"
#include "platform/uikit/application.h"
#include "platform/uikit/bezier_path.h"
#include "platform/uikit/font.h"
#include "platform/uikit/gesture_recognizer.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/view_controller.h"

namespace tarsek::ui {

using uikit::CGFloat;
using uikit::CGPoint;
using uikit::CGRectMake;
using uikit::UIBezierPath;
using uikit::UIColor;
using uikit::UIView;

namespace {

// The two looks.
const UIColor kBackupBackground = UIColor::colorWithRed(0.15, 0.15, 0.2, 0.95);
const UIColor kUploadBackground = UIColor::colorWithRed(0.6, 0.2, 0.8, 0.95);
const UIColor kBackupRing = UIColor::colorWithRed(1.0, 0.6, 0.0, 1.0);
const UIColor kUploadRing = UIColor::colorWithRed(0.2, 0.8, 0.4, 1.0);

constexpr CGFloat kEdgeMargin = 10;  // from the side and bottom edges while dragged
constexpr CGFloat kTopMargin = 50;   // keeps the indicator below the status bar
constexpr double kFadeSeconds = 0.3;
constexpr double kKeyHandBackSeconds = 0.1;

std::string percentText(float progress) {
  char text[32];
  // Single precision, as the caller's value: 0.456 × 100 rounds to 46.
  const float percent = progress * 100.0f;
  std::snprintf(text, sizeof text, "%.0f%%", static_cast<double>(percent));
  return text;
}

void strokeRound(UIBezierPath& path, CGFloat width) {
  path.lineWidth = width;
  path.lineCapStyle = uikit::CGLineCap::round;
  path.lineJoinStyle = uikit::CGLineJoin::round;
  path.stroke();
}

// An archive box: a filled rounded body, a closed curved lid over it and an arrow pointing
// down into it.
std::shared_ptr<uikit::UIImage> drawBackupIcon() {
  uikit::UIGraphicsImageRenderer renderer({40, 40});
  return renderer.imageWithActions([](uikit::UIGraphicsImageRendererContext& context) {
    context.setFill(UIColor::whiteColor());
    context.setStroke(UIColor::whiteColor());
    UIBezierPath::bezierPathWithRoundedRect(CGRectMake(8, 21, 24, 15), 3).fill();

    UIBezierPath lid;
    lid.moveToPoint({6, 19});
    lid.addCurveToPoint({34, 19}, {10, 13}, {30, 13});
    lid.closePath();
    strokeRound(lid, 2);

    UIBezierPath arrow;
    arrow.moveToPoint({20, 2});
    arrow.addLineToPoint({20, 11});
    arrow.moveToPoint({16, 7});
    arrow.addLineToPoint({20, 11});
    arrow.addLineToPoint({24, 7});
    strokeRound(arrow, 2);
  });
}

// A cloud of three filled circles, the larger one in the middle, and an arrow pointing up
// into it from below.
std::shared_ptr<uikit::UIImage> drawUploadIcon() {
  uikit::UIGraphicsImageRenderer renderer({40, 40});
  return renderer.imageWithActions([](uikit::UIGraphicsImageRendererContext& context) {
    context.setFill(UIColor::whiteColor());
    context.setStroke(UIColor::whiteColor());
    UIBezierPath::bezierPathWithArcCenter({20, 16}, 7, 0, 2 * std::numbers::pi, true).fill();
    UIBezierPath::bezierPathWithArcCenter({11, 20}, 5, 0, 2 * std::numbers::pi, true).fill();
    UIBezierPath::bezierPathWithArcCenter({29, 20}, 5, 0, 2 * std::numbers::pi, true).fill();

    UIBezierPath arrow;
    arrow.moveToPoint({20, 38});
    arrow.addLineToPoint({20, 27});
    arrow.moveToPoint({15.5, 31.5});
    arrow.addLineToPoint({20, 27});
    arrow.addLineToPoint({24.5, 31.5});
    strokeRound(arrow, 2.5);
  });
}

std::shared_ptr<uikit::CAShapeLayer> ringLayer(const UIColor& color, const uikit::CGRect& frame) {
  auto ring = uikit::CAShapeLayer::layer();
  // One full turn starting at the top, so that strokeEnd grows clockwise from twelve o'clock.
  ring->path = UIBezierPath::bezierPathWithArcCenter({35, 35}, 30, -std::numbers::pi / 2,
                                                     3 * std::numbers::pi / 2, true);
  ring->fillColor.reset();
  ring->strokeColor = color;
  ring->lineWidth = 5;
  ring->lineCap = uikit::kCALineCapRound;
  ring->setFrame(frame);
  return ring;
}

}  // namespace

std::shared_ptr<uikit::UIView> PassThroughWindow::hitTest(CGPoint point, uikit::UIEvent* event) {
  auto hit = UIWindow::hitTest(point, event);
  if (hit == nullptr || hit.get() == this) {
    return nullptr;
  }
  if (auto root = rootViewController(); root != nullptr && hit == root->viewIfLoaded()) {
    return nullptr;
  }
  return hit;
}

FloatingBackupIndicator::FloatingBackupIndicator() : UIView(CGRectMake(0, 0, kSize, kSize)) {
  setupUI();
  setupGestures();
  setHidden(true);
}

FloatingBackupIndicator::~FloatingBackupIndicator() = default;

FloatingBackupIndicator& FloatingBackupIndicator::sharedIndicator() {
  // Never destroyed: its window and the host's views refer to it until the process ends.
  static auto* const instance =
      new std::shared_ptr<FloatingBackupIndicator>(std::make_shared<FloatingBackupIndicator>());
  return **instance;
}

void FloatingBackupIndicator::setupUI() {
  containerView_ = std::make_shared<UIView>(CGRectMake(5, 5, 60, 60));
  containerView_->setBackgroundColor(kBackupBackground);
  auto& body = containerView_->layer();
  body.cornerRadius = 30;
  body.shadowColor = UIColor::blackColor();
  body.shadowOffset = {0, 4};
  body.shadowRadius = 8;
  body.shadowOpacity = 0.3f;
  addSubview(containerView_);

  backgroundRingLayer_ = ringLayer(UIColor::colorWithWhite(0.3, 0.5), bounds());
  layer().addSublayer(backgroundRingLayer_);
  progressRingLayer_ = ringLayer(kBackupRing, bounds());
  progressRingLayer_->setStrokeEnd(0);
  layer().addSublayer(progressRingLayer_);

  backupIcon_ = drawBackupIcon();
  uploadIcon_ = drawUploadIcon();
  iconView_ = std::make_shared<uikit::UIImageView>(CGRectMake(20, 17, 30, 30));
  iconView_->image = backupIcon_;
  iconView_->contentMode = uikit::UIViewContentMode::scaleAspectFit;
  addSubview(iconView_);

  progressLabel_ = std::make_shared<uikit::UILabel>(CGRectMake(0, 40, kSize, 20));
  progressLabel_->textColor = UIColor::whiteColor();
  progressLabel_->font = uikit::UIFont::boldSystemFontOfSize(11);
  progressLabel_->textAlignment = uikit::NSTextAlignment::center;
  progressLabel_->text = "0%";
  addSubview(progressLabel_);
}

void FloatingBackupIndicator::setupGestures() {
  // The recognisers reach the indicator through their view, so they hold no reference to it.
  addGestureRecognizer(
      std::make_shared<uikit::UIPanGestureRecognizer>([](uikit::UIGestureRecognizer& r) {
        static_cast<FloatingBackupIndicator*>(r.view())->handlePan(r);
      }));
  addGestureRecognizer(
      std::make_shared<uikit::UITapGestureRecognizer>([](uikit::UIGestureRecognizer& r) {
        static_cast<FloatingBackupIndicator*>(r.view())->handleTap(r);
      }));
}

void FloatingBackupIndicator::onMain(std::function<void(FloatingBackupIndicator&)> work) {
  auto self = std::static_pointer_cast<FloatingBackupIndicator>(shared_from_this());
  uikit::toolkitRuntime().mainQueue().async(
      [self = std::move(self), work = std::move(work)] { work(*self); });
}

void FloatingBackupIndicator::showWithTitle(const std::string& title) {
  (void)title;  // the indicator has no place for it
  onMain([](FloatingBackupIndicator& indicator) { indicator.showOnMain(); });
}

void FloatingBackupIndicator::showOnMain() {
  auto& application = uikit::UIApplication::sharedApplication();
  const uikit::CGRect screen = uikit::UIScreen::mainScreen().bounds();
  auto self = std::static_pointer_cast<FloatingBackupIndicator>(shared_from_this());
  if (indicatorWindow_ == nullptr) {
    indicatorWindow_ = std::make_shared<PassThroughWindow>(screen);
    indicatorWindow_->windowLevel = uikit::UIWindowLevelAlert + 100;
    indicatorWindow_->setBackgroundColor(UIColor::clearColor());
    indicatorWindow_->userInteractionEnabled = true;
    indicatorWindow_->targetView = self;
    auto root = std::make_shared<uikit::UIViewController>();
    root->view()->setBackgroundColor(UIColor::clearColor());
    indicatorWindow_->setRootViewController(root);
  }
  if (superview() == nullptr) {
    indicatorWindow_->rootViewController()->view()->addSubview(self);
    setCenter({screen.size.width - bounds().size.width - 20, 100});
  }

  // Remember who had key status, so that it gets it back and keeps its keyboard. A show
  // while the indicator's window is still key keeps the window remembered before.
  if (auto key = application.keyWindow(); key != nullptr && key != indicatorWindow_) {
    previousKeyWindow_ = key;
  }
  indicatorWindow_->setHidden(false);
  indicatorWindow_->makeKeyAndVisible();
  uikit::toolkitRuntime().after(
      platform::seconds(kKeyHandBackSeconds), uikit::toolkitRuntime().mainQueue(), [self] {
        auto& app = uikit::UIApplication::sharedApplication();
        auto* own = self->indicatorWindow_.get();
        // Another window took key status in the meantime: it keeps it.
        if (auto* key = app.keyWindowPointer(); key != nullptr && key != own) {
          return;
        }
        auto previous = self->previousKeyWindow_.lock();
        if (previous != nullptr && previous.get() != own && !previous->isHidden()) {
          previous->makeKeyWindow();
          return;
        }
        // The window that had it is gone: the first visible one of the host's.
        for (const auto& window : app.windows()) {
          if (window.get() != own && !window->isHidden()) {
            window->makeKeyWindow();
            return;
          }
        }
      });

  setHidden(false);
  setAlpha(0);
  UIView::animateWithDuration(kFadeSeconds, [this] { setAlpha(1); });
}

void FloatingBackupIndicator::hide() {
  onMain([](FloatingBackupIndicator& indicator) {
    auto self = std::static_pointer_cast<FloatingBackupIndicator>(indicator.shared_from_this());
    UIView::animateWithDuration(
        kFadeSeconds, [self] { self->setAlpha(0); },
        [self](bool finished) {
          // A show that came after this hide replaced the fade: the indicator stays.
          if (!finished) {
            return;
          }
          self->setHidden(true);
          if (self->indicatorWindow_ != nullptr) {
            self->indicatorWindow_->setHidden(true);
          }
        });
  });
}

void FloatingBackupIndicator::updateStatus(const std::string& status, float progress) {
  onMain([status, progress](FloatingBackupIndicator& indicator) {
    if (!(progress >= 0.0f && progress <= 1.0f)) {
      indicator.progressLabel_->text = status;
      return;
    }
    auto& ring = *indicator.progressRingLayer_;
    auto grow = uikit::CABasicAnimation::animationWithKeyPath("strokeEnd");
    grow.fromValue = ring.presentationStrokeEnd();
    grow.toValue = static_cast<CGFloat>(progress);
    grow.duration = 0.3;
    grow.timingFunction =
        uikit::CAMediaTimingFunction::functionWithName(uikit::kCAMediaTimingFunctionEaseInEaseOut);
    ring.addAnimation(grow, "strokeEnd");
    ring.setStrokeEnd(progress);
    indicator.progressLabel_->text = percentText(progress);
  });
}

void FloatingBackupIndicator::switchToUploadMode() {
  onMain([](FloatingBackupIndicator& indicator) { indicator.switchMode(true); });
}

void FloatingBackupIndicator::switchToBackupMode() {
  onMain([](FloatingBackupIndicator& indicator) { indicator.switchMode(false); });
}

void FloatingBackupIndicator::switchMode(bool upload) {
  auto icon = upload ? uploadIcon_ : backupIcon_;
  auto iconView = iconView_;
  UIView::transitionWithView(
      iconView_, 0.3,
      upload ? uikit::UIViewAnimationOptionTransitionFlipFromLeft
             : uikit::UIViewAnimationOptionTransitionFlipFromRight,
      [iconView, icon] { iconView->image = icon; }, nullptr);
  progressRingLayer_->strokeColor = upload ? kUploadRing : kBackupRing;
  auto container = containerView_;
  UIView::animateWithDuration(0.3, [container, upload] {
    container->setBackgroundColor(upload ? kUploadBackground : kBackupBackground);
  });
}

void FloatingBackupIndicator::setTapHandler(std::function<void()> handler) {
  onMain([handler = std::move(handler)](FloatingBackupIndicator& indicator) {
    indicator.tapHandler_ = handler;
  });
}

void FloatingBackupIndicator::handlePan(uikit::UIGestureRecognizer& recognizer) {
  auto& pan = static_cast<uikit::UIPanGestureRecognizer&>(recognizer);
  const uikit::CGSize screen = uikit::UIScreen::mainScreen().bounds().size;
  const CGFloat halfWidth = bounds().size.width / 2;
  const CGFloat halfHeight = bounds().size.height / 2;
  const CGFloat minX = halfWidth + kEdgeMargin;
  const CGFloat maxX = screen.width - halfWidth - kEdgeMargin;
  switch (pan.state()) {
    case uikit::UIGestureRecognizerState::began:
      initialCenter_ = center();
      break;
    case uikit::UIGestureRecognizerState::changed: {
      const CGPoint moved = pan.translationInView(superview());
      const CGFloat minY = halfHeight + kTopMargin;
      const CGFloat maxY = screen.height - halfHeight - kEdgeMargin;
      setCenter({std::clamp(initialCenter_.x + moved.x, minX, maxX),
                 std::clamp(initialCenter_.y + moved.y, minY, maxY)});
      break;
    }
    case uikit::UIGestureRecognizerState::ended: {
      CGPoint target = center();
      if (target.x < screen.width / 3) {
        target.x = minX;
      } else if (target.x > screen.width * 2 / 3) {
        target.x = maxX;
      }
      auto self = shared_from_this();
      UIView::animateWithDuration(
          0.3, 0, 0.7, 0.5, uikit::UIViewAnimationOptionCurveEaseOut,
          [self, target] { self->setCenter(target); }, nullptr);
      break;
    }
    default:
      break;
  }
}

void FloatingBackupIndicator::handleTap(uikit::UIGestureRecognizer& recognizer) {
  (void)recognizer;
  auto self = shared_from_this();
  UIView::animateWithDuration(
      0.1, [self] { self->setTransform(uikit::CGAffineTransformMakeScale(0.9, 0.9)); },
      [self](bool) {
        UIView::animateWithDuration(
            0.1, [self] { self->setTransform(uikit::CGAffineTransformIdentity); });
      });
  if (tapHandler_) {
    // A copy: the handler may replace itself.
    auto handler = tapHandler_;
    handler();
  }
}

}  // namespace tarsek::ui
