#include "host/device_action.h"

#include <charconv>
#include <cmath>

namespace tarsek::host {

namespace {

constexpr double kLongestWait = 1e9;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> list;
  size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) {
      return list;
    }
    const auto end = text.find_first_of(" \t", at);
    list.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) {
      return list;
    }
    at = end;
  }
}

std::optional<double> number(std::string_view word) {
  double value = 0;
  const auto [end, status] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (status != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<DeviceAction> fail(std::string* error, std::string message) {
  if (error != nullptr) {
    *error = std::move(message);
  }
  return std::nullopt;
}

using Kind = DeviceAction::Kind;

// "touch X Y" and "touches X1 Y1 X2 Y2 ...".
std::optional<DeviceAction> parseTouches(const std::vector<std::string_view>& parts,
                                         std::string* error) {
  DeviceAction action;
  const std::string name(parts.front());
  const size_t count = parts.size() - 1;
  action.kind = name == "touch" ? Kind::touch : Kind::touches;
  if (action.kind == Kind::touch ? count != 2 : (count == 0 || count % 2 != 0)) {
    return fail(error, name + (action.kind == Kind::touch ? " needs X and Y"
                                                          : " needs X and Y for each finger"));
  }
  for (size_t i = 1; i + 1 < parts.size(); i += 2) {
    const auto x = number(parts[i]);
    const auto y = number(parts[i + 1]);
    if (!x || !y) {
      return fail(error, name + ": not a point: " + std::string(parts[i]) + " " +
                             std::string(parts[i + 1]));
    }
    action.points.push_back({*x, *y});
  }
  return action;
}

// "wait SECONDS".
std::optional<DeviceAction> parseWait(const std::vector<std::string_view>& parts,
                                      std::string* error) {
  DeviceAction action;
  action.kind = Kind::wait;
  const auto seconds = parts.size() == 2 ? number(parts[1]) : std::nullopt;
  if (!seconds || *seconds < 0) {
    return fail(error, "wait needs a number of seconds, 0 or more");
  }
  // Far below what the clock's durations hold, so that converting never overflows.
  if (*seconds > kLongestWait) {
    return fail(error, "wait takes at most 1000000000 seconds");
  }
  action.seconds = *seconds;
  return action;
}

// "rotate portrait" and "rotate landscape".
std::optional<DeviceAction> parseRotate(const std::vector<std::string_view>& parts,
                                        std::string* error) {
  DeviceAction action;
  action.kind = Kind::rotate;
  if (parts.size() == 2 && parts[1] == "portrait") {
    action.orientation = platform::uikit::UIDeviceOrientation::portrait;
  } else if (parts.size() == 2 && parts[1] == "landscape") {
    action.orientation = platform::uikit::UIDeviceOrientation::landscapeLeft;
  } else {
    return fail(error, "rotate needs portrait or landscape");
  }
  return action;
}

// The verbs that take no arguments.
std::optional<DeviceAction> parsePlain(const std::vector<std::string_view>& parts,
                                       std::string* error) {
  struct Plain {
    std::string_view verb;
    Kind kind;
  };
  const std::string name(parts.front());
  for (const Plain plain :
       {Plain{"background", Kind::background}, Plain{"foreground", Kind::foreground},
        Plain{"snapshot", Kind::snapshot}, Plain{"quit", Kind::quit}}) {
    if (parts.front() == plain.verb) {
      if (parts.size() != 1) {
        return fail(error, name + " takes no arguments");
      }
      DeviceAction action;
      action.kind = plain.kind;
      return action;
    }
  }
  return fail(error, "unknown action: " + name);
}

}  // namespace

std::optional<DeviceAction> parseDeviceAction(std::string_view line, std::string* error) {
  const std::string_view text = trimmed(line);
  DeviceAction action;
  if (text.empty() || text.front() == '#') {
    return action;
  }
  const auto parts = words(text);
  const std::string_view verb = parts.front();
  if (verb == "touch" || verb == "touches") {
    return parseTouches(parts, error);
  }
  if (verb == "text") {
    action.kind = Kind::text;
    // Everything after the one space that follows the verb, blanks inside kept.
    action.argument = std::string(text.size() > 5 ? text.substr(5) : std::string_view());
    if (action.argument.empty()) {
      return fail(error, "text needs the text to type");
    }
    return action;
  }
  if (verb == "post") {
    action.kind = Kind::post;
    if (parts.size() != 2) {
      return fail(error, "post needs one notification name");
    }
    action.argument = std::string(parts[1]);
    return action;
  }
  if (verb == "wait") {
    return parseWait(parts, error);
  }
  if (verb == "rotate") {
    return parseRotate(parts, error);
  }
  return parsePlain(parts, error);
}

}  // namespace tarsek::host
