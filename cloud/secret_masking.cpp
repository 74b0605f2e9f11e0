#include "cloud/secret_masking.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tarsek {

namespace {

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool namesASecret(std::string_view name) {
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  constexpr std::array<std::string_view, 7> kWords = {
      "token", "code", "secret", "password", "authorization", "mail", "credential"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view word) {
    return lowered.find(word) != std::string::npos;
  });
}

std::string masked(size_t length) {
  return "***(" + std::to_string(length) + " chars)";
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
bool isEmailLocalChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '%' ||
         c == '+' || c == '-';
}
bool isDomainChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}
bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' ||
         c == '+' || c == '/' || c == '=' || c == '-';
}

// The end of the JSON string that opens at `open` (just past its closing quote), or npos.
size_t endOfString(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// JSON members whose name speaks of a secret and whose value is a string.
std::string maskJsonMembers(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while ((i = text.find('"', i)) != std::string_view::npos) {
    const size_t nameEnd = endOfString(text, i);
    if (nameEnd == std::string_view::npos) {
      break;
    }
    size_t j = nameEnd;
    while (j < text.size() && isSpace(text[j])) {
      ++j;
    }
    if (j >= text.size() || text[j] != ':') {
      i = nameEnd;
      continue;
    }
    ++j;
    while (j < text.size() && isSpace(text[j])) {
      ++j;
    }
    if (j >= text.size() || text[j] != '"') {
      i = j;
      continue;
    }
    const size_t valueEnd = endOfString(text, j);
    if (valueEnd == std::string_view::npos) {
      break;
    }
    if (namesASecret(text.substr(i + 1, nameEnd - i - 2))) {
      out.append(text.substr(copied, j + 1 - copied));
      out += masked(valueEnd - j - 2);
      out += '"';
      copied = valueEnd;
    }
    i = valueEnd;
  }
  out.append(text.substr(copied));
  return out;
}

// name=value pairs of forms and query strings whose name speaks of a secret.
std::string maskFormFields(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    size_t start = eq;
    while (start > 0 && isNameChar(text[start - 1])) {
      --start;
    }
    if (start == eq || start < copied || !namesASecret(text.substr(start, eq - start))) {
      continue;
    }
    size_t end = eq + 1;
    while (end < text.size() && text[end] != '&' && text[end] != '"' && text[end] != '\'' &&
           !isSpace(text[end])) {
      ++end;
    }
    out.append(text.substr(copied, eq + 1 - copied));
    out += masked(end - eq - 1);
    copied = end;
    eq = end > 0 ? end - 1 : end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string maskEmails(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    size_t start = at;
    while (start > copied && isEmailLocalChar(text[start - 1])) {
      --start;
    }
    size_t end = at + 1;
    while (end < text.size() && isDomainChar(text[end])) {
      ++end;
    }
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) {
      --end;
    }
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    if (start == at || domain.find('.') == std::string_view::npos || domain.front() == '.') {
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out += masked(end - start);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string maskBearerTokens(std::string_view text) {
  constexpr std::string_view kWord = "bearer";
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i + kWord.size() < text.size(); ++i) {
    if ((i > 0 && isNameChar(text[i - 1])) ||
        !std::equal(kWord.begin(), kWord.end(), &text[i],
                    [](char a, char b) { return a == lower(b); })) {
      continue;
    }
    size_t start = i + kWord.size();
    if (!isSpace(text[start])) {
      continue;
    }
    while (start < text.size() && isSpace(text[start])) {
      ++start;
    }
    size_t end = start;
    while (end < text.size() && isTokenChar(text[end])) {
      ++end;
    }
    if (end == start) {
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out += masked(end - start);
    copied = end;
    i = end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string maskSecrets(std::string_view text) {
  return maskBearerTokens(maskEmails(maskFormFields(maskJsonMembers(text))));
}

std::string maskedExcerpt(std::string_view text) {
  std::string out = maskSecrets(text);
  if (out.size() <= kLogExcerptLength) {
    return out;
  }
  size_t cut = kLogExcerptLength;
  // Back to the start of the character the cut would split (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  out.resize(cut);
  out += "… (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace tarsek
