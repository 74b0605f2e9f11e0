#include "platform/uikit/screen.h"

#include "platform/uikit/application.h"
#include "platform/uikit/keyboard.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {

UIScreen& UIScreen::mainScreen() {
  static UIScreen* screen = new UIScreen;  // process lifetime
  return *screen;
}

CGRect UIScreen::bounds() const {
  const auto& device = UIDevice::currentDevice();
  const CGSize portrait = device.userInterfaceIdiom() == UIUserInterfaceIdiom::pad
                              ? CGSize{820, 1180}
                              : CGSize{390, 844};
  return device.isLandscape() ? CGRectMake(0, 0, portrait.height, portrait.width)
                              : CGRectMake(0, 0, portrait.width, portrait.height);
}

CGFloat UIScreen::scale() const {
  return UIDevice::currentDevice().userInterfaceIdiom() == UIUserInterfaceIdiom::pad ? 2 : 3;
}

UIEdgeInsets UIScreen::safeAreaInsets() const {
  const auto& device = UIDevice::currentDevice();
  if (device.userInterfaceIdiom() == UIUserInterfaceIdiom::pad) {
    return UIEdgeInsetsMake(24, 0, 20, 0);  // status bar and home indicator, either way round
  }
  // A phone with a sensor housing: at the top in portrait, at a side in landscape.
  return device.isLandscape() ? UIEdgeInsetsMake(0, 47, 21, 47) : UIEdgeInsetsMake(47, 0, 34, 0);
}

UIDevice& UIDevice::currentDevice() {
  static UIDevice* device = new UIDevice;  // process lifetime
  return *device;
}

std::string UIDevice::model() const {
  return idiom_ == UIUserInterfaceIdiom::pad ? "iPad" : "iPhone";
}

void UIDevice::setUserInterfaceIdiom(UIUserInterfaceIdiom idiom) {
  const CGRect old = UIScreen::mainScreen().bounds();
  idiom_ = idiom;
  orientation_ = UIDeviceOrientation::portrait;
  applyScreenChange(old);
}

void UIDevice::setOrientation(UIDeviceOrientation orientation) {
  if (orientation == orientation_) {
    return;
  }
  const CGRect old = UIScreen::mainScreen().bounds();
  orientation_ = orientation;
  applyScreenChange(old);
  toolkitNotificationCenter().post(UIDeviceOrientationDidChangeNotification);
}

void UIDevice::applyScreenChange(const CGRect& oldBounds) {
  const CGRect bounds = UIScreen::mainScreen().bounds();
  if (bounds == oldBounds) {
    return;
  }
  for (const auto& window : UIApplication::sharedApplication().windows()) {
    if (window->frame() == oldBounds) {
      window->setFrame(bounds);
    }
  }
  Keyboard::shared().screenChanged();
}

}  // namespace tarsek::platform::uikit
