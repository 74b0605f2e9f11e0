#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/uikit/color.h"
#include "platform/uikit/font.h"

namespace tarsek::platform::uikit {

// Everything on the screen as one JSON document, the description from which the simulated
// device's page draws and which tests compare with checked-in files:
//
//   {"time": uptime in seconds, "screen": {...}, "windows": [...], "system": {...}}
//
// Windows come back to front (level, then creation order); each entry of the tree has, in
// this order, "id" (the accessibility identifier, else the child-index path such as "w1/0/2"),
// "kind" (the class name), "frame" ([x, y, width, height] in the window's points, from the
// values shown now), then only the properties that differ from their defaults (alpha, hidden,
// background, transform, tag, interaction, corners, border, shadow, what the kind adds), the
// running animations with their progress, and "children" in drawing order (subviews and
// plain sublayers as they are stacked). Points carry two decimals, colours and fractions
// three. Hidden windows are listed without their content. "system" is what the device shows
// beside the windows (`SystemServices::snapshot`): the opened addresses, the pasteboard's
// text, the share sheet and document picker waiting for an answer, the keyboard while it is
// up. Main thread.
nlohmann::ordered_json screenSnapshot();

// `document` (a snapshot, a frame or a reply of the device) as JSON text, `indent` spaces deep
// (-1: on one line). Text that is not valid UTF-8 (a label holding a cut or foreign byte
// sequence) comes out with U+FFFD in place of each bad sequence: writing never throws, so no
// text on the screen can end the process.
std::string snapshotText(const nlohmann::ordered_json& document, int indent = -1);
std::string snapshotText(const nlohmann::json& document, int indent = -1);

// The snapshot's forms of values, for the fields that kinds of views add: points with two
// decimals, fractions with three, a colour as [r, g, b, a], a font as {"name", "size"}.
double snapshotPoints(double value);
double snapshotFraction(double value);
nlohmann::ordered_json snapshotColor(const UIColor& color);
nlohmann::ordered_json snapshotFont(const UIFont& font);

}  // namespace tarsek::platform::uikit
