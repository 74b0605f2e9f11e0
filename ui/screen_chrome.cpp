#include "ui/screen_chrome.h"

#include "platform/uikit/color.h"
#include "platform/uikit/navigation_controller.h"

namespace tarsek::ui {

namespace uikit = platform::uikit;

void applyDarkScreenStyle(uikit::UIViewController& controller) {
  controller.overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
  controller.view()->setBackgroundColor(uikit::UIColor::blackColor());
  // The screen follows its container when the device turns.
  controller.view()->autoresizingMask =
      uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;
  if (auto* navigation = controller.navigationController(); navigation != nullptr) {
    navigation->overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
    auto* bar = navigation->navigationBar();
    bar->barTintColor = uikit::UIColor::blackColor();
    bar->tintColor = uikit::UIColor::whiteColor();
    bar->titleLabel()->textColor = uikit::UIColor::whiteColor();
    bar->titleLabel()->font = uikit::UIFont::boldSystemFontOfSize(17);
    bar->refresh();
  }
}

void applyDarkListStyle(uikit::UITableView& table) {
  table.setBackgroundColor(uikit::UIColor::clearColor());
  table.separatorStyle = uikit::UITableViewCellSeparatorStyle::singleLine;
  // The same faint white as the lines between the main screen's settings.
  table.separatorColor = uikit::UIColor::colorWithWhite(1, 0.12);
}

std::shared_ptr<uikit::UINavigationController> presentInDarkNavigation(
    uikit::UIViewController& presenter,
    const std::shared_ptr<uikit::UIViewController>& controller) {
  auto navigation = std::make_shared<uikit::UINavigationController>(controller);
  navigation->modalPresentationStyle = uikit::UIModalPresentationStyle::fullScreen;
  navigation->overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
  presenter.presentViewController(navigation, true, nullptr);
  // A full-screen container covers the screen in every orientation.
  navigation->view()->autoresizingMask =
      uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;
  return navigation;
}

}  // namespace tarsek::ui
