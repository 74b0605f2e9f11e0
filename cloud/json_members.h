#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsek {

// The one way the cloud code reads the JSON a service sends. A broken or hostile service may
// send anything, and its reply is read on a session's queue where an exception would end the
// host: the parse never throws and refuses nesting deeper than any reply has (copying or
// printing a deeper value would recurse), and every member is read as the type the service
// documents, so that a member of another type fails the reply with a message naming it.

// The deepest nesting of objects and arrays a reply may have. The deepest the services send is
// four levels (a listing, its entries, one entry, its "parents"); the rest is room.
inline constexpr int kMaxReplyDepth = 32;

// `text` as JSON; a discarded value (`is_discarded()`) when it is not JSON or nests deeper than
// kMaxReplyDepth, and then `problem` (when given) says which. Never throws.
inline nlohmann::json parseReply(std::string_view text, std::string* problem = nullptr) {
  using nlohmann::json;
  bool tooDeep = false;
  const json::parser_callback_t limit = [&tooDeep](int depth, json::parse_event_t event, json&) {
    // `depth` counts the containers around the one that starts, so the outermost is 0.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxReplyDepth) {
      tooDeep = true;
    }
    // Once too deep nothing more is kept: the rest is only scanned.
    return !tooDeep;
  };
  json parsed(json::value_t::discarded);
  try {
    parsed = json::parse(text, limit, false);
  } catch (const std::exception&) {
    parsed = json(json::value_t::discarded);
  }
  if (tooDeep) {
    parsed = json(json::value_t::discarded);
  }
  if (parsed.is_discarded() && problem != nullptr) {
    *problem = tooDeep ? "the reply nests deeper than " + std::to_string(kMaxReplyDepth) + " levels"
                       : "the reply is not JSON";
  }
  return parsed;
}

// Whether a reply must carry a member.
enum class Need { optional, required };

// Reads the members of one object of a reply, each as the type the service gives it. A missing
// member reads as nothing (and is a problem when required); a member of another type reads as
// nothing and is a problem. The first problem is written into the `problem` shared by every
// reader of one reply; one is enough to refuse the reply. A value that is not an object is a
// problem at once, and then every member reads as missing.
class ReplyMembers {
 public:
  // `where` names the object in a problem: "the reply", "entries[2]".
  ReplyMembers(const nlohmann::json& value, std::string where, std::string& problem)
      : value_(value), where_(std::move(where)), problem_(problem) {
    if (!value_.is_object()) {
      report(where_ + " is " + typeOf(value_) + ", not an object");
    }
  }

  std::optional<std::string> string(const char* key, Need need = Need::optional) const {
    const nlohmann::json* member = find(key, need, &nlohmann::json::is_string, "a string");
    return member != nullptr ? std::optional<std::string>(member->get<std::string>())
                             : std::nullopt;
  }
  std::optional<bool> boolean(const char* key, Need need = Need::optional) const {
    const nlohmann::json* member = find(key, need, &nlohmann::json::is_boolean, "a boolean");
    return member != nullptr ? std::optional<bool>(member->get<bool>()) : std::nullopt;
  }
  // A whole number of 0 or more.
  std::optional<uint64_t> unsignedInteger(const char* key, Need need = Need::optional) const {
    const nlohmann::json* member =
        find(key, need, &nlohmann::json::is_number_unsigned, "an unsigned integer");
    return member != nullptr ? std::optional<uint64_t>(member->get<uint64_t>()) : std::nullopt;
  }
  std::optional<double> number(const char* key, Need need = Need::optional) const {
    const nlohmann::json* member = find(key, need, &nlohmann::json::is_number, "a number");
    return member != nullptr ? std::optional<double>(member->get<double>()) : std::nullopt;
  }
  // An array or object member, or null.
  const nlohmann::json* array(const char* key, Need need = Need::optional) const {
    return find(key, need, &nlohmann::json::is_array, "an array");
  }
  const nlohmann::json* object(const char* key, Need need = Need::optional) const {
    return find(key, need, &nlohmann::json::is_object, "an object");
  }
  // An array of strings.
  std::optional<std::vector<std::string>> strings(const char* key,
                                                  Need need = Need::optional) const {
    const nlohmann::json* member = array(key, need);
    if (member == nullptr) {
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < member->size(); ++i) {
      const nlohmann::json& item = (*member)[i];
      if (!item.is_string()) {
        report(quoted(key) + "[" + std::to_string(i) + "] of " + where_ + " is " + typeOf(item) +
               ", not a string");
        return std::nullopt;
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // Whether the member is there at all, whatever its type.
  bool has(const char* key) const { return value_.is_object() && value_.find(key) != value_.end(); }

  // Records `text` unless a problem is already known. For rules beyond a member's type.
  void report(std::string text) const {
    if (problem_.empty()) {
      problem_ = std::move(text);
    }
  }

 private:
  using Check = bool (nlohmann::json::*)() const noexcept;

  const nlohmann::json* find(const char* key, Need need, Check check, const char* wanted) const {
    if (!value_.is_object()) {
      return nullptr;
    }
    const auto found = value_.find(key);
    if (found == value_.end()) {
      if (need == Need::required) {
        report(quoted(key) + " is missing from " + where_);
      }
      return nullptr;
    }
    if (!((*found).*check)()) {
      report(quoted(key) + " of " + where_ + " is " + typeOf(*found) + ", not " + wanted);
      return nullptr;
    }
    return &*found;
  }
  static std::string quoted(const char* key) { return std::string("\"") + key + "\""; }
  static std::string typeOf(const nlohmann::json& value) {
    if (value.is_number()) {
      return "a number";
    }
    if (value.is_null()) {
      return "null";
    }
    const std::string name = value.type_name();
    return (name == "array" || name == "object" ? "an " : "a ") + name;
  }

  const nlohmann::json& value_;
  std::string where_;
  std::string& problem_;
};

}  // namespace tarsek
