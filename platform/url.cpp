#include "platform/url.h"

#include <cctype>

#include "platform/text.h"

namespace tarsek::platform {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

std::string percentEncode(std::string_view value, std::string_view keep, bool blankAsPlus) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else if (blankAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[byte >> 4]);
      out.push_back(kHexDigits[byte & 0x0F]);
    }
  }
  return out;
}

std::string joinPairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                      std::string (*encode)(std::string_view)) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) {
      out.push_back('&');
    }
    out += encode(name);
    out.push_back('=');
    out += encode(value);
  }
  return out;
}

}  // namespace

std::string encodeQueryValue(std::string_view value) {
  // Only the unreserved characters: sub-delimiters such as "+" and "&" mean something to the
  // servers that split a query.
  return percentEncode(value, "-._~", false);
}

std::string queryString(const std::vector<std::pair<std::string, std::string>>& items) {
  return joinPairs(items, encodeQueryValue);
}

std::string encodeFormValue(std::string_view value) {
  return percentEncode(value, "*-._", true);
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  return joinPairs(fields, encodeFormValue);
}

Url Url::fileUrlWithPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "file://";
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) ||
        std::string_view("/-._~!$&'()*+,;=:@").find(c) != std::string_view::npos) {
      text.push_back(c);
    } else {
      text.push_back('%');
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 0x0F]);
    }
  }
  Url url;
  url.scheme_ = "file";
  url.text_ = std::move(text);
  return url;
}

std::optional<Url> Url::fromString(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::nullopt;
  }
  Url url;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    url.scheme_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  url.text_ = std::string(text);
  return url;
}

std::string Url::path() const {
  if (!isFileUrl() || !hasPrefix(text_, "file://")) {
    return {};
  }
  std::string_view rest = std::string_view(text_).substr(7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return {};
  }
  rest = rest.substr(slash);  // drops a host part ("localhost")
  const size_t end = rest.find_first_of("?#");
  rest = rest.substr(0, end);
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(rest[i]);
    }
  }
  if (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

}  // namespace tarsek::platform
