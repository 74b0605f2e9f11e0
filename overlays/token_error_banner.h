#pragma once

#include <string>

#include "platform/uikit/control.h"

namespace tarsek::ui {

namespace uikit = platform::uikit;

// The tag that finds the banner in its window; a window holds at most one banner.
constexpr int kTokenErrorBannerTag = 8888;

// The red banner over the host's interface that says the cloud refresh token no longer works:
// a warning sign, the message, a button that opens the backup screen and a close button. It
// slides down from above the key window's top and goes after 15 seconds or at either button.
// No state lives outside the view tree. Main thread only.
class TokenErrorBanner {
 public:
  TokenErrorBanner() = delete;

  // Shows `message` in a banner at the top of the key window (the connected scene's, else the
  // application's), replacing a banner there; nothing without a key window. Fifteen seconds
  // later the window's banner, whichever it then is, slides out and is removed.
  static void showTokenErrorBannerOnMainApp(const std::string& message);
  // The close button's action: slides the banner that holds `sender` out and removes it;
  // nothing when `sender`'s superview is not a banner.
  static void handleDismissBanner(uikit::UIControl& sender);
  // The settings button's action: removes the key window's banner at once, if it holds one,
  // and posts "OpenBackupSettings" (no object) to the toolkit's notification centre, which
  // opens the backup screen.
  static void handleOpenSettingsFromBanner();
};

}  // namespace tarsek::ui
