#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tarsek::platform
