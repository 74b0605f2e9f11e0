#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsek::platform {

// A URL as the platform hands it around: file URLs for local files ("file:///a%20b"),
// anything else kept as written.
class Url {
 public:
  // The file URL of an absolute path, percent-encoding what needs it.
  static Url fileUrlWithPath(std::string_view path);
  // Parses `text`; nothing when it has no scheme.
  static std::optional<Url> fromString(std::string_view text);

  bool isFileUrl() const { return scheme_ == "file"; }
  const std::string& scheme() const { return scheme_; }
  // The decoded path of a file URL ("" for other URLs).
  std::string path() const;
  const std::string& absoluteString() const { return text_; }
  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  std::string scheme_;
  std::string text_;
};

// Percent-encodes one name or value of a URL query: every byte but letters, digits and
// "-._~" becomes "%XX", so that "+", "&", "=", "#" and blanks arrive as written.
std::string encodeQueryValue(std::string_view value);
// "name=value&name=value" with every name and value encoded by `encodeQueryValue`.
std::string queryString(const std::vector<std::pair<std::string, std::string>>& items);

// Encodes one name or value of an application/x-www-form-urlencoded body: letters, digits and
// "*-._" stay, a blank becomes "+", every other byte "%XX".
std::string encodeFormValue(std::string_view value);
// "name=value&name=value" with every name and value encoded by `encodeFormValue`.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tarsek::platform
