#include "overlays/token_error_banner.h"

#include <memory>

#include "platform/uikit/application.h"
#include "platform/uikit/button.h"
#include "platform/uikit/font.h"
#include "platform/uikit/label.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"
#include "tarsek/notification_names.h"

namespace tarsek::ui {

using uikit::CGFloat;
using uikit::CGRectMake;
using uikit::UIColor;
using uikit::UIFont;
using uikit::UIView;

namespace {

// What the banner says.
constexpr char kWarningSign[] = "⚠️";
constexpr char kSettingsTitle[] = "⚙️ Mở cấu hình Cloud";
constexpr char kCloseTitle[] = "✕";

constexpr CGFloat kBannerHeight = 80;
constexpr double kShownSeconds = 15;
constexpr double kSlideOutSeconds = 0.3;

// The key window of the connected window scene, else the application's key window.
std::shared_ptr<uikit::UIWindow> findKeyWindow() {
  auto& application = uikit::UIApplication::sharedApplication();
  for (auto* scene : application.connectedScenes()) {
    for (const auto& window : scene->windows()) {
      if (window->isKeyWindow()) {
        return window;
      }
    }
  }
  return application.keyWindow();
}

// Slides `banner` up above the top of its window, keeping its size, then removes it.
void slideOut(const std::shared_ptr<UIView>& banner) {
  UIView::animateWithDuration(
      kSlideOutSeconds,
      [banner] {
        const auto frame = banner->frame();
        banner->setFrame(
            CGRectMake(frame.origin.x, -frame.size.height, frame.size.width, frame.size.height));
      },
      // Removed even when a newer animation replaced the slide: the banner was on its way out.
      [banner](bool) { banner->removeFromSuperview(); });
}

std::shared_ptr<uikit::UIButton> makeButton(const uikit::CGRect& frame, const char* title,
                                            const UIFont& font) {
  auto button = std::make_shared<uikit::UIButton>(frame, uikit::UIButtonType::custom);
  button->setTitle(title, uikit::UIControlStateNormal);
  button->setTitleColor(UIColor::whiteColor(), uikit::UIControlStateNormal);
  button->titleLabel()->font = font;
  return button;
}

}  // namespace

void TokenErrorBanner::showTokenErrorBannerOnMainApp(const std::string& message) {
  auto window = findKeyWindow();
  if (window == nullptr) {
    return;  // in the background: nobody would see it
  }
  if (auto* old = window->viewWithTag(kTokenErrorBannerTag); old != nullptr) {
    old->removeFromSuperview();
  }

  const CGFloat width = window->bounds().size.width;
  auto banner = std::make_shared<UIView>(CGRectMake(0, -kBannerHeight, width, kBannerHeight));
  banner->setBackgroundColor(UIColor::colorWithRed(0.9, 0.3, 0.3, 1.0));
  banner->tag = kTokenErrorBannerTag;

  auto icon = std::make_shared<uikit::UILabel>(CGRectMake(15, 10, 40, 30));
  icon->text = kWarningSign;
  icon->font = UIFont::systemFontOfSize(28);
  icon->textAlignment = uikit::NSTextAlignment::center;
  banner->addSubview(icon);

  auto text = std::make_shared<uikit::UILabel>(CGRectMake(60, 8, width - 130, 42));
  text->text = message;
  text->textColor = UIColor::whiteColor();
  text->font = UIFont::systemFontOfSize(13);
  text->numberOfLines = 2;
  banner->addSubview(text);

  auto settings = makeButton(CGRectMake(15, 50, width - 90, 28), kSettingsTitle,
                             UIFont::boldSystemFontOfSize(13));
  settings->setBackgroundColor(UIColor::blackColor().colorWithAlphaComponent(0.4));
  settings->layer().cornerRadius = 6;
  settings->addTarget([](uikit::UIControl&) { handleOpenSettingsFromBanner(); },
                      uikit::UIControlEventTouchUpInside);
  banner->addSubview(settings);

  auto close = makeButton(CGRectMake(width - 70, 0, 70, kBannerHeight), kCloseTitle,
                          UIFont::boldSystemFontOfSize(24));
  close->addTarget([](uikit::UIControl& sender) { handleDismissBanner(sender); },
                   uikit::UIControlEventTouchUpInside);
  banner->addSubview(close);

  window->addSubview(banner);
  const CGFloat top = window->safeAreaInsets().top;
  UIView::animateWithDuration(
      0.5, 0, 0.8, 0.5, uikit::UIViewAnimationOptionCurveEaseOut,
      [banner, top, width] { banner->setFrame(CGRectMake(0, top, width, kBannerHeight)); },
      nullptr);

  // Whatever banner the window holds then goes, even a newer one: one removal per show.
  std::weak_ptr<uikit::UIWindow> weakWindow = window;
  auto& runtime = uikit::toolkitRuntime();
  runtime.after(platform::seconds(kShownSeconds), runtime.mainQueue(), [weakWindow] {
    auto shown = weakWindow.lock();
    if (shown == nullptr) {
      return;
    }
    if (auto* current = shown->viewWithTag(kTokenErrorBannerTag); current != nullptr) {
      slideOut(current->shared_from_this());
    }
  });
}

void TokenErrorBanner::handleDismissBanner(uikit::UIControl& sender) {
  auto* banner = sender.superview();
  if (banner == nullptr || banner->tag != kTokenErrorBannerTag) {
    return;
  }
  slideOut(banner->shared_from_this());
}

void TokenErrorBanner::handleOpenSettingsFromBanner() {
  if (auto window = uikit::UIApplication::sharedApplication().keyWindow(); window != nullptr) {
    if (auto* banner = window->viewWithTag(kTokenErrorBannerTag); banner != nullptr) {
      banner->removeFromSuperview();
    }
  }
  uikit::toolkitNotificationCenter().post(notifications::kOpenBackupSettings);
}

}  // namespace tarsek::ui
