#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarsek::fakes {

// What a Drive search term can see of a file.
struct DriveQueryFile {
  std::string name;
  std::string mimeType;
  std::vector<std::string> parents;
  std::map<std::string, std::string> properties;
  bool trashed = false;
  int64_t createdMillis = 0;
  int64_t modifiedMillis = 0;
};

// A parsed Drive v3 search query ("q"): terms on name, mimeType, trashed, createdTime,
// modifiedTime, "'<id>' in parents" and "properties has { key='k' and value='v' }", joined by
// and, or, not and parentheses. String literals are in single quotes, with \' and \\ escapes.
// `name contains 'x'` matches word prefixes as the service does: the name and the value are cut
// into words at every character that is not a letter or a digit, and the value's words must
// start a run of the name's words (so "tarsekbackup old" matches '.tarsekbackup', and
// "HelloWorld" matches 'Hello' but not 'World').
class DriveQuery {
 public:
  struct Node;
  // Parses `text`; nothing, with the reason in `why`, when it is not a query of these forms.
  static std::optional<DriveQuery> parse(const std::string& text, std::string* why);
  // An empty query matches every file.
  bool matches(const DriveQueryFile& file) const;

 private:
  std::shared_ptr<const Node> root_;
};

// Milliseconds since 1970 for an RFC 3339 time in UTC ("2026-01-01T00:00:00.000Z", the
// fraction optional); nothing when `text` is not one.
std::optional<int64_t> parseRfc3339(const std::string& text);
// "2026-01-01T00:00:00.000Z" for a number of milliseconds since 1970.
std::string formatRfc3339Millis(int64_t millis);
// "2026-01-01T00:00:00Z", the whole seconds only.
std::string formatRfc3339Seconds(int64_t millis);

// A partial-response field selection ("files(id,name),nextPageToken", "id,name", "*").
class FieldMask {
 public:
  // Parses `text`; nothing, with the reason in `why`, on a syntax error.
  static std::optional<FieldMask> parse(const std::string& text, std::string* why);
  // The first selected name, at any depth, that `allowed` (a tree of known field names, "*" for
  // any) does not know; nothing when all are known.
  std::optional<std::string> unknownField(const FieldMask& allowed) const;
  // `value` reduced to the selected fields; arrays are reduced element by element.
  nlohmann::json apply(const nlohmann::json& value) const;

 private:
  bool all_ = false;
  std::map<std::string, FieldMask> children_;
};

}  // namespace tarsek::fakes
