#pragma once

#include <memory>

#include "platform/uikit/table_view.h"
#include "platform/uikit/view_controller.h"

namespace tarsek::ui {

// What the screens over the host share in their looks and their opening. Main thread only.

// Gives `controller` a black background, a view that follows its container's size and, when
// it is in a navigation controller, the black opaque bar with a white bold title and white
// buttons; the appearance is dark.
void applyDarkScreenStyle(platform::uikit::UIViewController& controller);

// Gives a list on a black screen a clear background and faint single-line separators
// between its rows.
void applyDarkListStyle(platform::uikit::UITableView& table);

// Wraps `controller` in a navigation container of its own, presented full screen in the dark
// style over `presenter`, animated, following the screen's size when the device turns.
// Returns the container.
std::shared_ptr<platform::uikit::UINavigationController> presentInDarkNavigation(
    platform::uikit::UIViewController& presenter,
    const std::shared_ptr<platform::uikit::UIViewController>& controller);

}  // namespace tarsek::ui
