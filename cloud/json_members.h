#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tarsek {

// The string member `key` of a reply object, or "" when it is missing or not a string.
inline std::string stringMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace tarsek
