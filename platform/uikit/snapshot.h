#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tarsek::platform::uikit {

// Everything on the screen as one JSON document, the description from which the simulated
// device's page draws and which tests compare with checked-in files:
//
//   {"time": uptime in seconds, "screen": {...}, "windows": [...]}
//
// Windows come back to front (level, then creation order); each entry of the tree has, in
// this order, "id" (the accessibility identifier, else the child-index path such as "w1/0/2"),
// "kind" (the class name), "frame" ([x, y, width, height] in the window's points, from the
// values shown now), then only the properties that differ from their defaults (alpha, hidden,
// background, transform, tag, interaction, corners, border, shadow, what the kind adds), the
// running animations with their progress, and "children" in drawing order (subviews and
// plain sublayers as they are stacked). Points carry two decimals, colours and fractions
// three. Hidden windows are listed without their content. Main thread.
nlohmann::ordered_json screenSnapshot();

}  // namespace tarsek::platform::uikit
